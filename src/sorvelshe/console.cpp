// sorvelshe/console.cpp: console lines, and what a terminal is shown of them.
// Console is declared in sorvelshe.h: the walk (crawl.cpp) prints titles and
// file names through it, the name check (sorvelui) the name, its length and
// the rejection message.
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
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

}  // namespace

Console Console::standardOutput() {
  return Console(std::cout, ::isatty(STDOUT_FILENO) == 1);
}

void Console::printLine(std::string_view text) const {
  if (!terminal_) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.put('\n');
  } else {
    const std::string shown = shownOnTerminal(text);
    out_.write(shown.data(), static_cast<std::streamsize>(shown.size()));
  }
  out_.flush();
}

}  // namespace sorvelshe
