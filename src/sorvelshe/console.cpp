// sorvelshe/console.cpp: console lines, what a terminal is shown of them, and
// how they reach standard output. Console is declared in sorvelshe.h: the
// walk (crawl.cpp) prints titles and file names through it, the name check
// (sorvelui) the name, its length and the rejection message.
#include <poll.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>

#include "sorvelshe/sorvelshe.h"

namespace sorvelshe {

namespace {

// Whether a terminal would act on this character rather than show it; an
// ill-formed sequence (negative) counts, as some terminals read lone bytes
// 0x80..0x9F as C1 controls.
bool drivesTerminal(UChar32 c) {
  return c < 0 || (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// `text` and a line feed, as a terminal may show them.
std::string shownOnTerminal(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string shown;
  shown.reserve(line.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int64_t>(line.size());
  for (std::int64_t at = 0; at < length;) {
    const std::int64_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // A carriage return right before a line feed ends the line as it would anyway.
    const bool endsLine = c == '\r' && at < length && bytes[at] == '\n';
    if (drivesTerminal(c) && !endsLine) {
      shown += "\uFFFD";
    } else {
      shown.append(line, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
  }
  return shown;
}

// Whether standard output ends inside a line: one that an error (a full
// disk) cut short. Standard output is one for the whole process, whichever
// Console writes to it (the name check's, then the crawl's), and so is this.
bool standardOutputEndsMidLine = false;

// Writes all of `bytes` to `descriptor`, as a blocking descriptor takes them
// also when another program left it non-blocking: a partial write goes on
// with the rest, a full one is waited for until its reader takes some. Gives
// up at an error, and the bytes not yet written are lost. Returns how many
// were written.
std::size_t writeWhole(int descriptor, std::string_view bytes) {
  const std::size_t total = bytes.size();
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Also woken by an error or a hang-up, which the next write then reports.
      pollfd writable{descriptor, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&writable, 1, -1);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0) {
        break;
      }
    } else if (written == 0 || errno != EINTR) {
      break;
    }
  }
  return total - bytes.size();
}

}  // namespace

Console Console::standardOutput() {
  return Console(nullptr, ::isatty(STDOUT_FILENO) == 1);
}

void Console::printLine(std::string_view text) const {
  std::string line;
  if (!stream_ && standardOutputEndsMidLine) {
    // What a cut line lacked, so that this one stands on its own: a line no
    // page holds would otherwise be glued together from two.
    line += '\n';
  }
  if (terminal_) {
    line += shownOnTerminal(text);
  } else {
    line.reserve(line.size() + text.size() + 1);
    line.append(text).push_back('\n');
  }
  if (stream_) {
    stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_->flush();
  } else {
    // Not std::cout: a stream takes its first EAGAIN for an error and stays
    // silent from then on.
    const std::size_t written = writeWhole(STDOUT_FILENO, line);
    if (written > 0) {
      standardOutputEndsMidLine = line[written - 1] != '\n';
    }
  }
}

}  // namespace sorvelshe
