// sorvelshe/failure.h: what the crawl's rooms throw when a list page's work
// cannot go on (http.cpp, pictures.cpp); the walk (crawl.cpp) catches it, with
// every other exception, around each list page, and shows nobody the message.
#pragma once

#include <stdexcept>

namespace sorvelshe {

// Whatever goes wrong inside one list page's work.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace sorvelshe
