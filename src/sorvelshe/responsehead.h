// sorvelshe/responsehead.h: a response's head, read line by line as the HTTP
// client (http.cpp) receives it, with the rules that say which lines belong
// to the head and what they tell about the body's framing. Rules about text
// only: it knows nothing of how the lines arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvelshe {

class ResponseHead {
 public:
  // What the final head said so far: its status (0 before any status line),
  // its first Location field, and its Content-Length.
  long status = 0;
  std::optional<std::string> location;
  std::optional<std::int64_t> contentLength;

  // Takes the next line of the response (its line break may be included):
  // status lines and fields of interim heads and of the final one, then
  // whatever comes after the final head (chunked trailers), which changes
  // nothing. False when the message cannot be framed safely: a head that
  // does not start with a status line, or Content-Length values that differ
  // or are no number.
  bool read(std::string_view line);

  // Whether the final response has a body that neither a length nor chunks
  // frame: only the end of its connection (HTTP/1) or stream (HTTP/2) ends it.
  bool unframed() const;

 private:
  enum class Expecting { statusLine, field, nothing };

  bool takeStatusLine(std::string_view line);
  bool takeContentLength(std::string_view values);
  void takeTransferCodings(std::string_view values);

  Expecting expecting_ = Expecting::statusLine;
  bool chunked_ = false;
};

}  // namespace sorvelshe
