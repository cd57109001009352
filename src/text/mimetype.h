// text/mimetype.h: a response's MIME type as browsers read it (mimetype.cpp),
// after the WHATWG MIME Sniffing Standard (parsing and serialising one) and
// the Fetch Standard (extracting one from every Content-Type field).
//
// The HTTP client (sorvelshe/http.cpp) hands in the Content-Type fields of a
// page's response as they came and passes the result on with the page; page
// text (pagetext.cpp) reads its charset; the response-head reader
// (sorvelshe/responsehead.cpp) knows field names by the same tokens. Rules
// about text only: nothing here knows of HTTP connections, and header values
// are taken as bytes, each byte one code point, as browsers decode them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvelshe {

struct MimeType {
  std::string type;     // in ASCII lower case
  std::string subtype;  // in ASCII lower case
  // Names in ASCII lower case, each once, in the order they first came.
  std::vector<std::pair<std::string, std::string>> parameters;

  // "type/subtype".
  std::string essence() const;
  // The value of a parameter, by its lower-case name; null when it has none.
  const std::string* parameter(std::string_view name) const;
  // The type as text that parses back to it: "text/html;charset=gbk".
  std::string serialized() const;
};

// Whether `text` is an HTTP token, as field names, types and parameter
// names are: one or more of the ASCII letters and digits and !#$%&'*+-.^_`|~.
bool isHttpToken(std::string_view text);

// `text` parsed as a MIME type; nothing when it is none.
std::optional<MimeType> parseMimeType(std::string_view text);

// The MIME type that the Content-Type fields of one response give, taken in
// the order they came: lists split outside quotes, values that do not parse
// and "*/*" passed over, the last type winning, and a charset kept from an
// earlier value of that same type when the later one names none. Nothing when
// no value gives a type.
std::optional<MimeType> extractMimeType(const std::vector<std::string>& contentTypeFields);

}  // namespace sorvelshe
