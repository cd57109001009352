// Console lines through the crawl: what a terminal is shown of titles and file
// names, what a pipe gets, and the names on disk either way.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "crawl_fixture.h"

namespace {

using namespace sorveltest;
using sorveltest::link;  // not the system's link(2)

// Titles and file names on their way to a terminal: whatever would drive it
// shows as U+FFFD, the text around it stays; a pipe gets every byte, and the
// names on disk are the forum's own either way.
TEST_F(Crawl, ShowsATerminalNoControlCharacterAndAPipeEveryByte) {
  struct Case {
    std::string name;
    std::string title;
    std::string fileName;
    std::string shown;  // both lines, as the terminal gets them
  };
  const std::string r = "\uFFFD";
  const Case cases[] = {
      {"a title that renames the window, clears, colours and overwrites",
       "\x1B]0;PWNED\x07\x1B[2J\x1B[31mred\r fake line", "a.png",
       r + "]0;PWNED" + r + r + "[2J" + r + "[31mred" + r + " fake line\na.png\n"},
      {"a file name that moves the cursor up", "T", "a\x1B[1Ab.png", "T\na" + r + "[1Ab.png\n"},
      {"a right-to-left override", "\u202Egnp.exe", "x.png", r + "gnp.exe\nx.png\n"},
      {"bidirectional isolates and embeddings", "\u2066a\u2069\u202Ab\u202C", "x.png",
       r + "a" + r + r + "b" + r + "\nx.png\n"},
      {"C1 controls and DEL", "\u009B31m\u0085x\x7F", "x.png",
       r + "31m" + r + "x" + r + "\nx.png\n"},
      {"a backspace, a form feed and a vertical tab", "a\bb\fc\v", "x.png",
       "a" + r + "b" + r + "c" + r + "\nx.png\n"},
      {"tabs, line feeds and a carriage return before a line feed stay", "a\tb\r\nc\r", "x.png",
       "a\tb\r\nc\r\nx.png\n"},
      {"plain text", "春天的花 [3P]", "flower-1.png?x=1", "春天的花 [3P]\nflower-1.png?x=1\n"},
  };
  // What the crawl writes on standard output while it lives: a pseudo-terminal
  // in raw mode, which passes on exactly the bytes written, or a pipe.
  const auto crawledOnto = [&](bool terminal) {
    int reading = -1, writing = -1;
    if (terminal) {
      termios raw{};
      ::cfmakeraw(&raw);
      if (::openpty(&reading, &writing, nullptr, &raw, nullptr) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
      }
    } else {
      int ends[2];
      if (::pipe(ends) != 0) {
        throw std::runtime_error("cannot make a pipe");
      }
      reading = ends[0];
      writing = ends[1];
    }
    std::fflush(nullptr);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(writing, STDOUT_FILENO);
    ::close(writing);
    {
      WorkingDirectory inside(workingDirectory());
      sorvelshe::crawl(forum.settings(1, 1), sorvelshe::Console::standardOutput());
    }
    std::fflush(nullptr);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The lines are few and short: they wait whole in the kernel's buffer.
    std::string written;
    pollfd ready{reading, POLLIN, 0};
    char buffer[4096];
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
      const ssize_t got = ::read(reading, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      written.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(reading);
    return written;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directory(workingDirectory());
    forum.serveListPage(1, link("t.html", c.title));
    forum.serve("/t.html", Response{threadPage({forum.address("/pic/" + c.fileName)})});

    EXPECT_EQ(crawledOnto(true), c.shown) << "on a terminal";
    EXPECT_EQ(crawledOnto(false), c.title + "\n" + c.fileName + "\n") << "into a pipe";
    // The forum answers 404 for these addresses; the page is saved all the same.
    const std::string directory = c.title.empty() ? "" : c.title + "/";
    EXPECT_EQ(filesBelow(workingDirectory())
                  .count(std::filesystem::path(directory + c.fileName).lexically_normal().string()),
              1u)
        << "the name on disk is the forum's own";
  }
}

}  // namespace
