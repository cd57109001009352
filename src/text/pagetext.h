// text/pagetext.h: page bytes to text, the way browsers do it (part of the crawl unit).
//
// decodePage picks a page's encoding from its byte-order mark,
// the Content-Type charset, the HTML prescan of its first 1024 bytes or, when
// nothing declares one, from the bytes themselves, and decodes it with the
// pieces below. Labels, decoders and the prescan follow the WHATWG Encoding
// Standard and the HTML Standard byte for byte, so a title comes out as a
// browser shows it. Nothing here keeps state between calls: the decoders'
// index tables are built once, on first use, and never change after.
//
// The crawl (sorvelshe/crawl.cpp) decodes every page it fetches with
// decodePage, and its HTTP client bounds a page by largestPageBytes; the tests,
// the fuzzer and the benchmarks use the pieces too. Nothing here includes the
// crawl.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorvelshe {

// The longest page that the text decoders can take; ICU counts in 32-bit lengths.
inline constexpr std::size_t largestPageBytes = std::size_t{512} << 20;

// A page's bytes as UTF-8 text, decoded as browsers decode it (the WHATWG
// Encoding Standard's labels and decoders): the encoding of the byte-order mark,
// else of the charset of `contentType` (a MIME type, as mimetype.h extracts it
// from a response), else the one the HTML prescan finds in the first 1024
// bytes, else UTF-8 if the bytes are valid UTF-8, else GB18030. Bytes that do
// not decode become U+FFFD. Throws for more than largestPageBytes.
std::string decodePage(std::string_view bytes, std::string_view contentType);

// Every encoding a page can be labelled with, in the Encoding Standard's order.
enum class Encoding {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

// The encoding's name as the standard spells it, e.g. "Big5" or "windows-1252".
std::string_view encodingName(Encoding encoding);

// The encoding a label names, ASCII case and surrounding ASCII whitespace
// ignored; nothing for a label that names no encoding.
std::optional<Encoding> encodingForLabel(std::string_view label);

// The encoding named by the charset parameter of a Content-Type value; nothing
// when the value is no MIME type, has no charset or names no known encoding.
std::optional<Encoding> contentTypeEncoding(std::string_view contentType);

// The encoding the HTML prescan finds in the first 1024 bytes of a page (a
// <meta> declaration, else an XML declaration); nothing when it finds none.
std::optional<Encoding> prescanEncoding(std::string_view bytes);

// Whether the bytes are UTF-8 without a single error, a cut-short end included.
bool isValidUtf8(std::string_view bytes);

// The bytes decoded as UTF-8 text by the encoding's decoder, every error a
// U+FFFD; no byte-order mark is looked for.
std::string decodeAs(Encoding encoding, std::string_view bytes);

}  // namespace sorvelshe
