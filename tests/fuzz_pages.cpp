// libFuzzer target: page bytes -> text -> matches -> title text, file name and
// paths. The matches are checked against a backtracking Perl-semantics engine
// and the path rules against a walk of the path's steps. The decoders are
// checked against independent ones: UTF-8 and UTF-16 against the standard's
// algorithms written out plainly here, the legacy encodings against ICU's own
// converters with the standard's known differences applied. Any difference
// aborts.
#include <limits.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>

#include <QRegularExpression>
#include <QString>
#include <QTextCodec>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sorvelshe/sorvelshe.h"
#include "text/pagetext.h"

namespace {

using sorvelshe::Encoding;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string utf8(const QString& text) {
  return text.toUtf8().toStdString();
}

// The text as the oracle must see it: QString::fromUtf8 would drop a leading U+FEFF.
QString exactly(const std::string& text) {
  QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
  return QTextCodec::codecForName("UTF-8")->toUnicode(text.data(), int(text.size()), &state);
}

// Whether a path's steps stay below where they start and name nothing hidden,
// and whether it is short enough, and its names too, for the system to open it.
bool staysBelowStartInTheOpen(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.size() >= PATH_MAX) {
    return false;
  }
  int depth = 0;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (step.size() > NAME_MAX || (step.starts_with('.') && step != "." && step != "..")) {
      return false;
    }
    if (step == "..") {
      if (--depth < 0) {
        return false;
      }
    } else if (!step.empty() && step != ".") {
      ++depth;
    }
  }
  return true;
}

// ---------------------------------------------------------------- oracles

void append(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The Encoding Standard's UTF-8 decoder, step for step.
std::string standardUtf8(std::string_view bytes) {
  std::string text;
  char32_t codePoint = 0;
  int seen = 0;
  int needed = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t at = 0; at <= bytes.size(); ++at) {
    if (at == bytes.size()) {
      if (needed != 0) {
        append(text, 0xFFFD);
      }
      break;
    }
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (needed == 0) {
      if (byte <= 0x7F) {
        append(text, byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
        codePoint = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        lower = byte == 0xE0 ? 0xA0 : 0x80;
        upper = byte == 0xED ? 0x9F : 0xBF;
        needed = 2;
        codePoint = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        lower = byte == 0xF0 ? 0x90 : 0x80;
        upper = byte == 0xF4 ? 0x8F : 0xBF;
        needed = 3;
        codePoint = byte & 0x7;
      } else {
        append(text, 0xFFFD);
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      codePoint = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append(text, 0xFFFD);
      --at;  // the byte is read again
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    codePoint = (codePoint << 6) | (byte & 0x3F);
    if (++seen == needed) {
      append(text, codePoint);
      codePoint = 0;
      needed = seen = 0;
    }
  }
  return text;
}

// The Encoding Standard's UTF-16BE and UTF-16LE decoders, step for step.
std::string standardUtf16(std::string_view bytes, bool bigEndian) {
  std::string text;
  int leadByte = -1;
  int leadSurrogate = -1;
  for (std::size_t at = 0; at <= bytes.size(); ++at) {
    if (at == bytes.size()) {
      if (leadByte >= 0 || leadSurrogate >= 0) {
        append(text, 0xFFFD);
      }
      break;
    }
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (leadByte < 0) {
      leadByte = byte;
      continue;
    }
    const unsigned unit = bigEndian ? (unsigned(leadByte) << 8) + byte : (byte << 8) + leadByte;
    leadByte = -1;
    if (leadSurrogate >= 0) {
      const unsigned lead = unsigned(leadSurrogate);
      leadSurrogate = -1;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append(text, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      append(text, 0xFFFD);
      at -= 2;  // the unit's two bytes are read again
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      leadSurrogate = int(unit);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append(text, 0xFFFD);
    } else {
      append(text, unit);
    }
  }
  return text;
}

// A legacy encoding as ICU has it, and what is known to differ from the standard.
struct Legacy {
  Encoding encoding;
  const char* icuName;
};

constexpr Legacy legacies[] = {
    {Encoding::Gbk, "gb18030"},
    {Encoding::Gb18030, "gb18030"},
    {Encoding::Big5, "Big5-HKSCS"},
    {Encoding::EucKr, "windows-949"},
    {Encoding::EucJp, "EUC-JP"},
    {Encoding::ShiftJis, "Shift_JIS"},
    {Encoding::Ibm866, "IBM866"},
    {Encoding::Koi8U, "KOI8-U"},
    {Encoding::Windows874, "windows-874"},
    {Encoding::Windows1253, "windows-1253"},
    {Encoding::Windows1255, "windows-1255"},
    {Encoding::Windows1252, "windows-1252"},
    {Encoding::Iso8859_8I, "ISO-8859-8"},
    {Encoding::XMacCyrillic, "x-mac-cyrillic"},
};

// Every invalid or unmapped sequence becomes one U+FFFD, whatever the
// converter's own substitute (some IBM tables would write U+001A).
void substituteReplacementCharacter(const void*, UConverterToUnicodeArgs* arguments, const char*,
                                    int32_t, UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) {
    return;
  }
  static const UChar replacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(arguments, &replacement, 1, 0, status);
}

// One code point of ICU's output and the bytes it came from.
struct Piece {
  char32_t codePoint;
  std::size_t from;
};

std::vector<Piece> icuPieces(const char* icuName, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(icuName, &status),
                                                               &ucnv_close);
  require(U_SUCCESS(status));
  ucnv_setToUCallBack(converter.get(), substituteReplacementCharacter, nullptr, nullptr, nullptr,
                      &status);
  std::vector<UChar> units(bytes.size() * 2 + 4);
  std::vector<int32_t> offsets(units.size());
  UChar* target = units.data();
  const char* source = bytes.data();
  ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source,
                 bytes.data() + bytes.size(), offsets.data(), true, &status);
  require(U_SUCCESS(status));
  std::vector<Piece> pieces;
  const auto length = static_cast<int32_t>(target - units.data());
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    UChar32 c = 0;
    U16_NEXT(units.data(), at, length, c);
    pieces.push_back({static_cast<char32_t>(c), static_cast<std::size_t>(offsets[start])});
  }
  return pieces;
}

bool isPrivateUse(char32_t c) {
  return c >= 0xE000 && c <= 0xF8FF;
}

// The code point the standard gives where ICU's table says `icu` for these
// bytes; 0 where the standard's index is not known to this check, so that
// only the shape of the result is checked.
char32_t knownCodePoint(Encoding encoding, std::string_view bytes, char32_t icu) {
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1 && first < 0x80) {
    return first;  // ASCII everywhere; some IBM tables swap 1A, 1C and 7F
  }
  if (bytes.size() == 1) {
    // The standard's multi-byte decoders know these lone bytes above 7F and no
    // others; ICU's tables map a few more (to C1 controls or Private Use).
    switch (encoding) {
      case Encoding::Gbk:
      case Encoding::Gb18030:
        return first == 0x80 ? 0x20AC : 0xFFFD;
      case Encoding::ShiftJis:
        return first == 0x80                    ? 0x80
               : first >= 0xA1 && first <= 0xDF ? 0xFF61 - 0xA1 + first
                                                : 0xFFFD;
      case Encoding::Big5:
      case Encoding::EucKr:
      case Encoding::EucJp:
        return 0xFFFD;
      default:
        break;
    }
  }
  switch (encoding) {
    case Encoding::Gbk:
    case Encoding::Gb18030: {
      // GB18030-2022 gave these Private Use codes real characters.
      static constexpr std::pair<char32_t, char32_t> since2022[] = {
          {0xE5E5, 0x3000}, {0xE78D, 0xFE10}, {0xE78E, 0xFE12}, {0xE78F, 0xFE11}, {0xE790, 0xFE13},
          {0xE791, 0xFE14}, {0xE792, 0xFE15}, {0xE793, 0xFE16}, {0xE794, 0xFE17}, {0xE795, 0xFE18},
          {0xE796, 0xFE19}, {0xE81E, 0x9FB4}, {0xE826, 0x9FB5}, {0xE82B, 0x9FB6}, {0xE82C, 0x9FB7},
          {0xE832, 0x9FB8}, {0xE843, 0x9FB9}, {0xE854, 0x9FBA}, {0xE864, 0x9FBB}};
      for (const auto& [old, now] : since2022) {
        if (icu == old) {
          return now;
        }
      }
      return icu;
    }
    case Encoding::Big5:
      // No Private Use in the standard's index; it has some codes that ICU does
      // not decode, and HKSCS-2008 characters that ICU keeps in Private Use.
      return bytes.size() == 2 && (isPrivateUse(icu) || icu == 0xFFFD) ? 0 : icu;
    case Encoding::EucKr:
      return isPrivateUse(icu) ? 0 : icu;  // the user-defined area
    case Encoding::EucJp:
      if (bytes.size() == 2 && first == 0x8E &&
          (static_cast<unsigned char>(bytes[1]) < 0xA1 ||
           static_cast<unsigned char>(bytes[1]) > 0xDF)) {
        return 0xFFFD;  // ICU has more after 8E than the half-width katakana
      }
      // ICU adds IBM's rows after JIS X 0212's last, row ED.
      return bytes.size() == 3 && first == 0x8F && static_cast<unsigned char>(bytes[1]) > 0xED
                 ? 0
                 : icu;
    case Encoding::Koi8U:
      return first == 0xAE ? 0x045E : first == 0xBE ? 0x040E : icu;
    case Encoding::Windows874:
      return (first >= 0xDB && first <= 0xDE) || first >= 0xFC ? 0xFFFD : icu;
    case Encoding::Windows1253:
      return first == 0xAA ? 0xFFFD : icu;
    case Encoding::Windows1255:
      return first == 0xCA ? 0x05BA : icu;
    default:
      return icu;
  }
}

// The text the standard gives for bytes that ICU decodes to `icu`; empty where
// only the shape is known. Where a lead byte and an ASCII byte make no code,
// ICU replaces both, while the standard replaces the lead byte and reads the
// ASCII byte again.
std::u32string knownText(Encoding encoding, std::string_view bytes, char32_t icu) {
  if (encoding == Encoding::Big5) {
    // The standard's four Big5 codes for a letter and a combining mark.
    static constexpr std::pair<std::string_view, std::u32string_view> pairs[] = {
        {"\x88\x62", U"\u00CA\u0304"},
        {"\x88\x64", U"\u00CA\u030C"},
        {"\x88\xA3", U"\u00EA\u0304"},
        {"\x88\xA5", U"\u00EA\u030C"}};
    for (const auto& [code, text] : pairs) {
      if (bytes == code) {
        return std::u32string(text);
      }
    }
  }
  const char32_t known = knownCodePoint(encoding, bytes, icu);
  if (known == 0) {
    return {};
  }
  const bool gb18030FourByteStart = (encoding == Encoding::Gbk || encoding == Encoding::Gb18030) &&
                                    bytes.size() == 2 && bytes[1] >= '0' && bytes[1] <= '9';
  if (known == 0xFFFD && bytes.size() == 2 && static_cast<unsigned char>(bytes[1]) < 0x80 &&
      !gb18030FourByteStart) {
    return {0xFFFD, static_cast<char32_t>(bytes[1])};
  }
  return std::u32string(1, known);
}

// The decoder against ICU, piece by piece: the bytes of each code point ICU
// decoded (one or, for four Big5 codes, two) must decode alike on their own,
// or, where only the shape is known, to one character or to a U+FFFD first.
// Up to the first error the pieces decoded alone must begin the whole text;
// after an error they need not, since ICU takes a byte after an invalid lead
// byte as the start of the next sequence where the standard swallows it.
void checkAgainstIcu(const Legacy& legacy, std::string_view bytes) {
  const std::vector<Piece> pieces = icuPieces(legacy.icuName, bytes);
  std::string joined;  // the pieces before the first error
  bool beforeError = true;
  for (std::size_t i = 0; i < pieces.size();) {
    std::u32string icuText;
    std::size_t next = i;
    while (next < pieces.size() && pieces[next].from == pieces[i].from) {
      icuText += pieces[next++].codePoint;
    }
    const std::size_t end = next < pieces.size() ? pieces[next].from : bytes.size();
    require(end > pieces[i].from);
    const std::string_view piece = bytes.substr(pieces[i].from, end - pieces[i].from);
    const std::string ours = sorvelshe::decodeAs(legacy.encoding, piece);
    beforeError = beforeError && icuText != U"\uFFFD" && ours.find("\uFFFD") == std::string::npos;
    if (beforeError) {
      joined += ours;
    }
    i = next;
    std::string expected;
    if (icuText.size() > 1) {
      for (const char32_t c : icuText) {
        append(expected, c);
      }
      require(ours == expected);
      continue;
    }
    const std::u32string known = knownText(legacy.encoding, piece, icuText[0]);
    if (known.empty()) {
      const QString text = exactly(ours);
      require(text.startsWith(QChar(0xFFFD)) || text.toUcs4().size() == 1);
      continue;
    }
    for (const char32_t c : known) {
      append(expected, c);
    }
    require(ours == expected);
  }
  require(pieces.empty() || pieces[0].from == 0);
  require(sorvelshe::decodeAs(legacy.encoding, bytes).starts_with(joined));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const contentTypes[] = {"", "text/html; charset=gbk",
                                             "text/html; charset=utf-8", "text/html; charset=big5",
                                             "text/html; charset=utf-16"};
  if (size == 0) {
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = sorvelshe::decodePage(bytes, contentTypes[data[0] % 5]);
  const QString qtext = exactly(text);
  require(utf8(qtext) == text);  // the text is UTF-8 that survives a round trip

  // The decoders, the encoding picked by the first byte's upper bits.
  require(sorvelshe::decodeAs(Encoding::Utf8, bytes) == standardUtf8(bytes));
  switch (data[0] >> 4) {
    case 0:
      require(sorvelshe::decodeAs(Encoding::Utf16Le, bytes) == standardUtf16(bytes, false));
      break;
    case 1:
      require(sorvelshe::decodeAs(Encoding::Utf16Be, bytes) == standardUtf16(bytes, true));
      break;
    default:
      checkAgainstIcu(legacies[(data[0] >> 4) - 2], bytes);
      break;
  }

  static const QRegularExpression linkOracle(
      QString::fromUtf8(sorvelshe::regular.data(), int(sorvelshe::regular.size())),
      QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression pictureOracle(
      QString::fromUtf8(sorvelshe::regular2.data(), int(sorvelshe::regular2.size())),
      QRegularExpression::DotMatchesEverythingOption);

  const auto links = sorvelshe::findLinks(text);
  std::size_t index = 0;
  for (auto it = linkOracle.globalMatch(qtext); it.hasNext(); ++index) {
    const QRegularExpressionMatch match = it.next();
    require(index < links.size());
    require(links[index].newurl == utf8(match.captured("newurl")));
    require(links[index].title == utf8(match.captured("title")));
  }
  require(index == links.size());

  const auto addresses = sorvelshe::findPictureAddresses(text);
  index = 0;
  for (auto it = pictureOracle.globalMatch(qtext); it.hasNext(); ++index) {
    require(index < addresses.size());
    require(addresses[index] == utf8(it.next().captured("newurl2")));
  }
  require(index == addresses.size());

  for (const sorvelshe::LinkMatch& link : links) {
    const std::string_view title = sorvelshe::titleText(link.title);
    require(title.find('>') == std::string_view::npos);
    for (const std::string_view address : addresses) {
      const std::string_view fileName = sorvelshe::pictureFileName(address);
      require(fileName.find('/') == std::string_view::npos);
      const std::string path = sorvelshe::pictureFilePath(title, fileName);
      require(sorvelshe::isWritablePath(path) == staysBelowStartInTheOpen(path));
      require(sorvelshe::mayWritePicture(title, fileName) == sorvelshe::isWritablePath(path));
    }
  }
  return 0;
}
