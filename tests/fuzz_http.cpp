// libFuzzer target: the HTTP client against a server that plays a script.
//
// Each input is a server's script for one picture: the bytes of a response,
// built from structured choices (status lines, interim heads, header fields
// with odd spellings, lengths, chunks, trailers, stray bytes), the writes they
// go in and the pauses between them, and how the connection ends: kept open,
// closed, or reset. A server on loopback plays it to the first of two picture
// requests that one HttpClient makes, and answers the second, once it
// arrives, with a body of its own. The pictures go through PictureFiles into
// a temporary working directory that holds an earlier copy of each.
//
// A small, strict reading of HTTP/1.1 message framing (RFC 9112), written
// here and sharing nothing with the client, says what the script's bytes are:
// a whole response with its status and body, a malformed or cut one, or one
// that a strict reader refuses and a lenient one reads as a whole response
// with a body that every sound reading agrees on. After every run:
//   - the first picture holds exactly that body (or, for a status of 400 and
//     above, still its earlier copy), or the request failed and the earlier
//     copy is untouched; a whole response must not fail, a malformed or cut
//     one must;
//   - the second picture is exactly its own body, whatever the first response
//     sent before, inside or after itself;
//   - nothing but the two pictures is left in the working directory, and no
//     descriptor stays open;
//   - nothing else was requested.
// Memory is bounded by libFuzzer's -rss_limit_mb and -malloc_limit_mb.
// Any difference prints the script, the reading and what the client did, and
// aborts.
//
// Left out: TLS and HTTP/2 (the server speaks plain HTTP/1.x), and redirects
// (an input whose final response is a redirect status with anything like a
// Location field is skipped; a Location anywhere else must not be followed).
//
// Where a strict and a lenient reading are both sound, the picture may be
// that body or fail, nothing else. These are the choices so read:
//   - a line that ends in a bare LF; a bare CR or a NUL inside a head line,
//     read as SP (RFC 9112 section 2.2, RFC 9110 section 5.5);
//   - a status line of another HTTP version than 1.0 and 1.1 (say HTTP/2 or
//     http/1.1) read as HTTP/1.1, one spaced otherwise than by single SPs or
//     without the SP before its reason, control characters in the reason, a
//     status beyond 599;
//   - a whitespace-led line right after the status line, ignored; a field
//     folded over lines (obs-fold), unfolded, unless it frames;
//   - a line that is no valid field line (no colon, a name that is no token,
//     say "HTTP/1.1 200 OK: x" or "Location : x"), ignored, unless its name
//     reads as Content-Length or Transfer-Encoding once trimmed;
//   - the same Content-Length given more than once (RFC 9110 section 8.6);
//   - Transfer-Encoding together with Content-Length, or in an HTTP/1.0
//     response, read by the transfer coding (RFC 9112 section 6.1 and 6.3);
//     a transfer coding besides a final chunked, whose bytes stay as sent; a
//     Transfer-Encoding that does not end in chunked, framed by the close;
//   - a 204 with Content-Length or Transfer-Encoding, a 304 with
//     Transfer-Encoding or an invalid Content-Length: no body all the same;
//   - a chunk size of more than 16 hexadecimal digits, whitespace after a
//     chunk size, chunk data ended by a bare LF; a trailer section cut after
//     the last chunk, or holding lines that are no valid field lines.
//
// One choice is libcurl's alone, and the client cannot see it: at a head line
// that begins with a NUL, libcurl 7.88 stops reading the head and drops the
// rest of that read, which never reaches the client; the head goes on with
// the next read. A strict reader refuses such a head, a lenient one reads the
// NUL as SP (RFC 9110 section 5.5); what libcurl makes of it depends on where
// its reads end. For such a response the first picture may hold anything or
// fail, its earlier copy untouched; every other promise holds as always.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sorvelshe/filedescriptor.h"
#include "sorvelshe/http.h"
#include "sorvelshe/pictures.h"
#include "sorvelshe/sorvelshe.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- the script

// The input format. The first byte sets how the connection ends (bit 0: kept
// open, else bit 1: reset, else closed); then come operations, each a byte
// (taken modulo opCount) and its operands, until the input ends. A choice
// operand is a byte taken modulo its table's size; the corpus generator
// (tests/fuzz/make-http-corpus) names entries by their index, so new entries
// go at the end of a table. In a field value, %L stands for the number of
// body bytes that the script's data, chunk and fill operations hold, %M for
// one more, %m for one less and %X for it in hexadecimal; in a chunk size,
// %x and %X stand for the chunk's own length.
enum Operation {
  statusLine,   // version, status, reason, line end
  headerField,  // name, separator, value, line end
  rawLine,      // a length byte, that many bytes, a line end
  emptyLine,    // a line end
  data,         // a length byte and that many bytes
  chunk,        // size spelling, extension, line end, a length byte, that many bytes
  lastChunk,    // zeros, extension, line end
  fill,         // a byte n: (n + 1) * 128 generated bytes
  newWrite,     // what follows goes in a write of its own
  pause,        // a byte n: a new write after n % 4 + 1 ms (pauseLimit in all)
  cut,          // the script ends here
  canned,       // a whole message or line from the table below
  opCount
};

constexpr std::string_view versions[] = {
    "HTTP/1.1", "HTTP/1.1",  "HTTP/1.0", "HTTP/2",   "HTTP/2.0", "HTTP/1.2",
    "http/1.1", "HTTP/1.1 ", "HTTP/3",   "HTTP/0.9", "HTTP/11",  "HTTP/1.1\t",
};
constexpr std::string_view statuses[] = {
    "200", "200", "204", "304", "404", "500", "100",  "102", "103",  "101",
    "302", "301", "206", "999", "600", "20",  "2000", "099", "+200", "199",
};
constexpr std::string_view reasons[] = {
    " OK", "", " ", " Not Found", " OK HTTP/1.1 200 OK", " \x01", " Continue", "  OK",
};
constexpr std::string_view lineEnds[] = {"\r\n", "\r\n", "\r\n", "\n", "\r\r\n", " \r\n"};
constexpr std::string_view fieldNames[] = {
    "Content-Length",
    "content-length",
    "CONTENT-LENGTH",
    "Content-Length ",
    " Content-Length",
    "Content-Length\t",
    "Transfer-Encoding",
    "transfer-encoding",
    "Transfer-Encoding ",
    " Transfer-Encoding",
    "Content-Encoding",
    "content-encoding",
    "Location",
    "location",
    "Location ",
    "Content-Type",
    "Connection",
    "Keep-Alive",
    "Trailer",
    "X-Filler",
    "HTTP/1.1 200 OK",
    "HTTP/1.1 404 Not Found",
    "HTTP/1.0 302 Found",
    "Content_Length",
    "Content-Lengths",
    "",
};
constexpr std::string_view separators[] = {": ", ":", ":\t", ":  ", " :", ""};
constexpr std::string_view fieldValues[] = {
    "%L",
    "%L, %L",
    "%L,%L",
    "%M",
    "%m",
    "%L, %M",
    "%M, %L",
    "0",
    "",
    "+%L",
    "-1",
    "0x%X",
    "0%L",
    "%L.0",
    "9223372036854775808",
    "99999999999999999999",
    "chunked",
    "Chunked",
    "CHUNKED",
    "gzip, chunked",
    "chunked, gzip",
    "chunked, chunked",
    "chunked,",
    ",chunked",
    "gzip",
    "identity",
    "chunked;q=1",
    "br",
    "deflate",
    "/moved.jpg",
    "http://127.0.0.1:9/elsewhere.jpg",
    "text/html; charset=utf-8",
    "image/jpeg",
    "close",
    "keep-alive",
    "timeout=5, max=100",
    "a\rb",
    "%L\r",
    "%L\0"sv,  // a NUL inside
    "HTTP/1.1 200 OK",
    "%L %L",
};
constexpr std::string_view chunkSizes[] = {
    "%x",
    "%X",
    "00%x",
    "%x ",
    "%x\t",
    "+%x",
    "0x%x",
    "%x+1",
    "%x-1",
    "-%x",
    "%x0",
    "ffffffffffffffffff",
    "00000000000000000%x",
    "",
};
constexpr std::string_view chunkExtensions[] = {
    "", "", ";a", ";a=b", ";a=\"b;c\"", " ; a = b", ";a=\"b", ";=", ";", " ;a", "\t", " ", ";a=b c",
};
constexpr std::string_view lastChunks[] = {"0", "000", "0 ", "00000000000000000000", "00"};
constexpr std::string_view cannedBytes[] = {
    "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED",
    "HTTP/1.1 100 Continue\r\n\r\n",
    "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nSMUGGLED\r\n0\r\n\r\n",
    "\r\n",
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
    "0\r\n\r\n",
    "HTTP/1.1 200 OK\r\n\r\nSMUGGLED",
};

// The most a script sends: enough for bodies beyond curl's buffer, little
// enough that a client that leaves stray bytes unread cannot stall a write.
constexpr std::size_t scriptLimit = 32 * 1024;
// The longest a script pauses in all, so that a run stays short.
constexpr std::chrono::milliseconds pauseLimit{8};

// How the server leaves the first connection once the script is played.
enum class Ending { open, close, reset };

struct Write {
  std::chrono::milliseconds pause{0};
  std::string bytes;
};

struct Script {
  std::vector<Write> writes{Write{}};
  Ending ending = Ending::close;
  std::size_t bodyBytes = 0;  // what %L stands for

  std::string bytes() const {
    std::string all;
    for (const Write& write : writes) {
      all += write.bytes;
    }
    return all;
  }
};

// The input, taken a byte or a run of bytes at a time; zeros once it is used up.
class Input {
 public:
  explicit Input(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return bytes_.empty(); }
  unsigned byte() {
    if (bytes_.empty()) {
      return 0;
    }
    const auto taken = static_cast<unsigned char>(bytes_[0]);
    bytes_.remove_prefix(1);
    return taken;
  }
  template <std::size_t n>
  std::string_view choice(const std::string_view (&table)[n]) {
    return table[byte() % n];
  }
  std::string_view run(std::size_t length) {
    const std::string_view taken = bytes_.substr(0, length);
    bytes_.remove_prefix(taken.size());
    return taken;
  }

 private:
  std::string_view bytes_;
};

std::string hexadecimal(std::size_t number, bool upper) {
  char text[32];
  std::snprintf(text, sizeof text, upper ? "%zX" : "%zx", number);
  return text;
}

// `pattern` with its %L, %M, %m, %X, %x standing for `length`.
std::string expanded(std::string_view pattern, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      text += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'L':
        text += std::to_string(length);
        break;
      case 'M':
        text += std::to_string(length + 1);
        break;
      case 'm':
        text += length == 0 ? "-1" : std::to_string(length - 1);
        break;
      case 'X':
        text += hexadecimal(length, true);
        break;
      case 'x':
        text += hexadecimal(length, false);
        break;
      default:
        text += pattern.substr(i - 1, 2);
    }
  }
  return text;
}

// Bytes that look like a picture's: every value, line ends among them.
std::string filler(std::size_t size, std::size_t from) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(((from + i) * 131 + (from + i) / 251) & 0xFF);
  }
  return bytes;
}

// The script of an input, with %L standing for `bodyBytes`.
Script scriptWith(std::string_view bytes, std::size_t bodyBytes) {
  Input input(bytes);
  Script script;
  const unsigned flags = input.byte();
  script.ending = (flags & 1) ? Ending::open : (flags & 2) ? Ending::reset : Ending::close;
  std::size_t total = 0;
  std::chrono::milliseconds paused{0};
  const auto send = [&](std::string_view part) {
    if (total + part.size() <= scriptLimit) {
      script.writes.back().bytes += part;
      total += part.size();
    }
  };
  const auto body = [&](std::string_view part) {
    if (total + part.size() <= scriptLimit) {
      script.bodyBytes += part.size();
    }
    send(part);
  };
  while (!input.done()) {
    switch (input.byte() % opCount) {
      case statusLine: {
        std::string line(input.choice(versions));
        line += ' ';
        line += input.choice(statuses);
        line += input.choice(reasons);
        line += input.choice(lineEnds);
        send(line);
        break;
      }
      case headerField: {
        std::string line(input.choice(fieldNames));
        line += input.choice(separators);
        line += expanded(input.choice(fieldValues), bodyBytes);
        line += input.choice(lineEnds);
        send(line);
        break;
      }
      case rawLine: {
        std::string line(input.run(input.byte()));
        line += input.choice(lineEnds);
        send(line);
        break;
      }
      case emptyLine:
        send(input.choice(lineEnds));
        break;
      case data:
        body(input.run(input.byte()));
        break;
      case chunk: {
        const std::string_view size = input.choice(chunkSizes);
        const std::string_view extension = input.choice(chunkExtensions);
        const std::string_view end = input.choice(lineEnds);
        const std::string_view chunkData = input.run(input.byte());
        send(expanded(size, chunkData.size()) + std::string(extension) + std::string(end));
        body(chunkData);
        send(end);
        break;
      }
      case lastChunk: {
        std::string line(input.choice(lastChunks));
        line += input.choice(chunkExtensions);
        line += input.choice(lineEnds);
        send(line);
        break;
      }
      case fill: {
        const std::size_t size = (input.byte() + 1) * std::size_t{128};
        body(filler(size, script.bodyBytes));
        break;
      }
      case newWrite:
        if (!script.writes.back().bytes.empty()) {
          script.writes.emplace_back();
        }
        break;
      case pause: {
        const std::chrono::milliseconds length(input.byte() % 4 + 1);
        if (paused + length <= pauseLimit) {
          paused += length;
          script.writes.push_back(Write{length, ""});
        }
        break;
      }
      case cut:
        return script;
      case canned:
        send(input.choice(cannedBytes));
        break;
    }
  }
  return script;
}

// The script of an input: built once to count its body bytes, then with them.
Script scriptOf(std::string_view bytes) {
  return scriptWith(bytes, scriptWith(bytes, 0).bodyBytes);
}

// ---------------------------------------------------------------- the truth

enum class Reading {
  whole,   // one body, and a client must take it
  either,  // a strict reader refuses it, a lenient one takes the same body
  broken,  // malformed or cut: no body can be trusted
};

// What a script holds that a known fault of the client trips on, so that a
// long run on a client with that fault can pass over it and look for others:
// SORVEL_FUZZ_HTTP_SKIP is a comma-separated list of these names.
enum Trait : unsigned {
  lineLikeAStatusLine = 1U << 0,  // a line after the status line begins with HTTP/
  trailerLines = 1U << 1,         // a trailer section that is not empty
  otherVersion = 1U << 2,         // a status line of another version than HTTP/1.0 or 1.1
  cutHead = 1U << 3,              // the bytes end inside a head
  chunkSizeJunk = 1U << 4,        // a chunk size followed by other than an extension
  badStatusLine = 1U << 5,        // a status line that does not parse
  oddFramingLine = 1U << 6,       // a Content-Length or Transfer-Encoding line that is invalid
  oddStatusSpacing = 1U << 7,     // a status line spaced otherwise than by one SP
  bareCarriageReturn = 1U << 8,   // a CR inside a head or trailer line
  nulInLine = 1U << 9,            // a NUL inside a head or trailer line
  switchingProtocols = 1U << 10,  // a 101 that nobody asked for
};
constexpr std::pair<std::string_view, Trait> traitNames[] = {
    {"status-lines-inside", lineLikeAStatusLine},
    {"trailers", trailerLines},
    {"other-versions", otherVersion},
    {"cut-heads", cutHead},
    {"chunk-size-junk", chunkSizeJunk},
    {"bad-status-lines", badStatusLine},
    {"odd-framing-lines", oddFramingLine},
    {"status-spacing", oddStatusSpacing},
    {"bare-crs", bareCarriageReturn},
    {"nuls", nulInLine},
    {"switching-protocols", switchingProtocols},
};

struct Truth {
  unsigned traits = 0;
  Reading reading = Reading::whole;
  std::string why;  // what made the reading either or broken
  long status = 0;
  std::string body;
  std::optional<std::size_t> end;  // where the message ends, once the bytes end it
  bool redirects = false;          // out of scope, see above
  bool headLineLedByNul = false;   // a head line begins with NUL: libcurl drops what follows
};

struct Cut {};
struct Malformed {
  std::string why;
};

struct Head {
  long status = 0;
  bool http10 = false;
  bool locationLike = false;  // a line whose name reads as Location once trimmed
  std::vector<std::pair<std::string, std::string>> fields;  // lower-case name, value
};

bool isTokenCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> elements;
  while (true) {
    const std::size_t comma = value.find(',');
    elements.push_back(trimmed(value.substr(0, comma)));
    if (comma == std::string_view::npos) {
      return elements;
    }
    value.remove_prefix(comma + 1);
  }
}

// RFC 9112's message framing for the response to a GET, strictly: what the
// bytes a server sent are, given how its connection ended.
class Framing {
 public:
  Framing(std::string_view bytes, Ending ending) : bytes_(bytes), ending_(ending) {}

  Truth truth() {
    try {
      Head head = readHead();
      while (head.status < 200) {
        if (head.status == 101) {
          truth_.traits |= switchingProtocols;
          throw Malformed{"a 101 that switches to a protocol nobody asked for"};
        }
        head = readHead();  // an interim response
      }
      truth_.status = head.status;
      truth_.redirects =
          head.locationLike && (head.status == 301 || head.status == 302 || head.status == 303 ||
                                head.status == 307 || head.status == 308);
      readBody(head);
    } catch (const Cut&) {
      fail(ending_ == Ending::open ? "not yet complete" : "cut before its end");
    } catch (const Malformed& malformed) {
      fail(malformed.why);
    }
    return truth_;
  }

 private:
  void lenient(const char* why) {
    if (truth_.reading == Reading::whole) {
      truth_.reading = Reading::either;
      truth_.why = why;
    }
  }
  void fail(std::string why) {
    truth_.reading = Reading::broken;
    truth_.why = std::move(why);
    truth_.end.reset();
  }

  // A line without its line end; bare CRs and NULs inside read as SP.
  std::string line() {
    const std::size_t lineFeed = bytes_.find('\n', at_);
    if (lineFeed == std::string_view::npos) {
      throw Cut{};
    }
    std::string text(bytes_.substr(at_, lineFeed - at_));
    at_ = lineFeed + 1;
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    } else {
      lenient("a line that ends in a bare LF");
    }
    for (char& c : text) {
      if (c == '\r' || c == '\0') {
        truth_.traits |= c == '\r' ? bareCarriageReturn : nulInLine;
        lenient("a bare CR or a NUL inside a line");
        c = ' ';
      }
    }
    return text;
  }

  Head statusLine(std::string_view text) {
    Head head;
    const std::size_t space = text.find_first_of(" \t");
    const std::string_view version = text.substr(0, space);
    const std::string_view number = version.substr(std::min<std::size_t>(5, version.size()));
    const bool digits =
        (number.size() == 1 && std::isdigit(static_cast<unsigned char>(number[0]))) ||
        (number.size() == 3 && std::isdigit(static_cast<unsigned char>(number[0])) &&
         number[1] == '.' && std::isdigit(static_cast<unsigned char>(number[2])));
    if (lowered(version.substr(0, 5)) != "http/" || !digits) {
      throw Malformed{"no status line"};
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
      truth_.traits |= otherVersion;
      lenient("a status line of another version than HTTP/1.0 or HTTP/1.1");
    }
    head.http10 = lowered(version) == "http/1.0";
    if (space == std::string_view::npos) {
      throw Malformed{"a status line without a status"};
    }
    std::string_view rest = text.substr(space);
    const std::size_t spaces = rest.find_first_not_of(" \t");
    if (spaces != 1 || rest[0] != ' ') {
      truth_.traits |= oddStatusSpacing;
      lenient("a status line spaced otherwise than by one SP");
    }
    rest.remove_prefix(std::min(spaces, rest.size()));
    const std::string_view code = rest.substr(0, 3);
    rest.remove_prefix(code.size());
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        (!rest.empty() && rest[0] != ' ' && rest[0] != '\t')) {
      throw Malformed{"a status that is not three digits"};
    }
    if (rest.empty() || rest[0] != ' ') {
      lenient("a status line without the SP before its reason");
    }
    if (std::any_of(rest.begin(), rest.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 ? c != '\t' : c == 0x7F;
        })) {
      lenient("control characters in a reason phrase");
    }
    std::from_chars(code.data(), code.data() + code.size(), head.status);
    if (head.status < 100) {
      throw Malformed{"a status below 100"};
    }
    if (head.status > 599) {
      lenient("a status beyond 599");
    }
    return head;
  }

  // Reads field lines up to the empty line that ends them, all of them even
  // when one is malformed, so that a cut is seen as one; adds the valid ones
  // to `head` when it is given.
  void fieldLines(Head* head) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<Malformed> malformed;
    const auto framingLine = [&](const char* why) {
      truth_.traits |= oddFramingLine;
      malformed = malformed.value_or(Malformed{why});
    };
    bool afterField = false;  // whether the line before was a valid field line
    const auto nextLine = [&] {
      if (head && at_ < bytes_.size() && bytes_[at_] == '\0') {
        truth_.headLineLedByNul = true;
      }
      return line();
    };
    for (std::string text = nextLine(); !text.empty(); text = nextLine()) {
      const bool folded = afterField;
      afterField = false;
      const std::size_t colon = text.find(':');
      const std::string name = lowered(trimmed(std::string_view(text).substr(0, colon)));
      truth_.traits |=
          (head ? 0 : trailerLines) |
          (lowered(std::string_view(text).substr(0, 5)) == "http/" ? lineLikeAStatusLine : 0);
      if (head && name == "location") {
        head->locationLike = true;
      }
      if (text[0] == ' ' || text[0] == '\t') {
        if (!folded) {
          lenient("a line led by whitespace after a line that is no field line");
        } else if (fields.back().first == "content-length" ||
                   fields.back().first == "transfer-encoding") {
          framingLine("a Content-Length or Transfer-Encoding folded over lines");
        } else {
          lenient("a field folded over lines");
          fields.back().second += ' ';
          fields.back().second += trimmed(text);
          afterField = true;
        }
      } else if (colon == std::string::npos || !isToken(std::string_view(text).substr(0, colon))) {
        if (name == "content-length" || name == "transfer-encoding") {
          framingLine("a Content-Length or Transfer-Encoding that is no valid field line");
        } else {
          lenient("a line that is no valid field line");
        }
      } else {
        fields.emplace_back(name, trimmed(std::string_view(text).substr(colon + 1)));
        afterField = true;
      }
    }
    if (!head) {
      if (malformed) {
        lenient("a trailer line that is no valid field line");
      }
      return;
    }
    if (malformed) {
      throw *malformed;
    }
    head->fields = std::move(fields);
  }

  Head readHead() {
    Head head;
    try {
      const std::string first = line();
      try {
        head = statusLine(first);
      } catch (const Malformed&) {
        truth_.traits |= badStatusLine;
        throw;
      }
      fieldLines(&head);
    } catch (const Cut&) {
      truth_.traits |= cutHead;
      throw;
    }
    return head;
  }

  void readBody(const Head& head) {
    std::vector<std::string> codings;
    std::vector<std::string_view> lengths;
    bool codingField = false;
    bool lengthField = false;
    for (const auto& [name, value] : head.fields) {
      if (name == "transfer-encoding") {
        codingField = true;
        for (const std::string_view coding : listElements(value)) {
          if (!coding.empty()) {
            codings.push_back(lowered(coding));
          }
        }
      } else if (name == "content-length") {
        lengthField = true;
        for (const std::string_view length : listElements(value)) {
          lengths.push_back(length);
        }
      }
    }
    if (head.status == 204 || head.status == 304) {
      // No body, whatever the fields say (RFC 9112 section 6.3); a 304 may
      // name the length of what it stands for (RFC 9110 section 8.6).
      bool odd = codingField || (lengthField && head.status == 204);
      if (lengthField && !odd) {
        try {
          lengthOf(lengths);
        } catch (const Malformed&) {
          odd = true;
        }
      }
      if (odd) {
        lenient("framing fields on a 204, or framing fields other than a length on a 304");
      }
      truth_.end = at_;
      return;
    }
    if (codingField) {
      if (head.http10) {
        lenient("Transfer-Encoding in an HTTP/1.0 response");
      }
      if (lengthField) {
        lenient("both Transfer-Encoding and Content-Length");
      }
      for (const std::string& coding : codings) {
        if (trimmed(std::string_view(coding).substr(0, coding.find(';'))) == "chunked" &&
            coding != "chunked") {
          throw Malformed{"chunked with parameters"};
        }
      }
      if (std::count(codings.begin(), codings.end(), "chunked") > 1) {
        throw Malformed{"chunked more than once"};
      }
      if (!codings.empty() && codings.back() == "chunked") {
        if (codings.size() > 1) {
          lenient("a transfer coding besides chunked, kept as sent");
        }
        chunked();
        return;
      }
      lenient("a Transfer-Encoding that does not end in chunked");
      untilClose();
      return;
    }
    if (lengthField) {
      if (lengths.size() > 1) {
        lenient("Content-Length given more than once");
      }
      const std::uint64_t length = static_cast<std::uint64_t>(lengthOf(lengths));
      if (bytes_.size() - at_ < length) {
        throw Cut{};
      }
      truth_.body = bytes_.substr(at_, length);
      at_ += length;
      truth_.end = at_;
      return;
    }
    untilClose();
  }

  // The length that every Content-Length value names.
  static std::int64_t lengthOf(const std::vector<std::string_view>& values) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string_view text = values[i];
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ||
          error != std::errc() || end != text.data() + text.size() || value > INT64_MAX) {
        throw Malformed{"a Content-Length that is no number"};
      }
      if (i > 0 && value != length) {
        throw Malformed{"Content-Lengths that differ"};
      }
      length = value;
    }
    return static_cast<std::int64_t>(length);
  }

  void untilClose() {
    if (ending_ == Ending::open) {
      throw Cut{};
    }
    if (ending_ == Ending::reset) {
      throw Malformed{"a body framed by the close, ended by a reset"};
    }
    truth_.body = bytes_.substr(at_);
    at_ = bytes_.size();
    truth_.end = at_;
  }

  static std::string_view skipWhitespace(std::string_view text) {
    return text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
  }

  static std::string_view skipToken(std::string_view text) {
    return text.substr(std::find_if_not(text.begin(), text.end(), isTokenCharacter) - text.begin());
  }

  // chunk-size [ chunk-ext ]: the size. Readers skip extensions up to the
  // line end, so one that does not parse leaves the size as it is.
  std::uint64_t chunkSize(std::string_view text) {
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]));
         ++digits) {
      if (size > (INT64_MAX >> 4)) {
        throw Malformed{"a chunk size beyond 2^63"};
      }
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[digits])));
      size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (digits == 0) {
      throw Malformed{"a chunk size that is no hexadecimal number"};
    }
    if (digits > 16) {
      lenient("a chunk size of more than 16 hexadecimal digits");
    }
    const std::string_view rest = text.substr(digits);
    const std::string_view after = skipWhitespace(rest);
    if (after.empty()) {
      if (!rest.empty()) {
        lenient("whitespace after a chunk size");
      }
    } else if (after[0] != ';') {
      truth_.traits |= chunkSizeJunk;
      throw Malformed{"a chunk size followed by something else than an extension"};
    } else if (!areExtensions(rest)) {
      lenient("a chunk extension that does not parse");
    }
    return size;
  }

  // Whether `text` is *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ),
  // with chunk-ext-val = token / quoted-string.
  static bool areExtensions(std::string_view text) {
    while (true) {
      text = skipWhitespace(text);
      if (text.empty()) {
        return true;
      }
      if (text[0] != ';') {
        return false;
      }
      text = skipWhitespace(text.substr(1));
      const std::size_t nameLength = text.size() - skipToken(text).size();
      if (nameLength == 0) {
        return false;
      }
      text = skipWhitespace(text.substr(nameLength));
      if (text.empty() || text[0] != '=') {
        continue;
      }
      text = skipWhitespace(text.substr(1));
      if (!text.empty() && text[0] == '"') {
        const std::optional<std::string_view> rest = afterQuotedString(text.substr(1));
        if (!rest) {
          return false;
        }
        text = *rest;
      } else {
        const std::size_t valueLength = text.size() - skipToken(text).size();
        if (valueLength == 0) {
          return false;
        }
        text = text.substr(valueLength);
      }
    }
  }

  // What follows a quoted string's closing quote, given what follows its opening one.
  static std::optional<std::string_view> afterQuotedString(std::string_view text) {
    const auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        return text.substr(i + 1);
      }
      if (control(c) || (c == '\\' && (++i == text.size() || control(text[i])))) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  void chunked() {
    std::string body;
    while (true) {
      const std::uint64_t size = chunkSize(line());
      if (size == 0) {
        break;
      }
      if (bytes_.size() - at_ < size) {
        throw Cut{};
      }
      body += bytes_.substr(at_, size);
      at_ += size;
      const std::string_view after = bytes_.substr(at_, 2);
      if (after == "\r\n") {
        at_ += 2;
      } else if (!after.empty() && after[0] == '\n') {
        lenient("chunk data ended by a bare LF");
        ++at_;
      } else if (after.empty() || after == "\r") {
        throw Cut{};
      } else {
        throw Malformed{"chunk data not followed by a line end"};
      }
    }
    truth_.body = std::move(body);
    try {
      fieldLines(nullptr);  // the trailer section, which frames nothing
    } catch (const Cut&) {
      if (ending_ == Ending::open) {
        throw;
      }
      lenient("a trailer section cut after the last chunk");
      at_ = bytes_.size();
    }
    truth_.end = at_;
  }

  std::string_view bytes_;
  Ending ending_;
  std::size_t at_ = 0;
  Truth truth_;
};

// ---------------------------------------------------------------- the server

using sorvelshe::FileDescriptor;

// The second picture's answer.
const std::string secondBody = "the second picture, its own body";
const std::string secondResponse =
    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(secondBody.size()) + "\r\n\r\n" +
    secondBody;

// How long the first connection stays open, once its script is played, while
// the client still waits for the first picture: a client that reads the
// framing as the truth does has its answer long before.
constexpr auto patience = 300ms;

// What the server saw in one run.
struct Seen {
  bool played = false;
  int firstRequests = 0;
  int secondRequests = 0;
  int secondOnFirstConnection = 0;
  std::vector<std::string> otherRequests;
  std::size_t sentBytes = 0;
  bool closedOnWaitingClient = false;
};

// A server on 127.0.0.1 that, in each run, plays a script to the request for
// /first.jpg and answers /second.jpg with secondResponse, on any connection.
class ScriptedServer {
 public:
  ScriptedServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_.get() < 0 ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        wake_.get() < 0) {
      std::perror("fuzz_http: cannot listen on loopback");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }

  int port() const { return port_; }

  // Plays `script` to the next request for /first.jpg, ending as `ending` says.
  void begin(const Script& script, Ending ending) {
    const std::lock_guard lock(mutex_);
    script_ = &script;
    ending_ = ending;
    firstAnswered_ = false;
    seen_ = Seen{};
    phase_ = Phase::running;
    changed_.notify_all();
  }

  // The client is done with the first picture.
  void firstAnswered() {
    const std::lock_guard lock(mutex_);
    firstAnswered_ = true;
    wake();
  }

  // Waits until the script has been played; false after five seconds.
  bool waitUntilPlayed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return seen_.played; });
  }

  // Closes every connection of the run; what the server saw.
  Seen end() {
    std::unique_lock lock(mutex_);
    phase_ = Phase::ending;
    wake();
    changed_.wait(lock, [&] { return phase_ == Phase::idle; });
    return seen_;
  }

 private:
  enum class Phase { idle, running, ending };

  struct Connection {
    FileDescriptor socket;
    std::string received;
    bool first = false;  // the connection that the script was played on
  };

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

  void serve() {
    while (true) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return phase_ != Phase::idle; });
      }
      run();
      const std::lock_guard lock(mutex_);
      phase_ = Phase::idle;
      changed_.notify_all();
    }
  }

  void run() {
    std::vector<Connection> connections;
    std::optional<Clock::time_point> playedAt;
    while (true) {
      bool waitingClient = false;
      {
        const std::lock_guard lock(mutex_);
        if (phase_ == Phase::ending) {
          break;
        }
        waitingClient = playedAt && !firstAnswered_;
      }
      const auto first = std::find_if(connections.begin(), connections.end(),
                                      [](const Connection& c) { return c.first; });
      int timeout = -1;
      if (waitingClient && first != connections.end()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*playedAt + patience - Clock::now());
        if (left.count() <= 0) {
          const std::lock_guard lock(mutex_);
          seen_.closedOnWaitingClient = true;
          connections.erase(first);
          continue;
        }
        timeout = static_cast<int>(left.count());
      }
      std::vector<pollfd> polled{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (const Connection& connection : connections) {
        polled.push_back({connection.socket.get(), POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0) {
        continue;
      }
      if (polled[0].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wake_.get(), &count, sizeof count);
      }
      if (polled[1].revents) {
        connections.push_back(Connection{
            FileDescriptor(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)), "", false});
        if (connections.back().socket.get() < 0) {
          connections.pop_back();
        }
      }
      std::vector<Connection> kept;
      for (std::size_t i = 2; i < polled.size(); ++i) {
        Connection& connection = connections[i - 2];
        if (!polled[i].revents || receive(connection, playedAt)) {
          kept.push_back(std::move(connection));
        }
      }
      for (std::size_t i = polled.size() - 2; i < connections.size(); ++i) {
        kept.push_back(std::move(connections[i]));  // accepted in this round
      }
      connections = std::move(kept);
    }
    // Connections the client made and closed that were never accepted.
    while (true) {
      pollfd pending{listener_.get(), POLLIN, 0};
      if (::poll(&pending, 1, 0) <= 0) {
        break;
      }
      FileDescriptor(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  }

  // Reads what came on a connection and answers whole requests; false when
  // the connection is done with.
  bool receive(Connection& connection, std::optional<Clock::time_point>& playedAt) {
    char buffer[16384];
    const ssize_t got = ::recv(connection.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      return false;
    }
    if (got > 0) {
      connection.received.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t headEnd = connection.received.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      return connection.received.size() < 65536;
    }
    const std::string requestLine = connection.received.substr(0, connection.received.find("\r\n"));
    connection.received.erase(0, headEnd + 4);
    const std::size_t targetStart = requestLine.find(' ') + 1;
    const std::string target =
        targetStart == 0
            ? ""
            : requestLine.substr(targetStart, requestLine.find(' ', targetStart) - targetStart);
    std::unique_lock lock(mutex_);
    if (target == "/first.jpg" && seen_.firstRequests++ == 0) {
      const Script& script = *script_;
      const Ending ending = ending_;
      lock.unlock();
      const bool kept = play(connection.socket.get(), script, ending);
      lock.lock();
      playedAt = Clock::now();
      seen_.played = true;
      changed_.notify_all();
      connection.first = kept;
      return kept;
    }
    if (target == "/second.jpg") {
      ++seen_.secondRequests;
      seen_.secondOnFirstConnection += connection.first;
      lock.unlock();
      sendAll(connection.socket.get(), secondResponse);
      return false;
    }
    if (target != "/first.jpg") {
      seen_.otherRequests.push_back(requestLine);
    }
    return false;
  }

  // Sends `bytes`; how many went before the client closed the connection or
  // left it unread for half a second.
  static std::size_t sendAll(int socket, std::string_view bytes) {
    std::size_t total = 0;
    while (total < bytes.size()) {
      const ssize_t sent = ::send(socket, bytes.data() + total, bytes.size() - total, MSG_NOSIGNAL);
      if (sent <= 0) {
        break;
      }
      total += static_cast<std::size_t>(sent);
    }
    return total;
  }

  // Plays the script on `socket`; whether the connection stays open.
  bool play(int socket, const Script& script, Ending ending) {
    const int one = 1;
    const timeval halfASecond{0, 500000};
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &halfASecond, sizeof halfASecond);
    std::size_t sent = 0;
    for (const Write& write : script.writes) {
      std::this_thread::sleep_for(write.pause);
      const std::size_t taken = sendAll(socket, write.bytes);
      sent += taken;
      if (taken < write.bytes.size()) {
        ending = Ending::reset;
        break;
      }
    }
    {
      const std::lock_guard lock(mutex_);
      seen_.sentBytes = sent;
    }
    if (ending == Ending::open) {
      return true;
    }
    if (ending == Ending::reset) {
      // Unsent bytes would go with the reset; the client is to have them all.
      const auto deadline = Clock::now() + 100ms;
      int unsent = 0;
      while (::ioctl(socket, TIOCOUTQ, &unsent) == 0 && unsent > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      const linger abort{1, 0};
      ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    return false;
  }

  FileDescriptor listener_;
  FileDescriptor wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Shared with the client's side, under mutex_.
  Phase phase_ = Phase::idle;
  const Script* script_ = nullptr;
  Ending ending_ = Ending::close;
  bool firstAnswered_ = false;
  Seen seen_;
};

// ---------------------------------------------------------------- the run

// The directory the fuzzer started in, where libFuzzer reads and writes its
// files, and the temporary one where each run's pictures go.
std::filesystem::path startDirectory;
std::filesystem::path workingDirectory;

void removeWorkingDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(workingDirectory, ignored);
}

const std::string earlierFirst = "the first picture as an earlier crawl saved it";
const std::string earlierSecond = "the second picture as an earlier crawl saved it";

std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return "(none)";
  }
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// What is in the working directory, below it included.
std::set<std::string> entries() {
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    found.insert(entry.path().lexically_relative(".").string());
  }
  return found;
}

// Every open descriptor, by number, with what it is open on; not the one
// that lists them.
std::map<std::string, std::string> openDescriptors() {
  const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::map<std::string, std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator(listing)) {
    std::error_code gone;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), gone);
    if (!gone && target != listing) {
      open[entry.path().filename().string()] = target.string();
    }
  }
  return open;
}

// What became of one picture request.
struct Outcome {
  bool failed = false;
  std::string failure;
  long status = 0;
};

Outcome fetch(sorvelshe::HttpClient& client, sorvelshe::PictureFiles& pictures, int port,
              const std::string& name) {
  Outcome outcome;
  try {
    sorvelshe::PictureFile file = pictures.arriving("fuzz", name);
    outcome.status =
        client.picture("http://127.0.0.1:" + std::to_string(port) + "/" + name,
                       [&](const char* data, std::size_t size) { return file.append(data, size); });
    // As the crawl does: an error page never replaces a picture.
    file.putInPlace(outcome.status >= 400 ? sorvelshe::EarlierFile::keep
                                          : sorvelshe::EarlierFile::replace);
  } catch (const std::exception& failure) {
    outcome.failed = true;
    outcome.failure = failure.what();
  }
  return outcome;
}

// Bytes as C escapes; of a long run, its start and its end.
std::string escaped(std::string_view bytes, std::size_t limit = 2048) {
  if (bytes.size() > limit) {
    return escaped(bytes.substr(0, limit / 2), limit) + "... (" +
           std::to_string(bytes.size() - limit) + " bytes more) ..." +
           escaped(bytes.substr(bytes.size() - limit / 2), limit);
  }
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      text += hex;
    }
  }
  return text;
}

std::string_view nameOf(Reading reading) {
  constexpr std::string_view names[] = {"whole", "this body or a failure",
                                        "malformed or cut: only a failure"};
  return names[static_cast<int>(reading)];
}

std::string_view nameOf(Ending ending) {
  constexpr std::string_view names[] = {"kept open", "closed", "reset"};
  return names[static_cast<int>(ending)];
}

std::string describe(const Script& script, Ending ending, const Truth& truth) {
  std::ostringstream text;
  text << "script:\n";
  for (const Write& write : script.writes) {
    if (write.pause.count() > 0) {
      text << "  (" << write.pause.count() << " ms)\n";
    }
    if (!write.bytes.empty()) {
      text << "  write \"" << escaped(write.bytes) << "\"\n";
    }
  }
  text << "  then the connection is " << nameOf(ending) << "\n";
  text << "reading: " << nameOf(truth.reading);
  if (!truth.why.empty()) {
    text << " (" << truth.why << ")";
  }
  if (truth.headLineLedByNul) {
    text << "; a head line begins with NUL, where libcurl drops the rest of its read";
  }
  text << "\n";
  if (truth.reading != Reading::broken) {
    text << "  status " << truth.status << ", body \"" << escaped(truth.body, 256) << "\"\n";
  }
  return text.str();
}

std::string describe(const Outcome& outcome) {
  return outcome.failed ? "failed: " + outcome.failure : "status " + std::to_string(outcome.status);
}

// Inside the temporary directory while it lives, as the crawl works inside
// its working directory.
class InWorkingDirectory {
 public:
  InWorkingDirectory() { changeTo(workingDirectory); }
  ~InWorkingDirectory() { changeTo(startDirectory); }
  InWorkingDirectory(const InWorkingDirectory&) = delete;
  InWorkingDirectory& operator=(const InWorkingDirectory&) = delete;

 private:
  static void changeTo(const std::filesystem::path& directory) {
    if (::chdir(directory.c_str()) != 0) {
      std::perror("fuzz_http: cannot change directory");
      std::abort();
    }
  }
};

}  // namespace

// A run changes the working directory, so libFuzzer is to write its findings
// by absolute paths: where it is told to, or where it started.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  startDirectory = std::filesystem::current_path();
  static std::vector<std::string> arguments(*argv, *argv + *argc);
  bool prefixed = false;
  for (std::string& argument : arguments) {
    for (const std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      if (argument.starts_with(flag) && argument.size() > flag.size() &&
          argument[flag.size()] != '/') {
        argument = std::string(flag) + (startDirectory / argument.substr(flag.size())).string();
      }
    }
    prefixed = prefixed || argument.starts_with("-artifact_prefix=");
  }
  if (!prefixed) {
    arguments.push_back("-artifact_prefix=" + startDirectory.string() + "/");
  }
  static std::vector<char*> pointers;
  for (std::string& argument : arguments) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  *argc = static_cast<int>(arguments.size());
  *argv = pointers.data();

  const char* temporary = std::getenv("TMPDIR");
  std::string pattern =
      std::string(temporary && *temporary ? temporary : "/tmp") + "/sorvel-fuzz-http-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("fuzz_http: cannot make a working directory");
    std::abort();
  }
  workingDirectory = std::filesystem::absolute(pattern);
  std::atexit(removeWorkingDirectory);
  // The client is to talk to the server here, not through a proxy of the environment.
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(variable);
  }
  return 0;
}

namespace {

// The traits that SORVEL_FUZZ_HTTP_SKIP names.
unsigned skippedTraits() {
  static const unsigned skipped = [] {
    const char* names = std::getenv("SORVEL_FUZZ_HTTP_SKIP");
    unsigned traits = 0;
    for (const auto& [name, trait] : traitNames) {
      if (names && (std::string(",") + names + ",").find("," + std::string(name) + ",") !=
                       std::string::npos) {
        traits |= trait;
      }
    }
    return traits;
  }();
  return skipped;
}

// What became of an input.
struct Verdict {
  bool skipped = false;  // out of scope, or of a trait that SORVEL_FUZZ_HTTP_SKIP names
  std::string faults;    // what the client did wrong, with the script; "" for nothing
};

// Plays an input's script to the client and checks what it made of it.
Verdict verdictOn(std::string_view input) {
  static ScriptedServer& server = *new ScriptedServer;
  const Script script = scriptOf(input);
  const std::string bytes = script.bytes();
  // The connection stays open only where the response is complete by then:
  // else the client would wait for its end.
  Ending ending = script.ending;
  if (ending == Ending::open && !Framing(bytes, Ending::open).truth().end) {
    ending = Ending::close;
  }
  const Truth truth = Framing(bytes, ending).truth();
  if (truth.redirects || (truth.traits & skippedTraits())) {
    return {true, ""};
  }

  const InWorkingDirectory inside;
  std::filesystem::create_directory("fuzz");
  write("fuzz/first.jpg", earlierFirst);
  write("fuzz/second.jpg", earlierSecond);
  const std::map<std::string, std::string> descriptorsBefore = openDescriptors();
  server.begin(script, ending);
  Outcome first;
  Outcome second;
  bool played = false;
  {
    sorvelshe::Settings settings;
    settings.forumHost = "127.0.0.1:" + std::to_string(server.port());
    // A run takes milliseconds; these bound one whose client waits for
    // something (three requests' limits, well within -timeout=30).
    settings.connectTimeoutSeconds = 2;
    settings.stallSeconds = 3;
    settings.pictureSeconds = 5;
    sorvelshe::HttpClient client(settings, "http://" + settings.forumHost + "/forum-59-1.html");
    sorvelshe::PictureFiles pictures;
    first = fetch(client, pictures, server.port(), "first.jpg");
    server.firstAnswered();
    // Every byte of the script is on its way before the second request goes.
    played = server.waitUntilPlayed();
    second = fetch(client, pictures, server.port(), "second.jpg");
  }
  const Seen seen = server.end();

  std::vector<std::string> faults;
  const std::string firstFile = contentsOf("fuzz/first.jpg");
  const std::string secondFile = contentsOf("fuzz/second.jpg");
  if (first.failed) {
    if (truth.reading == Reading::whole) {
      faults.push_back("the first picture failed, but its response is whole");
    }
    if (firstFile != earlierFirst) {
      faults.push_back("the failed first picture changed its earlier copy");
    }
  } else if (truth.headLineLedByNul) {
    // Whatever libcurl made of the reads it was given (see above).
  } else if (truth.reading == Reading::broken) {
    faults.push_back("the first picture was taken, but its response can only fail");
  } else {
    if (first.status != truth.status) {
      faults.push_back("the first picture's status is not the response's");
    }
    if (firstFile != (truth.status >= 400 ? earlierFirst : truth.body)) {
      faults.push_back("the first picture does not hold what it should");
    }
  }
  if (second.failed || second.status != 200 || secondFile != secondBody) {
    faults.push_back("the second picture is not its own response's body");
  }
  if (seen.firstRequests != 1) {
    faults.push_back("the first picture was asked for " + std::to_string(seen.firstRequests) +
                     " times");
  } else if (!played) {
    faults.push_back("the script was not played within five seconds");
  }
  for (const std::string& request : seen.otherRequests) {
    faults.push_back("a request that nobody named: " + escaped(request));
  }
  const std::set<std::string> left = entries();
  if (left != std::set<std::string>{"fuzz", "fuzz/first.jpg", "fuzz/second.jpg"}) {
    std::string names;
    for (const std::string& name : left) {
      names += " " + name;
    }
    faults.push_back("the working directory holds" + names);
  }
  for (const auto& [number, target] : openDescriptors()) {
    if (!descriptorsBefore.contains(number)) {
      faults.push_back("a descriptor stayed open: " + number + " on " + target);
    }
  }
  const bool shown = std::getenv("SORVEL_FUZZ_SHOW") != nullptr;
  if (faults.empty() && !shown) {
    return {};
  }
  std::ostringstream report;
  report << (faults.empty() ? "\n== fuzz_http: the client kept its promises\n"
                            : "\n== fuzz_http: the client broke a promise\n");
  for (const std::string& fault : faults) {
    report << "- " << fault << "\n";
  }
  report << describe(script, ending, truth);
  report << "the server sent " << seen.sentBytes << " of " << bytes.size() << " bytes"
         << (seen.closedOnWaitingClient ? ", and closed the connection on a client that still "
                                          "waited for the first picture"
                                        : "")
         << "; requests for the second picture: " << seen.secondRequests
         << ", on the first picture's connection: " << seen.secondOnFirstConnection << "\n";
  report << "first picture: " << describe(first) << ", file \"" << escaped(firstFile, 256)
         << "\"\n";
  report << "second picture: " << describe(second) << ", file \"" << escaped(secondFile, 256)
         << "\"\n";
  if (faults.empty()) {
    std::fputs(report.str().c_str(), stderr);
    return {};
  }
  return {false, report.str()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Verdict verdict = verdictOn({reinterpret_cast<const char*>(data), size});
  if (verdict.skipped) {
    return -1;  // kept out of the corpus
  }
  if (!verdict.faults.empty()) {
    std::fputs(verdict.faults.c_str(), stderr);
    removeWorkingDirectory();
    std::abort();
  }
  return 0;
}
