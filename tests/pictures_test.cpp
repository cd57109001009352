// A picture's way onto disk, through the crawl against a forum on loopback:
// the path rules, error pages that never replace a picture, file systems of
// every kind, unnamed and named part files, every way an unnamed file takes
// its name (or none), the file-size limit, names that cannot be taken, fatal
// signals, and pictures far larger than memory.
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "crawl_fixture.h"

namespace {

using namespace sorveltest;
using sorveltest::link;  // not the system's link(2)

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
    const std::string path = sorvelshe::pictureFilePath(c.title, c.fileName);
    EXPECT_EQ(path, c.picturePath) << "title: " << c.title;
    EXPECT_EQ(sorvelshe::isWritablePath(sorvelshe::threadDirectory(c.title)) &&
                  sorvelshe::isWritablePath(path),
              c.allowed)
        << "title: " << c.title << ", file name: " << c.fileName;
    EXPECT_EQ(sorvelshe::mayWritePicture(c.title, c.fileName), c.allowed)
        << "title: " << c.title << ", file name: " << c.fileName;
  }
}

// A path that the system takes whole, PATH_MAX bytes with its NUL, and names
// of at most NAME_MAX bytes, are written; a byte more is refused, however few
// levels it has.
TEST(PathRules, TakeNoPathThatNoProgramCouldOpen) {
  std::string levels;  // 2043 levels: the picture path is PATH_MAX - 1 bytes long
  for (int level = 0; level < 2043; ++level) {
    levels += "a/";
  }
  std::string wide(NAME_MAX, 'd');  // 15 levels of names as long as they may be
  for (int level = 1; level < 15; ++level) {
    wide += "/" + std::string(NAME_MAX, 'd');
  }
  struct Case {
    std::string name;
    std::string title;
    std::string fileName;
    bool allowed;
  };
  const Case cases[] = {
      {"a path of PATH_MAX - 1 bytes", levels + "a", "p.jpg", true},
      {"a path of PATH_MAX bytes", levels + "aa", "p.jpg", false},
      {"a path of PATH_MAX bytes, its file name the byte too many", levels + "a", "pp.jpg", false},
      {"a path of PATH_MAX - 1 bytes in 16 levels", wide, std::string(253, 'n'), true},
      {"a path of PATH_MAX bytes in 16 levels", wide, std::string(254, 'n'), false},
      {"a file name of NAME_MAX bytes", "T", std::string(NAME_MAX, 'n'), true},
      {"a file name of NAME_MAX + 1 bytes", "T", std::string(NAME_MAX + 1, 'n'), false},
      {"a directory name of NAME_MAX bytes", "T/" + std::string(NAME_MAX, 'd'), "p.jpg", true},
      {"a directory name of NAME_MAX + 1 bytes", "T/" + std::string(NAME_MAX + 1, 'd'), "p.jpg",
       false},
      {"a directory name of NAME_MAX + 1 bytes that a .. leaves",
       std::string(NAME_MAX + 1, 'd') + "/..", "p.jpg", false},
  };
  for (const Case& c : cases) {
    const std::string path = sorvelshe::pictureFilePath(c.title, c.fileName);
    EXPECT_EQ(sorvelshe::isWritablePath(path), c.allowed) << c.name;
    EXPECT_EQ(sorvelshe::mayWritePicture(c.title, c.fileName), c.allowed) << c.name;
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
  serveNextListPage(2);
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

// `step` `times` times over.
std::string repeated(std::string_view step, std::size_t times) {
  std::string text;
  text.reserve(step.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    text += step;
  }
  return text;
}

// Console lines as a failure shows them: the title as a mark, any other long
// line cut short.
Lines shown(const Lines& lines, const std::string& title) {
  Lines shown;
  for (const std::string& line : lines) {
    shown.push_back(line == title ? "<the title>"
                    : line.size() > 80
                        ? line.substr(0, 80) + "... (" + std::to_string(line.size()) + " bytes)"
                        : line);
  }
  return shown;
}

// A stranger's title of many steps, too long for any program to open its
// picture by its path, is refused at once: the picture's file name is printed,
// nothing is made, and the crawl goes on with the next list page. The thread stands on
// several list pages, as a forum shows a pinned thread at the top of each,
// and is met anew on every one: the fewer steps its title has, the more list
// pages, so that judging the path at a cost that grows with steps times
// length would hold each case's crawl for far longer than the tests may run.
// The longest title comes compressed, 16 MB of text in 16 KB on the wire;
// the others too, to keep the forum's tables small.
TEST_F(Crawl, RefusesATitleOfManyStepsTooLongToOpenAndGoesOn) {
  struct Case {
    std::string name;
    std::string title;
    int listPages;  // that link the thread, list page 1 and on
  };
  const Case cases[] = {
      {"a/ 10,000 times (20 KB)", repeated("a/", 10000), 400},
      {"a/ 40,000 times (80 KB)", repeated("a/", 40000), 30},
      {"a/ 100,000 times (200 KB)", repeated("a/", 100000), 2},
      {"a/ 8,000,000 times (16 MB)", repeated("a/", 8000000), 1},
      {"a/ 80,000 times, then ../ 80,001 times (400 KB)",
       repeated("a/", 80000) + repeated("../", 80001), 4},
  };
  forum.serve("/t.html", Response{threadPage({picture("p.jpg")})});
  forum.serve("/pic/p.jpg", Response{"p"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorkingDirectory();
    const Response listPage{gzipped(link("t.html", c.title)), {{"Content-Encoding", "gzip"}}};
    for (int page = 1; page <= c.listPages; ++page) {
      forum.serve("/forum-59-" + std::to_string(page) + ".html", listPage);
    }
    serveNextListPage(c.listPages + 1);

    Lines expected;
    for (int page = 1; page <= c.listPages; ++page) {
      expected.insert(expected.end(), {"<the title>", "p.jpg"});
    }
    expected.insert(expected.end(), {"Next", "n.jpg"});
    EXPECT_EQ(shown(linesOf(crawl(1, c.listPages + 1)), c.title), expected);
    EXPECT_EQ(filesBelow(workingDirectory()), (Files{{"Next/n.jpg", "n"}}));
    EXPECT_EQ(directoriesBelow(workingDirectory()), (std::set<std::string>{"Next"}));
  }
}

// A title of many steps that fits keeps every rule: it is made as a plain
// create makes it, every level named on the way, and a ".." too many, or one
// after a symbolic link, is refused with nothing made.
TEST_F(Crawl, KeepsEveryRuleForATitleOfManyStepsThatFits) {
  struct Case {
    std::string title;
    bool saved;  // in T, after 600 levels of "a" made on the way
  };
  const std::string down = repeated("a/", 600);
  const Case cases[] = {
      {down + repeated("../", 600) + "T", true},
      {down + repeated("../", 601) + "T", false},
      {"link/" + down + repeated("../", 601) + "T", false},
      {down + repeated("../", 600) + "link/../T", false},
  };
  TemporaryDirectory outside;
  forum.serve("/t.html", Response{threadPage({picture("p.jpg")})});
  forum.serve("/pic/p.jpg", Response{"p"});
  serveNextListPage(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 12) + "... (" + std::to_string(c.title.size()) + " bytes)");
    freshWorkingDirectory();
    std::filesystem::create_directory_symlink(outside.path(), workingDirectory() / "link");
    forum.serveListPage(1, link("t.html", c.title));

    EXPECT_EQ(shown(linesOf(crawl(1, 2)), c.title),
              (Lines{"<the title>", "p.jpg", "Next", "n.jpg"}));
    std::filesystem::remove(workingDirectory() / "link");
    Files files{{"Next/n.jpg", "n"}};
    std::set<std::string> directories{"Next"};
    if (c.saved) {
      files["T/p.jpg"] = "p";
      directories.insert("T");
      for (std::string level = "a"; level.size() < down.size(); level += "/a") {
        directories.insert(level);
      }
    }
    EXPECT_EQ(filesBelow(workingDirectory()), files);
    EXPECT_EQ(directoriesBelow(workingDirectory()), directories);
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
}

// Thread directories on file systems of their own: one full, one reached
// through a symbolic link, one a mount point, the last two also by way of a
// directory that does not exist yet and a "..". Each takes its pictures as a
// plain create would (which makes that directory on the way), and the full one
// keeps its earlier picture intact.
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
                             link("mountedAfar.html", "new/../Mounted") +
                             link("linkedAfar.html", "gone/../Linked") + link("next.html", "Next"));
  forum.serve("/linked.html", Response{threadPage({picture("l.jpg")})});
  forum.serve("/mounted.html", Response{threadPage({picture("m.jpg")})});
  forum.serve("/mountedAfar.html", Response{threadPage({picture("m2.jpg")})});
  forum.serve("/linkedAfar.html", Response{threadPage({picture("l2.jpg")})});
  forum.serve("/next.html", Response{threadPage({picture("n.jpg")})});
  forum.serve("/pic/l.jpg", Response{"l"});
  forum.serve("/pic/l2.jpg", Response{"l2"});
  forum.serve("/pic/m2.jpg", Response{"m2"});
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
    std::set<std::string> directories;  // made on the way, or not
    for (const auto& entry : std::filesystem::directory_iterator(workingDirectory())) {
      if (entry.is_directory() && !entry.is_symlink()) {
        directories.insert(entry.path().filename().string() + "/\n");
      }
    }
    for (const std::string& directory : directories) {
      report += directory;
    }
    return report;
  });

  EXPECT_EQ(result,
            "T\na.jpg\nbig.jpg\nLinked\nl.jpg\nMounted/deeper\nm.jpg\nnew/../Mounted\nm2.jpg\n"
            "gone/../Linked\nl2.jpg\nNext\nn.jpg\n--\n"
            "Mounted/deeper/m.jpg=m\nMounted/m2.jpg=m2\nNext/n.jpg=n\nT/a.jpg=a\n"
            "T/big.jpg=earlier\nelsewhere/l.jpg=l\nelsewhere/l2.jpg=l2\n"
            "Mounted/\nNext/\nT/\ngone/\nnew/\n");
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

// An unnamed file takes its name by its descriptor alone (linkat with
// AT_EMPTY_PATH, which kernels before 6.10 allow only with
// CAP_DAC_READ_SEARCH) or through /proc/self/fd (which a chroot or a small
// container may lack), and where neither is there a named part file stands in
// from the start: every picture is saved, an earlier one replaced, and nothing
// hidden stays.
TEST_F(Crawl, SavesEveryPictureWhereverTheSystemLetsAnUnnamedFileBeNamed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a private mount namespace needs root";
  }
  struct Case {
    std::string name;
    bool proc;
    bool linkByDescriptor;
  };
  const Case cases[] = {
      {"/proc and links by descriptor", true, true},
      {"/proc, no links by descriptor", true, false},
      {"an empty /proc, links by descriptor", false, true},
      {"an empty /proc, no links by descriptor", false, false},
  };
  forum.serveListPage(1, link("t.html", "T"));
  forum.serveListPage(2, link("u.html", "U"));
  forum.serve("/t.html", Response{threadPage({picture("a.jpg"), picture("b.jpg")})});
  forum.serve("/u.html", Response{threadPage({picture("c.jpg")})});
  forum.serve("/pic/a.jpg", Response{"a"});
  forum.serve("/pic/b.jpg", Response{"new b"});
  forum.serve("/pic/c.jpg", Response{"c"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWorkingDirectory({{"T/b.jpg", "earlier b"}});

    const std::string result = inChild([&] {
      if (!c.proc && (::unshare(CLONE_NEWNS) != 0 ||
                      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      ::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0 ||
                      std::filesystem::exists("/proc/self"))) {
        return std::string("no empty /proc");
      }
      if (!c.linkByDescriptor && !refuseLinkingByDescriptor()) {
        return std::string("no seccomp filter");
      }
      std::string report = crawl(1, 2) + "--\n";
      for (const auto& [path, contents] : shortFilesBelow(workingDirectory())) {
        report += path + "=" + contents + "\n";
      }
      return report;
    });

    EXPECT_EQ(result, "T\na.jpg\nb.jpg\nU\nc.jpg\n--\nT/a.jpg=a\nT/b.jpg=new b\nU/c.jpg=c\n");
  }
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
  serveNextListPage(2);
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed files" : "named part files");
    freshWorkingDirectory({{"T/big.jpg", "earlier"}});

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
  serveNextListPage(2);
  forum.serve("/pic/ok.jpg", Response{"ok"});
  forum.serve("/t2.html", Response{threadPage({picture("ok.jpg")})});
  for (const bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed files, " : "named part files, ") + c.name);
      freshWorkingDirectory(c.existing);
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
  const Files before{{"T/big.jpg", "earlier"}, {".bashrc", "the user's shell"}};

  // Every signal whose default action ends the program, by terminating it or
  // by dumping its core: Ctrl-C, Ctrl-\, a closed terminal, kill, timers,
  // limits, a reader gone, real-time signals. (Not SIGSEGV, SIGBUS or SIGFPE,
  // which the sanitizers' runtime takes for its own in their build.)
  const int endingSignals[] = {SIGINT,       SIGTERM,  SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2,
                               SIGALRM,      SIGPIPE,  SIGXCPU, SIGABRT, SIGVTALRM, SIGPROF,
                               SIGIO,        SIGPWR,   SIGSYS,  SIGTRAP, SIGILL,    SIGRTMIN,
                               SIGRTMIN + 1, SIGRTMAX, SIGKILL};
  for (const bool unnamed : {true, false}) {
    // Nothing can take a named file along on SIGKILL; an unnamed one goes by itself.
    for (const int signal : endingSignals) {
      if (!unnamed && signal == SIGKILL) {
        continue;
      }
      SCOPED_TRACE(std::string(unnamed ? "unnamed files, " : "named part files, ") +
                   ::strsignal(signal));
      freshWorkingDirectory(before);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // A shell may start tests with SIGINT or SIGQUIT ignored, a test
        // runner with SIGPIPE ignored; the program starts with the signals at
        // their defaults. No core is dumped into the working directory.
        for (const int caught : endingSignals) {
          if (caught != SIGKILL) {
            ::signal(caught, SIG_DFL);
          }
        }
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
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
      EXPECT_EQ(directoriesBelow(workingDirectory()), directoriesOf(before));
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
