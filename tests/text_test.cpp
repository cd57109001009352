// Page text: labels, the Content-Type charset, the HTML prescan and the
// decoders, each case written from the rules of the WHATWG Encoding Standard,
// the MIME Sniffing Standard and the HTML Standard.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvelshe/sorvelshe.h"
#include "text/mimetype.h"
#include "text/pagetext.h"

namespace {

using sorvelshe::Encoding;

// An encoding's name, or "none", so that failures print what was found.
std::string nameOf(std::optional<Encoding> encoding) {
  // An empty optional turns into the word "none", which the expected columns of the tables use for
  // "no encoding". The explicit std::string gives both branches of the conditional one type.
  return encoding ? std::string(sorvelshe::encodingName(*encoding)) : "none";
}

// Bytes with NULs, which a plain literal would cut short.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the NUL that the compiler adds after a literal, so N - 1 keeps the written bytes,
  // including a NUL written last. The UTF-16LE XML declaration below is ten written bytes in an
  // array of eleven, and all ten are kept. The argument has to be a literal or array, since a
  // pointer carries no N.
  return std::string(literal, N - 1);
}

// ---------------------------------------------------------------- labels

TEST(Labels, NameTheEncodingStandardsEncodings) {
  // The rows are mostly aliases, because the next test covers the encodings' own names. Results
  // are compared by name, so a failure prints something readable instead of an enum number.
  struct Case {
    std::string label;
    std::string encoding;  // "none": not a label
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"x-unicode20utf8", "UTF-8"},
      // ISO-8859-1 and ASCII are windows-1252 on the web.
      {"iso-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"cp819", "windows-1252"},
      {"ibm819", "windows-1252"},
      {"iso88591", "windows-1252"},
      {"iso_8859-1", "windows-1252"},
      {"ascii", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"ansi_x3.4-1968", "windows-1252"},
      // ISO-8859-9 is windows-1254, ISO-8859-11 and TIS-620 windows-874.
      {"latin5", "windows-1254"},
      {"iso-8859-9", "windows-1254"},
      {"iso-8859-11", "windows-874"},
      {"tis-620", "windows-874"},
      {"dos-874", "windows-874"},
      {"x-cp1250", "windows-1250"},
      {"x-cp1258", "windows-1258"},
      {"koi", "KOI8-R"},
      {"koi8-ru", "KOI8-U"},
      {"csiso88596e", "ISO-8859-6"},
      {"visual", "ISO-8859-8"},
      {"logical", "ISO-8859-8-I"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"x-mac-roman", "macintosh"},
      {"866", "IBM866"},
      {"sun_eu_greek", "ISO-8859-7"},
      // Chinese: every GB 2312 label is GBK; Big5-HKSCS is Big5.
      {"gb2312", "GBK"},
      {"chinese", "GBK"},
      {"iso-ir-58", "GBK"},
      {"x-gbk", "GBK"},
      {"gb18030", "gb18030"},
      {"big5-hkscs", "Big5"},
      {"cn-big5", "Big5"},
      {"x-x-big5", "Big5"},
      {"ms932", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"},
      {"cseucpkdfmtjapanese", "EUC-JP"},
      {"csiso2022jp", "ISO-2022-JP"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"windows-949", "EUC-KR"},
      // Encodings that let markup through filters decode to one U+FFFD.
      {"iso-2022-kr", "replacement"},
      {"iso-2022-cn-ext", "replacement"},
      {"hz-gb-2312", "replacement"},
      {"replacement", "replacement"},
      {"utf-16", "UTF-16LE"},
      {"unicode", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},
      {"unicodefeff", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"x-user-defined", "x-user-defined"},
      // ASCII case and surrounding ASCII whitespace do not matter.
      {"Big5-HKSCS", "Big5"},
      {" \t\n\f\rUTF-8 \t\n\f\r", "UTF-8"},
      // Everything else is no label.
      {"", "none"},
      {"utf-7", "none"},
      {"utf-32", "none"},
      {"latin-1", "none"},
      {"iso-8859-1\v", "none"},  // a vertical tab is no ASCII whitespace
      {"utf-8;", "none"},
      {"gb2312 gbk", "none"},
      {"ISO-8859-\xC4\xB0", "none"},  // no Unicode case folding
  };
  for (const Case& c : cases) {
    // The label goes into the message because many rows expect the same encoding, so the two
    // compared names would not say which row failed.
    EXPECT_EQ(nameOf(sorvelshe::encodingForLabel(c.label)), c.encoding) << "label: " << c.label;
  }
}

// This ties encodingForLabel and encodingName together: whatever name one gives out, the other has
// to accept. Names such as "Shift_JIS" contain capitals, so it also leans on labels being matched
// without regard to ASCII case.
TEST(Labels, EveryEncodingIsLabelledWithItsOwnName) {
  // The loop needs the enumerators to run from 0 without gaps and XUserDefined to be the last. An
  // encoding added after it would not be visited until this bound is changed.
  for (int i = 0; i <= static_cast<int>(Encoding::XUserDefined); ++i) {
    const auto encoding = static_cast<Encoding>(i);
    EXPECT_EQ(nameOf(sorvelshe::encodingForLabel(sorvelshe::encodingName(encoding))),
              sorvelshe::encodingName(encoding));
  }
}

// ---------------------------------------------------------------- Content-Type

TEST(ContentType, CharsetParameterOfAMimeType) {
  struct Case {
    std::string name;
    std::string contentType;
    std::string encoding;
  };
  // Several rows turn on how a parameter is cut up. With a space before "=", the name is "charset
  // " with the space, which is no valid parameter name, so the parameter is dropped. In the quoted
  // value b\ig5 the backslash goes and the "i" stays, giving big5. After a closing quote, text up
  // to the next semicolon is ignored, so " junk" does not spoil euc-kr. A value with no MIME type
  // in front yields nothing, even if it reads charset=gbk.
  const Case cases[] = {
      {"plain", "text/html; charset=gbk", "GBK"},
      {"no space, quoted", "text/html;charset=\"big5\"", "Big5"},
      {"upper case everywhere", "TEXT/HTML; CHARSET=Big5", "Big5"},
      {"after another parameter", "text/html; q=1; charset=utf-8", "UTF-8"},
      {"trailing whitespace", "text/html; charset=shift_jis \t", "Shift_JIS"},
      {"first charset wins", "text/html; charset=gbk; charset=big5", "GBK"},
      {"quoted with an escape", "text/html; charset=\"b\\ig5\"", "Big5"},
      {"quoted, then more", "text/html; charset=\"euc-kr\" junk; x=y", "EUC-KR"},
      {"unknown label", "text/html; charset=bogus", "none"},
      {"empty value", "text/html; charset=", "none"},
      {"empty quoted value", "text/html; charset=\"\"", "none"},
      {"space before =", "text/html; charset =gbk", "none"},
      {"no MIME type", "charset=gbk", "none"},
      {"no subtype", "text/; charset=gbk", "none"},
      {"no charset", "text/html", "none"},
      {"nothing", "", "none"},
      {"replacement", "text/html; charset=iso-2022-kr", "replacement"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nameOf(sorvelshe::contentTypeEncoding(c.contentType)), c.encoding) << c.name;
  }
}

// The MIME type that a response's Content-Type fields give, each field one
// string in the order they came; "failure" when they give none.
TEST(ContentType, ExtractedFromEveryFieldAsBrowsersDo) {
  // The fields are treated as one comma-separated list, and the last usable value gives the type.
  // A charset carries over from an earlier value while the type stays the same, so both the order
  // of the fields and the values in between matter.
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    // Expected in serialised form: lower-case type and parameter names, no space after the
    // semicolon, and quotes just where a value needs them.
    std::string mimeType;
  };
  // In the "charset kept" rows, the second value has the same type and no charset of its own, so
  // gbk is added behind its x=y, while a=b from the first value is lost. In the row with the open
  // quote, the fields join to text/html;", x/x and the quote hides the comma. That leaves one
  // value, whose broken parameter is dropped, so the result is text/html; splitting each field by
  // itself would have given x/x.
  const Case cases[] = {
      {"one field", {"text/html; charset=gbk"}, "text/html;charset=gbk"},
      {"no field", {}, "failure"},
      {"a later type without charset", {"text/plain;charset=gbk, text/html"}, "text/html"},
      {"the charset kept for the same type, in one field",
       {"text/html;charset=gbk;a=b, text/html;x=y"},
       "text/html;x=y;charset=gbk"},
      {"the charset kept for the same type, in two fields",
       {"text/html;charset=gbk;a=b", "text/html;x=y"},
       "text/html;x=y;charset=gbk"},
      {"a charset forgotten once the type changes",
       {"text/html;charset=gbk", "x/x", "text/html;x=y"},
       "text/html;x=y"},
      {"a value that does not parse is passed over", {"text/html", "cannot-parse"}, "text/html"},
      {"*/* is passed over", {"text/html", "*/*"}, "text/html"},
      {"an empty field is passed over", {"text/html", ""}, "text/html"},
      {"a comma inside quotes splits nothing",
       {"text/html;charset=\"gbk,big5\""},
       "text/html;charset=\"gbk,big5\""},
      {"an open quote runs to the end",
       {"text/html;charset=\"big5, x/x"},
       "text/html;charset=\"big5, x/x\""},
      {"a quote left open in one field takes the next", {"text/html;\"", "x/x"}, "text/html"},
      {"a later charset of the same type wins",
       {"text/html; charset=big5", "text/html; charset=gbk"},
       "text/html;charset=gbk"},
      {"case and spaces", {"  Text/HTML ;  Charset=\"Big5\"  "}, "text/html;charset=Big5"},
      {"only values that do not parse", {"charset=gbk", "text/", "/html"}, "failure"},
  };
  for (const Case& c : cases) {
    const std::optional<sorvelshe::MimeType> mimeType = sorvelshe::extractMimeType(c.fields);
    // "failure" stands for an empty optional and cannot be mistaken for a type, since a serialised
    // type contains a slash.
    EXPECT_EQ(mimeType ? mimeType->serialized() : "failure", c.mimeType) << c.name;
  }
}

// A parsed type serialises to text that parses back to the same type.
TEST(ContentType, SerialisesAsItParses) {
  struct Case {
    std::string text;
    std::string serialized;
  };
  // In the raw-string row the unquoted value is the four characters a, backslash, quote, b. It is
  // no plain token, so it is written in quotes with a backslash before both the backslash and the
  // quote. The empty x survives because it was quoted. Parameters without "=", without a name, or
  // with a character such as 7F that a value may not hold are dropped, and of two charsets the
  // first stays.
  const Case cases[] = {
      {"text/html;charset=gbk", "text/html;charset=gbk"},
      {"text/html;charset=\"shift_jis\"iso-2022-jp", "text/html;charset=shift_jis"},
      {R"(text/html;x="";charset=a\"b)", R"(text/html;x="";charset="a\\\"b")"},
      {"text/html;x=\"a b\";y", "text/html;x=\"a b\""},
      {"text/html;=x;charset=gbk;charset=big5", "text/html;charset=gbk"},
      {"text/html;charset=\x80\xFF", "text/html;charset=\"\x80\xFF\""},
      {"text/html;charset=a\x7F", "text/html"},
  };
  for (const Case& c : cases) {
    const std::optional<sorvelshe::MimeType> parsed = sorvelshe::parseMimeType(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the optional. A failure here
    // ends the whole test, not just the row.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->serialized(), c.serialized) << c.text;
    const std::optional<sorvelshe::MimeType> again = sorvelshe::parseMimeType(c.serialized);
    ASSERT_TRUE(again) << c.serialized;
    // Serialised text has to be a fixed point: parsing it and writing it again changes nothing. A
    // missing escape or missing quotes in the output would show up here as a different or
    // shortened value.
    EXPECT_EQ(again->serialized(), c.serialized) << c.text;
  }
}

// ---------------------------------------------------------------- the prescan

TEST(Prescan, FollowsTheHtmlStandard) {
  struct Case {
    std::string name;
    // The member hides the helper bytes() inside this struct alone; the table below still calls
    // the function.
    std::string bytes;
    std::string encoding;
  };
  // Exactly the number of bytes that the prescan looks at, so a meta placed after them lies wholly
  // outside its window.
  const std::string kibibyteOfSpaces(1024, ' ');
  // The tag <meta charset=big5> is 19 bytes long. After 1005 spaces it ends at byte 1024 and
  // counts; after 1010 the window stops right behind "charset=", and an unfinished tag declares
  // nothing. A meta found by reading ASCII bytes cannot sit in a UTF-16 page, hence UTF-8 for
  // those labels, while the UTF-16 XML rows are recognised by their zero bytes and keep UTF-16. An
  // XML declaration's encoding is used just when no meta gives one.
  const Case cases[] = {
      {"meta charset", "<meta charset=\"big5\">", "Big5"},
      {"unquoted and single-quoted values", "<meta charset=big5><meta charset='gbk'>", "Big5"},
      {"single quotes", "<meta charset='gbk'>", "GBK"},
      {"case and spaces around =", "<META CHARSET = \" Big5 \">", "Big5"},
      {"slash before the attribute", "<meta/charset=big5>", "Big5"},
      {"after a doctype", "<!DOCTYPE html><meta charset=big5>", "Big5"},
      {"after a processing instruction", "<?php echo 1 ?><meta charset=big5>", "Big5"},
      {"a comment is skipped", "<!--<meta charset=\"big5\">--><meta charset=\"gbk\">", "GBK"},
      {"a comment ends only at -->", "<!-- a > b <meta charset=big5> --><meta charset=gbk>", "GBK"},
      {"<!--> is a whole comment", "<!--><meta charset=big5>", "Big5"},
      {"an unknown label does not block a later one",
       "<meta charset=\"bogus\"><meta charset=\"big5\">", "Big5"},
      {"the first known label wins", "<meta charset=big5><meta charset=gbk>", "Big5"},
      {"a repeated attribute is ignored", "<meta charset=big5 charset=gbk>", "Big5"},
      {"content needs http-equiv", "<meta content=\"text/html; charset=big5\">", "none"},
      {"http-equiv content-type with content",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=big5\">", "Big5"},
      {"content before http-equiv",
       "<meta content=\"text/html; charset=big5\" http-equiv=\"content-type\">", "Big5"},
      {"http-equiv of another kind",
       "<meta http-equiv=\"refresh\" content=\"text/html; charset=big5\">", "none"},
      {"charset attribute over content",
       "<meta http-equiv=content-type content=\"charset=gbk\" charset=big5>", "Big5"},
      {"quoted label in content",
       "<meta http-equiv=content-type content=\"text/html; charset='big5'\">", "Big5"},
      {"content's first charset= counts",
       "<meta http-equiv=content-type content=\"charsetx=big5; charset=gbk\">", "GBK"},
      {"content with no label", "<meta http-equiv=content-type content=\"charset=\">", "none"},
      {"charset= inside another attribute's value", "<meta name=\"charset=big5\">", "none"},
      {"charset inside another tag", "<div charset=\"big5\"><p>", "none"},
      {"a tag inside another tag's attribute",
       "<div title='<meta charset=big5>'><meta charset=gbk>", "GBK"},
      {"an end tag's attributes", "</meta charset=big5>", "none"},
      {"<metacharset is no meta", "<metacharset=big5>", "none"},
      {"UTF-16 from a meta means UTF-8", "<meta charset=\"utf-16\">", "UTF-8"},
      {"UTF-16BE from a meta means UTF-8", "<meta charset=\"utf-16be\">", "UTF-8"},
      {"x-user-defined from a meta means windows-1252", "<meta charset=\"x-user-defined\">",
       "windows-1252"},
      {"replacement from a meta", "<meta charset=\"iso-2022-kr\">", "replacement"},
      {"unterminated value at the end", "<meta charset=\"big5", "none"},
      {"unterminated tag at the end", "<meta charset=big5", "none"},
      {"meta after the first 1024 bytes", kibibyteOfSpaces + "<meta charset=big5>", "none"},
      {"meta cut by the 1024-byte window", std::string(1010, ' ') + "<meta charset=big5>", "none"},
      {"meta ending at byte 1024", std::string(1005, ' ') + "<meta charset=big5>", "Big5"},
      {"XML declaration", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><p>", "windows-1251"},
      {"XML declaration's encoding in capitals",
       "<?xml version=\"1.0\" ENCODING=\"windows-1251\"?><p>", "none"},
      {"a meta before the XML declaration's", "<?xml encoding='gbk'?><meta charset=big5>", "Big5"},
      {"XML declaration not at the start", " <?xml version=\"1.0\" encoding=\"gbk\"?>", "none"},
      {"UTF-16LE XML declaration", bytes("<\0?\0x\0m\0l\0"), "UTF-16LE"},
      {"UTF-16BE XML declaration", bytes("\0<\0?\0x\0m\0l"), "UTF-16BE"},
      {"nothing declared", "<html><head><title>t</title></head>", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nameOf(sorvelshe::prescanEncoding(c.bytes)), c.encoding) << c.name;
  }
}

// ---------------------------------------------------------------- decoders

struct DecodeCase {
  std::string name;
  // Has to be a label that encodingForLabel knows. It is also pasted unquoted into a Content-Type
  // value, so it must not contain a semicolon.
  std::string label;
  std::string bytes;
  // The expected result as UTF-8, with U+FFFD in each place where the decoder reports an error.
  std::string text;
};

// Runs each case by two routes, decodeAs with the encoding given and decodePage with the label in
// the header, so a decoder and the page-level choice of encoding are checked against the same
// text. It returns void because gtest's ASSERT macros require that.
void expectDecodes(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    const std::optional<Encoding> encoding = sorvelshe::encodingForLabel(c.label);
    // A label that is not known leaves this helper at once and skips the remaining cases, as there
    // is no encoding to decode with.
    ASSERT_TRUE(encoding) << c.name;
    EXPECT_EQ(sorvelshe::decodeAs(*encoding, c.bytes), c.text) << c.name;
    // The same through the page's Content-Type, unless a byte-order mark decides.
    if (!c.bytes.starts_with("\xEF\xBB\xBF") && !c.bytes.starts_with("\xFE\xFF") &&
        !c.bytes.starts_with("\xFF\xFE")) {
      // A header charset outranks the prescan and the guess from the content, so the page route
      // has to end in the same decoder. A leading byte-order mark would outrank the header, which
      // is why such bytes are kept out.
      EXPECT_EQ(sorvelshe::decodePage(c.bytes, "text/html; charset=" + c.label), c.text)
          << c.name << " (as a page)";
    }
  }
}

TEST(Decoders, HongKongCharactersOfBig5) {
  // Literals such as "a\xFF" "b" are split because a hex escape swallows each hex digit that
  // follows, and "b" is one. On a bad pair, an ASCII trail byte is given back and read as text: 81
  // 40 becomes U+FFFD and "@". A trail of 80 or above is used up with the error, so 81 A4 A4 A4 is
  // one U+FFFD and then A4 A4, 中. The codes 8862 and 88A5 each give a letter plus a combining
  // mark.
  expectDecodes({
      {"HKSCS 8740", "big5", "\x87\x40", "\u43F0"},
      {"Cantonese 9DEF", "big5", "\x9D\xEF", "嘅"},
      {"beyond the BMP FA40", "big5", "\xFA\x40", "\U00020547"},
      {"circled one C6A1", "big5", "\xC6\xA1", "①"},
      {"under the big5-hkscs label", "big5-hkscs", "\x9D\xEF", "嘅"},
      {"HKSCS-2008 stroke 8840", "big5", "\x88\x40", "\u31C0"},
      {"HKSCS-2008 ideograph C8A1", "big5", "\xC8\xA1", "\u9FB0"},
      {"duplicate ideograph 8E69", "big5", "\x8E\x69", "\u7BB8"},
      {"control picture A3C0", "big5", "\xA3\xC0", "\u2400"},
      {"euro A3E1", "big5", "\xA3\xE1", "€"},
      {"two code points 8862 and 88A5", "big5", "\x88\x62\x88\xA5", "\u00CA\u0304\u00EA\u030C"},
      {"plain Big5", "big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"user-defined area, ASCII trail read again", "big5", "\x81\x40z", "\uFFFD@z"},
      {"user-defined area, trail taken", "big5", "\x81\xA4\xA4\xA4", "\uFFFD中"},
      {"invalid lead FF mid-page", "big5",
       "a\xFF"
       "b",
       "a\uFFFDb"},
      {"cut short at the end", "big5", "\xA4\xA4\xA4", "中\uFFFD"},
  });
}

TEST(Decoders, Gb18030AndGbk) {
  // Four bytes form the number (b1-81h)*12600 + (b2-30h)*1260 + (b3-81h)*10 + (b4-30h). 84 31 A4
  // 39 gives 39419, U+FFFF, and one more falls in the gap. 90 30 81 30 gives 189000, U+10000. E3
  // 32 9A 35 gives 1237575, U+10FFFF, and one more is an error. When a sequence breaks mid-page,
  // just its first byte is replaced and the rest is read again, so 81 30 81 41 is U+FFFD, "0" and
  // the pair 81 41. At the end of the input the whole remainder becomes one U+FFFD.
  std::vector<DecodeCase> cases = {
      {"byte 80 is the euro sign (gbk)", "gbk",
       "a\x80"
       "b",
       "a€b"},
      {"byte 80 is the euro sign (gb18030)", "gb18030", "\x80", "€"},
      {"byte FF", "gbk", "\xFF", "\uFFFD"},
      {"A8BC", "gbk", "\xA8\xBC", "\u1E3F"},
      {"four bytes, first", "gb18030", "\x81\x30\x81\x30", "\u0080"},
      {"four bytes, U+E7C7", "gb18030", "\x81\x35\xF4\x37", "\uE7C7"},
      {"four bytes, last below U+10000", "gb18030", "\x84\x31\xA4\x39", "\uFFFF"},
      {"four bytes, first above U+FFFF", "gb18030", "\x90\x30\x81\x30", "\U00010000"},
      {"four bytes, U+10FFFF", "gb18030", "\xE3\x32\x9A\x35", "\U0010FFFF"},
      {"four bytes in the gap", "gb18030", "\x84\x31\xA5\x30", "\uFFFD"},
      {"four bytes beyond Unicode", "gb18030", "\xE3\x32\x9A\x36", "\uFFFD"},
      {"two-byte trail out of range", "gbk",
       "\x81\xFF"
       "a",
       "\uFFFDa"},
      {"two-byte ASCII trail read again", "gbk",
       "\x81\x7F"
       "a",
       "\uFFFD\x7F"
       "a"},
      {"broken four bytes mid-page", "gbk", "\xD6\xD0\x81\x30\x41", "中\uFFFD0A"},
      {"broken four bytes, third byte kept", "gbk", "\x81\x30\x81\x41", "\uFFFD0\u4E04"},
      {"cut-short four bytes at the end", "gbk", "\xD6\xD0\x81\x30", "中\uFFFD"},
      {"cut-short two bytes at the end", "gbk", "\xD6\xD0\xD6", "中\uFFFD"},
  };
  // GB18030-2022's two-byte codes that used to be Private Use.
  const std::pair<const char*, const char*> codes2022[] = {
      {"\xA3\xA0", "\u3000"}, {"\xA6\xD9", "\uFE10"}, {"\xA6\xDA", "\uFE12"},
      {"\xA6\xDB", "\uFE11"}, {"\xA6\xDC", "\uFE13"}, {"\xA6\xDD", "\uFE14"},
      {"\xA6\xDE", "\uFE15"}, {"\xA6\xDF", "\uFE16"}, {"\xA6\xEC", "\uFE17"},
      {"\xA6\xED", "\uFE18"}, {"\xA6\xF3", "\uFE19"}, {"\xFE\x59", "\u9FB4"},
      {"\xFE\x61", "\u9FB5"}, {"\xFE\x66", "\u9FB6"}, {"\xFE\x67", "\u9FB7"},
      {"\xFE\x6D", "\u9FB8"}, {"\xFE\x7E", "\u9FB9"}, {"\xFE\x90", "\u9FBA"},
      {"\xFE\xA0", "\u9FBB"},
  };
  // The codes are C strings, read up to their first NUL, so a code with a zero byte could not be
  // listed here.
  for (const auto& [code, text] : codes2022) {
    // GBK is decoded with the gb18030 decoder, so both labels have to give the same character for
    // each code.
    for (const char* label : {"gbk", "gb18030"}) {
      // The longest name, such as "gb18030 FE59", takes 12 characters and its NUL; snprintf would
      // cut a longer one short rather than overrun.
      char name[32];
      // Without the casts, a signed char such as A3 would be widened to a negative int and print
      // as FFFFFFA3.
      std::snprintf(name, sizeof name, "%s %02X%02X", label, static_cast<unsigned char>(code[0]),
                    static_cast<unsigned char>(code[1]));
      // The case's std::string copies the buffer, so the buffer can be reused on the next round.
      cases.push_back({name, label, code, text});
    }
  }
  expectDecodes(cases);
}

TEST(Decoders, JapaneseAndKorean) {
  // ISO-2022-JP keeps a state between bytes: after ESC $ B the bytes "0!" are one character, 亜,
  // and ESC ( B returns to ASCII. An escape directly after another, with no text between, is an
  // error. Of an unknown or unfinished escape just the ESC is replaced, so "(Z" stays as text.
  // Shift_JIS F0 40 is computed, not looked up: (F0h-C1h)*188 = 8836 is the first user-defined
  // position and maps to U+E000.
  expectDecodes({
      {"Shift_JIS hiragana", "shift_jis", "\x82\xA0", "あ"},
      {"Shift_JIS half-width katakana", "shift_jis", "\xA1", "\uFF61"},
      {"Shift_JIS byte 80", "shift_jis", "\x80", "\u0080"},
      {"Shift_JIS user-defined area", "shift_jis", "\xF0\x40", "\uE000"},
      {"Shift_JIS ASCII trail read again", "shift_jis", "\x82\x20", "\uFFFD "},
      {"Shift_JIS byte A0", "shift_jis", "\xA0", "\uFFFD"},
      {"Shift_JIS cut short at the end", "shift_jis", "a\x82", "a\uFFFD"},
      {"EUC-JP JIS X 0208", "euc-jp", "\xA4\xA2", "あ"},
      {"EUC-JP JIS X 0212", "euc-jp", "\x8F\xB0\xA1", "丂"},
      {"EUC-JP half-width katakana", "euc-jp", "\x8E\xB1", "ｱ"},
      {"EUC-JP row past JIS X 0212", "euc-jp", "\x8F\xF3\xA1", "\uFFFD"},
      {"EUC-JP ASCII trail read again", "euc-jp", "\x8F\xB0\x41", "\uFFFDA"},
      {"EUC-JP cut short at the end", "euc-jp", "\x8F\xB0", "\uFFFD"},
      {"ISO-2022-JP JIS X 0208", "iso-2022-jp", "\x1B$B0!\x1B(B", "亜"},
      {"ISO-2022-JP Roman", "iso-2022-jp", "\x1B(J\\~", "¥‾"},
      {"ISO-2022-JP katakana", "iso-2022-jp", "\x1B(I1", "ｱ"},
      {"ISO-2022-JP two escapes in a row", "iso-2022-jp", "\x1B(B\x1B(Ba", "\uFFFDa"},
      {"ISO-2022-JP unknown escape", "iso-2022-jp", "\x1B(Z", "\uFFFD(Z"},
      {"ISO-2022-JP shift-out byte", "iso-2022-jp",
       "a\x0E"
       "b",
       "a\uFFFDb"},
      {"ISO-2022-JP escape at the end", "iso-2022-jp", "a\x1B", "a\uFFFD"},
      {"ISO-2022-JP half an escape at the end", "iso-2022-jp", "a\x1B(", "a\uFFFD("},
      {"ISO-2022-JP lead byte at the end", "iso-2022-jp", "\x1B$B0", "\uFFFD"},
      {"EUC-KR", "euc-kr", "\xB0\xA1", "가"},
      {"EUC-KR code page 949 extension", "euc-kr", "\xB0\x41", "캚"},
      {"EUC-KR user-defined area", "euc-kr",
       "\xC9\xA1"
       "a",
       "\uFFFDa"},
      {"EUC-KR ASCII trail read again", "euc-kr", "\xC9\x41", "\uFFFDA"},
      {"EUC-KR cut short at the end", "euc-kr", "\xB0", "\uFFFD"},
  });
}

TEST(Decoders, SingleByteAndSpecial) {
  // An unmapped byte and a control character are different results: AA in windows-1253 is U+FFFD,
  // while 81 in windows-1252 is U+0081. In x-user-defined, a byte from 80 up becomes U+F780 plus
  // its distance from 80, so FF is U+F7FF. The replacement encoding ignores what the bytes are:
  // one U+FFFD for non-empty input of whatever length, and nothing for empty input.
  expectDecodes({
      {"IBM866 keeps ASCII controls", "ibm866", "\x1A\x1C\x7F\x80",
       "\x1A\x1C\x7F"
       "А"},
      {"KOI8-U short u", "koi8-u", "\xAE\xBE", "ўЎ"},
      {"windows-1253 AA is unmapped", "windows-1253", "\xAA", "\uFFFD"},
      {"windows-1255 CA", "windows-1255", "\xCA", "\u05BA"},
      {"windows-874 DB to DE and FC to FF are unmapped", "windows-874", "\xDB\xDE\xFC\xFF",
       "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"latin1 is windows-1252", "latin1", "\x80\x81\xE9", "€\u0081é"},
      {"ascii is windows-1252", "ascii", "\x93x\x94", "“x”"},
      {"latin5 is windows-1254", "latin5", "\x80\xD0", "€Ğ"},
      {"ISO-8859-16", "iso-8859-16", "\xA4\xAA\xFE", "€Șț"},
      {"ISO-8859-8-I", "logical", "\xE0", "א"},
      {"x-mac-cyrillic", "x-mac-ukrainian", "\x80", "А"},
      {"x-user-defined", "x-user-defined", "A\x80\xFF", "A\uF780\uF7FF"},
      {"replacement: one U+FFFD for the page", "iso-2022-kr", "abc\x1B$)C", "\uFFFD"},
      {"replacement: nothing for nothing", "replacement", "", ""},
  });
}

TEST(Decoders, Utf8AndUtf16Errors) {
  // One U+FFFD covers the longest run that could still have begun a valid character. E4 B8 is such
  // a run, so it gives one before "B". After E0 the next byte must be A0 to BF, so E0 80 AF fails
  // at each byte and gives three; ED A0 80 and F4 90 80 80 fail likewise. In UTF-16, the unit
  // after a lone high surrogate is kept, hence the "A", but a high surrogate followed by a single
  // last byte gives just one U+FFFD. D8 3D DE 00 is a pair and gives U+1F600.
  expectDecodes({
      {"UTF-8 one U+FFFD per maximal subpart", "utf-8",
       "A\xE4\xB8"
       "B",
       "A\uFFFDB"},
      {"UTF-8 cut short at the end", "utf-8", "A\xE4\xB8", "A\uFFFD"},
      {"UTF-8 overlong", "utf-8",
       "\xC0\xAF"
       "a",
       "\uFFFD\uFFFDa"},
      {"UTF-8 overlong three bytes", "utf-8", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"UTF-8 surrogate", "utf-8", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"UTF-8 beyond U+10FFFF", "utf-8", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"UTF-8 stray continuation", "utf-8",
       "a\x80"
       "b",
       "a\uFFFDb"},
      {"UTF-8 byte FF", "utf-8", "\xFF", "\uFFFD"},
      {"UTF-8 BOM inside the text stays", "utf-8", "a\xEF\xBB\xBF", "a\uFEFF"},
      {"UTF-16LE", "utf-16le", bytes("\x2D\x4E\x87\x65"), "中文"},
      {"UTF-16BE pair", "utf-16be", bytes("\xD8\x3D\xDE\x00"), "😀"},
      {"UTF-16LE lone high surrogate mid-page", "utf-16", bytes("\x00\xD8\x41\x00"), "\uFFFDA"},
      {"UTF-16LE lone low surrogate mid-page", "utf-16", bytes("\x00\xDC\x41\x00"), "\uFFFDA"},
      {"UTF-16LE high surrogate at the end", "utf-16", bytes("\x41\x00\x00\xD8"), "A\uFFFD"},
      {"UTF-16BE odd byte at the end", "utf-16be", bytes("\x00\x41\x00"), "A\uFFFD"},
      {"UTF-16LE high surrogate and odd byte at the end", "utf-16le", bytes("\x00\xD8\x41"),
       "\uFFFD"},
  });
}

// ---------------------------------------------------------------- the whole page

TEST(DecodePage, ByteOrderMarkThenContentTypeThenPrescanThenContent) {
  struct Case {
    std::string name;
    std::string bytes;
    // An empty string stands for a response without a usable Content-Type, which leaves the choice
    // to the prescan and then to the content.
    std::string contentType;
    std::string text;
  };
  // Most rows set two sources against each other with bytes that reveal which one won: D6 D0 is 中
  // in GBK and A4 A4 is 中 in Big5. The mark itself is removed from the text, but the meta tag
  // stays in it. In the last row B1 cannot begin a UTF-8 character, so the page is read as
  // gb18030, where the final 80 is the euro sign.
  const Case cases[] = {
      {"byte-order mark over header and meta", "\xEF\xBB\xBF<meta charset=gbk>中",
       "text/html; charset=big5", "<meta charset=gbk>中"},
      {"UTF-16BE byte-order mark over the header", bytes("\xFE\xFF\x4E\x2D"),
       "text/html; charset=utf-8", "中"},
      {"header over meta", "<meta charset=big5>\xD6\xD0", "text/html; charset=gbk",
       "<meta charset=big5>中"},
      {"an unknown header label leaves it to the meta", "<meta charset=big5>\xA4\xA4",
       "text/html; charset=bogus", "<meta charset=big5>中"},
      {"a comment's meta does not count",
       "<!--<meta charset=\"big5\">--><meta charset=\"gbk\">\xD6\xD0", "",
       "<!--<meta charset=\"big5\">--><meta charset=\"gbk\">中"},
      {"meta utf-16 on an ASCII page", "<meta charset=\"utf-16\">ok", "",
       "<meta charset=\"utf-16\">ok"},
      {"header utf-16 is UTF-16LE", bytes("\x2D\x4E"), "text/html; charset=utf-16", "中"},
      {"meta x-user-defined is windows-1252", "<meta charset=x-user-defined>\x80", "",
       "<meta charset=x-user-defined>€"},
      {"header x-user-defined", "\x80", "text/html; charset=x-user-defined", "\uF780"},
      {"replacement from the header", "<p>hello</p>", "text/html; charset=hz-gb-2312", "\uFFFD"},
      {"replacement from a meta", "<meta charset=\"iso-2022-cn\"><p>", "", "\uFFFD"},
      {"nothing declared, valid UTF-8", "标题", "", "标题"},
      {"nothing declared, not UTF-8: gb18030", "\xB1\xEA\xCC\xE2\x80", "", "标题€"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure, and the row's name tells which source of
    // the encoding was at stake.
    EXPECT_EQ(sorvelshe::decodePage(c.bytes, c.contentType), c.text) << c.name;
  }
}

TEST(PageText, DecodesAsBrowsersSniff) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string contentType;
    std::string text;
  };
  // As UTF-8 this fails at once: D6 opens a two-byte character, but D0 is no continuation byte.
  // That failure is what sends the undeclared page to the GB18030 decoder.
  const std::string gbkTitle = "\xD6\xD0\xCE\xC4\xB1\xEA\xCC\xE2";  // 中文标题
  // Just one byte-order mark is taken off, so a second one is kept as U+FEFF. The character 题 is
  // U+9898, the same two bytes in either byte order. Without a declaration, an incomplete last
  // character already counts as a UTF-8 failure: "a" E4 is read as GB18030, where E4 is a lead
  // byte with no trail and gives U+FFFD, while "a" E4 B8 has a full pair there, 涓. The row with a
  // NUL passes explicit lengths, since a plain literal would end at it.
  const Case cases[] = {
      {"undeclared GBK", gbkTitle, "text/html", "中文标题"},
      {"gb2312 label on a GBK-only character", "\xE9\x46", "text/html; charset=gb2312", "镕"},
      {"quoted upper-case label", "\xE9\x46", "text/html; Charset=\"GBK\"", "镕"},
      {"meta charset", "<meta charset=\"windows-1252\">\xE9", "text/html",
       "<meta charset=\"windows-1252\">é"},
      {"meta http-equiv",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=big5\">\xA4\xA4", "",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=big5\">中"},
      {"header before meta", "<meta charset=gbk>中", "text/html; charset=utf-8",
       "<meta charset=gbk>中"},
      {"byte-order mark before header", "\xEF\xBB\xBF中", "text/html; charset=gbk", "中"},
      {"UTF-16LE byte-order mark", std::string("\xFF\xFE\x98\x98", 4), "", "题"},
      {"U+FEFF after the mark is text", "\xFE\xFF\xFE\xFF\x98\x98", "", "\uFEFF题"},
      {"UTF-16 cut short at the end", "\xFE\xFF\x98\x98\x98", "", "题\uFFFD"},
      {"U+FEFF after a UTF-8 mark is text", "\xEF\xBB\xBF\xEF\xBB\xBFx", "", "\uFEFFx"},
      {"undeclared UTF-8", "中文 ok", "", "中文 ok"},
      {"latin1 means windows-1252", "\x80", "text/html; charset=iso-8859-1", "€"},
      {"unknown label is passed over", "中", "text/html; charset=no-such-set", "中"},
      {"undecodable GBK byte", "\xD6\xD0\xFF", "text/html; charset=gbk", "中\uFFFD"},
      {"GBK cut short at the end", "\xD6\xD0\xD6", "text/html; charset=gbk", "中\uFFFD"},
      {"UTF-8 cut short, so GB18030", "a\xE4", "", "a\uFFFD"},
      {"GB18030 where UTF-8 fails", "a\xE4\xB8", "", "a涓"},
      {"NUL bytes stay", std::string("a\0b", 3), "", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorvelshe::decodePage(c.bytes, c.contentType), c.text) << c.name;
  }
}

}  // namespace
