// The crawl against a real forum on loopback, writing into a fresh temporary
// working directory; the page-text rules against a Perl-semantics oracle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <QRegularExpression>
#include <QString>

#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "sorvelshe.h"
#include "test_forum.h"

namespace {

using sorveltest::filesBelow;
using sorveltest::linesOf;
using sorveltest::Response;
using sorveltest::TemporaryDirectory;
using sorveltest::TestForum;
using sorveltest::WorkingDirectory;
using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

const std::string userAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_16_0) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/80.0.3987.163 Safari/537.36";

// A list page's link to a thread, as the forum writes it.
std::string link(const std::string& target, const std::string& title) {
  return "<tr><th><a href=\"" + target + "\" class=\"s xst\">" + title + "</p></th></tr>\n";
}

// A thread page naming these pictures.
std::string threadPage(const std::vector<std::string>& pictureAddresses) {
  std::string page = "<html><body><div class=\"t_f\">\n";
  for (const std::string& address : pictureAddresses) {
    page += "<img id=\"aimg\" zoomfile=\"" + address + "\" file=\"x.jpg\" />\n";
  }
  return page + "</div></body></html>\n";
}

std::string generatedBody(long long size) {
  std::string body(static_cast<std::size_t>(size), '\0');
  for (long long i = 0; i < size; ++i) {
    body[static_cast<std::size_t>(i)] = sorveltest::generatedByte(i);
  }
  return body;
}

// `bytes` compressed at zlib's best in one call, flushed as `flush` says;
// `windowBits` chooses the wrapper (16 + MAX_WBITS: gzip, -MAX_WBITS: none).
std::string deflated(const std::string& bytes, int windowBits, int flush) {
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
std::string gzipped(const std::string& bytes) {
  return deflated(bytes, 16 + MAX_WBITS, Z_FINISH);
}

// A gzip stream of about a KiB per MiB that inflates to `mebibytes` MiB of
// zeros. Compressed from a fresh start (Z_FULL_FLUSH), every MiB of zeros
// gives the same bytes, so one MiB is compressed and its bytes repeated.
std::string gzipBomb(int mebibytes) {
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

// ---------------------------------------------------------------- page text

std::string utf8(const QString& text) {
  return text.toUtf8().toStdString();
}

TEST(Patterns, MatchExactlyWhatAPerlEngineMatches) {
  const auto oracle = [](std::string_view pattern) {
    return QRegularExpression(QString::fromUtf8(pattern.data(), int(pattern.size())),
                              QRegularExpression::DotMatchesEverythingOption);
  };
  const QRegularExpression linkOracle = oracle(sorvelshe::regular);
  const QRegularExpression pictureOracle = oracle(sorvelshe::regular2);
  ASSERT_TRUE(linkOracle.isValid());
  ASSERT_TRUE(pictureOracle.isValid());
  // Pages stitched from the pieces the patterns care about, with near misses
  // (capitals, missing quotes) and multi-byte text between them.
  const std::string pieces[] = {"<a href=\"",
                                "\"",
                                ">",
                                "</p>",
                                "zoomfile=\"",
                                "<A HREF=\"",
                                "</P>",
                                "<a href=",
                                "zoomfile=",
                                "x",
                                "中文",
                                "\n",
                                ".html",
                                "<",
                                "/",
                                "p",
                                " ",
                                "</",
                                "<a href=\"a.html\">"};
  std::mt19937 random(20261215);
  int linkMatches = 0;
  int pictureMatches = 0;
  for (int page = 0; page < 5000; ++page) {
    std::string text;
    const int pieceCount = static_cast<int>(random() % 48);
    for (int i = 0; i < pieceCount; ++i) {
      text += pieces[random() % std::size(pieces)];
    }
    const QString qtext = QString::fromStdString(text);
    SCOPED_TRACE("page: " + text);

    std::vector<std::pair<std::string, std::string>> expectedLinks;
    for (auto it = linkOracle.globalMatch(qtext); it.hasNext();) {
      const QRegularExpressionMatch match = it.next();
      expectedLinks.emplace_back(utf8(match.captured("newurl")), utf8(match.captured("title")));
    }
    std::vector<std::pair<std::string, std::string>> links;
    for (const sorvelshe::LinkMatch& match : sorvelshe::findLinks(text)) {
      links.emplace_back(std::string(match.newurl), std::string(match.title));
    }
    ASSERT_EQ(links, expectedLinks);

    std::vector<std::string> expectedPictures;
    for (auto it = pictureOracle.globalMatch(qtext); it.hasNext();) {
      expectedPictures.push_back(utf8(it.next().captured("newurl2")));
    }
    std::vector<std::string> pictures;
    for (std::string_view address : sorvelshe::findPictureAddresses(text)) {
      pictures.emplace_back(address);
    }
    ASSERT_EQ(pictures, expectedPictures);
    linkMatches += static_cast<int>(links.size());
    pictureMatches += static_cast<int>(pictures.size());
  }
  // The generated pages must exercise matches, not only misses.
  EXPECT_GT(linkMatches, 1000);
  EXPECT_GT(pictureMatches, 1000);
}

TEST(PageText, CutsThreadLinksTitlesAndFileNames) {
  struct ThreadLinkCase {
    std::string newurl;
    bool isThreadLink;
  };
  const ThreadLinkCase threadLinks[] = {
      {"thread-1-1-1.html", true},
      {"archiver/tid-7.shtml", true},
      {"html", true},
      {"thread-1.htm", false},
      {"thread-1.html?page=2", false},
      {"thread-1.HTML", false},
      {"thread-1.html ", false},
      {"", false},
  };
  for (const auto& c : threadLinks) {
    EXPECT_EQ(sorvelshe::isThreadLink(c.newurl), c.isThreadLink) << "newurl: " << c.newurl;
  }

  struct CutCase {
    std::string_view (*cut)(std::string_view);
    std::string text;
    std::string expected;
  };
  const auto title = &sorvelshe::titleText;
  const auto fileName = &sorvelshe::pictureFileName;
  const CutCase cuts[] = {
      {title, "Plain words", "Plain words"},
      {title, "<img src=\"new.gif\" alt=\"\">Words after an image", "Words after an image"},
      {title, "<b>Bold</b>", ""},
      {title, " spaced and\nbroken \n", " spaced and\nbroken \n"},
      {title, "a &amp; b%20c", "a &amp; b%20c"},
      {title, "", ""},
      {fileName, "http://img.example/a/b/c.jpg", "c.jpg"},
      {fileName, "http://img.example/c.jpg?size=big&v=2", "c.jpg?size=big&v=2"},
      {fileName, "http://img.example/dir/", ""},
      {fileName, "bare.jpg", "bare.jpg"},
      {fileName, "http://img.example/%E4%B8%AD.jpg", "%E4%B8%AD.jpg"},
  };
  for (const auto& c : cuts) {
    EXPECT_EQ(c.cut(c.text), c.expected)
        << (c.cut == title ? "title group: " : "picture address: ") << c.text;
  }
}

TEST(PathRules, KeepEveryPathAtOrBelowTheWorkingDirectoryAndInTheOpen) {
  struct Case {
    std::string title;
    std::string fileName;
    std::string picturePath;
    bool allowed;
  };
  const Case cases[] = {
      {"Alpha", "a.jpg", "./Alpha/a.jpg", true},
      {"", "a.jpg", ".//a.jpg", true},
      {"/abs", "a.jpg", ".//abs/a.jpg", true},
      {"a//b", "a.jpg", "./a//b/a.jpg", true},
      {"a/../b", "a.jpg", "./a/../b/a.jpg", true},
      {".", "a.jpg", "././a.jpg", true},
      {"a/./b", "a.jpg", "./a/./b/a.jpg", true},
      {"a.b", "c.d.jpg", "./a.b/c.d.jpg", true},
      {".ssh", "authorized_keys", "./.ssh/authorized_keys", false},
      {".config/autostart", "update.desktop", "./.config/autostart/update.desktop", false},
      {"a/.hidden", "a.jpg", "./a/.hidden/a.jpg", false},
      {".", ".bashrc", "././.bashrc", false},
      {"...", "a.jpg", "./.../a.jpg", false},
      {".ssh/..", "a.jpg", "./.ssh/../a.jpg", false},
      {"..", "a.jpg", "./../a.jpg", false},
      {"../x", "a.jpg", "./../x/a.jpg", false},
      {"a/../../x", "a.jpg", "./a/../../x/a.jpg", false},
      {"a/..", "..", "./a/../..", false},
      {std::string("nul\0inside", 10), "a.jpg", std::string("./nul\0inside/a.jpg", 18), false},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path = sorvelshe::pictureFilePath(c.title, c.fileName);
    EXPECT_EQ(path.native(), c.picturePath) << "title: " << c.title;
    EXPECT_EQ(sorvelshe::isWritablePath(sorvelshe::threadDirectory(c.title)) &&
                  sorvelshe::isWritablePath(path),
              c.allowed)
        << "title: " << c.title << ", file name: " << c.fileName;
  }
}

TEST(PageText, DecodesAsBrowsersSniff) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string contentType;
    std::string text;
  };
  const std::string gbkTitle = "\xD6\xD0\xCE\xC4\xB1\xEA\xCC\xE2";  // 中文标题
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

// ---------------------------------------------------------------- the crawl

class Crawl : public ::testing::Test {
 protected:
  Crawl() { std::filesystem::create_directory(workingDirectory()); }

  std::filesystem::path workingDirectory() const { return scratch.path() / "work"; }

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
bool isPictureRequest(const sorveltest::Request& request) {
  return request.target.find("pic/") != std::string::npos || request.target.find("/other/") == 0 ||
         request.target.find("/redirect/") == 0;
}

TEST_F(Crawl, PrintsRequestsAndWritesWhatThePagesName) {
  serveSampleForum(forum);
  const std::string output = crawl(1, 3);

  EXPECT_EQ(linesOf(output), (Lines{"Alpha", "a.jpg", "b.jpg?size=big", "Beta", "packed.bin", "",
                                    "c.jpg", "missing.jpg", "Slash", "d.jpg", "Full", "Alpha",
                                    "a.jpg", "b.jpg?size=big", "Alpha", "a.jpg"}));
  EXPECT_EQ(forum.targets(), (Lines{"/forum-59-1.html",
                                    "/thread-1.html",
                                    "/pic/a.jpg",
                                    "/pic/b.jpg?size=big",
                                    "/thread-2.shtml",
                                    "/pic/packed.bin",
                                    "/thread-7.html",
                                    "/pic/c.jpg",
                                    "/pic/missing.jpg",
                                    "//thread-8.html",
                                    "/redirect/d.jpg",
                                    "/pic/d.jpg",
                                    "/http://elsewhere.example/thread-9.html",
                                    "/forum-59-2.html",
                                    "/thread-1.html",
                                    "/pic/a.jpg",
                                    "/pic/b.jpg?size=big",
                                    "/thread-10.html",
                                    "/other/a.jpg",
                                    "/forum-59-3.html"}));
  // The status of a response is not looked at: a 404 page is saved as the
  // picture. A picture compressed unasked is saved as it came.
  EXPECT_EQ(filesBelow(workingDirectory()),
            (Files{{"Alpha/a.jpg", "later A"},
                   {"Alpha/b.jpg?size=big", "B"},
                   {"Beta/packed.bin", gzipped(generatedBody(3000))},
                   {"c.jpg", "C"},
                   {"missing.jpg", "not found"},
                   {"Slash/d.jpg", "D"}}));
  EXPECT_FALSE(std::filesystem::exists(workingDirectory() / "Full"))
      << "a thread without pictures gets no directory";
  // Pictures get the permissions of a plain create: 0666 less the umask.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(std::filesystem::status(workingDirectory() / "Alpha" / "a.jpg").permissions(),
            static_cast<std::filesystem::perms>(0666 & ~umask));
}

// Pages go with the two page headers and ask for compression; pictures, which
// are compressed already, go with neither and ask for none.
TEST_F(Crawl, SendsThePageHeadersAndAsksForCompressionOnPagesOnlyAndNeverACookie) {
  serveSampleForum(forum);
  crawl(1, 2);
  const std::string referer = forum.address("/forum-59-1.html");
  const auto requests = forum.requests();
  ASSERT_FALSE(requests.empty());
  for (const sorveltest::Request& request : requests) {
    if (isPictureRequest(request)) {
      EXPECT_FALSE(request.has("User-Agent")) << request.target;
      EXPECT_FALSE(request.has("Referer")) << request.target;
      EXPECT_FALSE(request.has("Accept-Encoding")) << request.target;
    } else {
      EXPECT_EQ(request.header("User-Agent"), userAgent) << request.target;
      EXPECT_EQ(request.header("Referer"), referer) << request.target;
      EXPECT_NE(request.header("Accept-Encoding").find("gzip"), std::string::npos)
          << request.target;
    }
    EXPECT_FALSE(request.has("Cookie")) << request.target;
  }
}

// Every directory below a directory, by relative path.
std::set<std::string> directoriesBelow(const std::filesystem::path& directory) {
  std::set<std::string> directories;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_directory()) {
      directories.insert(std::filesystem::relative(entry.path(), directory).string());
    }
  }
  return directories;
}

// The directories that hold these files, and the directories that hold those.
std::set<std::string> directoriesOf(const Files& files) {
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

// Each case serves list page 1 and thread t1.html as given; t2.html, linked
// after t1 on list page 1, must never be visited; list page 2 proves that the
// crawl goes on. Files in `existing` are there before and must stay intact.
TEST_F(Crawl, AFailureAbandonsTheRestOfItsListPageOnly) {
  struct Case {
    std::string name;
    Response listPage;
    Response thread;  // t1.html
    Lines lines;      // printed for list page 1
    Files files;      // written for list page 1
    Files existing = {};
  };
  RefusingPort refusing;
  const std::string ok = picture("ok.jpg");
  const std::string later = link("t2.html", "Later");
  const auto page = [&](const std::string& title) {
    return Response{link("t1.html", title) + later};
  };
  const auto pictures = [](const std::vector<std::string>& addresses) {
    return Response{threadPage(addresses)};
  };
  const Files earlier{{"T/ok.jpg", "earlier"}};
  const Files dotfiles{{".bashrc", "the user's shell"},
                       {".ssh/authorized_keys", "the user's keys"},
                       {".config/autostart/keep.desktop", "the user's own"}};
  const Case cases[] = {
      {"a picture address without a scheme",
       page("T"),
       pictures({ok, "images/x.jpg", ok}),
       {"T", "ok.jpg", "x.jpg"},
       {{"T/ok.jpg", "ok"}}},
      {"a scheme-relative picture address",
       page("T"),
       pictures({"//127.0.0.1/x.jpg"}),
       {"T", "x.jpg"},
       {}},
      {"a file address", page("T"), pictures({"file:///etc/passwd", ok}), {"T", "passwd"}, {}},
      {"an ftp address",
       page("T"),
       pictures({"ftp://127.0.0.1/ok.jpg"}),
       {"T", "ok.jpg"},
       {},
       earlier},
      {"a gopher address",
       page("T"),
       pictures({"gopher://127.0.0.1/ok.jpg"}),
       {"T", "ok.jpg"},
       {},
       earlier},
      {"a dict address",
       page("T"),
       pictures({"dict://127.0.0.1/ok.jpg"}),
       {"T", "ok.jpg"},
       {},
       earlier},
      {"a data address",
       page("T"),
       pictures({"data:image/png;base64,AAAA"}),
       {"T", "png;base64,AAAA"},
       {}},
      {"a redirect to a file address",
       page("T"),
       pictures({picture("to-file.jpg")}),
       {"T", "to-file.jpg"},
       {}},
      {"a redirect loop", page("T"), pictures({picture("loop.jpg")}), {"T", "loop.jpg"}, {}},
      {"a refused connection",
       page("T"),
       pictures({"http://127.0.0.1:" + std::to_string(refusing.port()) + "/ok.jpg"}),
       {"T", "ok.jpg"},
       {},
       earlier},
      {"a picture address ending in a slash",
       page("T"),
       pictures({ok, forum.address("/pic/"), ok}),
       {"T", "ok.jpg", ""},
       {{"T/ok.jpg", "ok"}}},
      {"a picture reset mid-body",
       page("T"),
       pictures({ok, picture("reset.jpg"), ok}),
       {"T", "ok.jpg", "reset.jpg"},
       {{"T/ok.jpg", "ok"}},
       {{"T/reset.jpg", "earlier"}}},
      {"a picture shorter than announced",
       page("T"),
       pictures({picture("short.jpg")}),
       {"T", "short.jpg"},
       {},
       {{"T/short.jpg", "earlier"}}},
      {"a picture that stalls",
       page("T"),
       pictures({picture("stall.jpg")}),
       {"T", "stall.jpg"},
       {},
       {{"T/stall.jpg", "earlier"}}},
      {"a thread page reset mid-body",
       page("T"),
       Response{.generated = 300000, .fault = "reset"},
       {"T"},
       {}},
      {"a thread page that stalls",
       page("T"),
       Response{.generated = 300000, .fault = "stall", .stallSeconds = 10},
       {"T"},
       {}},
      {"a picture that trickles without end",
       page("T"),
       pictures({ok, picture("trickle.jpg"), ok}),
       {"T", "ok.jpg", "trickle.jpg"},
       {{"T/ok.jpg", "ok"}},
       {{"T/trickle.jpg", "earlier"}}},
      {"a thread page that trickles without end",
       page("T"),
       Response{.generated = 1 << 20, .fault = "trickle"},
       {"T"},
       {}},
      {"a list page that trickles without end",
       Response{.body = link("t1.html", "T") + later, .fault = "trickle"},
       pictures({ok}),
       {},
       {}},
      {"a list page shorter than announced",
       Response{.body = link("t1.html", "T") + later, .fault = "short", .padding = 300000},
       pictures({ok}),
       {},
       {}},
      {"a title longer than a file name may be",
       page(std::string(300, 'x')),
       pictures({ok}),
       {std::string(300, 'x'), "ok.jpg"},
       {}},
      {"a title that climbs out", page(".."), pictures({ok}), {"..", "ok.jpg"}, {}},
      {"a title that climbs out below", page("../x"), pictures({ok}), {"../x", "ok.jpg"}, {}},
      {"a title that climbs out later",
       page("a/../../x"),
       pictures({ok}),
       {"a/../../x", "ok.jpg"},
       {}},
      {"a title holding a NUL",
       page(std::string("T\0.", 3)),
       pictures({ok}),
       {std::string("T\0.", 3), "ok.jpg"},
       {}},
      {"a hidden title",
       page(".ssh"),
       pictures({picture("authorized_keys")}),
       {".ssh", "authorized_keys"},
       {},
       dotfiles},
      {"a hidden title below",
       page("a/.hidden"),
       pictures({ok}),
       {"a/.hidden", "ok.jpg"},
       {},
       dotfiles},
      {"a hidden title on the way to the desktop's autostart",
       page(".config/autostart"),
       pictures({picture("update.desktop")}),
       {".config/autostart", "update.desktop"},
       {},
       dotfiles},
      {"a hidden file name",
       page("."),
       pictures({ok, picture(".bashrc"), ok}),
       {".", "ok.jpg", ".bashrc"},
       {{"ok.jpg", "ok"}},
       dotfiles},
      {"a hidden title stepped out of again",
       page(".ssh/../T"),
       pictures({ok}),
       {".ssh/../T", "ok.jpg"},
       {},
       dotfiles},
      {"titles that stay inside",
       Response{link("t1.html", "/abs") + link("t3.html", "a//b") + link("t3.html", ".") +
                link("t3.html", "a/./b/..")},
       pictures({ok}),
       {"/abs", "ok.jpg", "a//b", "ok.jpg", ".", "ok.jpg", "a/./b/..", "ok.jpg"},
       {{"abs/ok.jpg", "ok"}, {"a/b/ok.jpg", "ok"}, {"ok.jpg", "ok"}, {"a/ok.jpg", "ok"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directory(workingDirectory());
    for (const auto& [path, contents] : c.existing) {
      std::filesystem::create_directories((workingDirectory() / path).parent_path());
      std::ofstream(workingDirectory() / path) << contents;
    }
    forum.serve("/forum-59-1.html", c.listPage);
    forum.serve("/t1.html", c.thread);
    forum.serve("/t2.html", Response{threadPage({ok})});
    forum.serve("/t3.html", Response{threadPage({ok})});
    forum.serve("/pic/ok.jpg", Response{"ok"});
    for (const char* hidden : {"/pic/authorized_keys", "/pic/update.desktop", "/pic/.bashrc"}) {
      forum.serve(hidden, Response{"planted by a stranger"});
    }
    forum.serve("/pic/", Response{"a directory listing"});
    forum.serve("/pic/reset.jpg", Response{.generated = 300000, .fault = "reset"});
    forum.serve("/pic/short.jpg", Response{.generated = 300000, .fault = "short"});
    forum.serve("/pic/stall.jpg",
                Response{.generated = 300000, .fault = "stall", .stallSeconds = 10});
    forum.serve("/pic/trickle.jpg", Response{.generated = 1 << 20, .fault = "trickle"});
    forum.serve("/pic/to-file.jpg", Response{"", {{"Location", "file:///etc/passwd"}}, 302});
    forum.serve("/pic/loop.jpg", Response{"", {{"Location", "/pic/loop.jpg"}}, 302});
    forum.serveListPage(2, link("next.html", "Next"));
    forum.serve("/next.html", Response{threadPage({picture("n.jpg")})});
    forum.serve("/pic/n.jpg", Response{"n"});
    const std::size_t requestsBefore = forum.requests().size();

    // Short stall and time limits keep the stalling and trickling cases quick;
    // the rest answer at once.
    sorvelshe::Settings settings = forum.settings(1, 2);
    settings.stallSeconds = 3;
    settings.pageSeconds = 4;
    settings.pictureSeconds = 4;
    const std::string output = crawl(settings);

    Lines lines = c.lines;
    lines.insert(lines.end(), {"Next", "n.jpg"});
    EXPECT_EQ(linesOf(output), lines);
    Files files = c.files;
    files.insert(c.existing.begin(), c.existing.end());
    files["Next/n.jpg"] = "n";
    EXPECT_EQ(filesBelow(workingDirectory()), files) << "(no partial or part file may remain)";
    EXPECT_EQ(directoriesBelow(workingDirectory()), directoriesOf(files))
        << "a directory was made for nothing";
    const auto targets = forum.targets();
    int loops = 0;
    for (std::size_t i = requestsBefore; i < targets.size(); ++i) {
      EXPECT_NE(targets[i], "/t2.html") << "a thread after the failure was visited";
      loops += targets[i] == "/pic/loop.jpg";
    }
    if (c.name == "a redirect loop") {
      EXPECT_EQ(loops, 11) << "the first request and ten redirects";
    }
    EXPECT_EQ(besideWorkingDirectory(), Lines{"work"}) << "something was written outside";
  }
}

TEST_F(Crawl, AnErrorPageNeverReplacesASavedPicture) {
  struct Case {
    std::string name;
    Response answer;
    std::string before;  // what the picture's path holds before; "" for nothing
    std::string after;
  };
  const Case cases[] = {
      {"404 over a saved picture", Response{"not found", {}, 404}, "saved", "saved"},
      {"403 over a saved picture", Response{"forbidden", {}, 403}, "saved", "saved"},
      {"500 over a saved picture", Response{"oops", {}, 500}, "saved", "saved"},
      {"a redirect to a 404", Response{"", {{"Location", "/pic/gone.jpg"}}, 302}, "saved", "saved"},
      {"404 where nothing was", Response{"not found", {}, 404}, "", "not found"},
      {"200 over a saved picture", Response{"new"}, "saved", "new"},
  };
  forum.serve("/pic/gone.jpg", Response{"gone", {}, 404});
  forum.serve("/pic/next.jpg", Response{"next"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directories(workingDirectory() / "T");
    if (!c.before.empty()) {
      std::ofstream(workingDirectory() / "T" / "p.jpg") << c.before;
    }
    forum.serveListPage(1, link("t.html", "T") + link("u.html", "U"));
    forum.serve("/t.html", Response{threadPage({picture("p.jpg"), picture("next.jpg")})});
    forum.serve("/u.html", Response{threadPage({picture("next.jpg")})});
    forum.serve("/pic/p.jpg", c.answer);

    EXPECT_EQ(linesOf(crawl(1, 1)), (Lines{"T", "p.jpg", "next.jpg", "U", "next.jpg"}))
        << "no failure: the crawl goes on";
    EXPECT_EQ(filesBelow(workingDirectory()),
              (Files{{"T/p.jpg", c.after}, {"T/next.jpg", "next"}, {"U/next.jpg", "next"}}));
  }
}

// Files with every content longer than 64 bytes shown as its size and a hash,
// so that a failure shows which file differs, not megabytes of it.
Files fingerprinted(Files files) {
  for (auto& [path, contents] : files) {
    if (contents.size() > 64) {
      contents = std::to_string(contents.size()) + " bytes, hash " +
                 std::to_string(std::hash<std::string>{}(contents));
    }
  }
  return files;
}

// What a hostile picture server sends must neither corrupt a picture, nor fill
// the disk, nor answer a later request. Each case answers p.jpg, of which an
// earlier copy exists; a picture of another host (another connection) follows
// it, and list page 2 must then be answered as the forum wrote it, not by
// bytes left behind on a connection.
TEST_F(Crawl, TakesPicturesAsSentAndNothingUnaskedAsAnAnswer) {
  struct Case {
    std::string name;
    Response answer;
    std::string saved;  // what p.jpg holds afterwards; "" when the picture fails
  };
  // A whole response that would answer list page 2, or whatever came next.
  const std::string smuggledPage = link("smuggled.html", "Smuggled");
  const std::string smuggled =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(smuggledPage.size()) + "\r\n\r\n" +
      smuggledPage;
  const std::string good = generatedBody(1053);
  const std::string compressed = gzipped(generatedBody(67392));
  const std::string cut = compressed.substr(0, compressed.size() / 2);
  const std::string bomb = gzipBomb(1100);  // 1.1 MB inflating to 1.1 GiB
  const auto chunked = [](const std::string& body) {
    std::ostringstream framed;
    const std::size_t half = body.size() / 2;
    framed << std::hex << half << "\r\n"
           << body.substr(0, half) << "\r\n"
           << body.size() - half << "\r\n"
           << body.substr(half) << "\r\n0\r\n\r\n";
    return framed.str();
  };
  const Case cases[] = {
      {"a cut gzip stream sent unasked", Response{cut, {{"Content-Encoding", "gzip"}}}, cut},
      {"a gzip bomb sent unasked", Response{bomb, {{"Content-Encoding", "gzip"}}}, bomb},
      {"a gzip transfer coding sent unasked",
       Response{chunked(compressed), {{"Transfer-Encoding", "gzip, chunked"}}}, compressed},
      {"differing Content-Length values",
       Response{good + smuggled, {{"Content-Length", "1153"}, {"Content-Length", "1053"}}}, ""},
      {"differing Content-Length values in one field",
       Response{good + smuggled, {{"Content-Length", "1053, 1153"}}}, ""},
      {"an unsolicited response right behind a good picture",
       Response{good + smuggled, {{"Content-Length", std::to_string(good.size())}}}, good},
      {"an unsolicited response while the picture's connection is idle",
       Response{.body = good, .unsolicited = smuggled, .unsolicitedWhen = "/pic/after.jpg"}, good},
  };
  // The same forum under another name: curl keeps a connection of its own for it.
  const std::string otherHost = "http://localhost:" + std::to_string(forum.port());
  forum.serveListPage(1, link("t.html", "T") + link("later.html", "Later"));
  forum.serve("/t.html", Response{threadPage({picture("p.jpg"), otherHost + "/pic/after.jpg"})});
  forum.serve("/later.html", Response{threadPage({picture("l.jpg")})});
  forum.serve("/pic/after.jpg", Response{"after"});
  forum.serve("/pic/l.jpg", Response{"l"});
  forum.serveListPage(2, link("next.html", "Next"));
  forum.serve("/next.html", Response{threadPage({picture("n.jpg")})});
  forum.serve("/pic/n.jpg", Response{"n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directories(workingDirectory() / "T");
    std::ofstream(workingDirectory() / "T" / "p.jpg") << "earlier";
    forum.serve("/pic/p.jpg", c.answer);
    const std::size_t requestsBefore = forum.requests().size();

    const Lines lines = linesOf(crawl(1, 2));

    Lines expectedLines{"T", "p.jpg"};
    Files files{{"T/p.jpg", "earlier"}, {"Next/n.jpg", "n"}};
    if (!c.saved.empty()) {
      expectedLines.insert(expectedLines.end(), {"after.jpg", "Later", "l.jpg"});
      files.insert({{"T/after.jpg", "after"}, {"Later/l.jpg", "l"}});
      files["T/p.jpg"] = c.saved;
    }
    expectedLines.insert(expectedLines.end(), {"Next", "n.jpg"});
    EXPECT_EQ(lines, expectedLines);
    EXPECT_EQ(fingerprinted(filesBelow(workingDirectory())), fingerprinted(files))
        << "(no partial or part file may remain)";
    const auto requests = forum.requests();
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
      if (isPictureRequest(requests[i])) {
        EXPECT_FALSE(requests[i].has("Accept-Encoding")) << requests[i].target;
      } else {
        EXPECT_NE(requests[i].header("Accept-Encoding").find("gzip"), std::string::npos)
            << requests[i].target;
      }
    }
  }
}

TEST_F(Crawl, GoesOnWhenNoListPageCanBeReached) {
  RefusingPort refusing;
  sorvelshe::Settings settings = forum.settings(1, 3);
  settings.forumHost = "127.0.0.1:" + std::to_string(refusing.port());
  EXPECT_EQ(crawl(settings), "");
  EXPECT_EQ(filesBelow(workingDirectory()), Files{});
}

TEST_F(Crawl, SurvivesAServerThatClosesKeptAliveConnections) {
  forum.closeEvery(2);
  std::string listPage;
  Lines expected;
  Files files;
  for (int thread = 1; thread <= 4; ++thread) {
    const std::string name = "t" + std::to_string(thread);
    listPage += link(name + ".html", name);
    std::vector<std::string> addresses;
    expected.push_back(name);
    for (int n = 1; n <= 3; ++n) {
      const std::string file = name + "-" + std::to_string(n) + ".jpg";
      addresses.push_back(picture(file));
      forum.serve("/pic/" + file, Response{file});
      expected.push_back(file);
      files[name + "/" + file] = file;
    }
    forum.serve("/" + name + ".html", Response{threadPage(addresses)});
  }
  forum.serveListPage(1, listPage);
  EXPECT_EQ(linesOf(crawl(1, 1)), expected);
  EXPECT_EQ(filesBelow(workingDirectory()), files);
}

TEST_F(Crawl, ReadsHostilePagesWhole) {
  struct Case {
    std::string name;
    Response listPage;
    Lines lines;
  };
  std::string manyLinks;
  for (int i = 0; i < 100000; ++i) {
    manyLinks += "<a href=\"forum-" + std::to_string(i) + ".htm\">x</p>";
  }
  const Case cases[] = {
      {"a 32 MiB list page",
       Response{.body = link("t.html", "Deep"), .padding = 32LL << 20},
       {"Deep", "ok.jpg"}},
      {"a binary page",
       Response{std::string("\0\x01\xFF\xFE\0", 5) + link("t.html", "Bin") +
                std::string(1000, '\0')},
       {"Bin", "ok.jpg"}},
      {"invalid UTF-8 and GBK cut short",
       Response{link("t.html", "\xC3(\xD6\xD0\xD6")},
       {"\uFFFD(中\uFFFD", "ok.jpg"}},
      {"an unterminated link",
       Response{link("t.html", "One") + "<a href=\"t.html"},
       {"One", "ok.jpg"}},
      {"100,000 links", Response{manyLinks + link("t.html", "Last")}, {"Last", "ok.jpg"}},
  };
  forum.serve("/t.html", Response{threadPage({picture("ok.jpg")})});
  forum.serve("/pic/ok.jpg", Response{"ok"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forum.serve("/forum-59-1.html", c.listPage);
    EXPECT_EQ(linesOf(crawl(1, 1)), c.lines);
  }
}

// A page may be 64 MiB long once uncompressed, however small it came; one
// byte more fails its list page, and the crawl goes on with the next.
TEST_F(Crawl, GivesUpOnPagesLongerThanItsLimit) {
  struct Case {
    std::string name;
    Response listPage;
    Lines lines;
  };
  const std::string deep = link("t.html", "Deep");
  const long long limit = 64LL << 20;
  const long long overLimit = limit + 1 - static_cast<long long>(deep.size());
  const Case cases[] = {
      {"64 MiB",
       Response{.body = deep, .padding = limit - static_cast<long long>(deep.size())},
       {"Deep", "ok.jpg", "Short", "ok.jpg"}},
      {"64 MiB and a byte", Response{.body = deep, .padding = overLimit}, {"Short", "ok.jpg"}},
      {"64 MiB and a byte, gzip-compressed to a few hundred KiB",
       Response{.body = deep, .gzip = true, .padding = overLimit},
       {"Short", "ok.jpg"}},
  };
  forum.serve("/forum-59-2.html", Response{link("t.html", "Short")});
  forum.serve("/t.html", Response{threadPage({picture("ok.jpg")})});
  forum.serve("/pic/ok.jpg", Response{"ok"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forum.serve("/forum-59-1.html", c.listPage);
    EXPECT_EQ(linesOf(crawl(1, 2)), c.lines);
  }
}

TEST_F(Crawl, FailingOnTheThirdPictureOfTheSecondThreadOfPage5) {
  forum.serveListPage(4, link("a.html", "Four"));
  forum.serveListPage(5, link("a.html", "A") + link("b.html", "B") + link("c.html", "C"));
  forum.serveListPage(6, link("d.html", "D"));
  forum.serve("/a.html", Response{threadPage({picture("1.jpg")})});
  forum.serve("/b.html", Response{threadPage({picture("1.jpg"), picture("2.jpg"),
                                              picture("reset.jpg"), picture("4.jpg")})});
  forum.serve("/c.html", Response{threadPage({picture("1.jpg")})});
  forum.serve("/d.html", Response{threadPage({picture("4.jpg")})});
  for (const char* name : {"1.jpg", "2.jpg", "4.jpg"}) {
    forum.serve(std::string("/pic/") + name, Response{name});
  }
  forum.serve("/pic/reset.jpg", Response{.generated = 300000, .fault = "reset"});
  // An earlier copy of the failing picture survives the failed transfer.
  std::filesystem::create_directories(workingDirectory() / "B");
  std::ofstream(workingDirectory() / "B" / "reset.jpg") << "earlier copy";

  const std::string output = crawl(4, 6);

  EXPECT_EQ(linesOf(output), (Lines{"Four", "1.jpg", "A", "1.jpg", "B", "1.jpg", "2.jpg",
                                    "reset.jpg", "D", "4.jpg"}));
  EXPECT_EQ(filesBelow(workingDirectory()), (Files{{"Four/1.jpg", "1.jpg"},
                                                   {"A/1.jpg", "1.jpg"},
                                                   {"B/1.jpg", "1.jpg"},
                                                   {"B/2.jpg", "2.jpg"},
                                                   {"B/reset.jpg", "earlier copy"},
                                                   {"D/4.jpg", "4.jpg"}}));
  EXPECT_EQ(forum.targets(),
            (Lines{"/forum-59-4.html", "/a.html", "/pic/1.jpg", "/forum-59-5.html", "/a.html",
                   "/pic/1.jpg", "/b.html", "/pic/1.jpg", "/pic/2.jpg", "/pic/reset.jpg",
                   "/forum-59-6.html", "/d.html", "/pic/4.jpg"}));
}

// Each page is decoded by what its own final response declares: a redirect's
// charset says nothing about the page it leads to.
TEST_F(Crawl, NamesDirectoriesAfterTitlesInTheirPagesEncoding) {
  const std::string gbk = "\xD6\xD0\xCE\xC4\xB1\xEA\xCC\xE2";  // 中文标题
  const std::string windows1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";  // Привет
  const auto redirect = [](const std::string& to, const std::string& contentType) {
    return Response{"", {{"Location", to}, {"Content-Type", contentType}}, 302};
  };
  forum.serve("/forum-59-1.html", Response{link("t1.html", gbk) + link("t2.html", "\xE9\x46")});
  forum.serve("/forum-59-2.html", Response{link("t1.html", "\xE9\x46"),
                                           {{"Content-Type", "text/html; charset=gb2312"}}});
  forum.serve("/forum-59-3.html", redirect("/utf8.html", "text/html; charset=windows-1251"));
  forum.serve("/utf8.html", Response{link("t1.html", "Привет")});
  forum.serve("/forum-59-4.html", redirect("/cp1251.html", "text/html; charset=utf-8"));
  forum.serve("/cp1251.html", Response{link("t2.html", windows1251),
                                       {{"Content-Type", "text/html; charset=windows-1251"}}});
  forum.serve("/t1.html", Response{threadPage({picture("a.jpg")})});
  forum.serve("/t2.html", Response{threadPage({picture("b.jpg")})});
  forum.serve("/pic/a.jpg", Response{"a"});
  forum.serve("/pic/b.jpg", Response{"b"});

  EXPECT_EQ(linesOf(crawl(1, 4)), (Lines{"中文标题", "a.jpg", "镕", "b.jpg", "镕", "a.jpg",
                                         "Привет", "a.jpg", "Привет", "b.jpg"}));
  EXPECT_EQ(filesBelow(workingDirectory()), (Files{{"中文标题/a.jpg", "a"},
                                                   {"镕/a.jpg", "a"},
                                                   {"镕/b.jpg", "b"},
                                                   {"Привет/a.jpg", "a"},
                                                   {"Привет/b.jpg", "b"}}));
}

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

// A ".." after a symbolic link goes where the link leads: it is refused, also
// where an earlier step of the title does not exist yet (the crawl makes it, and
// the system then walks through the link), and the link itself still takes
// pictures wherever it points. The link's target lies beside a file of the
// user's that a picture of the same name must never replace.
TEST_F(Crawl, ClimbsNoFurtherThanASymbolicLinkAllows) {
  struct Case {
    std::string title;
    Files outside;  // below the directory holding the link's target, afterwards
  };
  const Files usersOwn{{"p.jpg", "the user's"}};
  const Case cases[] = {
      {"link/..", usersOwn},
      {"link/deeper/../..", usersOwn},
      {"nosuchdir/../link/..", usersOwn},
      {"nosuchdir/../link/../escaped", usersOwn},
      {"a/b/../../link/..", usersOwn},
      {"link", {{"p.jpg", "the user's"}, {"inner/p.jpg", "p"}}},
      {"link/deeper", {{"p.jpg", "the user's"}, {"inner/deeper/p.jpg", "p"}}},
      {"nosuchdir/../link", {{"p.jpg", "the user's"}, {"inner/p.jpg", "p"}}},
  };
  TemporaryDirectory outside;
  forum.serve("/t.html", Response{threadPage({picture("p.jpg")})});
  forum.serve("/pic/p.jpg", Response{"p"});
  forum.serveListPage(2, link("next.html", "Next"));
  forum.serve("/next.html", Response{threadPage({picture("n.jpg")})});
  forum.serve("/pic/n.jpg", Response{"n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directory(workingDirectory());
    std::filesystem::remove_all(outside.path());
    std::filesystem::create_directories(outside.path() / "inner");
    std::ofstream(outside.path() / "p.jpg") << "the user's";
    std::filesystem::create_directory_symlink(outside.path() / "inner",
                                              workingDirectory() / "link");
    forum.serveListPage(1, link("t.html", c.title));

    EXPECT_EQ(linesOf(crawl(1, 2)), (Lines{c.title, "p.jpg", "Next", "n.jpg"}));
    EXPECT_EQ(filesBelow(workingDirectory()), (Files{{"Next/n.jpg", "n"}}));
    EXPECT_EQ(filesBelow(outside.path()), c.outside);
    std::set<std::string> directories = directoriesOf(c.outside);
    directories.insert("inner");
    EXPECT_EQ(directoriesBelow(outside.path()), directories) << "a directory was made outside";
  }
}

TEST_F(Crawl, MainRequestsListPages1To1199OfTheBuiltInForum) {
  const std::string forumAddress = "http://" + sorvelshe::builtInSettings().forumHost;
  forum.serve(forumAddress + "/forum-59-1199.html", Response{link("last.html", "Last")});
  forum.serve(forumAddress + "/last.html", Response{threadPage({forumAddress + "/pic/z.jpg"})});
  forum.serve(forumAddress + "/pic/z.jpg", Response{"z"});
  std::string output;
  {
    WorkingDirectory inside(workingDirectory());
    sorveltest::CapturedOutput standardOutput(STDOUT_FILENO);
    ::setenv("http_proxy", forum.address("").c_str(), 1);
    sorvelshe::main();
    ::unsetenv("http_proxy");
    output = standardOutput.text();
  }
  EXPECT_EQ(output, "Last\nz.jpg\n");
  Lines expected;
  for (int listPage = 1; listPage <= 1199; ++listPage) {
    expected.push_back(forumAddress + "/forum-59-" + std::to_string(listPage) + ".html");
    if (listPage == 1199) {
      expected.insert(expected.end(), {forumAddress + "/last.html", forumAddress + "/pic/z.jpg"});
    }
  }
  EXPECT_EQ(forum.targets(), expected);
  EXPECT_EQ(forum.requests().front().header("Referer"), forumAddress + "/forum-59-1.html");
  EXPECT_EQ(filesBelow(workingDirectory()), (Files{{"Last/z.jpg", "z"}}));
}

TEST_F(Crawl, TakesHttpsPicturesOnlyFromVerifiedPeers) {
  TestForum secure(true);
  const auto address = [&](const std::string& certificate) {
    return secure.tlsAddress(certificate, "/pic/" + certificate + ".jpg");
  };
  for (const char* certificate : {"good", "expired", "wronghost", "untrusted"}) {
    secure.serve(std::string("/pic/") + certificate + ".jpg", Response{certificate});
  }
  forum.serveListPage(1, link("good.html", "Good"));
  forum.serveListPage(2, link("expired.html", "Expired"));
  forum.serveListPage(3, link("wronghost.html", "Wronghost"));
  forum.serveListPage(4, link("untrusted.html", "Untrusted"));
  for (const char* certificate : {"good", "expired", "wronghost", "untrusted"}) {
    forum.serve(std::string("/") + certificate + ".html",
                Response{threadPage({address(certificate), address("good")})});
  }
  WorkingDirectory inside(workingDirectory());
  std::ostringstream console;
  sorvelshe::Settings settings = forum.settings(1, 4);
  settings.certificateAuthorities = secure.settings(1, 1).certificateAuthorities;
  sorvelshe::crawl(settings, sorvelshe::Console(console, false));

  EXPECT_EQ(linesOf(console.str()),
            (Lines{"Good", "good.jpg", "good.jpg", "Expired", "expired.jpg", "Wronghost",
                   "wronghost.jpg", "Untrusted", "untrusted.jpg"}));
  EXPECT_EQ(filesBelow(workingDirectory()), (Files{{"Good/good.jpg", "good"}}));
}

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

// Gives this process, a test's child, a network of its own with nothing but
// a loopback interface, and a resolver of its own: names come from a hosts
// file that knows only localhost, then from a name server at 127.0.0.1 asked
// over TCP (use-vc), for which the C library's resolver waits without a
// time-out of its own. Returns the socket where that name server's queries
// arrive, or -1.
int listenAsTheOnlyNameServer(const std::filesystem::path& directory) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return -1;
  }
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0);
  ::close(control);
  if (!up) {
    return -1;
  }
  const std::pair<std::string, std::string> files[] = {
      {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions use-vc\n"},
      {"/etc/nsswitch.conf", "hosts: files dns\n"},
      {"/etc/hosts", "127.0.0.1 localhost\n"},
  };
  for (const auto& [path, contents] : files) {
    const std::filesystem::path own = directory / std::filesystem::path(path).filename();
    std::ofstream(own) << contents;
    if (::mount(own.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return -1;
    }
  }
  // A name service cache would answer from outside these files.
  if (std::filesystem::exists("/run/nscd") &&
      ::mount("tmpfs", "/run/nscd", "tmpfs", 0, "size=64k") != 0) {
    return -1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    return -1;
  }
  return listener;
}

// The name in the first query of a DNS message over TCP from `connection`,
// read to its end: "pictures.sorvel.test".
std::string queriedName(int connection) {
  std::string message;
  // Over TCP, a message comes after its length in two bytes.
  const auto whole = [&] {
    return message.size() >= 2 &&
           message.size() >=
               2 + (std::size_t{std::uint8_t(message[0])} << 8 | std::uint8_t(message[1]));
  };
  char buffer[512];
  while (!whole()) {
    const ssize_t got = ::read(connection, buffer, sizeof buffer);
    if (got <= 0) {
      return "(no query)";
    }
    message.append(buffer, static_cast<std::size_t>(got));
  }
  // The length, a 12-byte header, then the name as labels, each after its length.
  std::string name;
  for (std::size_t at = 2 + 12; at < message.size() && message[at] != 0;) {
    const std::size_t length = std::uint8_t(message[at]);
    name += (name.empty() ? "" : ".") + message.substr(at + 1, length);
    at += 1 + length;
  }
  return name;
}

// Stops a child whose crawl waits for a lookup that never ends, with what it
// started: a test must end.
extern "C" void stopWaitingForALookup(int) {
  constexpr char message[] = "the crawl still waits for a name lookup that never ends\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
  ::kill(0, SIGKILL);
}

// The connect limit covers the name lookup, however long the system's
// resolver would wait: here a lookup never ends, since the name server takes
// each query and never answers. A picture whose host is looked up so, or that
// redirects to such a host, fails at the limit, and the crawl goes on.
TEST_F(Crawl, GivesUpANameLookupThatNeverEndsAtTheConnectLimit) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a private network and resolver need root";
  }
  const std::string result = inChild([&] {
    // The forum of this network runs in this process group: a watchdog stops
    // both when the crawl does not end. The limits below are 2 and 4 seconds.
    ::setpgid(0, 0);
    ::signal(SIGALRM, stopWaitingForALookup);
    ::alarm(120);
    const int nameServer = listenAsTheOnlyNameServer(scratch.path());
    if (nameServer < 0) {
      return std::string("no private network and resolver");
    }
    TestForum local;
    const auto at = [&](const std::string& path) { return local.address(path); };
    local.serveListPage(1, link("t.html", "T") + link("later.html", "Later"));
    local.serve("/t.html",
                Response{threadPage(
                    {at("/pic/ok.jpg"), "http://pictures.sorvel.test/x.jpg", at("/pic/ok.jpg")})});
    local.serveListPage(2, link("redirected.html", "Redirected"));
    local.serve("/redirected.html", Response{threadPage({at("/pic/away.jpg")})});
    local.serve("/pic/away.jpg",
                Response{"", {{"Location", "http://pictures.sorvel.test/y.jpg"}}, 302});
    local.serveListPage(3, link("next.html", "Next"));
    local.serve("/next.html", Response{threadPage({at("/pic/n.jpg")})});
    local.serve("/later.html", Response{threadPage({at("/pic/n.jpg")})});
    local.serve("/pic/ok.jpg", Response{"ok"});
    local.serve("/pic/n.jpg", Response{"n"});
    sorvelshe::Settings settings = local.settings(1, 3);
    settings.connectTimeoutSeconds = 2;
    settings.pageSeconds = 4;
    settings.pictureSeconds = 4;

    const auto started = std::chrono::steady_clock::now();
    std::string report;
    {
      WorkingDirectory inside(workingDirectory());
      std::ostringstream console;
      sorvelshe::crawl(settings, sorvelshe::Console(console, false));
      report = console.str();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    report = std::to_string(took.count()) + "\n" + report + "--\n";
    for (const auto& [path, contents] : filesBelow(workingDirectory())) {
      report += path + "=" + contents + "\n";
    }
    // Each lookup asked the name server once, and still waits for its answer.
    for (int lookup = 0; lookup < 2; ++lookup) {
      const int query = ::accept4(nameServer, nullptr, nullptr, SOCK_CLOEXEC);
      report += "asked for " + queriedName(query) + "\n";
    }
    return report;
  });

  const std::size_t firstLine = result.find('\n');
  RecordProperty("crawl_seconds", result.substr(0, firstLine));
  EXPECT_EQ(result.substr(firstLine + 1),
            "T\nok.jpg\nx.jpg\nRedirected\naway.jpg\nNext\nn.jpg\n--\n"
            "Next/n.jpg=n\nT/ok.jpg=ok\n"
            "asked for pictures.sorvel.test\nasked for pictures.sorvel.test\n");
}

// Runs a program with its output thrown away; whether it could be started.
bool ran(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(child, &status, 0) == child;
}

// Host names are looked up as browsers look them up: converted to ASCII by
// UTS #46 from the page's UTF-8, whatever the character set of the locale the
// program runs in, and so are redirect targets. The forum answers as the
// proxy of every host, and so sees the host asked for.
TEST_F(Crawl, AsksForInternationalHostsInAsciiWhateverTheLocale) {
  struct Case {
    std::string name;
    std::string address;    // a picture's, on a list page of its own
    std::string location;   // where the picture redirects; "" for nowhere
    std::string requested;  // the address asked for in the end; "" for none
  };
  const std::string cjk = "http://xn--wcsw84d.example";
  const auto redirecting = [&](int number) {
    return forum.address("/to/" + std::to_string(number) + ".jpg");
  };
  const Case cases[] = {
      {"CJK", "http://图片.example/pic/1.jpg", "", cjk + "/pic/1.jpg"},
      {"mixed case", "http://Bücher.EXAMPLE/pic/2.jpg", "",
       "http://xn--bcher-kva.example/pic/2.jpg"},
      {"a full-width dot", "http://图片．example/pic/3.jpg", "", cjk + "/pic/3.jpg"},
      {"already punycode", "http://xn--wcsw84d.example/pic/4.jpg", "", cjk + "/pic/4.jpg"},
      {"percent-encoded", "http://%E5%9B%BE%E7%89%87.example/pic/5.jpg", "", cjk + "/pic/5.jpg"},
      {"rejected by UTS #46", "http://xn--zz.example/pic/6.jpg", "", ""},
      {"a redirect to a CJK host", redirecting(7), "http://图片.example/pic/7.jpg",
       cjk + "/pic/7.jpg"},
      {"a scheme-relative redirect", redirecting(8), "//图片.example/pic/8.jpg",
       cjk + "/pic/8.jpg"},
      {"a redirect to a rejected host", redirecting(9), "http://xn--zz.example/pic/9.jpg", ""},
  };
  int listPage = 0;
  Lines expected;
  for (const Case& c : cases) {
    const std::string number = std::to_string(++listPage);
    forum.serveListPage(listPage, link("t" + number + ".html", c.name));
    forum.serve("/t" + number + ".html", Response{threadPage({c.address})});
    forum.serve("/pic/" + number + ".jpg", Response{"picture " + number});
    if (!c.location.empty()) {
      forum.serve("/to/" + number + ".jpg", Response{"", {{"Location", c.location}}, 302});
      expected.push_back(c.address);
    }
    if (!c.requested.empty()) {
      expected.push_back(c.requested);
    }
  }

  // The locale that has GB18030 for its character set is built here when the
  // system has none.
  TemporaryDirectory built;
  const bool installed =
      inChild([] { return std::setlocale(LC_ALL, "zh_CN.GB18030") ? "yes" : "no"; }) == "yes";
  if (!installed) {
    ASSERT_TRUE(ran({"localedef", "-c", "-i", "zh_CN", "-f", "GB18030",
                     (built.path() / "zh_CN.GB18030").string()}));
  }
  struct Locale {
    std::string name;
    std::string characterSet;
    std::string path;  // LOCPATH, "" for the system's
  };
  const Locale locales[] = {
      {"C", "ANSI_X3.4-1968", ""},
      {"C.UTF-8", "UTF-8", ""},
      {"zh_CN.GB18030", "GB18030", installed ? "" : built.path().string()},
  };
  for (const Locale& locale : locales) {
    SCOPED_TRACE(locale.name);
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directory(workingDirectory());
    const std::size_t requestsBefore = forum.requests().size();

    const std::string characterSet = inChild([&] {
      if (!locale.path.empty()) {
        ::setenv("LOCPATH", locale.path.c_str(), 1);
      }
      if (!std::setlocale(LC_ALL, locale.name.c_str())) {
        return std::string("no such locale");
      }
      ::setenv("http_proxy", forum.address("").c_str(), 1);
      ::unsetenv("no_proxy");
      ::unsetenv("NO_PROXY");
      crawl(1, listPage);
      return std::string(::nl_langinfo(CODESET));
    });

    EXPECT_EQ(characterSet, locale.characterSet);
    Lines requested;
    const auto targets = forum.targets();
    for (std::size_t i = requestsBefore; i < targets.size(); ++i) {
      if (targets[i].ends_with(".jpg")) {
        requested.push_back(targets[i]);
      }
    }
    EXPECT_EQ(requested, expected);
  }
}

// Thread directories on file systems of their own: one full, one reached
// through a symbolic link, one a mount point. Each takes its pictures as a
// plain create would, and the full one keeps its earlier picture intact.
TEST_F(Crawl, WritesOnEveryFileSystemAsAPlainCreateWouldAndNothingOnAFullOne) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a private tmpfs needs root";
  }
  forum.serveListPage(1, link("t1.html", "T") + link("t2.html", "Later"));
  forum.serve("/t1.html", Response{threadPage({picture("a.jpg"), picture("big.jpg")})});
  forum.serve("/t2.html", Response{threadPage({picture("a.jpg")})});
  forum.serve("/pic/a.jpg", Response{"a"});
  forum.serve("/pic/big.jpg", Response{.generated = 4LL << 20});
  forum.serveListPage(2, link("linked.html", "Linked") + link("mounted.html", "Mounted/deeper") +
                             link("next.html", "Next"));
  forum.serve("/linked.html", Response{threadPage({picture("l.jpg")})});
  forum.serve("/mounted.html", Response{threadPage({picture("m.jpg")})});
  forum.serve("/next.html", Response{threadPage({picture("n.jpg")})});
  forum.serve("/pic/l.jpg", Response{"l"});
  forum.serve("/pic/m.jpg", Response{"m"});
  forum.serve("/pic/n.jpg", Response{"n"});
  const std::filesystem::path elsewhere = scratch.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);

  // File systems of the child's own, in a mount namespace of its own: the
  // working directory a 1 MiB tmpfs, two more tmpfs beside and inside it.
  const std::string result = inChild([&] {
    const auto tmpfs = [](const std::filesystem::path& where, const char* size) {
      return ::mount("tmpfs", where.c_str(), "tmpfs", 0, size) == 0;
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !tmpfs(workingDirectory(), "size=1m") || !tmpfs(elsewhere, "size=1m")) {
      return std::string("no tmpfs");
    }
    std::filesystem::create_directory(workingDirectory() / "T");
    std::ofstream(workingDirectory() / "T" / "big.jpg") << "earlier";
    std::filesystem::create_directory_symlink(elsewhere, workingDirectory() / "Linked");
    std::filesystem::create_directory(workingDirectory() / "Mounted");
    if (!tmpfs(workingDirectory() / "Mounted", "size=1m")) {
      return std::string("no tmpfs");
    }
    std::string report = crawl(1, 2) + "--\n";
    for (const auto& [path, contents] : filesBelow(workingDirectory())) {
      report += path + "=" + contents + "\n";
    }
    for (const auto& [path, contents] : filesBelow(elsewhere)) {
      report += "elsewhere/" + path + "=" + contents + "\n";
    }
    return report;
  });

  EXPECT_EQ(result,
            "T\na.jpg\nbig.jpg\nLinked\nl.jpg\nMounted/deeper\nm.jpg\nNext\nn.jpg\n--\n"
            "Mounted/deeper/m.jpg=m\nNext/n.jpg=n\nT/a.jpg=a\nT/big.jpg=earlier\n"
            "elsewhere/l.jpg=l\n");
}

// Makes this process's opens of unnamed files fail as on a file system that
// has none, so that the crawl takes its named part files instead.
bool refuseUnnamedFiles() {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "reads the low half of an argument");
  // The flag that only an unnamed file's open carries (O_TMPFILE includes O_DIRECTORY).
  constexpr std::uint32_t unnamedFileFlag = O_TMPFILE & ~O_DIRECTORY;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unnamedFileFlag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(Crawl, TakesNamedPartFilesWhereUnnamedFilesAreRefused) {
  forum.serveListPage(1, link("t.html", "T"));
  forum.serve("/t.html",
              Response{threadPage({picture("a.jpg"), picture("b.jpg"), picture("reset.jpg")})});
  forum.serve("/pic/a.jpg", Response{"a"});
  forum.serve("/pic/b.jpg", Response{"new b"});
  forum.serve("/pic/reset.jpg", Response{.generated = 300000, .fault = "reset"});
  std::filesystem::create_directory(workingDirectory() / "T");
  std::ofstream(workingDirectory() / "T" / "b.jpg") << "earlier b";
  std::ofstream(workingDirectory() / "T" / "reset.jpg") << "earlier reset";

  const std::string result = inChild([&] {
    if (!refuseUnnamedFiles()) {
      return std::string("no seccomp filter");
    }
    std::string report = crawl(1, 1) + "--\n";
    for (const auto& [path, contents] : filesBelow(workingDirectory())) {
      report += path + "=" + contents + "\n";
    }
    return report;
  });

  EXPECT_EQ(result,
            "T\na.jpg\nb.jpg\nreset.jpg\n--\n"
            "T/a.jpg=a\nT/b.jpg=new b\nT/reset.jpg=earlier reset\n");
}

// Every regular file below a directory, its contents short enough to show: a
// part file left behind would hold a whole picture.
Files shortFilesBelow(const std::filesystem::path& directory) {
  Files files = filesBelow(directory);
  for (auto& [path, contents] : files) {
    if (contents.size() > 64) {
      contents = std::to_string(contents.size()) + " bytes";
    }
  }
  return files;
}

// Under a file-size limit (ulimit -f), a picture larger than the limit is a
// failed write, as on a full disk: nothing of it stays, the earlier picture of
// its name is intact, the rest of its list page is abandoned and the crawl goes
// on, with unnamed files and with named part files.
TEST_F(Crawl, TakesAPictureOverTheFileSizeLimitAsAFailedWrite) {
  forum.serveListPage(1, link("t1.html", "T") + link("t2.html", "Later"));
  forum.serve("/t1.html",
              Response{threadPage({picture("ok.jpg"), picture("big.jpg"), picture("ok.jpg")})});
  forum.serve("/t2.html", Response{threadPage({picture("ok.jpg")})});
  forum.serve("/pic/ok.jpg", Response{"ok"});
  forum.serve("/pic/big.jpg", Response{.generated = 200000});
  forum.serveListPage(2, link("next.html", "Next"));
  forum.serve("/next.html", Response{threadPage({picture("n.jpg")})});
  forum.serve("/pic/n.jpg", Response{"n"});
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "named part files");
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directories(workingDirectory() / "T");
    std::ofstream(workingDirectory() / "T" / "big.jpg") << "earlier";

    const std::string result = inChild([&] {
      const rlimit limit{64 << 10, 64 << 10};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return std::string("no file-size limit");
      }
      if (!unnamed && !refuseUnnamedFiles()) {
        return std::string("no seccomp filter");
      }
      std::string report = crawl(1, 2) + "--\n";
      for (const auto& [path, contents] : shortFilesBelow(workingDirectory())) {
        report += path + "=" + contents + "\n";
      }
      return report;
    });

    EXPECT_EQ(
        result,
        "T\nok.jpg\nbig.jpg\nNext\nn.jpg\n--\nNext/n.jpg=n\nT/big.jpg=earlier\nT/ok.jpg=ok\n");
  }
}

// A picture that arrives whole but cannot take its name leaves nothing: no
// picture and no hidden part file, with unnamed files and without. The rest of
// its list page is abandoned, as for any failed write.
TEST_F(Crawl, LeavesNothingWhenAPictureCannotTakeItsName) {
  struct Case {
    std::string name;
    std::string fileName;
    Files existing;
  };
  const Case cases[] = {
      {"a name longer than a file name may be", std::string(300, 'n') + ".png", {}},
      {"a name held by a directory", "held.png", {{"T/held.png/inside", "the user's"}}},
  };
  forum.serveListPage(2, link("next.html", "Next"));
  forum.serve("/next.html", Response{threadPage({picture("n.jpg")})});
  forum.serve("/pic/n.jpg", Response{"n"});
  forum.serve("/pic/ok.jpg", Response{"ok"});
  forum.serve("/t2.html", Response{threadPage({picture("ok.jpg")})});
  for (const bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed files, " : "named part files, ") + c.name);
      std::filesystem::remove_all(workingDirectory());
      std::filesystem::create_directory(workingDirectory());
      for (const auto& [path, contents] : c.existing) {
        std::filesystem::create_directories((workingDirectory() / path).parent_path());
        std::ofstream(workingDirectory() / path) << contents;
      }
      forum.serveListPage(1, link("t1.html", "T") + link("t2.html", "Later"));
      forum.serve(
          "/t1.html",
          Response{threadPage({picture("ok.jpg"), picture(c.fileName), picture("ok.jpg")})});
      forum.serve("/pic/" + c.fileName, Response{generatedBody(13000)});

      const std::string result = inChild([&] {
        if (!unnamed && !refuseUnnamedFiles()) {
          return std::string("no seccomp filter");
        }
        std::string report = crawl(1, 2) + "--\n";
        for (const auto& [path, contents] : shortFilesBelow(workingDirectory())) {
          report += path + "=" + contents + "\n";
        }
        for (const std::string& directory : directoriesBelow(workingDirectory())) {
          report += directory + "/\n";
        }
        return report;
      });

      Files files = c.existing;
      files["T/ok.jpg"] = "ok";
      files["Next/n.jpg"] = "n";
      std::string expected = "T\nok.jpg\n" + c.fileName + "\nNext\nn.jpg\n--\n";
      for (const auto& [path, contents] : files) {
        expected += path + "=" + contents + "\n";
      }
      for (const std::string& directory : directoriesOf(files)) {
        expected += directory + "/\n";
      }
      EXPECT_EQ(result, expected);
    }
  }
}

// Set in a child only: right after a part name is linked, while the crawl's
// thread holds the fatal signals, the process gets a SIGTERM, which the system
// then hands to another thread; the crawl waits long enough for that thread
// to act on it.
bool terminateAfterLinkingAPartName = false;

}  // namespace

// The system's linkat, with the signal above: symbols of the test program come
// before the C library's.
extern "C" int linkat(int fromDirectory, const char* from, int toDirectory, const char* to,
                      int flags) {
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const auto systemLinkat = reinterpret_cast<Linkat>(::dlsym(RTLD_NEXT, "linkat"));
  const int linked = systemLinkat(fromDirectory, from, toDirectory, to, flags);
  if (linked == 0 && terminateAfterLinkingAPartName &&
      std::string_view(to).starts_with(".sorvel-")) {
    ::kill(::getpid(), SIGTERM);
    ::usleep(300000);
  }
  return linked;
}

namespace {

// The program runs other threads than the crawl's (Qt's event queue and D-Bus
// threads): a fatal signal that one of them gets while a part name exists must
// still take the name along.
TEST_F(Crawl, DiesOfASignalThatAnotherThreadGotLeavingNoPartName) {
  forum.serveListPage(1, link("t.html", "T"));
  forum.serve("/t.html", Response{threadPage({picture("p.jpg")})});
  forum.serve("/pic/p.jpg", Response{"new"});
  std::filesystem::create_directory(workingDirectory() / "T");
  std::ofstream(workingDirectory() / "T" / "p.jpg") << "earlier";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const int caught : {SIGINT, SIGTERM, SIGHUP}) {
      ::signal(caught, SIG_DFL);
    }
    std::thread([] {
      for (;;) {
        ::pause();
      }
    }).detach();
    terminateAfterLinkingAPartName = true;
    WorkingDirectory inside(workingDirectory());
    std::ostringstream console;
    sorvelshe::crawl(forum.settings(1, 1), sorvelshe::Console(console, false));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(shortFilesBelow(workingDirectory()), (Files{{"T/p.jpg", "earlier"}}));
}

// The file that a process holds open in a directory, once it holds bytes
// there: where the system says it is ("(deleted)" when it has no name).
std::string fileHeldWithBytes(pid_t process, const std::filesystem::path& directory) {
  const std::string prefix = std::filesystem::canonical(directory).string() + "/";
  const std::filesystem::path descriptors = "/proc/" + std::to_string(process) + "/fd";
  for (int attempt = 0; attempt < 3000; ++attempt) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      struct stat status {};
      if (!error && target.starts_with(prefix) && ::stat(entry.path().c_str(), &status) == 0 &&
          S_ISREG(status.st_mode) && status.st_size > 0) {
        return target;
      }
    }
    ::usleep(10000);
  }
  return "";
}

TEST_F(Crawl, DiesOfASignalMidPictureLeavingTheWorkingDirectoryAsItWas) {
  forum.serveListPage(1, link("t.html", "T"));
  forum.serve("/t.html", Response{threadPage({picture("big.jpg")})});
  forum.serve("/pic/big.jpg",
              Response{.generated = 16LL << 20, .fault = "stall", .stallSeconds = 20});
  std::filesystem::create_directory(workingDirectory() / "T");
  std::ofstream(workingDirectory() / "T" / "big.jpg") << "earlier";
  std::ofstream(workingDirectory() / ".bashrc") << "the user's shell";
  const Files before = filesBelow(workingDirectory());
  const std::set<std::string> directoriesBefore = directoriesBelow(workingDirectory());

  for (const bool unnamed : {true, false}) {
    // Nothing can take a named file along on SIGKILL; an unnamed one goes by itself.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
      if (!unnamed && signal == SIGKILL) {
        continue;
      }
      SCOPED_TRACE(std::string(unnamed ? "unnamed files, " : "named part files, ") +
                   ::sigdescr_np(signal));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // A shell may start tests with SIGINT ignored; the program starts
        // with the signals at their defaults.
        for (const int caught : {SIGINT, SIGTERM, SIGHUP}) {
          ::signal(caught, SIG_DFL);
        }
        if (!unnamed && !refuseUnnamedFiles()) {
          ::_exit(2);
        }
        WorkingDirectory inside(workingDirectory());
        std::ostringstream console;
        sorvelshe::crawl(forum.settings(1, 1), sorvelshe::Console(console, false));
        ::_exit(0);
      }
      const std::string held = fileHeldWithBytes(child, workingDirectory());
      ::kill(child, signal);
      int status = 0;
      ::waitpid(child, &status, 0);

      ASSERT_NE(held, "") << "the picture never arrived";
      EXPECT_EQ(held.ends_with(" (deleted)"), unnamed) << held;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
      EXPECT_EQ(shortFilesBelow(workingDirectory()), before);
      EXPECT_EQ(directoriesBelow(workingDirectory()), directoriesBefore);
    }
  }
}

TEST_F(Crawl, StreamsAHugePictureToDiskInFlatMemory) {
  constexpr long long size = 256LL << 20;
  forum.serveListPage(1, link("huge.html", "Huge"));
  forum.serve("/huge.html", Response{threadPage({picture("huge.bin")})});
  forum.serve("/pic/huge.bin", Response{.generated = size});

  // The crawl runs in a child so that its peak memory is its own.
  const std::string result = inChild([&] {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    crawl(1, 1);
    ::getrusage(RUSAGE_SELF, &after);
    return std::to_string(after.ru_maxrss - before.ru_maxrss);
  });
  const long grownKibibytes = std::stol(result);
  RecordProperty("peak_memory_growth_kib", std::to_string(grownKibibytes));

  EXPECT_LT(grownKibibytes, 32 * 1024) << "peak resident memory grew by far too much";
  std::ifstream file(workingDirectory() / "Huge" / "huge.bin", std::ios::binary);
  ASSERT_TRUE(file);
  std::vector<char> chunk(1 << 20);
  long long offset = 0;
  while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || file.gcount() > 0) {
    for (std::streamsize i = 0; i < file.gcount(); ++i, ++offset) {
      if (chunk[static_cast<std::size_t>(i)] != sorveltest::generatedByte(offset)) {
        FAIL() << "the picture differs at byte " << offset;
      }
    }
  }
  EXPECT_EQ(offset, size);
}

}  // namespace
