// sorvelshe/url.cpp: the URL Standard's basic URL parser, host parser and URL
// serializer for http and https. See url.h; the HTTP client (http.cpp) is its
// caller. The parser follows the standard's state machine step by step, on
// UTF-8 bytes: every step that meets a code point beyond ASCII only copies or
// percent-encodes it, so reading bytes gives the standard's result.
#include "sorvelshe/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "sorvelshe/failure.h"
#include "text/pagetext.h"

namespace sorvelshe {

namespace {

using Idna = std::unique_ptr<UIDNA, decltype(&uidna_close)>;

// Takes an int so that the end marker -1 of the parsers below can be tested like a byte: it is in
// no range, nor is a byte beyond ASCII, whether it arrives signed or unsigned.
bool isAsciiDigit(int c) {
  return c >= '0' && c <= '9';
}
bool isAsciiHexDigit(int c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAsciiAlpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char asciiLowercase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Needs a character that isAsciiHexDigit accepts: 'B' is lower-cased to 'b' and gives 11, while
// other letters give numbers of 16 and more.
int hexValue(int c) {
  return isAsciiDigit(c) ? c - '0' : asciiLowercase(static_cast<char>(c)) - 'a' + 10;
}
// A negative c is in no set, so the end marker -1 and a signed char beyond ASCII both give false
// instead of being cast to some byte.
bool isOneOf(int c, std::string_view set) {
  return c >= 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// The percent-encode sets, over the bytes of UTF-8 text: a byte beyond ASCII
// is in every set, as the code points it encodes are.
using EncodeSet = bool (*)(unsigned char);
// The fragment, query, path and userinfo sets below build on this one, so a byte added here is
// encoded by them too. The upper test takes in DEL and every byte from 0x80 on.
bool inC0ControlSet(unsigned char byte) {
  return byte < 0x20 || byte > 0x7E;
}
bool inFragmentSet(unsigned char byte) {
  return inC0ControlSet(byte) || isOneOf(byte, " \"<>`");
}
bool inQuerySet(unsigned char byte) {
  return inC0ControlSet(byte) || isOneOf(byte, " \"#<>");
}
// The query set for schemes the standard calls special. http and https both are, so parse uses
// this one for its resolved queries.
bool inSpecialQuerySet(unsigned char byte) {
  return inQuerySet(byte) || byte == '\'';
}
bool inPathSet(unsigned char byte) {
  return inQuerySet(byte) || isOneOf(byte, "?^`{}");
}
bool inUserinfoSet(unsigned char byte) {
  return inPathSet(byte) || isOneOf(byte, "/:;=@[\\]|");
}
// What an address taken as written needs encoded to be sent at all.
bool inAsWrittenSet(unsigned char byte) {
  // Quotes, angle brackets and braces stay as they are here. No encode set contains "%", so an
  // escape already in the text, such as "%20", is not encoded a second time.
  return byte <= 0x20 || byte >= 0x7F;
}

// Works byte by byte, so a character of several bytes becomes several escapes: U+00E9, the bytes
// C3 A9, is appended as "%C3%A9".
void appendEncoded(std::string& output, std::string_view text, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Unsigned, since a negative char shifted right by four would index before the start of the
    // hex table.
    const auto byte = static_cast<unsigned char>(c);
    if (set(byte)) {
      output += '%';
      output += hex[byte >> 4];
      output += hex[byte & 0x0F];
    } else {
      output += c;
    }
  }
}

// Decodes once, left to right: "%41" gives 4 * 16 + 1 = 65, "A", and "%2541" gives "%41", which is
// not looked at again. A "%" without two hex digits after it stays. The result may hold any byte,
// NUL included, so parseHost checks it afterwards.
std::string percentDecoded(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && isAsciiHexDigit(input[i + 1]) &&
        isAsciiHexDigit(input[i + 2])) {
      output += static_cast<char>(hexValue(input[i + 1]) * 16 + hexValue(input[i + 2]));
      i += 2;
    } else {
      output += input[i];
    }
  }
  return output;
}

// The input as the parser takes it: valid UTF-8, without the C0 controls and
// spaces at either end, without tabs and line breaks anywhere.
std::string preprocessed(std::string_view input) {
  const std::string text = decodeAs(Encoding::Utf8, input);
  const auto isC0ControlOrSpace = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  const auto first = std::find_if_not(text.begin(), text.end(), isC0ControlOrSpace);
  // Nothing but controls and spaces: parse then meets the end at once, which fails without a base
  // and otherwise gives the base's address without its fragment.
  if (first == text.end()) {
    return "";
  }
  // The base() of the reverse iterator points one past the last character kept, which is the end
  // that copy_if wants. It lies after `first`, because some character passed the test above.
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isC0ControlOrSpace).base();
  std::string kept;
  kept.reserve(text.size());
  std::copy_if(first, last, std::back_inserter(kept),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
  return kept;
}

// ------------------------------------------------------------------ hosts

// The IPv6 parser: the eight pieces of the address, or nothing.
std::optional<std::array<std::uint16_t, 8>> parseIpv6(std::string_view input) {
  // Starts as zeros, and must: pieces that "::" stands for are not written, and the dotted form
  // multiplies what a piece already holds.
  std::array<std::uint16_t, 8> address{};
  int pieceIndex = 0;
  // The piece index just after the one zero piece that "::" itself counts for. The pieces that
  // follow are stored from there on and moved to the end once their number is known.
  std::optional<int> compress;
  std::size_t pointer = 0;
  const auto c = [&]() -> int {
    return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : -1;
  };
  const auto remainingStartsWithColon = [&] {
    return pointer + 1 < input.size() && input[pointer + 1] == ':';
  };
  // A colon at the start is allowed as half of "::" and not otherwise, so ":1" fails.
  if (c() == ':') {
    if (!remainingStartsWithColon()) {
      return std::nullopt;
    }
    pointer += 2;
    compress = ++pieceIndex;
  }
  while (c() != -1) {
    // Keeps every write below within the array: with eight pieces done, any further character
    // fails the address.
    if (pieceIndex == 8) {
      return std::nullopt;
    }
    // The colon after a piece is consumed with that piece, so one met here is the second of "::".
    // Two such gaps would leave open how many zeros each stands for, so the second one fails.
    if (c() == ':') {
      if (compress) {
        return std::nullopt;
      }
      ++pointer;
      compress = ++pieceIndex;
      continue;
    }
    int value = 0;
    int length = 0;
    // Four digits at most keep the value within 16 bits. A fifth is left unread and fails below,
    // being neither a colon nor the end.
    while (length < 4 && isAsciiHexDigit(c())) {
      value = value * 0x10 + hexValue(c());
      ++pointer;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) {
        return std::nullopt;
      }
      pointer -= static_cast<std::size_t>(length);
      // Four decimal numbers fill two pieces, so they can start at piece 6 at the latest.
      if (pieceIndex > 6) {
        return std::nullopt;
      }
      int numbersSeen = 0;
      while (c() != -1) {
        std::optional<int> ipv4Piece;
        // Each number but the first needs a dot before it, and a fifth is refused. A dot at the
        // end fails too, at the digit test that follows.
        if (numbersSeen > 0) {
          if (c() == '.' && numbersSeen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!isAsciiDigit(c())) {
          return std::nullopt;
        }
        while (isAsciiDigit(c())) {
          const int number = c() - '0';
          if (!ipv4Piece) {
            ipv4Piece = number;
          } else if (*ipv4Piece == 0) {
            return std::nullopt;
          } else {
            ipv4Piece = *ipv4Piece * 10 + number;
          }
          if (*ipv4Piece > 255) {
            return std::nullopt;
          }
          ++pointer;
        }
        // Two numbers share a piece, the first as its high byte: 192 and 168 give 192 * 256 + 168
        // = 0xC0A8. The index therefore moves on after the second and the fourth number.
        address[pieceIndex] = static_cast<std::uint16_t>(address[pieceIndex] * 0x100 + *ipv4Piece);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) {
          ++pieceIndex;
        }
      }
      if (numbersSeen != 4) {
        return std::nullopt;
      }
      break;
    }
    if (c() == ':') {
      ++pointer;
      // A single colon must have a piece after it, so "1:" fails; in "1::" the next character is
      // the second colon, which the top of the loop takes.
      if (c() == -1) {
        return std::nullopt;
      }
    } else if (c() != -1) {
      return std::nullopt;
    }
    address[pieceIndex] = static_cast<std::uint16_t>(value);
    ++pieceIndex;
  }
  // Moves the pieces after "::" to the end, last one first, changing places with zeros. For
  // "1::2", compress is 2 and piece 2 holds the 2; one swap puts it into piece 7 and leaves zeros
  // between.
  if (compress) {
    int swaps = pieceIndex - *compress;
    pieceIndex = 7;
    while (pieceIndex != 0 && swaps > 0) {
      std::swap(address[pieceIndex], address[*compress + swaps - 1]);
      --pieceIndex;
      --swaps;
    }
  } else if (pieceIndex != 8) {
    return std::nullopt;
  }
  return address;
}

// The IPv6 serializer: lower-case hexadecimal pieces, the first longest run of
// two or more zero pieces compressed to "::".
std::string serializedIpv6(const std::array<std::uint16_t, 8>& address) {
  std::optional<int> compress;
  // Starting at 1 with a strict comparison does both parts of the rule: a lone zero piece is not
  // compressed, and a later run of equal length does not replace the first.
  int longestSize = 1;
  std::optional<int> foundIndex;
  int foundSize = 0;
  for (int pieceIndex = 0; pieceIndex < 8; ++pieceIndex) {
    if (address[pieceIndex] != 0) {
      if (foundSize > longestSize) {
        compress = foundIndex;
        longestSize = foundSize;
      }
      foundIndex.reset();
      foundSize = 0;
    } else {
      if (!foundIndex) {
        foundIndex = pieceIndex;
      }
      ++foundSize;
    }
  }
  // A run that reaches the last piece has no non-zero piece after it to close it, so it is
  // compared here, as for "1::".
  if (foundSize > longestSize) {
    compress = foundIndex;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string output;
  bool ignore0 = false;
  for (int pieceIndex = 0; pieceIndex < 8; ++pieceIndex) {
    if (ignore0 && address[pieceIndex] == 0) {
      continue;
    }
    ignore0 = false;
    if (compress == pieceIndex) {
      // A piece before the run has already written one colon, so one more completes "::"; at the
      // very start both are needed. An empty `compress` equals no index, so without a run this is
      // skipped.
      output += pieceIndex == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    // Digits are taken from the low end and put in front, without leading zeros. The empty test
    // makes the loop run once for zero, which then prints as "0".
    for (unsigned value = address[pieceIndex]; piece.empty() || value != 0; value >>= 4) {
      piece.insert(piece.begin(), hex[value & 0x0F]);
    }
    output += piece;
    if (pieceIndex != 7) {
      output += ':';
    }
  }
  return output;
}

// The IPv4 number parser: decimal, octal after a leading "0", hexadecimal
// after "0x"; nothing for anything else. Values past 2^32 all read as 2^32,
// which every check that follows refuses alike.
std::optional<std::uint64_t> parseIpv4Number(std::string_view input) {
  if (input.empty()) {
    return std::nullopt;
  }
  int radix = 10;
  // The prefix goes before the digits are read, so "0x" alone is left empty and reads as 0. A lone
  // "0" stays decimal, "010" is 8, and "08" fails because 8 is no octal digit.
  if (input.size() >= 2 && (input.starts_with("0x") || input.starts_with("0X"))) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t tooLarge = std::uint64_t{1} << 32;
  std::uint64_t output = 0;
  for (const char c : input) {
    const bool isDigit = radix == 16 ? isAsciiHexDigit(c) : c >= '0' && c < '0' + radix;
    if (!isDigit) {
      return std::nullopt;
    }
    // Capping at each step keeps the 64-bit product from overflowing however many digits come.
    // Once the cap is reached, later digits leave it there.
    output = std::min(tooLarge, output * static_cast<std::uint64_t>(radix) +
                                    static_cast<std::uint64_t>(hexValue(c)));
  }
  return output;
}

// The parts of a name between its dots, the empty ones included.
std::vector<std::string_view> strictlySplitOnDots(std::string_view input) {
  // Holds at least one part even for empty input, which lets the callers use back() unchecked:
  // "a..b" gives "a", "" and "b". The parts view the caller's text and must not outlive it.
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = input.find('.');
    parts.push_back(input.substr(0, dot));
    if (dot == std::string_view::npos) {
      return parts;
    }
    input.remove_prefix(dot + 1);
  }
}

// The ends-in-a-number checker: whether a domain's last label (a trailing
// dot aside) makes it an IPv4 address or nothing at all.
bool endsInANumber(std::string_view input) {
  std::vector<std::string_view> parts = strictlySplitOnDots(input);
  if (parts.back().empty()) {
    parts.pop_back();
    if (parts.empty()) {
      return false;
    }
  }
  const std::string_view last = parts.back();
  // Catches what parseIpv4Number would refuse: "09" is no octal number, yet a name ending in it
  // counts as numeric, and parseIpv4 then rejects it rather than letting it pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), isAsciiDigit)) {
    return true;
  }
  return parseIpv4Number(last).has_value();
}

// The IPv4 parser, its address serialised as four decimal parts.
std::optional<std::string> parseIpv4(std::string_view input) {
  std::vector<std::string_view> parts = strictlySplitOnDots(input);
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> number = parseIpv4Number(part);
    if (!number) {
      return std::nullopt;
    }
    numbers.push_back(*number);
  }
  // All numbers but the last stand for one byte each. There is at least one number, so end() - 1
  // is valid.
  if (std::any_of(numbers.begin(), numbers.end() - 1, [](std::uint64_t n) { return n > 255; })) {
    return std::nullopt;
  }
  // The last number fills all the bytes that the others leave: after two numbers it may go up to
  // 65535, and alone it must stay below 2^32, which the capped value does not.
  if (numbers.back() >= std::uint64_t{1} << (8 * (5 - numbers.size()))) {
    return std::nullopt;
  }
  // For "127.1" the last number 1 is the start and 127 is shifted by 24 bits, which gives
  // 127.0.0.1.
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t counter = 0; counter + 1 < numbers.size(); ++counter) {
    ipv4 += numbers[counter] << (8 * (3 - counter));
  }
  return std::to_string(ipv4 >> 24) + '.' + std::to_string((ipv4 >> 16) & 0xFF) + '.' +
         std::to_string((ipv4 >> 8) & 0xFF) + '.' + std::to_string(ipv4 & 0xFF);
}

// Unicode ToASCII as the standard's domain parser runs it when it need not
// be strict: nontransitional, CheckBidi and CheckJoiners, while hyphens,
// STD3 rules and DNS lengths go unchecked; whatever the locale, since the
// text is UTF-8.
std::optional<std::string> unicodeToAscii(std::string_view domain) {
  // ICU takes lengths as int32_t, and the casts below would change a larger one.
  if (domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const Idna idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                      &status),
      &uidna_close);
  // Failing to open the converter says nothing about the name, so it is thrown, whereas a name
  // that is refused gives nothing.
  if (U_FAILURE(status)) {
    throw Failure("cannot convert host names");
  }
  constexpr std::uint32_t unchecked =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string ascii(domain.size() + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Captures by reference, so a second call works on the enlarged buffer and the reset status.
  const auto convert = [&] {
    return uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                  ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
  };
  int32_t length = convert();
  if (status == U_BUFFER_OVERFLOW_ERROR) {  // mappings and punycode can make a name longer
    ascii.resize(static_cast<std::size_t>(length));
    info = UIDNA_INFO_INITIALIZER;
    // ICU functions do nothing when the status they are given already holds a failure, so without
    // this reset the second call would convert nothing. The length from the first call is the size
    // needed.
    status = U_ZERO_ERROR;
    length = convert();
  }
  // ICU reports faults of the name in info.errors and not in the status, so both must be looked
  // at. The unchecked kinds are masked out of the first.
  if (U_FAILURE(status) || (info.errors & ~unchecked) != 0) {
    return std::nullopt;
  }
  // Cuts off the unused rest of the buffer, whose NUL bytes domainToAscii would refuse as
  // forbidden.
  ascii.resize(static_cast<std::size_t>(length));
  return ascii;
}

// The domain parser, not strict: an ASCII name is only lower-cased, whatever
// ToASCII would say of it, as browsers take such names; any other goes
// through ToASCII. The forbidden domain code points fail either.
std::optional<std::string> domainToAscii(std::string_view domain) {
  std::optional<std::string> result;
  if (std::all_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    result.emplace(domain.size(), '\0');
    std::transform(domain.begin(), domain.end(), result->begin(), asciiLowercase);
  } else {
    result = unicodeToAscii(domain);
  }
  const auto forbidden = [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || isOneOf(c, "#%/:<>?@[\\]^|");
  };
  // Tested on the result, as percent-decoding and ToASCII can both bring in such characters:
  // "a%2Fb" arrives here as "a/b" and fails. The empty test is needed because unicodeToAscii lets
  // empty labels pass.
  if (!result || result->empty() || std::any_of(result->begin(), result->end(), forbidden)) {
    return std::nullopt;
  }
  return result;
}

// The host parser for http and https, its host serialised: an IPv6 address
// in brackets, a dotted IPv4 address, or a domain in ASCII.
std::optional<std::string> parseHost(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) {
      return std::nullopt;
    }
    const auto address = parseIpv6(input.substr(1, input.size() - 2));
    if (!address) {
      return std::nullopt;
    }
    return '[' + serializedIpv6(*address) + ']';
  }
  // Decoded as UTF-8 without a byte-order mark, where an invalid byte would be
  // a U+FFFD, which the domain parser refuses: refused here at once.
  const std::string domain = percentDecoded(input);
  if (!isValidUtf8(domain)) {
    return std::nullopt;
  }
  const std::optional<std::string> asciiDomain = domainToAscii(domain);
  if (asciiDomain && endsInANumber(*asciiDomain)) {
    return parseIpv4(*asciiDomain);
  }
  return asciiDomain;
}

// ------------------------------------------------------------------ URLs

std::uint16_t defaultPort(std::string_view scheme) {
  // Knows two schemes, which is enough because parse lets no others through.
  return scheme == "http" ? 80 : 443;
}

bool isSingleDotSegment(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}
bool isDoubleDotSegment(std::string_view segment) {
  // The lengths of "..", of one dot encoded, and of both encoded; other segments are turned away
  // before the copy is made.
  if (segment.size() != 2 && segment.size() != 4 && segment.size() != 6) {
    return false;
  }
  std::string lowered(segment);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), asciiLowercase);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Shortens a path by its last segment, if any.
void shorten(std::string& path) {
  // "/a/b" becomes "/a", "/a" becomes empty, and an empty path stays empty, so ".." cannot climb
  // above the root.
  const std::size_t slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash);
}

// With `resolved`, the path and query states handle each character and apply dot segments. With
// `asWritten`, pathStart copies path and query in one step and both states are passed over.
enum class PathReading { resolved, asWritten };

enum class State {
  schemeStart,
  scheme,
  noScheme,
  specialRelativeOrAuthority,
  relative,
  relativeSlash,
  specialAuthoritySlashes,
  specialAuthorityIgnoreSlashes,
  authority,
  host,
  port,
  pathStart,
  path,
  query,
  fragment,
};

// The basic URL parser's state machine for special URLs, with no encoding
// but UTF-8 and no state override. `pointer` may step back before the start,
// as the standard's does, so it is signed.
std::optional<Url> parse(std::string_view rawInput, const Url* base, PathReading reading) {
  const std::string input = preprocessed(rawInput);
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  constexpr int eof = -1;
  Url url;
  State state = State::schemeStart;
  std::string buffer;
  bool atSignSeen = false;
  bool insideBrackets = false;
  bool passwordTokenSeen = false;
  std::ptrdiff_t pointer = 0;
  // Gives eof on either side of the input, so states can look one character ahead without checking
  // bounds.
  const auto at = [&](std::ptrdiff_t index) -> int {
    return index >= 0 && index < size ? static_cast<unsigned char>(input[index]) : eof;
  };
  // Whether `c` starts the query or the fragment, which it then opens.
  const auto startsQueryOrFragment = [&](int c) {
    if (c == '?') {
      url.query = "";
      state = State::query;
    } else if (c == '#') {
      url.fragment = "";
      state = State::fragment;
    }
    return c == '?' || c == '#';
  };
  // Needs a base. The relative states that call it are entered from noScheme, which fails without
  // one, or from scheme, which tests for one.
  const auto copyAuthorityOfBase = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };
  // Every turn moves one character on, so a state that does --pointer hands the same character to
  // the state it sets. Leaving that step out would lose a character at the change of state.
  for (;; ++pointer) {
    const int c = at(pointer);
    switch (state) {
      case State::schemeStart:
        if (isAsciiAlpha(c)) {
          buffer += asciiLowercase(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::noScheme;
          --pointer;
        }
        break;
      case State::scheme:
        if (isAsciiAlpha(c) || isAsciiDigit(c) || isOneOf(c, "+-.")) {
          buffer += asciiLowercase(static_cast<char>(c));
        } else if (c == ':') {
          // Another scheme could not be requested, whatever followed.
          if (buffer != "http" && buffer != "https") {
            return std::nullopt;
          }
          url.scheme = buffer;
          buffer.clear();
          // With the base's own scheme, "http:a.jpg" is relative to the base; without such a base,
          // "a.jpg" is read as the host.
          state = base && base->scheme == url.scheme ? State::specialRelativeOrAuthority
                                                     : State::specialAuthoritySlashes;
        } else {
          // No colon ended the would-be scheme, so the text is relative after all and is read
          // again from its start: -1 becomes 0 on the next turn. "img/a.jpg" comes this way at its
          // slash.
          buffer.clear();
          state = State::noScheme;
          pointer = -1;
        }
        break;
      case State::noScheme:
        if (!base) {
          return std::nullopt;
        }
        state = State::relative;
        --pointer;
        break;
      case State::specialRelativeOrAuthority:
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::specialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;
      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = State::relativeSlash;
        } else {
          // Against a base ending in "/a/b?q", empty text or "#f" keeps path and query, "?x"
          // replaces the query, and "c" drops the query and shortens the path to "/a", to which
          // the path state adds "/c".
          copyAuthorityOfBase();
          url.path = base->path;
          url.query = base->query;
          if (!startsQueryOrFragment(c) && c != eof) {
            url.query.reset();
            shorten(url.path);
            state = State::path;
            --pointer;
          }
        }
        break;
      case State::relativeSlash:
        // A second slash starts a new host, so "//h/x" keeps nothing of the base but its scheme;
        // "/x" keeps the base's authority and starts from an empty path.
        if (c == '/' || c == '\\') {
          state = State::specialAuthorityIgnoreSlashes;
        } else {
          copyAuthorityOfBase();
          state = State::path;
          --pointer;
        }
        break;
      case State::specialAuthoritySlashes:
        if (c == '/' && at(pointer + 1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        state = State::specialAuthorityIgnoreSlashes;
        break;
      case State::specialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;
      case State::authority:
        if (c == '@') {
          // A further "@" shows that the one before belonged to the user information: "a@b@h"
          // gives the user name "a%40b" and the host "h".
          if (atSignSeen) {
            buffer.insert(0, "%40");
          }
          atSignSeen = true;
          for (const char codePoint : buffer) {
            // The first colon parts name and password and is dropped; later ones are encoded, so
            // "u:p:q" has the password "p%3Aq". The flag outlives this loop, since another "@" may
            // bring more of the password.
            if (codePoint == ':' && !passwordTokenSeen) {
              passwordTokenSeen = true;
              continue;
            }
            appendEncoded(passwordTokenSeen ? url.password : url.username,
                          std::string_view(&codePoint, 1), inUserinfoSet);
          }
          buffer.clear();
        } else if (c == eof || isOneOf(c, "/?#\\")) {
          if (atSignSeen && buffer.empty()) {
            return std::nullopt;
          }
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::host:
        if ((c == ':' && !insideBrackets) || c == eof || isOneOf(c, "/?#\\")) {
          std::optional<std::string> host = buffer.empty() ? std::nullopt : parseHost(buffer);
          if (!host) {
            return std::nullopt;
          }
          url.host = std::move(*host);
          buffer.clear();
          if (c == ':') {
            state = State::port;
          } else {
            state = State::pathStart;
            --pointer;
          }
        } else {
          if (c == '[') {
            insideBrackets = true;
          } else if (c == ']') {
            insideBrackets = false;
          }
          buffer += static_cast<char>(c);
        }
        break;
      case State::port:
        if (isAsciiDigit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == eof || isOneOf(c, "/?#\\")) {
          if (!buffer.empty()) {
            unsigned long port = 0;
            for (const char digit : buffer) {
              // Capped at 65536 so that a long row of digits cannot overflow; leading zeros do no
              // harm, and "00080" is 80.
              port = std::min(port * 10 + static_cast<unsigned long>(digit - '0'), 65536UL);
            }
            if (port > 65535) {
              return std::nullopt;
            }
            url.port = static_cast<std::uint16_t>(port);
            if (url.port == defaultPort(url.scheme)) {
              url.port.reset();
            }
            buffer.clear();
          }
          state = State::pathStart;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;
      case State::pathStart:
        state = State::path;
        if (c != '/' && c != '\\') {
          --pointer;
        }
        if (reading == PathReading::asWritten) {
          // The rest up to the fragment, as written.
          const std::size_t start = static_cast<std::size_t>(pointer + 1);
          // The search starts after the leading slash, or at the character that stood in its
          // place, and no "#" means the end of the input.
          const std::size_t hash = std::min(input.find('#', start), input.size());
          const std::string_view written = std::string_view(input).substr(start, hash - start);
          const std::size_t question = written.find('?');
          url.path = "/";
          appendEncoded(url.path, written.substr(0, question), inAsWrittenSet);
          if (question != std::string_view::npos) {
            url.query.emplace();
            appendEncoded(*url.query, written.substr(question + 1), inAsWrittenSet);
          }
          if (hash < input.size()) {
            url.fragment = "";
            state = State::fragment;
          }
          // At a "#", the loop's step moves on to the first character of the fragment. Without one
          // the pointer equals the size, and the check below returns the URL.
          pointer = static_cast<std::ptrdiff_t>(hash);
        }
        break;
      case State::path:
        // The buffer holds one finished segment, already encoded; "%2e" is still recognised as a
        // dot because "%" is left alone. From "/a/b/../c", ".." shortens "/a/b" to "/a" and "c"
        // makes it "/a/c". Dots at the very end leave a slash: "/a/b/.." gives "/a/" and "/a/."
        // gives "/a/".
        if (c == eof || isOneOf(c, "/\\?#")) {
          if (isDoubleDotSegment(buffer)) {
            shorten(url.path);
            if (c != '/' && c != '\\') {
              url.path += '/';
            }
          } else if (isSingleDotSegment(buffer) && c != '/' && c != '\\') {
            url.path += '/';
          } else if (!isSingleDotSegment(buffer)) {
            url.path += '/';
            url.path += buffer;
          }
          buffer.clear();
          startsQueryOrFragment(c);
        } else {
          appendEncoded(buffer, std::string_view(&input[pointer], 1), inPathSet);
        }
        break;
      case State::query:
        if (c == '#' || c == eof) {
          // The query is set whenever this state is entered, even for a bare "?", so the
          // dereference holds.
          appendEncoded(*url.query, buffer, inSpecialQuerySet);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::fragment:
        if (c != eof) {
          appendEncoded(*url.fragment, std::string_view(&input[pointer], 1), inFragmentSet);
        }
        break;
    }
    // Tested after the state has run, so each state also sees the end of the input. One that
    // stepped back from there is below the size again and goes another turn, which is how a URL
    // ending at its host still gets a path.
    if (pointer >= size) {
      return url;
    }
  }
}

// The serialised URL from its host on, without the fragment.
std::string hostPortPathAndQuery(const Url& url) {
  std::string output = url.host;
  if (url.port) {
    output += ':' + std::to_string(*url.port);
  }
  output += url.path;
  // Tests for presence and not for content: an address ending in "?" has an empty query and keeps
  // its question mark.
  if (url.query) {
    output += '?' + *url.query;
  }
  return output;
}

}  // namespace

std::string Url::href() const {
  std::string output = scheme + "://";
  // A password without a user name is written too, as ":p@".
  if (!username.empty() || !password.empty()) {
    output += username;
    if (!password.empty()) {
      output += ':' + password;
    }
    output += '@';
  }
  output += hostPortPathAndQuery(*this);
  if (fragment) {
    output += '#' + *fragment;
  }
  return output;
}

// Unlike href, leaves out user name and password; a caller that needs them has to take them from
// the fields.
std::string Url::hrefToRequest() const {
  return scheme + "://" + hostPortPathAndQuery(*this);
}

// `base` may be null, and relative input then gives nothing. It is read during the call and its
// parts are copied, so the result does not depend on it afterwards.
std::optional<Url> parseUrl(std::string_view input, const Url* base) {
  return parse(input, base, PathReading::resolved);
}

// Without a base the input must bring its own scheme. Scheme, host and port are read as in
// parseUrl; path and query differ: "/a/../b?x'y" stays as it is, where parseUrl gives "/b?x%27y".
std::optional<Url> parseUrlAsWritten(std::string_view input) {
  return parse(input, nullptr, PathReading::asWritten);
}

}  // namespace sorvelshe
