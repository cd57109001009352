// Page text: which encoding a page is in (labels, the Content-Type charset,
// the HTML prescan), after the WHATWG Encoding Standard and the HTML Standard,
// and decodePage, which puts it together. The decoders themselves are in
// decoders.cpp. See pagetext.h.
#include "text/pagetext.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "text/mimetype.h"

namespace sorvelshe {

namespace {

// ---------------------------------------------------------------- labels

struct EncodingLabels {
  Encoding encoding;
  // What encodingName returns for the row.
  std::string_view name;
  // Lower case matters: encodingForLabel lowers the letters of the label it is given but not
  // these, so a capital here would never match.
  std::string_view labels;  // separated by single spaces, in lower case
};

// Every label of the Encoding Standard, by encoding, in the order of `Encoding`.
constexpr EncodingLabels encodingLabels[] = {
    {Encoding::Utf8, "UTF-8",
     "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {Encoding::Ibm866, "IBM866", "866 cp866 csibm866 ibm866"},
    {Encoding::Iso8859_2, "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {Encoding::Iso8859_3, "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {Encoding::Iso8859_4, "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {Encoding::Iso8859_5, "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {Encoding::Iso8859_6, "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {Encoding::Iso8859_7, "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {Encoding::Iso8859_8, "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {Encoding::Iso8859_8I, "ISO-8859-8-I", "csiso88598i iso-8859-8-i logical"},
    {Encoding::Iso8859_10, "ISO-8859-10",
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {Encoding::Iso8859_13, "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {Encoding::Iso8859_14, "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {Encoding::Iso8859_15, "ISO-8859-15",
     "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {Encoding::Iso8859_16, "ISO-8859-16", "iso-8859-16"},
    {Encoding::Koi8R, "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {Encoding::Koi8U, "KOI8-U", "koi8-ru koi8-u"},
    {Encoding::Macintosh, "macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {Encoding::Windows874, "windows-874",
     "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {Encoding::Windows1250, "windows-1250", "cp1250 windows-1250 x-cp1250"},
    {Encoding::Windows1251, "windows-1251", "cp1251 windows-1251 x-cp1251"},
    {Encoding::Windows1252, "windows-1252",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {Encoding::Windows1253, "windows-1253", "cp1253 windows-1253 x-cp1253"},
    {Encoding::Windows1254, "windows-1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {Encoding::Windows1255, "windows-1255", "cp1255 windows-1255 x-cp1255"},
    {Encoding::Windows1256, "windows-1256", "cp1256 windows-1256 x-cp1256"},
    {Encoding::Windows1257, "windows-1257", "cp1257 windows-1257 x-cp1257"},
    {Encoding::Windows1258, "windows-1258", "cp1258 windows-1258 x-cp1258"},
    {Encoding::XMacCyrillic, "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    {Encoding::Gbk, "GBK",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {Encoding::Gb18030, "gb18030", "gb18030"},
    {Encoding::Big5, "Big5", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {Encoding::EucJp, "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {Encoding::Iso2022Jp, "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {Encoding::ShiftJis, "Shift_JIS",
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {Encoding::EucKr, "EUC-KR",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    {Encoding::Replacement, "replacement",
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {Encoding::Utf16Be, "UTF-16BE", "unicodefffe utf-16be"},
    {Encoding::Utf16Le, "UTF-16LE",
     "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {Encoding::XUserDefined, "x-user-defined", "x-user-defined"},
};

// encodingName uses the value of an Encoding as an index into the table, so row i has to hold the
// encoding whose value is i. A swapped row, or one left out in the middle, fails to compile here
// instead of giving a wrong name at run time.
constexpr bool labelsInEnumOrder() {
  for (std::size_t i = 0; i < std::size(encodingLabels); ++i) {
    if (static_cast<std::size_t>(encodingLabels[i].encoding) != i) {
      return false;
    }
  }
  // The loop cannot notice rows missing from the end, so the count is checked too. It takes
  // XUserDefined to be the last enumerator; one added after it has to take its place here, or its
  // missing row would go unnoticed.
  return std::size(encodingLabels) == static_cast<std::size_t>(Encoding::XUserDefined) + 1;
}
static_assert(labelsInEnumOrder(), "one row per encoding, in the order of Encoding");

// ---------------------------------------------------------------- bytes and text

// The HTML and Encoding Standards' ASCII whitespace: tab, line feed, form feed,
// carriage return and space.
bool isAsciiWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes outside A to Z come back unchanged, so the bytes of multi-byte characters survive, and no
// locale plays a part.
char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `text` is lowered, so `lowerPrefix` must be in lower case already. The size test comes
// first because std::equal would otherwise read past the end of a shorter text.
bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
  return text.size() >= lowerPrefix.size() &&
         std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(),
                    [](char prefix, char c) { return asciiLower(c) == prefix; });
}

// The position returned counts from the start of `text`, not from `from`. Adding the word's length
// to `at`, instead of subtracting it from the text's size, keeps a text shorter than the word from
// wrapping below zero.
std::size_t findIgnoringCase(std::string_view text, std::string_view lowerWord,
                             std::size_t from = 0) {
  for (std::size_t at = from; at + lowerWord.size() <= text.size(); ++at) {
    if (startsWithIgnoringCase(text.substr(at), lowerWord)) {
      return at;
    }
  }
  return std::string_view::npos;
}

std::string_view trimAsciiWhitespace(std::string_view text) {
  while (!text.empty() && isAsciiWhitespace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isAsciiWhitespace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// ---------------------------------------------------------------- the HTML prescan

// The standard's "algorithm for extracting a character encoding from a meta
// element", run on a content attribute's value.
std::optional<Encoding> encodingInMetaContent(std::string_view content) {
  std::size_t at = 0;
  while (true) {
    // A "charset" with no equals sign after it is passed over and the search goes on from there.
    // In "charset charset=gbk" the first match is at 0, the next byte that is not a space is the
    // "c" at 8, and the second match at 8 leads to the equals sign at 15.
    at = findIgnoringCase(content, "charset", at);
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    at += 7;
    while (at < content.size() && isAsciiWhitespace(content[at])) {
      ++at;
    }
    if (at < content.size() && content[at] == '=') {
      break;
    }
  }
  ++at;
  while (at < content.size() && isAsciiWhitespace(content[at])) {
    ++at;
  }
  if (at == content.size()) {
    return std::nullopt;
  }
  const char first = content[at];
  if (first == '"' || first == '\'') {
    // A quoted label runs to the next quote of the same kind; with no such quote there is no
    // encoding, and the rest is not tried as an unquoted label.
    const std::size_t end = content.find(first, at + 1);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    return encodingForLabel(content.substr(at + 1, end - at - 1));
  }
  std::size_t end = at;
  // An unquoted label ends at whitespace or a semicolon, so "charset=gbk; x" gives "gbk". With
  // "charset=;" the label is empty, which encodingForLabel turns into no encoding.
  while (end < content.size() && !isAsciiWhitespace(content[end]) && content[end] != ';') {
    ++end;
  }
  return encodingForLabel(content.substr(at, end - at));
}

// The HTML prescan over at most its 1024 bytes, one position at a time.
class Prescan {
 public:
  // A view, not a copy: the caller's bytes must outlive the object. The limit holds for the XML
  // declaration as well, since every read goes through bytes_.
  explicit Prescan(std::string_view bytes) : bytes_(bytes.substr(0, 1024)) {}

  // Each branch of the loop leaves at_ on the last byte it has dealt with, the ">" of a tag or
  // comment, because the loop's own step then moves past it. Running out of bytes inside a
  // construct ends the loop, but the XML declaration is still tried.
  std::optional<Encoding> run() {
    // UTF-16 XML declarations: "<?x" in either byte order.
    if (bytes_.starts_with(std::string_view("<\0?\0x\0", 6))) {
      // The length 6 is spelled out because the literal holds zero bytes, at which a view made
      // from a plain C string would stop. UTF-16 is returned as it is here, since the zero bytes
      // themselves show two-byte units; a UTF-16 label found in single-byte text becomes UTF-8
      // instead.
      return Encoding::Utf16Le;
    }
    if (bytes_.starts_with(std::string_view("\0<\0?\0x", 6))) {
      return Encoding::Utf16Be;
    }
    for (; at_ < bytes_.size(); ++at_) {
      const std::string_view rest = bytes_.substr(at_);
      if (rest.starts_with("<!--")) {
        // The dashes of "-->" may be those of "<!--".
        const std::size_t end = bytes_.find("-->", at_ + 2);
        if (end == std::string_view::npos) {
          break;
        }
        // For "<!-->" at 0 the search from 2 finds "-->" at 2, and at_ becomes 4, the closing ">".
        at_ = end + 2;
      } else if (startsWithIgnoringCase(rest, "<meta") && rest.size() > 5 &&
                 (isAsciiWhitespace(rest[5]) || rest[5] == '/')) {
        // Past "<meta" and the whitespace or slash that follows it, to where the attributes begin.
        at_ += 6;
        const MetaResult meta = readMeta();
        // A tag cut off by the end of the bytes counts for nothing, even if its charset had
        // already been read.
        if (meta.ranOut) {
          break;
        }
        if (meta.encoding) {
          return meta.encoding;
        }
      } else if (rest.size() >= 2 && rest[0] == '<' &&
                 (isAsciiLetter(rest[1]) ||
                  (rest[1] == '/' && rest.size() >= 3 && isAsciiLetter(rest[2])))) {
        // The rest of the tag's name goes first, then the attributes are read one by one and
        // dropped. Searching for the next ">" would not do: in <a title="<meta charset=gbk>"> the
        // inner tag is part of a value and must not be taken for a real one.
        while (at_ < bytes_.size() && !isAsciiWhitespace(bytes_[at_]) && bytes_[at_] != '>') {
          ++at_;
        }
        Attribute ignored;
        AttributeResult result;
        while ((result = nextAttribute(ignored)) == AttributeResult::Found) {
        }
        if (result == AttributeResult::RanOut) {
          break;
        }
      } else if (rest.starts_with("<!") || rest.starts_with("</") || rest.starts_with("<?")) {
        // This test has to follow those for comments and tags, which start with the same bytes. It
        // also skips an opening "<?xml ...>", which is why a <meta> found later wins over the XML
        // declaration.
        const std::size_t end = bytes_.find('>', at_ + 1);
        if (end == std::string_view::npos) {
          break;
        }
        at_ = end;
      }
    }
    return xmlDeclarationEncoding();
  }

 private:
  struct Attribute {
    std::string name;
    std::string value;
  };
  // After Found, at_ is past the attribute, though a "/" or ">" that ended it is still unread;
  // after None it is on the tag's ">"; RanOut means the bytes ended before the attribute or the
  // tag did.
  enum class AttributeResult { Found, None, RanOut };
  // ranOut tells a tag that declares nothing, after which run goes on, from one cut short, after
  // which it stops.
  struct MetaResult {
    std::optional<Encoding> encoding;
    bool ranOut = false;
  };

  bool atEnd() const { return at_ >= bytes_.size(); }
  // To be called only when atEnd() is false.
  char byte() const { return bytes_[at_]; }

  // The standard's "get an attribute", with names and values in lower case.
  AttributeResult nextAttribute(Attribute& attribute) {
    // Callers pass the same object again and again, so what the last attribute left must go.
    attribute = {};
    while (!atEnd() && (isAsciiWhitespace(byte()) || byte() == '/')) {
      ++at_;
    }
    if (atEnd()) {
      return AttributeResult::RanOut;
    }
    if (byte() == '>') {
      return AttributeResult::None;
    }
    // The name.
    while (true) {
      if (atEnd()) {
        return AttributeResult::RanOut;
      }
      const char c = byte();
      // An equals sign that comes first belongs to the name: "=x=1" is the name "=x" with the
      // value "1".
      if (c == '=' && !attribute.name.empty()) {
        ++at_;
        return readValue(attribute);
      }
      if (isAsciiWhitespace(c)) {
        break;
      }
      if (c == '/' || c == '>') {
        return AttributeResult::Found;
      }
      attribute.name += asciiLower(c);
      ++at_;
    }
    while (!atEnd() && isAsciiWhitespace(byte())) {
      ++at_;
    }
    if (atEnd()) {
      return AttributeResult::RanOut;
    }
    // A name followed by spaces and no equals sign has an empty value, and at_ is already at the
    // start of whatever comes next.
    if (byte() != '=') {
      return AttributeResult::Found;
    }
    ++at_;
    return readValue(attribute);
  }

  AttributeResult readValue(Attribute& attribute) {
    while (!atEnd() && isAsciiWhitespace(byte())) {
      ++at_;
    }
    if (atEnd()) {
      return AttributeResult::RanOut;
    }
    const char first = byte();
    if (first == '"' || first == '\'') {
      // Within quotes, whitespace and ">" are part of the value. The closing quote is stepped over
      // so that the next call does not take it for a name.
      for (++at_; !atEnd(); ++at_) {
        if (byte() == first) {
          ++at_;
          return AttributeResult::Found;
        }
        attribute.value += asciiLower(byte());
      }
      return AttributeResult::RanOut;
    }
    if (first == '>') {
      return AttributeResult::Found;
    }
    // A slash does not end an unquoted value, so in "href=/a/>" the value is "/a/".
    for (; !atEnd(); ++at_) {
      if (isAsciiWhitespace(byte()) || byte() == '>') {
        return AttributeResult::Found;
      }
      attribute.value += asciiLower(byte());
    }
    return AttributeResult::RanOut;
  }

  // The attributes of a <meta> tag, and the encoding they declare, if any.
  MetaResult readMeta() {
    std::vector<std::string> names;
    bool gotPragma = false;
    // Unset while no encoding has been declared; true when it came from a content attribute, which
    // counts only beside http-equiv="content-type"; false when it came from a charset attribute,
    // which stands alone.
    std::optional<bool> needPragma;
    // Kept apart from `charset` because a charset attribute with an unknown label leaves that
    // empty and must still keep a later content attribute from filling it.
    bool charsetSet = false;  // the standard's charset is no longer null
    std::optional<Encoding> charset;
    Attribute attribute;
    while (true) {
      const AttributeResult result = nextAttribute(attribute);
      if (result == AttributeResult::RanOut) {
        return {std::nullopt, true};
      }
      if (result == AttributeResult::None) {
        break;
      }
      // The first of several attributes with the same name counts.
      if (std::find(names.begin(), names.end(), attribute.name) != names.end()) {
        continue;
      }
      names.push_back(attribute.name);
      if (attribute.name == "http-equiv") {
        gotPragma = gotPragma || attribute.value == "content-type";
      } else if (attribute.name == "content") {
        const std::optional<Encoding> declared = encodingInMetaContent(attribute.value);
        if (declared && !charsetSet) {
          charset = declared;
          charsetSet = true;
          needPragma = true;
        }
      } else if (attribute.name == "charset") {
        // This replaces what a content attribute gave earlier, whichever order the two come in,
        // even when the label is unknown.
        charset = encodingForLabel(attribute.value);
        charsetSet = true;
        needPragma = false;
      }
    }
    // So <meta content="text/html; charset=gbk"> alone gives nothing: needPragma is true, but no
    // http-equiv was seen.
    if (!needPragma || (*needPragma && !gotPragma) || !charset) {
      return {};
    }
    // The tag was just read as single bytes, which UTF-16 text would not have allowed, so the
    // label cannot be true.
    if (*charset == Encoding::Utf16Be || *charset == Encoding::Utf16Le) {
      return {Encoding::Utf8};
    }
    if (*charset == Encoding::XUserDefined) {
      return {Encoding::Windows1252};
    }
    return {charset};
  }

  // The standard's "get an XML encoding": the encoding of an XML declaration
  // that opens the bytes.
  std::optional<Encoding> xmlDeclarationEncoding() const {
    if (!bytes_.starts_with("<?xml")) {
      return std::nullopt;
    }
    const std::string_view declaration = bytes_.substr(0, bytes_.find('>'));
    // With no ">" the find gives npos and the substring is all of the bytes; with one it is always
    // shorter. Equal sizes therefore mean that the declaration does not end within the bytes.
    if (declaration.size() == bytes_.size()) {
      return std::nullopt;
    }
    // The word in lower case only: an XML parser knows no other.
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) {
      return std::nullopt;
    }
    at += 8;
    const auto skipControlsAndSpaces = [&] {
      // Without the cast, bytes from 0x80 on would be negative where char is signed and would be
      // skipped as well.
      while (at < declaration.size() && static_cast<unsigned char>(declaration[at]) <= 0x20) {
        ++at;
      }
    };
    skipControlsAndSpaces();
    if (at == declaration.size() || declaration[at] != '=') {
      return std::nullopt;
    }
    ++at;
    skipControlsAndSpaces();
    if (at == declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) {
      return std::nullopt;
    }
    const std::size_t end = declaration.find(declaration[at], at + 1);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    // A label with a space or control in it is refused, although encodingForLabel would trim the
    // ends: encoding=" gbk" gives nothing.
    const std::string_view label = declaration.substr(at + 1, end - at - 1);
    if (std::any_of(label.begin(), label.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20; })) {
      return std::nullopt;
    }
    const std::optional<Encoding> encoding = encodingForLabel(label);
    // An empty optional equals neither value, so an unknown label falls through and is returned as
    // nothing.
    if (encoding == Encoding::Utf16Be || encoding == Encoding::Utf16Le) {
      return Encoding::Utf8;
    }
    return encoding;
  }

  std::string_view bytes_;
  // The one reading position, shared by run, readMeta, nextAttribute and readValue. It only moves
  // forward.
  std::size_t at_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- the interface

std::string_view encodingName(Encoding encoding) {
  return encodingLabels[static_cast<std::size_t>(encoding)].name;
}

std::optional<Encoding> encodingForLabel(std::string_view label) {
  label = trimAsciiWhitespace(label);
  if (label.empty()) {
    return std::nullopt;
  }
  for (const EncodingLabels& row : encodingLabels) {
    std::string_view labels = row.labels;
    while (!labels.empty()) {
      const std::size_t space = labels.find(' ');
      const std::string_view known = labels.substr(0, space);
      // Equal sizes make the prefix test a test of the whole label; without that, "utf-8x" would
      // pass for "utf-8".
      if (known.size() == label.size() && startsWithIgnoringCase(label, known)) {
        return row.encoding;
      }
      // The last label has no space after it. npos + 1 wraps to 0, so without this case the same
      // label would be tried forever.
      labels = space == std::string_view::npos ? std::string_view() : labels.substr(space + 1);
    }
  }
  return std::nullopt;
}

// A field that does not parse, has no charset or names an unknown one gives nothing, and
// decodePage then turns to the page's own bytes.
std::optional<Encoding> contentTypeEncoding(std::string_view contentType) {
  const std::optional<MimeType> mimeType = parseMimeType(contentType);
  const std::string* charset = mimeType ? mimeType->parameter("charset") : nullptr;
  if (!charset) {
    return std::nullopt;
  }
  return encodingForLabel(*charset);
}

std::optional<Encoding> prescanEncoding(std::string_view bytes) {
  return Prescan(bytes).run();
}

// The first source that gives an encoding decides: a byte order mark, the Content-Type charset,
// the prescan, then a guess from the bytes. An encoding declared earlier is not checked against
// the later sources.
std::string decodePage(std::string_view bytes, std::string_view contentType) {
  if (bytes.size() > largestPageBytes) {
    throw std::length_error("a page too large to decode");
  }
  struct ByteOrderMark {
    std::string_view bytes;
    Encoding encoding;
  };
  static constexpr ByteOrderMark byteOrderMarks[] = {{"\xEF\xBB\xBF", Encoding::Utf8},
                                                     {"\xFE\xFF", Encoding::Utf16Be},
                                                     {"\xFF\xFE", Encoding::Utf16Le}};
  for (const ByteOrderMark& mark : byteOrderMarks) {
    if (bytes.starts_with(mark.bytes)) {
      // The mark itself is cut off, so it does not reach the decoder as text.
      return decodeAs(mark.encoding, bytes.substr(mark.bytes.size()));
    }
  }
  if (const std::optional<Encoding> declared = contentTypeEncoding(contentType)) {
    return decodeAs(*declared, bytes);
  }
  if (const std::optional<Encoding> declared = prescanEncoding(bytes)) {
    return decodeAs(*declared, bytes);
  }
  // With nothing declared, bytes that are valid UTF-8 are returned as they stand, and others are
  // read as GB18030.
  return isValidUtf8(bytes) ? std::string(bytes) : decodeAs(Encoding::Gb18030, bytes);
}

}  // namespace sorvelshe
