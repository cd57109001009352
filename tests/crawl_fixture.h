// The crawl tests' common ground: the Crawl fixture, which gives each test
// a forum of its own on loopback (test_forum.h) and a fresh working directory,
// and what the tests of every room build their forums and checks from. Used by
// crawl_test.cpp (the walk), http_test.cpp, pictures_test.cpp and
// console_test.cpp.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fcntl.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvelshe/sorvelshe.h"
#include "test_forum.h"

namespace sorveltest {

using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

inline const std::string userAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_16_0) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.3987.163 Safari/537.36";

// A list page's link to a thread, as the forum writes it.
inline std::string link(const std::string& target, const std::string& title) {
  return "<tr><th><a href=\"" + target + "\" class=\"s xst\">" + title + "</p></th></tr>\n";
}

// A thread page naming these pictures.
inline std::string threadPage(const std::vector<std::string>& pictureAddresses) {
  std::string page = "<html><body><div class=\"t_f\">\n";
  for (const std::string& address : pictureAddresses) {
    page += "<img id=\"aimg\" zoomfile=\"" + address + "\" file=\"x.jpg\" />\n";
  }
  return page + "</div></body></html>\n";
}

inline std::string generatedBody(long long size) {
  std::string body(static_cast<std::size_t>(size), '\0');
  for (long long i = 0; i < size; ++i) {
    body[static_cast<std::size_t>(i)] = sorveltest::generatedByte(i);
  }
  return body;
}

// `bytes` compressed at zlib's best in one call, flushed as `flush` says;
// `windowBits` chooses the wrapper (16 + MAX_WBITS: gzip, -MAX_WBITS: none).
inline std::string deflated(const std::string& bytes, int windowBits, int flush) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("cannot compress");
  }
  std::string compressed(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_out = static_cast<uInt>(compressed.size());
  const int result = deflate(&stream, flush);
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || stream.avail_in != 0) {
    throw std::runtime_error("cannot compress");
  }
  return compressed;
}

// `bytes` as one gzip stream, as a server compresses them.
inline std::string gzipped(const std::string& bytes) {
  return deflated(bytes, 16 + MAX_WBITS, Z_FINISH);
}

// A gzip stream of about a KiB per MiB that inflates to `mebibytes` MiB of
// zeros. Compressed from a fresh start (Z_FULL_FLUSH), every MiB of zeros
// gives the same bytes, so one MiB is compressed and its bytes repeated.
inline std::string gzipBomb(int mebibytes) {
  const std::string zeros(1 << 20, '\0');
  const std::string block = deflated(zeros, -MAX_WBITS, Z_FULL_FLUSH);
  const uLong zerosCrc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()),
                               static_cast<uInt>(zeros.size()));
  uLong crc = crc32(0, nullptr, 0);
  std::string bomb("\x1f\x8b\x08\0\0\0\0\0\x02\xff", 10);  // gzip, deflate, no name, no time
  for (int i = 0; i < mebibytes; ++i) {
    bomb += block;
    crc = crc32_combine(crc, zerosCrc, static_cast<z_off_t>(zeros.size()));
  }
  bomb += std::string("\x03\0", 2);                                        // the last block: empty
  const std::uint32_t size = static_cast<std::uint32_t>(mebibytes) << 20;  // modulo 2^32
  for (const std::uint32_t word : {static_cast<std::uint32_t>(crc), size}) {
    for (int shift = 0; shift < 32; shift += 8) {
      bomb += static_cast<char>((word >> shift) & 0xFF);
    }
  }
  return bomb;
}

// Each test has a forum of its own on loopback and a fresh working directory.
class Crawl : public ::testing::Test {
 protected:
  Crawl() { std::filesystem::create_directory(workingDirectory()); }

  std::filesystem::path workingDirectory() const { return scratch.path() / "work"; }

  // Makes the working directory anew, holding just these files.
  void freshWorkingDirectory(const Files& files = {}) const {
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directory(workingDirectory());
    for (const auto& [path, contents] : files) {
      std::filesystem::create_directories((workingDirectory() / path).parent_path());
      std::ofstream(workingDirectory() / path) << contents;
    }
  }

  // Crawls list pages first to last of the forum; returns what it printed.
  // Nothing may reach the real standard output or standard error meanwhile.
  std::string crawl(int firstListPage, int lastListPage) {
    return crawl(forum.settings(firstListPage, lastListPage));
  }
  std::string crawl(const sorvelshe::Settings& settings) {
    WorkingDirectory inside(workingDirectory());
    std::ostringstream console;
    sorveltest::CapturedOutput output(STDOUT_FILENO);
    sorveltest::CapturedOutput errors(STDERR_FILENO);
    sorvelshe::crawl(settings, sorvelshe::Console(console, false));
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(errors.text(), "");
    return console.str();
  }

  // The names in the directory holding the working directory: only "work" belongs there.
  std::vector<std::string> besideWorkingDirectory() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string picture(const std::string& path) const { return forum.address("/pic/" + path); }

  // List page `listPage` as a thread "Next" with one picture, n.jpg: what the
  // crawl must still reach after a failure on the list page before.
  void serveNextListPage(int listPage) {
    forum.serveListPage(listPage, link("next.html", "Next"));
    forum.serve("/next.html", Response{threadPage({picture("n.jpg")})});
    forum.serve("/pic/n.jpg", Response{"n"});
  }

  TestForum forum;
  TemporaryDirectory scratch;
};

// Two list pages that exercise every rule of the crawl that succeeds.
void serveSampleForum(TestForum& forum) {
  const auto picture = [&](const std::string& path) { return forum.address(path); };
  forum.serve(
      "/forum-59-1.html",
      Response{"<html>" + link("thread-1.html", "<img src=\"new.gif\">Alpha") +
                   link("thread-2.shtml", "Beta") + link("thread-3.htm", "Gamma") +
                   link("thread-4.html?page=2", "Delta") + link("thread-5.HTML", "Epsilon") +
                   "<A HREF=\"thread-6.html\">Zeta</p>\n" + link("thread-7.html", "<b>Bold</b>") +
                   link("/thread-8.html", "Slash") +
                   link("http://elsewhere.example/thread-9.html", "Full") + "</html>",
               {{"Set-Cookie", "sid=secret; Path=/"}}});
  forum.serve("/thread-1.html",
              Response{threadPage({picture("/pic/a.jpg"), picture("/pic/b.jpg?size=big")}),
                       {{"Set-Cookie", "visited=1"}}});
  forum.serve("/thread-2.shtml", Response{threadPage({picture("/pic/packed.bin")})});
  forum.serve("/thread-7.html",
              Response{threadPage({picture("/pic/c.jpg"), picture("/pic/missing.jpg")})});
  forum.serve("//thread-8.html", Response{threadPage({picture("/redirect/d.jpg")})});
  forum.serve("/http://elsewhere.example/thread-9.html", Response{"<p>no pictures here</p>"});
  forum.serve("/pic/a.jpg", Response{"first A"});
  forum.serve("/pic/b.jpg?size=big", Response{"B"});
  forum.serve("/pic/packed.bin",
              Response{gzipped(generatedBody(3000)), {{"Content-Encoding", "gzip"}}});
  forum.serve("/pic/c.jpg", Response{"C"});
  forum.serve("/redirect/d.jpg", Response{"", {{"Location", "/pic/d.jpg"}}, 302});
  forum.serve("/pic/d.jpg", Response{"D"});
  forum.serve("/forum-59-2.html",
              Response{link("thread-1.html", "Alpha") + link("thread-10.html", "Alpha")});
  forum.serve("/thread-10.html", Response{threadPage({picture("/other/a.jpg")})});
  forum.serve("/other/a.jpg", Response{"later A"});
}

// Whether a request of the tests' forums is for a picture: they all live below
// one of these directories.
inline bool isPictureRequest(const sorveltest::Request& request) {
  return request.target.find("pic/") != std::string::npos || request.target.find("/other/") == 0 ||
         request.target.find("/redirect/") == 0;
}

// Every directory below a directory, by relative path.
inline std::set<std::string> directoriesBelow(const std::filesystem::path& directory) {
  std::set<std::string> directories;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_directory()) {
      directories.insert(std::filesystem::relative(entry.path(), directory).string());
    }
  }
  return directories;
}

// The directories that hold these files, and the directories that hold those.
inline std::set<std::string> directoriesOf(const Files& files) {
  std::set<std::string> directories;
  for (const auto& [path, contents] : files) {
    for (auto directory = std::filesystem::path(path).parent_path(); !directory.empty();
         directory = directory.parent_path()) {
      directories.insert(directory.string());
    }
  }
  return directories;
}

// A port on loopback where nothing listens: connecting is refused.
class RefusingPort {
 public:
  RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot reserve a port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(socket_); }
  int port() const { return port_; }

 private:
  int socket_;
  int port_ = 0;
};

// Runs `work` in a child process and returns what it wrote to the pipe it is given.
template <typename Work>
std::string inChild(Work work) {
  int report[2];
  if (::pipe(report) != 0) {
    throw std::runtime_error("cannot make a pipe");
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const std::string result = work();
    const bool written =
        ::write(report[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(report[1]);
  std::string result;
  char buffer[4096];
  ssize_t read;
  while ((read = ::read(report[0], buffer, sizeof buffer)) > 0) {
    result.append(buffer, static_cast<std::size_t>(read));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child failed");
  }
  return result;
}

// Makes this process's calls of `systemCall` whose argument number `argument`
// carries `flag` fail with `error`; other calls go on as before.
inline bool refuseCallsWithFlag(int systemCall, int argument, std::uint32_t flag, int error) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "reads the low half of an argument");
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(systemCall), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
               static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                          sizeof(std::uint64_t) * static_cast<unsigned>(argument))),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes this process's opens of unnamed files fail as on a file system that
// has none, so that the crawl takes its named part files instead.
inline bool refuseUnnamedFiles() {
  // The flag that only an unnamed file's open carries (O_TMPFILE includes O_DIRECTORY).
  return refuseCallsWithFlag(__NR_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP);
}

// Makes this process's links of an open file by its descriptor alone
// (linkat with AT_EMPTY_PATH) fail as they do without CAP_DAC_READ_SEARCH on
// kernels before 6.10.
inline bool refuseLinkingByDescriptor() {
  return refuseCallsWithFlag(__NR_linkat, 4, AT_EMPTY_PATH, ENOENT);
}

// Every regular file below a directory, its contents short enough to show: a
// part file left behind would hold a whole picture.
inline Files shortFilesBelow(const std::filesystem::path& directory) {
  Files files = filesBelow(directory);
  for (auto& [path, contents] : files) {
    if (contents.size() > 64) {
      contents = std::to_string(contents.size()) + " bytes";
    }
  }
  return files;
}

}  // namespace sorveltest
