// sorvelshe/responsehead.cpp: the rules of a response's head. See
// responsehead.h; the HTTP client (http.cpp) feeds it.
#include "sorvelshe/responsehead.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "text/mimetype.h"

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

// A line without its line break, CRLF or a bare LF; nothing when it holds a
// CR or NUL anywhere else, which readers split or cut each their own way.
std::optional<std::string_view> withoutLineBreak(std::string_view line) {
  if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return line;
}

// A field's name, when the line is a field: a token right before its colon.
// A line that starts with a space or tab (an obsolete folded line) is none.
std::optional<std::string_view> fieldName(std::string_view line) {
  const std::string_view name = line.substr(0, line.find(':'));
  if (name.size() == line.size() || !isHttpToken(name)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

bool ResponseHead::read(std::string_view text) {
  const std::optional<std::string_view> line = withoutLineBreak(text);
  if (expecting_ == Expecting::nothing) {
    // Trailers, after the final head: a field there must neither redirect
    // nor reframe a body that has arrived already.
    return true;
  }
  if (!line) {
    return false;
  }
  if (expecting_ == Expecting::statusLine) {
    return takeStatusLine(*line);
  }
  if (line->empty()) {
    // An interim head (1xx) is followed by another. The client never asks to
    // switch protocols, so what would follow a 101 is nobody's answer.
    if (status == 101) {
      return false;
    }
    expecting_ = status < 200 ? Expecting::statusLine : Expecting::nothing;
    return true;
  }
  // A line that begins with "HTTP/" here is a field with a strange name at
  // best: it starts no new head.
  const std::optional<std::string_view> name = fieldName(*line);
  if (!name) {
    return false;
  }
  const std::string_view value = line->substr(name->size() + 1);
  if (sameIgnoringCase(*name, "Location")) {
    if (!location) {
      location.emplace(trimmed(value));
    } else if (*location != trimmed(value)) {
      locationsDiffer = true;
    }
    return true;
  }
  const bool framesBody =
      sameIgnoringCase(*name, "Content-Length") || sameIgnoringCase(*name, "Transfer-Encoding") ||
      sameIgnoringCase(*name, "Content-Encoding") || sameIgnoringCase(*name, "Connection");
  if (!framesBody) {
    return true;
  }
  // An interim head has no body: what it says of one frames nothing.
  if (status < 200) {
    return true;
  }
  // These fields say where the body ends, how it is coded and whether the
  // connection goes on, and curl reads them itself. Optional whitespace is
  // space and tab alone, and any other control character makes a value
  // invalid (RFC 9110, sections 5.5 and 5.6.3); curl trims a vertical tab or
  // a form feed as space, a strict reader refuses them, a lenient one keeps
  // them as part of the value. Read three ways, such a value fails.
  if (std::any_of(value.begin(), value.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
      })) {
    return false;
  }
  if (sameIgnoringCase(*name, "Content-Length")) {
    return takeContentLength(trimmed(value));
  }
  if (sameIgnoringCase(*name, "Transfer-Encoding")) {
    transferEncoding = true;
    return takeTransferCodings(trimmed(value));
  }
  return true;
}

bool ResponseHead::ended() const {
  return expecting_ == Expecting::nothing;
}

bool ResponseHead::chunked() const {
  return chunked_;
}

bool ResponseHead::hasBody() const {
  return status >= 200 && status != 204 && status != 304;
}

// Transfer codings that do not end in chunked leave the body to the
// connection's end, and override any length (RFC 9112, section 6.3): curl then
// reads to the end too.
bool ResponseHead::unframed() const {
  return hasBody() && !chunked_ && (transferEncoding || !contentLength);
}

// "HTTP/1.1" or "HTTP/1.0", a space, a status of three digits, then the end
// or a space and a reason, start every head; curl writes an HTTP/2 response's
// head so too, with "HTTP/2".
bool ResponseHead::takeStatusLine(std::string_view line) {
  std::string_view rest;
  for (const std::string_view version : {"HTTP/1.1 ", "HTTP/1.0 ", "HTTP/2 "}) {
    if (line.starts_with(version)) {
      rest = line.substr(version.size());
    }
  }
  const std::string_view digits = rest.substr(0, 3);
  if (digits.size() != 3 ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
      (rest.size() > 3 && rest[3] != ' ') || digits < "100" || digits > "599") {
    return false;
  }
  *this = ResponseHead{};
  std::from_chars(digits.data(), digits.data() + digits.size(), status);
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

// Chunks frame a body only as its last transfer coding, given once and
// without parameters (RFC 9112, section 7). Readers part ways over anything
// else: curl takes chunks apart wherever "chunked" stands, another reader
// lets the connection's close end the body.
bool ResponseHead::takeTransferCodings(std::string_view values) {
  return eachItem(values, [&](std::string_view coding) {
    if (coding.empty()) {
      return true;
    }
    if (chunked_) {
      return false;  // a coding after chunked
    }
    // A coding is a token, its parameters after ";": one reader splits
    // "f chunked" at the space and takes chunks apart, curl reads one coding
    // that is not chunked and lets the close end the body.
    const std::string_view name = trimmed(coding.substr(0, coding.find(';')));
    if (!isHttpToken(name)) {
      return false;
    }
    chunked_ = sameIgnoringCase(name, "chunked");
    return !chunked_ || name.size() == coding.size();
  });
}

bool ChunkedBody::take(std::string_view bytes,
                       const std::function<bool(const char*, std::size_t)>& keep) {
  // A line longer than this is no size line or trailer that a server means.
  constexpr std::size_t longestLine = 8192;
  // curl hands over whole reads, so the read that ends the body may hold more,
  // which curl leaves unused as well; a later read is one that curl took for
  // part of the body.
  if (expecting_ == Expecting::nothing) {
    return bytes.empty();
  }
  while (!bytes.empty() && expecting_ != Expecting::nothing) {
    if (expecting_ == Expecting::data) {
      const std::size_t taken =
          static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, bytes.size()));
      if (!keep(bytes.data(), taken)) {
        return false;
      }
      bytes.remove_prefix(taken);
      dataLeft_ -= taken;
      if (dataLeft_ == 0) {
        expecting_ = Expecting::dataEnd;
      }
      continue;
    }
    const std::size_t lineEnd = bytes.find('\n');
    const std::size_t taken = lineEnd == std::string_view::npos ? bytes.size() : lineEnd + 1;
    if (line_.size() + taken > longestLine) {
      return false;
    }
    line_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (lineEnd != std::string_view::npos) {
      const bool read = takeLine(line_);
      line_.clear();
      if (!read) {
        return false;
      }
    }
  }
  return true;
}

bool ChunkedBody::whole() const {
  return expecting_ == Expecting::nothing;
}

bool ChunkedBody::takeLine(std::string_view text) {
  const std::optional<std::string_view> line = withoutLineBreak(text);
  if (!line) {
    return false;
  }
  switch (expecting_) {
    case Expecting::size: {
      const std::size_t digits =
          std::min(line->find_first_not_of("0123456789abcdefABCDEF"), line->size());
      // curl reads at most 16 digits, into a signed 64-bit number; a size is
      // taken by its value, leading zeros and all, up to the same bound.
      constexpr std::uint64_t largestSize = 0x7FFF'FFFF'FFFF'FFFF;
      if (digits == 0 || digits > 16) {
        return false;
      }
      const std::string_view extension = line->substr(digits);
      const std::size_t semicolon = extension.find_first_not_of(" \t");
      if (semicolon != std::string_view::npos && extension[semicolon] != ';') {
        return false;
      }
      std::from_chars(line->data(), line->data() + digits, dataLeft_, 16);
      if (dataLeft_ > largestSize) {
        return false;
      }
      expecting_ = dataLeft_ == 0 ? Expecting::trailer : Expecting::data;
      return true;
    }
    case Expecting::dataEnd:
      expecting_ = Expecting::size;
      return line->empty();
    case Expecting::trailer:
      if (line->empty()) {
        expecting_ = Expecting::nothing;
        return true;
      }
      return fieldName(*line).has_value();
    case Expecting::data:
    case Expecting::nothing:
      break;
  }
  return false;
}

}  // namespace sorvelshe
