// sorvelshe/responsehead.h: a response's head, read line by line as the HTTP
// client (http.cpp) receives it, with the rules that say which lines belong
// to the head and what they tell about the body's framing; and the chunks of
// a chunked body, read from its raw bytes by rules as strict. Rules about text
// only: it knows nothing of how the bytes arrived.
//
// Where readers of HTTP/1.1 differ (a bare CR, a NUL, a space before a colon,
// a size that is not all hex digits), one of them takes bytes for a body or a
// head that another takes for the next response. Such a response fails here
// rather than be read one way of several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sorvelshe {

class ResponseHead {
 public:
  // What the final head said so far: its status (0 before any status line),
  // its first Location field and whether a later one named another place,
  // its Content-Length, and whether it has a Transfer-Encoding field at all.
  long status = 0;
  std::optional<std::string> location;
  bool locationsDiffer = false;
  std::optional<std::int64_t> contentLength;
  bool transferEncoding = false;

  // Takes the next line of the response (its line break may be included):
  // status lines and fields of interim heads and of the final one, then
  // whatever comes after the final head (chunked trailers), which changes
  // nothing. False when the message cannot be framed safely: a head that
  // does not start with a status line, a line that is no field, a CR or NUL
  // inside a line, a control character in a field that frames the body or
  // says how it and the connection end, Content-Length values that differ or
  // are no number, chunked anywhere but once at the end of the transfer
  // codings, or a switch of protocols that nobody asked for. An interim
  // head's framing fields frame nothing, and are passed over.
  bool read(std::string_view line);

  // Whether the final head has ended with its blank line.
  bool ended() const;

  // Whether the final response has a body at all: not 1xx, 204 or 304.
  bool hasBody() const;

  // Whether the final response has a body that neither a length nor chunks
  // frame: only the end of its connection (HTTP/1) or stream (HTTP/2) ends it.
  // So is one whose transfer codings do not end in chunked, whatever length
  // it gives.
  bool unframed() const;

  // Whether the final response's body comes in chunks, as curl reads it.
  bool chunked() const;

 private:
  enum class Expecting { statusLine, field, nothing };

  bool takeStatusLine(std::string_view line);
  bool takeContentLength(std::string_view values);
  bool takeTransferCodings(std::string_view values);

  Expecting expecting_ = Expecting::statusLine;
  bool chunked_ = false;
};

// The raw bytes of a chunked body, taken apart: each chunk's size in 1 to 16
// hex digits, leading zeros and all, whose value fits a signed 64-bit number,
// an extension only after ";", then its data; the last chunk, its
// trailer fields and the blank line that ends them. Lines end in CRLF, or a
// bare LF as curl reads them too.
class ChunkedBody {
 public:
  // Takes the next raw bytes and hands the chunks' data to `keep`; bytes
  // after the end in the same call are left alone. False when the bytes
  // break the rules, come after a call that ended the body, or `keep`
  // refuses the data.
  bool take(std::string_view bytes, const std::function<bool(const char*, std::size_t)>& keep);

  // Whether the body has ended, trailers and all.
  bool whole() const;

 private:
  enum class Expecting { size, data, dataEnd, trailer, nothing };

  bool takeLine(std::string_view line);

  Expecting expecting_ = Expecting::size;
  std::uint64_t dataLeft_ = 0;
  std::string line_;  // the line read so far
};

}  // namespace sorvelshe
