// The decoders of page text: bytes in one of the Encoding Standard's
// encodings to UTF-8 text. See pagetext.h.
//
// The decoders for the legacy encodings run the standard's byte-by-byte
// algorithms over index tables read out of ICU's converters once, on first use.
// ICU's own decoding loops are not used for them: where a sequence is invalid
// they swallow a different number of bytes than browsers, and ICU's tables
// differ from the standard's in the places listed below, which are mended as
// facts. UTF-8 and UTF-16, where ICU and the standard agree, are ICU's.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "text/pagetext.h"

namespace sorvelshe {

namespace {

// ---------------------------------------------------------------- bytes and text

unsigned byteAt(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

void appendUtf8(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    const char units[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    text.append(units, 2);
  } else if (c < 0x10000) {
    const char units[] = {static_cast<char>(0xE0 | (c >> 12)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    text.append(units, 3);
  } else {
    const char units[] = {
        static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    text.append(units, 4);
  }
}

constexpr char32_t replacementCharacter = 0xFFFD;

// Room for a decoded page: most pages grow by less than half.
std::string textFor(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 2);
  return text;
}

// ---------------------------------------------------------------- ICU

using Converter = std::unique_ptr<UConverter, decltype(&ucnv_close)>;

// An ICU converter that stops at the first invalid or unmapped byte sequence.
Converter openConverter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status), &ucnv_close);
  if (U_SUCCESS(status)) {
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
  }
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("ICU has no converter ") + name);
  }
  return converter;
}

// "No code point": the standard's null in an index. No index maps a byte
// sequence to U+0000.
constexpr char32_t unmapped = 0;

// The one code point ICU decodes the bytes to, or unmapped.
char32_t icuCodePoint(UConverter* converter, std::string_view bytes) {
  UChar units[8];
  UErrorCode status = U_ZERO_ERROR;
  ucnv_reset(converter);
  const int32_t length =
      ucnv_toUChars(converter, units, 8, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status) || length == 0) {
    return unmapped;
  }
  int32_t at = 0;
  UChar32 c = 0;
  U16_NEXT(units, at, length, c);
  return at == length ? static_cast<char32_t>(c) : unmapped;
}

bool isPrivateUse(char32_t c) {
  return c >= 0xE000 && c <= 0xF8FF;
}

// A two-byte index, pointer to code point, read out of an ICU converter.
// `sequence(pointer)` gives the bytes that stand for the pointer.
template <typename Sequence>
std::vector<char32_t> indexFromIcu(const char* converterName, std::size_t pointers,
                                   Sequence sequence) {
  const Converter converter = openConverter(converterName);
  std::vector<char32_t> index(pointers, unmapped);
  for (std::size_t pointer = 0; pointer < pointers; ++pointer) {
    const std::string bytes = sequence(pointer);
    index[pointer] = icuCodePoint(converter.get(), bytes);
  }
  return index;
}

std::string twoBytes(unsigned lead, unsigned trail) {
  return {static_cast<char>(lead), static_cast<char>(trail)};
}

// A pointer of the standard's two-byte indexes and the code point it maps to.
struct IndexFact {
  std::uint16_t bytes;  // lead byte * 256 + trail byte
  char32_t codePoint;
};

// ---------------------------------------------------------------- single-byte encodings

// A single-byte encoding's bytes 80 to FF. Bytes 00 to 7F are ASCII in all of them.
using HighHalf = std::array<char32_t, 128>;

struct ByteFact {
  Encoding encoding;
  std::uint8_t byte;
  char32_t codePoint;  // unmapped: the byte is an error
};

// Where the standard's single-byte indexes differ from the ICU tables read below.
constexpr ByteFact singleByteFacts[] = {
    {Encoding::Koi8U, 0xAE, 0x045E},         {Encoding::Koi8U, 0xBE, 0x040E},
    {Encoding::Windows1253, 0xAA, unmapped}, {Encoding::Windows1255, 0xCA, 0x05BA},
    {Encoding::Windows874, 0xDB, unmapped},  {Encoding::Windows874, 0xDC, unmapped},
    {Encoding::Windows874, 0xDD, unmapped},  {Encoding::Windows874, 0xDE, unmapped},
    {Encoding::Windows874, 0xFC, unmapped},  {Encoding::Windows874, 0xFD, unmapped},
    {Encoding::Windows874, 0xFE, unmapped},  {Encoding::Windows874, 0xFF, unmapped},
};

// ISO-8859-16, which ICU lacks: ISO-8859-1 but for these bytes (the standard's index).
constexpr std::pair<std::uint8_t, char32_t> iso8859_16FromLatin1[] = {
    {0xA1, 0x0104}, {0xA2, 0x0105}, {0xA3, 0x0141}, {0xA4, 0x20AC}, {0xA5, 0x201E}, {0xA6, 0x0160},
    {0xA8, 0x0161}, {0xAA, 0x0218}, {0xAC, 0x0179}, {0xAE, 0x017A}, {0xAF, 0x017B}, {0xB2, 0x010C},
    {0xB3, 0x0142}, {0xB4, 0x017D}, {0xB5, 0x201D}, {0xB8, 0x017E}, {0xB9, 0x010D}, {0xBA, 0x0219},
    {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}, {0xBF, 0x017C}, {0xC3, 0x0102}, {0xC5, 0x0106},
    {0xD0, 0x0110}, {0xD1, 0x0143}, {0xD5, 0x0150}, {0xD7, 0x015A}, {0xD8, 0x0170}, {0xDD, 0x0118},
    {0xDE, 0x021A}, {0xE3, 0x0103}, {0xE5, 0x0107}, {0xF0, 0x0111}, {0xF1, 0x0144}, {0xF5, 0x0151},
    {0xF7, 0x015B}, {0xF8, 0x0171}, {0xFD, 0x0119}, {0xFE, 0x021B},
};

// ICU's name for a single-byte encoding's table; ISO-8859-8-I decodes as ISO-8859-8.
const char* icuSingleByteName(Encoding encoding) {
  switch (encoding) {
    case Encoding::Iso8859_8I:
      return "ISO-8859-8";
    default:
      return encodingName(encoding).data();  // every name in the table ends in a NUL
  }
}

HighHalf readHighHalf(Encoding encoding) {
  HighHalf high{};
  if (encoding == Encoding::Iso8859_16) {
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
      high[byte - 0x80] = byte;
    }
    for (const auto& [byte, codePoint] : iso8859_16FromLatin1) {
      high[byte - 0x80] = codePoint;
    }
    return high;
  }
  const Converter converter = openConverter(icuSingleByteName(encoding));
  for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
    high[byte - 0x80] = icuCodePoint(converter.get(), std::string(1, static_cast<char>(byte)));
  }
  for (const ByteFact& fact : singleByteFacts) {
    if (fact.encoding == encoding) {
      high[fact.byte - 0x80] = fact.codePoint;
    }
  }
  return high;
}

// Each byte's text, ready to append: up to three UTF-8 bytes (U+FFFD for an error).
struct ByteText {
  std::array<char, 3> units;
  std::uint8_t length;
};
using SingleByteTable = std::array<ByteText, 256>;

SingleByteTable singleByteTable(Encoding encoding) {
  const HighHalf high = readHighHalf(encoding);
  SingleByteTable table{};
  for (unsigned byte = 0; byte <= 0xFF; ++byte) {
    const char32_t c = byte < 0x80 ? byte : high[byte - 0x80];
    std::string text;
    appendUtf8(text, c == unmapped && byte >= 0x80 ? replacementCharacter : c);
    table[byte].length = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), table[byte].units.begin());
  }
  return table;
}

constexpr std::size_t singleByteCount = static_cast<std::size_t>(Encoding::XMacCyrillic) -
                                        static_cast<std::size_t>(Encoding::Ibm866) + 1;

const SingleByteTable& singleByteTableFor(Encoding encoding) {
  static const std::array<SingleByteTable, singleByteCount> tables = [] {
    std::array<SingleByteTable, singleByteCount> all{};
    for (std::size_t i = 0; i < singleByteCount; ++i) {
      all[i] =
          singleByteTable(static_cast<Encoding>(static_cast<std::size_t>(Encoding::Ibm866) + i));
    }
    return all;
  }();
  return tables[static_cast<std::size_t>(encoding) - static_cast<std::size_t>(Encoding::Ibm866)];
}

std::string decodeSingleByte(Encoding encoding, std::string_view bytes) {
  const SingleByteTable& table = singleByteTableFor(encoding);
  std::string text = textFor(bytes);
  for (const char c : bytes) {
    const ByteText& byteText = table[static_cast<unsigned char>(c)];
    text.append(byteText.units.data(), byteText.length);
  }
  return text;
}

std::string decodeXUserDefined(std::string_view bytes) {
  std::string text = textFor(bytes);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const unsigned byte = byteAt(bytes, at);
    appendUtf8(text, byte < 0x80 ? byte : 0xF780 + byte - 0x80);
  }
  return text;
}

// ---------------------------------------------------------------- the decoding loop

// What a decoder's step made of the bytes it has seen.
enum class Step { Continue, CodePoint, Error };

// Runs a decoder of the standard over the bytes. `step(byte, text, back)` takes
// one byte (or -1 at the end of the bytes), appends any code point itself and
// sets `back` to the number of bytes to take again (the standard's "prepend").
// Errors become U+FFFD. ASCII between sequences is copied in runs.
template <typename Decoder>
std::string runDecoder(std::string_view bytes, Decoder& decoder) {
  std::string text = textFor(bytes);
  std::size_t at = 0;
  while (true) {
    if (decoder.idle()) {
      std::size_t run = at;
      while (run < bytes.size() && byteAt(bytes, run) < 0x80 && decoder.passesAscii()) {
        ++run;
      }
      text.append(bytes.data() + at, run - at);
      at = run;
    }
    const bool atEnd = at == bytes.size();
    std::size_t back = 0;
    const Step step = decoder.step(atEnd ? -1 : static_cast<int>(byteAt(bytes, at)), text, back);
    if (step == Step::Error) {
      appendUtf8(text, replacementCharacter);
    }
    if (!atEnd) {
      at = at + 1 - back;
    } else if (back > 0 || !decoder.idle()) {
      at -= back;  // held bytes that the end gives back are read again
    } else {
      return text;
    }
  }
}

// Appends a code point of an index; false for an unmapped one.
bool append(std::string& text, char32_t c) {
  if (c == unmapped) {
    return false;
  }
  appendUtf8(text, c);
  return true;
}

// The decoders of Big5, EUC-KR and Shift_JIS, which share one shape: a lead
// byte and a trail byte name one code; a pair that names none is an error,
// after which an ASCII trail byte is read again on its own. `Codes` says which
// bytes lead and what single bytes and pairs mean.
template <typename Codes>
class LeadTrailDecoder {
 public:
  bool idle() const { return lead_ == 0; }
  bool passesAscii() const { return true; }

  Step step(int byte, std::string& text, std::size_t& back) {
    const unsigned lead = std::exchange(lead_, 0);
    if (byte < 0) {
      return lead != 0 ? Step::Error : Step::Continue;
    }
    const auto b = static_cast<unsigned>(byte);
    if (lead != 0) {
      if (Codes::pair(lead, b, text)) {
        return Step::CodePoint;
      }
      back = b < 0x80 ? 1 : 0;
      return Step::Error;
    }
    if (Codes::isLead(b)) {
      lead_ = b;
      return Step::Continue;
    }
    return Codes::single(b, text) ? Step::CodePoint : Step::Error;
  }

 private:
  unsigned lead_ = 0;
};

// ---------------------------------------------------------------- gb18030 and GBK

// GB18030-2022 maps these two-byte codes, Private Use in ICU's GB18030-2005
// table, to real characters; the Encoding Standard's index follows it, and
// maps A3A0 to U+3000.
constexpr IndexFact gb18030Facts[] = {
    {0xA3A0, 0x3000}, {0xA6D9, 0xFE10}, {0xA6DA, 0xFE12}, {0xA6DB, 0xFE11}, {0xA6DC, 0xFE13},
    {0xA6DD, 0xFE14}, {0xA6DE, 0xFE15}, {0xA6DF, 0xFE16}, {0xA6EC, 0xFE17}, {0xA6ED, 0xFE18},
    {0xA6F3, 0xFE19}, {0xFE59, 0x9FB4}, {0xFE61, 0x9FB5}, {0xFE66, 0x9FB6}, {0xFE67, 0x9FB7},
    {0xFE6D, 0x9FB8}, {0xFE7E, 0x9FB9}, {0xFE90, 0x9FBA}, {0xFEA0, 0x9FBB},
};

std::size_t gb18030Pointer(unsigned lead, unsigned trail) {
  return (lead - 0x81) * 190 + (trail - (trail < 0x7F ? 0x40 : 0x41));
}

const std::vector<char32_t>& gb18030Index() {
  static const std::vector<char32_t> index = [] {
    std::vector<char32_t> built = indexFromIcu("gb18030", 126 * 190, [](std::size_t pointer) {
      const std::size_t trail = pointer % 190;
      return twoBytes(static_cast<unsigned>(pointer / 190 + 0x81),
                      static_cast<unsigned>(trail + (trail < 0x3F ? 0x40 : 0x41)));
    });
    for (const IndexFact& fact : gb18030Facts) {
      built[gb18030Pointer(fact.bytes >> 8, fact.bytes & 0xFF)] = fact.codePoint;
    }
    return built;
  }();
  return index;
}

// The four-byte codes below U+10000, pointers 0 to 39419, whose code points the
// standard lists as ranges. ICU's GB18030 agrees with them, U+E7C7 included.
const std::vector<char32_t>& gb18030FourByteIndex() {
  static const std::vector<char32_t> index =
      indexFromIcu("gb18030", 39420, [](std::size_t pointer) {
        const std::string bytes = {static_cast<char>(pointer / 12600 + 0x81),
                                   static_cast<char>(pointer / 1260 % 10 + 0x30),
                                   static_cast<char>(pointer / 10 % 126 + 0x81),
                                   static_cast<char>(pointer % 10 + 0x30)};
        return bytes;
      });
  return index;
}

char32_t gb18030FourByteCodePoint(std::size_t pointer) {
  if (pointer <= 39419) {
    return gb18030FourByteIndex()[pointer];
  }
  if (pointer >= 189000 && pointer <= 1237575) {
    return static_cast<char32_t>(0x10000 + pointer - 189000);
  }
  return unmapped;
}

// The standard's gb18030 decoder, which GBK shares.
class Gb18030Decoder {
 public:
  bool idle() const { return first_ == 0; }
  bool passesAscii() const { return true; }

  Step step(int byte, std::string& text, std::size_t& back) {
    if (byte < 0) {
      const bool pending = first_ != 0;
      first_ = second_ = third_ = 0;
      return pending ? Step::Error : Step::Continue;
    }
    const auto b = static_cast<unsigned>(byte);
    if (third_ != 0) {
      if (b < 0x30 || b > 0x39) {
        back = 3;  // second, third and this byte again
        first_ = second_ = third_ = 0;
        return Step::Error;
      }
      const std::size_t pointer =
          (first_ - 0x81) * 12600 + (second_ - 0x30) * 1260 + (third_ - 0x81) * 10 + (b - 0x30);
      first_ = second_ = third_ = 0;
      return emit(gb18030FourByteCodePoint(pointer), text);
    }
    if (second_ != 0) {
      if (b >= 0x81 && b <= 0xFE) {
        third_ = b;
        return Step::Continue;
      }
      back = 2;  // second and this byte again
      first_ = second_ = 0;
      return Step::Error;
    }
    if (first_ != 0) {
      if (b >= 0x30 && b <= 0x39) {
        second_ = b;
        return Step::Continue;
      }
      const unsigned lead = first_;
      first_ = 0;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
        const char32_t c = gb18030Index()[gb18030Pointer(lead, b)];
        if (c != unmapped) {
          return emit(c, text);
        }
      }
      back = b < 0x80 ? 1 : 0;
      return Step::Error;
    }
    if (b < 0x80) {
      return emit(b, text);
    }
    if (b == 0x80) {
      return emit(0x20AC, text);
    }
    if (b <= 0xFE) {
      first_ = b;
      return Step::Continue;
    }
    return Step::Error;
  }

 private:
  static Step emit(char32_t c, std::string& text) {
    if (c == unmapped) {
      return Step::Error;
    }
    appendUtf8(text, c);
    return Step::CodePoint;
  }

  unsigned first_ = 0;
  unsigned second_ = 0;
  unsigned third_ = 0;
};

// ---------------------------------------------------------------- Big5

// The standard's Big5 index is HKSCS-2008 over Big5, the table behind ICU's
// Big5-HKSCS, with no Private Use code points (ICU maps the user-defined area
// and a few HKSCS-2008 characters there) and with these codes that ICU does
// not decode (ETEN's control pictures A3C0-A3E0 are listed apart below).
constexpr IndexFact big5Facts[] = {
    {0x87A4, 0x9F97}, {0x87AC, 0x9F96}, {0x8840, 0x31C0}, {0x8841, 0x31C1}, {0x8842, 0x31C2},
    {0x8843, 0x31C3}, {0x8844, 0x31C4}, {0x8846, 0x31C5}, {0x8849, 0x31C6}, {0x884A, 0x31C7},
    {0x884D, 0x31C8}, {0x884F, 0x31C9}, {0x8850, 0x31CA}, {0x8851, 0x31CB}, {0x8852, 0x31CC},
    {0x8854, 0x31CD}, {0x8855, 0x31CE}, {0x88A9, 0x23DA}, {0x88AA, 0x23DB}, {0x8C43, 0x9FA6},
    {0x8C6D, 0x9FA7}, {0x8C74, 0x9FA8}, {0x8CB7, 0x9FA9}, {0x8CB9, 0x9FAA}, {0x8CBB, 0x9FAB},
    {0x8CC0, 0x9FAC}, {0x8CD7, 0x9FAD}, {0x8CD8, 0x9FAE}, {0x8CDA, 0x9FAF}, {0x8CED, 0x9FB2},
    {0x8D48, 0x9FB3}, {0x8E69, 0x7BB8}, {0x8E6F, 0x7C06}, {0x8E7E, 0x7CCE}, {0x8EAB, 0x7DD2},
    {0x8EB4, 0x7E1D}, {0x8ECD, 0x8005}, {0x8ED0, 0x8028}, {0x8F57, 0x83C1}, {0x8F69, 0x84A8},
    {0x8F6E, 0x840F}, {0x8FCB, 0x89A6}, {0x8FCC, 0x89A9}, {0x8FFE, 0x8D77}, {0x906D, 0x90FD},
    {0x907A, 0x92B9}, {0x90DC, 0x975C}, {0x90F1, 0x97FF}, {0x91BF, 0x9F16}, {0x9244, 0x8503},
    {0x92AF, 0x5159}, {0x92B0, 0x515B}, {0x92B1, 0x515D}, {0x92B2, 0x515E}, {0x92C8, 0x936E},
    {0x92D1, 0x7479}, {0x9447, 0x6D67}, {0x94CA, 0x799B}, {0x95D9, 0x9097}, {0x9644, 0x975D},
    {0x96ED, 0x701E}, {0x96FC, 0x5B28}, {0x9B76, 0x7201}, {0x9B78, 0x77D7}, {0x9B7B, 0x7E87},
    {0x9BC6, 0x99D6}, {0x9BDE, 0x91D4}, {0x9BEC, 0x60DE}, {0x9BF6, 0x6FB6}, {0x9C42, 0x8F36},
    {0x9C53, 0x4FBB}, {0x9C62, 0x71DF}, {0x9C68, 0x9104}, {0x9C6B, 0x9DF0}, {0x9C77, 0x83CF},
    {0x9CBC, 0x5C10}, {0x9CBD, 0x79E3}, {0x9CD0, 0x5A67}, {0x9D57, 0x8F0B}, {0x9D5A, 0x7B51},
    {0x9DC4, 0x62D0}, {0x9EA9, 0x6062}, {0x9EEF, 0x75F9}, {0x9EFD, 0x6C4A}, {0x9F60, 0x9B2E},
    {0x9F66, 0x9F17}, {0x9FCB, 0x50ED}, {0x9FD8, 0x5F0C}, {0xA063, 0x880F}, {0xA077, 0x62CE},
    {0xA0D5, 0x7468}, {0xA0DF, 0x7162}, {0xA0E4, 0x7250}, {0xA3E0, 0x2421}, {0xC6CF, 0x5EF4},
    {0xC6D3, 0x65E0}, {0xC6D5, 0x7676}, {0xC6D7, 0x96B6}, {0xC6DE, 0x3003}, {0xC6DF, 0x4EDD},
    {0xC879, 0x31CF}, {0xC8A1, 0x9FB0}, {0xC8A3, 0x9FB1}, {0xFA5F, 0x5029}, {0xFA66, 0x507D},
    {0xFABD, 0x5305}, {0xFAC5, 0x5344}, {0xFAD5, 0x537F}, {0xFB48, 0x5605}, {0xFBB8, 0x5A77},
    {0xFBF3, 0x5E75}, {0xFBF9, 0x5ED0}, {0xFC4F, 0x5F58}, {0xFC6C, 0x60A4}, {0xFCB9, 0x6490},
    {0xFCE2, 0x6674}, {0xFCF1, 0x675E}, {0xFDB7, 0x6C9C}, {0xFDB8, 0x6E1D}, {0xFDBB, 0x6E2F},
    {0xFDF1, 0x716E}, {0xFE52, 0x732A}, {0xFE6F, 0x745C}, {0xFEAA, 0x74E9}, {0xFEDD, 0x7809},
};

std::size_t big5Pointer(unsigned lead, unsigned trail) {
  return (lead - 0x81) * 157 + (trail - (trail < 0x7F ? 0x40 : 0x62));
}

const std::vector<char32_t>& big5Index() {
  static const std::vector<char32_t> index = [] {
    std::vector<char32_t> built = indexFromIcu("Big5-HKSCS", 126 * 157, [](std::size_t pointer) {
      const std::size_t trail = pointer % 157;
      return twoBytes(static_cast<unsigned>(pointer / 157 + 0x81),
                      static_cast<unsigned>(trail + (trail < 0x3F ? 0x40 : 0x62)));
    });
    std::replace_if(built.begin(), built.end(), isPrivateUse, unmapped);
    for (unsigned trail = 0xC0; trail <= 0xDF; ++trail) {
      built[big5Pointer(0xA3, trail)] = 0x2400 + trail - 0xC0;
    }
    for (const IndexFact& fact : big5Facts) {
      built[big5Pointer(fact.bytes >> 8, fact.bytes & 0xFF)] = fact.codePoint;
    }
    return built;
  }();
  return index;
}

// Big5's bytes: a lead byte 81 to FE, then a trail byte; ASCII alone.
struct Big5Codes {
  static bool isLead(unsigned byte) { return byte >= 0x81 && byte <= 0xFE; }
  static bool single(unsigned byte, std::string& text) { return byte < 0x80 && append(text, byte); }
  static bool pair(unsigned lead, unsigned trail, std::string& text) {
    if (!((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE))) {
      return false;
    }
    const std::size_t pointer = big5Pointer(lead, trail);
    // Four codes stand for a letter and a combining mark.
    switch (pointer) {
      case 1133:
        return append(text, 0x00CA) && append(text, 0x0304);
      case 1135:
        return append(text, 0x00CA) && append(text, 0x030C);
      case 1164:
        return append(text, 0x00EA) && append(text, 0x0304);
      case 1166:
        return append(text, 0x00EA) && append(text, 0x030C);
      default:
        return append(text, big5Index()[pointer]);
    }
  }
};

// ---------------------------------------------------------------- EUC-KR

// The standard's EUC-KR index is Windows' code page 949 without its
// user-defined area, which ICU maps to Private Use.
const std::vector<char32_t>& eucKrIndex() {
  static const std::vector<char32_t> index = [] {
    std::vector<char32_t> built = indexFromIcu("windows-949", 126 * 190, [](std::size_t pointer) {
      return twoBytes(static_cast<unsigned>(pointer / 190 + 0x81),
                      static_cast<unsigned>(pointer % 190 + 0x41));
    });
    std::replace_if(built.begin(), built.end(), isPrivateUse, unmapped);
    return built;
  }();
  return index;
}

// EUC-KR's bytes: a lead byte 81 to FE, then a trail byte 41 to FE; ASCII alone.
struct EucKrCodes {
  static bool isLead(unsigned byte) { return byte >= 0x81 && byte <= 0xFE; }
  static bool single(unsigned byte, std::string& text) { return byte < 0x80 && append(text, byte); }
  static bool pair(unsigned lead, unsigned trail, std::string& text) {
    return trail >= 0x41 && trail <= 0xFE &&
           append(text, eucKrIndex()[(lead - 0x81) * 190 + (trail - 0x41)]);
  }
};

// ---------------------------------------------------------------- Japanese

// The standard's JIS X 0208 index is Windows' code page 932 (NEC and IBM rows
// included), as ICU's Shift_JIS table has it; ICU's Private Use codes there are
// the Shift_JIS decoder's own rule, not the index's.
const std::vector<char32_t>& jis0208Index() {
  static const std::vector<char32_t> index = [] {
    std::vector<char32_t> built = indexFromIcu("Shift_JIS", 60 * 188, [](std::size_t pointer) {
      const auto lead = static_cast<unsigned>(pointer / 188);
      const auto trail = static_cast<unsigned>(pointer % 188);
      return twoBytes(lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
    });
    std::replace_if(built.begin(), built.end(), isPrivateUse, unmapped);
    return built;
  }();
  return index;
}

// The standard's JIS X 0212 index ends with row 77 (lead byte ED); ICU's
// EUC-JP adds IBM's characters after it.
const std::vector<char32_t>& jis0212Index() {
  static const std::vector<char32_t> index = [] {
    std::vector<char32_t> built = indexFromIcu("EUC-JP", 94 * 94, [](std::size_t pointer) {
      const std::string bytes = {'\x8F', static_cast<char>(pointer / 94 + 0xA1),
                                 static_cast<char>(pointer % 94 + 0xA1)};
      return bytes;
    });
    std::fill(built.begin() + (0xEE - 0xA1) * 94, built.end(), unmapped);
    return built;
  }();
  return index;
}

class EucJpDecoder {
 public:
  bool idle() const { return lead_ == 0; }
  bool passesAscii() const { return true; }

  Step step(int byte, std::string& text, std::size_t& back) {
    if (byte < 0) {
      const bool pending = lead_ != 0;
      lead_ = 0;
      return pending ? Step::Error : Step::Continue;
    }
    const auto b = static_cast<unsigned>(byte);
    if (lead_ == 0x8E && b >= 0xA1 && b <= 0xDF) {
      lead_ = 0;
      appendUtf8(text, 0xFF61 - 0xA1 + b);
      return Step::CodePoint;
    }
    if (lead_ == 0x8F && b >= 0xA1 && b <= 0xFE) {
      jis0212_ = true;
      lead_ = b;
      return Step::Continue;
    }
    if (lead_ != 0) {
      const unsigned lead = lead_;
      lead_ = 0;
      char32_t c = unmapped;
      if (lead >= 0xA1 && lead <= 0xFE && b >= 0xA1 && b <= 0xFE) {
        const std::size_t pointer = (lead - 0xA1) * 94 + (b - 0xA1);
        c = jis0212_ ? jis0212Index()[pointer] : jis0208Index()[pointer];
      }
      jis0212_ = false;
      if (c != unmapped) {
        appendUtf8(text, c);
        return Step::CodePoint;
      }
      back = b < 0x80 ? 1 : 0;
      return Step::Error;
    }
    if (b < 0x80) {
      appendUtf8(text, b);
      return Step::CodePoint;
    }
    if (b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE)) {
      lead_ = b;
      return Step::Continue;
    }
    return Step::Error;
  }

 private:
  unsigned lead_ = 0;
  bool jis0212_ = false;
};

// Shift_JIS's bytes: a lead byte 81 to 9F or E0 to FC, then a trail byte;
// ASCII and 80 alone, and A1 to DF alone as half-width katakana.
struct ShiftJisCodes {
  static bool isLead(unsigned byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
  }
  static bool single(unsigned byte, std::string& text) {
    if (byte <= 0x80) {
      return append(text, byte);
    }
    return byte >= 0xA1 && byte <= 0xDF && append(text, 0xFF61 - 0xA1 + byte);
  }
  static bool pair(unsigned lead, unsigned trail, std::string& text) {
    if (!((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC))) {
      return false;
    }
    const std::size_t pointer =
        (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + (trail - (trail < 0x7F ? 0x40 : 0x41));
    if (pointer >= 8836 && pointer <= 10715) {  // the user-defined area
      return append(text, static_cast<char32_t>(0xE000 - 8836 + pointer));
    }
    return append(text, jis0208Index()[pointer]);
  }
};

class Iso2022JpDecoder {
 public:
  bool idle() const {
    return state_ != State::TrailByte && state_ != State::EscapeStart && state_ != State::Escape;
  }
  // ASCII is copied unchanged only in the ASCII state and only without
  // escapes and shifts; the decoder's step sees everything else.
  bool passesAscii() const { return false; }

  Step step(int byte, std::string& text, std::size_t& back) {
    switch (state_) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        return stepInText(byte, text);
      case State::TrailByte:
        if (byte < 0) {
          state_ = State::LeadByte;
          return Step::Error;
        }
        if (byte == 0x1B) {
          state_ = State::EscapeStart;
          return Step::Error;
        }
        state_ = State::LeadByte;
        if (byte >= 0x21 && byte <= 0x7E) {
          const char32_t c = jis0208Index()[(lead_ - 0x21) * 94 + (byte - 0x21)];
          if (c != unmapped) {
            appendUtf8(text, c);
            return Step::CodePoint;
          }
        }
        return Step::Error;
      case State::EscapeStart:
        if (byte == 0x24 || byte == 0x28) {
          lead_ = static_cast<unsigned>(byte);
          state_ = State::Escape;
          return Step::Continue;
        }
        back = byte < 0 ? 0 : 1;
        outputFlag_ = false;
        state_ = outputState_;
        return Step::Error;
      case State::Escape:
        return stepInEscape(byte, back);
    }
    return Step::Error;
  }

 private:
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };

  Step stepInText(int byte, std::string& text) {
    if (byte < 0) {
      return Step::Continue;
    }
    if (byte == 0x1B) {
      state_ = State::EscapeStart;
      return Step::Continue;
    }
    outputFlag_ = false;
    const auto b = static_cast<unsigned>(byte);
    switch (state_) {
      case State::Ascii:
        if (b < 0x80 && b != 0x0E && b != 0x0F) {
          appendUtf8(text, b);
          return Step::CodePoint;
        }
        return Step::Error;
      case State::Roman:
        if (b == 0x5C || b == 0x7E) {
          appendUtf8(text, b == 0x5C ? 0x00A5 : 0x203E);
          return Step::CodePoint;
        }
        if (b < 0x80 && b != 0x0E && b != 0x0F) {
          appendUtf8(text, b);
          return Step::CodePoint;
        }
        return Step::Error;
      case State::Katakana:
        if (b >= 0x21 && b <= 0x5F) {
          appendUtf8(text, 0xFF61 - 0x21 + b);
          return Step::CodePoint;
        }
        return Step::Error;
      default:  // LeadByte
        if (b >= 0x21 && b <= 0x7E) {
          lead_ = b;
          state_ = State::TrailByte;
          return Step::Continue;
        }
        return Step::Error;
    }
  }

  Step stepInEscape(int byte, std::size_t& back) {
    const unsigned lead = lead_;
    lead_ = 0;
    std::optional<State> next;
    if (lead == 0x28 && byte == 0x42) {
      next = State::Ascii;
    } else if (lead == 0x28 && byte == 0x4A) {
      next = State::Roman;
    } else if (lead == 0x28 && byte == 0x49) {
      next = State::Katakana;
    } else if (lead == 0x24 && (byte == 0x40 || byte == 0x42)) {
      next = State::LeadByte;
    }
    if (next) {
      state_ = outputState_ = *next;
      const bool twoEscapesInARow = outputFlag_;
      outputFlag_ = true;
      return twoEscapesInARow ? Step::Error : Step::Continue;
    }
    back = byte < 0 ? 1 : 2;  // the escape's second byte, and this one, again
    outputFlag_ = false;
    state_ = outputState_;
    return Step::Error;
  }

  State state_ = State::Ascii;
  State outputState_ = State::Ascii;
  unsigned lead_ = 0;
  bool outputFlag_ = false;
};

// ---------------------------------------------------------------- UTF-8 and UTF-16

// UTF-16 text from ICU as UTF-8; ICU's UTF-16 is well formed here.
std::string utf8FromUtf16(const std::u16string& units) {
  std::string text;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, units.data(), static_cast<int32_t>(units.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    throw std::runtime_error("cannot convert text to UTF-8");
  }
  text.resize(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  u_strToUTF8(text.data(), length, &length, units.data(), static_cast<int32_t>(units.size()),
              &status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("cannot convert text to UTF-8");
  }
  return text;
}

// ICU replaces each maximal invalid subpart with one U+FFFD, as the standard's
// UTF-8 decoder does.
std::string decodeUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) {
    return std::string(bytes);
  }
  std::u16string units(bytes.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), replacementCharacter, nullptr, &status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("cannot decode UTF-8");
  }
  units.resize(static_cast<std::size_t>(length));
  return utf8FromUtf16(units);
}

// ICU's UTF-16 converters, substituting U+FFFD, decode as the standard does:
// a lone surrogate or an odd last byte is one U+FFFD, and a U+FEFF is text.
std::string decodeUtf16(const char* converterName, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(converterName, &status), &ucnv_close);
  if (U_FAILURE(status)) {
    throw std::runtime_error("ICU has no UTF-16 converter");
  }
  std::u16string units(bytes.size() / 2 + 1, u'\0');
  const int32_t length =
      ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                    static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("cannot decode UTF-16");
  }
  units.resize(static_cast<std::size_t>(length));
  return utf8FromUtf16(units);
}

}  // namespace

// ---------------------------------------------------------------- the interface

bool isValidUtf8(std::string_view bytes) {
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Measuring alone still counts what would be replaced.
  u_strFromUTF8WithSub(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()),
                       replacementCharacter, &substitutions, &status);
  return substitutions == 0 && (U_SUCCESS(status) || status == U_BUFFER_OVERFLOW_ERROR);
}

std::string decodeAs(Encoding encoding, std::string_view bytes) {
  switch (encoding) {
    case Encoding::Utf8:
      return decodeUtf8(bytes);
    case Encoding::Utf16Be:
      return decodeUtf16("UTF-16BE", bytes);
    case Encoding::Utf16Le:
      return decodeUtf16("UTF-16LE", bytes);
    case Encoding::Gbk:
    case Encoding::Gb18030: {
      Gb18030Decoder decoder;
      return runDecoder(bytes, decoder);
    }
    case Encoding::Big5: {
      LeadTrailDecoder<Big5Codes> decoder;
      return runDecoder(bytes, decoder);
    }
    case Encoding::EucJp: {
      EucJpDecoder decoder;
      return runDecoder(bytes, decoder);
    }
    case Encoding::Iso2022Jp: {
      Iso2022JpDecoder decoder;
      return runDecoder(bytes, decoder);
    }
    case Encoding::ShiftJis: {
      LeadTrailDecoder<ShiftJisCodes> decoder;
      return runDecoder(bytes, decoder);
    }
    case Encoding::EucKr: {
      LeadTrailDecoder<EucKrCodes> decoder;
      return runDecoder(bytes, decoder);
    }
    case Encoding::Replacement:
      // Encodings that smuggle markup past filters: the whole page is one error.
      return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    case Encoding::XUserDefined:
      return decodeXUserDefined(bytes);
    default:
      return decodeSingleByte(encoding, bytes);
  }
}

}  // namespace sorvelshe
