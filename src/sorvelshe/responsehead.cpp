// sorvelshe/responsehead.cpp: the rules of a response's head. See
// responsehead.h; the HTTP client (http.cpp) feeds it.
#include "sorvelshe/responsehead.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace sorvelshe {

namespace {

std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The items of a comma-separated field value, each trimmed; `take` returns
// false to stop.
template <typename Take>
bool eachItem(std::string_view values, Take take) {
  while (true) {
    const std::size_t comma = values.find(',');
    if (!take(trimmed(values.substr(0, comma)))) {
      return false;
    }
    if (comma == std::string_view::npos) {
      return true;
    }
    values.remove_prefix(comma + 1);
  }
}

}  // namespace

bool ResponseHead::read(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  switch (expecting_) {
    case Expecting::statusLine:
      return takeStatusLine(line);
    case Expecting::nothing:
      // Trailers, after the final head: a field there must neither redirect
      // nor reframe a body that has arrived already.
      return true;
    case Expecting::field:
      break;
  }
  if (line.empty()) {
    // An interim head (1xx) is followed by another; after 101, which switches
    // protocols, nothing is read as a head any more.
    const bool interim = status >= 100 && status < 200 && status != 101;
    expecting_ = interim ? Expecting::statusLine : Expecting::nothing;
    return true;
  }
  // A line that begins with "HTTP/" here is a field with a strange name, and
  // a line without a colon no field at all: neither starts a new head.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return true;
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (sameIgnoringCase(name, "Location")) {
    if (!location) {
      location.emplace(value);
    }
  } else if (sameIgnoringCase(name, "Content-Length")) {
    return takeContentLength(value);
  } else if (sameIgnoringCase(name, "Transfer-Encoding")) {
    takeTransferCodings(value);
  }
  return true;
}

bool ResponseHead::unframed() const {
  const bool hasBody = status >= 200 && status != 204 && status != 304;
  return hasBody && !contentLength && !chunked_;
}

// "HTTP/", a version, a space and three digits start every head.
bool ResponseHead::takeStatusLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (!line.starts_with("HTTP/") || space == std::string_view::npos) {
    return false;
  }
  const std::string_view digits = line.substr(space + 1, 3);
  long code = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (digits.size() != 3 || error != std::errc() || end != digits.data() + digits.size() ||
      !std::isdigit(static_cast<unsigned char>(digits.front()))) {
    return false;
  }
  *this = ResponseHead{};
  status = code;
  expecting_ = Expecting::field;
  return true;
}

// A length that differs from one given before, in this field or another, or
// one that is no number, leaves the message's end unknown (RFC 9112, section
// 6.3): curl would take the last value, and the rest of the body would answer
// the next request on the connection.
bool ResponseHead::takeContentLength(std::string_view values) {
  return eachItem(values, [&](std::string_view value) {
    std::int64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || length < 0 ||
        (contentLength && *contentLength != length)) {
      return false;
    }
    contentLength = length;
    return true;
  });
}

// curl takes chunks apart wherever "chunked" stands among the codings.
void ResponseHead::takeTransferCodings(std::string_view values) {
  eachItem(values, [&](std::string_view coding) {
    chunked_ = chunked_ || sameIgnoringCase(coding, "chunked");
    return true;
  });
}

}  // namespace sorvelshe
