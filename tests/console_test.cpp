// Console lines through the crawl: what a terminal is shown of titles and file
// names, what a pipe gets, the names on disk either way, a standard output
// that is non-blocking, and one that fills and frees again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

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

extern "C" void interrupt(int) {}

// A standard output that another program left non-blocking, and a reader
// slower than the crawl: the crawl waits for its reader as on a blocking
// descriptor, through signals that interrupt the wait, and every line arrives
// in order, a line longer than the pipe holds too, and the lines of a later
// crawl as well.
TEST_F(Crawl, LosesNoLineOnANonBlockingPipeThatIsReadSlowly) {
  std::string firstPage;
  std::string expected;
  for (int thread = 0; thread < 800; ++thread) {
    const std::string title = "thread " + std::to_string(thread) + std::string(30, '.');
    firstPage += link("t.html", title);
    expected += title + "\n";
    if (thread == 400) {
      const std::string longTitle(20000, 'x');
      firstPage += link("t.html", longTitle);
      expected += longTitle + "\n";
    }
  }
  forum.serveListPage(1, firstPage);
  forum.serveListPage(2, link("t.html", "a later crawl") + link("t.html", "its last line"));
  forum.serve("/t.html", Response{"<p>no pictures here</p>"});
  expected += "a later crawl\nits last line\n";

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  // The reader lets the pipe fill, then takes a few bytes at a time; it never
  // gets the interrupting signal, which goes to the crawl's thread.
  sigset_t interrupting;
  ::sigemptyset(&interrupting);
  ::sigaddset(&interrupting, SIGALRM);
  ::pthread_sigmask(SIG_BLOCK, &interrupting, nullptr);
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[700];
    ssize_t got;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ::pthread_sigmask(SIG_UNBLOCK, &interrupting, nullptr);
  struct sigaction interrupts {};
  interrupts.sa_handler = interrupt;  // no SA_RESTART: a waiting call fails with EINTR
  struct sigaction previous {};
  ::sigaction(SIGALRM, &interrupts, &previous);
  const itimerval everyFewMilliseconds{{0, 3000}, {0, 3000}};
  ::setitimer(ITIMER_REAL, &everyFewMilliseconds, nullptr);

  std::fflush(nullptr);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
  {
    WorkingDirectory inside(workingDirectory());
    sorvelshe::crawl(forum.settings(1, 1), sorvelshe::Console::standardOutput());
    sorvelshe::crawl(forum.settings(2, 2), sorvelshe::Console::standardOutput());
  }
  std::fflush(nullptr);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  const itimerval stopped{};
  ::setitimer(ITIMER_REAL, &stopped, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  reader.join();
  ::close(ends[0]);

  const Lines lines = linesOf(received);
  const Lines expectedLines = linesOf(expected);
  EXPECT_EQ(lines.size(), expectedLines.size()) << "lines that arrived";
  for (std::size_t line = 0; line < std::min(lines.size(), expectedLines.size()); ++line) {
    if (lines[line] != expectedLines[line]) {
      ADD_FAILURE() << "line " << line << " is \"" << lines[line].substr(0, 60) << "\", not \""
                    << expectedLines[line].substr(0, 60) << "\"";
      break;
    }
  }
  EXPECT_TRUE(received.ends_with('\n'));
}

// A standard output on a disk that fills and frees again: a line cut short
// there costs the rest of itself and the lines that find the disk full, but
// the next line that fits stands on its own line, also when another Console
// prints it (as the crawl's follows the name check's), and the one after it
// gets no extra line feed. The file-size limit stands in for the full disk: a
// write that reaches it is cut short, and the next one fails (with the signal
// that would end the program ignored, as a full disk sends none); raising it
// frees the disk. The limit binds the whole process, hence a child.
TEST(StandardOutput, PutsTheLineAfterACutOneOnItsOwnLine) {
  const TemporaryDirectory scratch;
  const std::filesystem::path output = scratch.path() / "stdout";
  const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::dup2(file, STDOUT_FILENO) < 0 ||
        ::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(2);
    }
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = 4;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(2);
    }
    const sorvelshe::Console first = sorvelshe::Console::standardOutput();
    first.printLine("fill.jpg");  // "fill" fits
    first.printLine("lost.jpg");  // nothing fits
    limit.rlim_cur = unlimited;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(2);
    }
    const sorvelshe::Console later = sorvelshe::Console::standardOutput();
    later.printLine("G");
    later.printLine("K");
    ::_exit(0);
  }
  ::close(file);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child could not set up its standard output: status " << status;
  std::ostringstream written;
  written << std::ifstream(output, std::ios::binary).rdbuf();
  EXPECT_EQ(written.str(), "fill\nG\nK\n");
}

}  // namespace
