// The walk over the forum, against a real forum on loopback, writing into a
// fresh temporary working directory: what is requested and printed in which
// order, what is saved where, and how a failure abandons the rest of its list
// page only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "crawl_fixture.h"

namespace {

using namespace sorveltest;
using sorveltest::link;  // not the system's link(2)

// The walk goes depth first: a thread's pictures are fetched before the next thread is asked for,
// and a list page's threads before the next list page. The printed lines, the request targets and
// the saved files are three views of that one walk, so a change of order or naming shows in at
// least one of them.
TEST_F(Crawl, PrintsRequestsAndWritesWhatThePagesName) {
  serveSampleForum(forum);
  // Both bounds are included: list page 3 is requested last and adds nothing to the output.
  const std::string output = crawl(1, 3);

  // A thread prints its title, then one name per picture. The blank line is the empty title of
  // /thread-7.html, whose pictures land in the working directory itself. A picture's query stays
  // part of its name, as in "b.jpg?size=big".
  EXPECT_EQ(linesOf(output), (Lines{"Alpha", "a.jpg", "b.jpg?size=big", "Beta", "packed.bin", "",
                                    "c.jpg", "missing.jpg", "Slash", "d.jpg", "Full", "Alpha",
                                    "a.jpg", "b.jpg?size=big", "Alpha", "a.jpg"}));
  // Links are joined to the forum's address as they stand, so "/thread-8.html" is asked for with
  // two slashes and a full address of another host becomes a path on this one. The redirected
  // d.jpg costs two requests but prints one line. Three transfers end in Alpha/a.jpg, the last
  // from /other/a.jpg, and a later one replaces an earlier one.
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
  // The umask can be read only by setting it, hence the call with 0 and the one that restores it.
  // With a umask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(std::filesystem::status(workingDirectory() / "Alpha" / "a.jpg").permissions(),
            static_cast<std::filesystem::perms>(0666 & ~umask));
}

// Each case serves list page 1 and thread t1.html as given; t2.html, linked
// after t1 on list page 1, must never be visited; list page 2 proves that the
// crawl goes on. Files in `existing` are there before and must stay intact.
TEST_F(Crawl, AFailureAbandonsTheRestOfItsListPageOnly) {
  // `lines` and `files` leave out what list page 2 adds, and `files` leaves out `existing`; the
  // loop below puts both in before it compares.
  struct Case {
    std::string name;
    Response listPage;
    Response thread;  // t1.html
    Lines lines;      // printed for list page 1
    Files files;      // written for list page 1
    Files existing = {};
  };
  // Lives as long as the loop, because the address in the refused connection case names its port.
  RefusingPort refusing;
  const std::string ok = picture("ok.jpg");
  const std::string later = link("t2.html", "Later");
  // t1 comes first and the link to t2 after it, so a crawl that merely skipped the failing thread
  // would go on to t2 and be caught.
  const auto page = [&](const std::string& title) {
    return Response{link("t1.html", title) + later};
  };
  const auto pictures = [](const std::vector<std::string>& addresses) {
    return Response{threadPage(addresses)};
  };
  // The ftp, gopher, dict and refused addresses all end in ok.jpg, so a failed transfer that
  // touched its target would change this very file.
  const Files earlier{{"T/ok.jpg", "earlier"}};
  // Paths that the hidden titles and names below aim at: title ".ssh" with picture
  // "authorized_keys" would overwrite the second file, and title "." with picture ".bashrc" the
  // first.
  const Files dotfiles{{".bashrc", "the user's shell"},
                       {".ssh/authorized_keys", "the user's keys"},
                       {".config/autostart/keep.desktop", "the user's own"}};
  // A picture's name, which is what follows the last slash of its address, is printed before the
  // transfer is tried, so the failing one still shows: {ok, "images/x.jpg", ok} prints ok.jpg and
  // x.jpg but not the third. An address ending in a slash prints an empty line. Titles are judged
  // as written: ".ssh/../T" is refused although it would resolve to T. The NUL titles need an
  // explicit length, since a plain literal would end at the NUL. The last case has no failure, and
  // its four threads must all be saved.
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
    // Starts from an empty directory, since the comparisons below cover everything in it and
    // leftovers of the case before would count as faults.
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directory(workingDirectory());
    for (const auto& [path, contents] : c.existing) {
      std::filesystem::create_directories((workingDirectory() / path).parent_path());
      // The temporary stream closes at the end of the statement, so the contents are on disk
      // before the crawl starts.
      std::ofstream(workingDirectory() / path) << contents;
    }
    forum.serve("/forum-59-1.html", c.listPage);
    forum.serve("/t1.html", c.thread);
    // A complete thread with a good picture, so that a wrong visit would succeed and show in the
    // output, the files and the requests.
    forum.serve("/t2.html", Response{threadPage({ok})});
    forum.serve("/t3.html", Response{threadPage({ok})});
    forum.serve("/pic/ok.jpg", Response{"ok"});
    // These pictures can be fetched, so if a dotfile stays intact it is because the name was
    // refused, not because the transfer failed.
    for (const char* hidden : {"/pic/authorized_keys", "/pic/update.desktop", "/pic/.bashrc"}) {
      forum.serve(hidden, Response{"planted by a stranger"});
    }
    // Answered like any picture, which leaves the empty file name as the reason for the failure.
    forum.serve("/pic/", Response{"a directory listing"});
    forum.serve("/pic/reset.jpg", Response{.generated = 300000, .fault = "reset"});
    forum.serve("/pic/short.jpg", Response{.generated = 300000, .fault = "short"});
    // The server's 10 seconds of silence outlast the 3 seconds the client is given below, so the
    // client is the one to give up.
    forum.serve("/pic/stall.jpg",
                Response{.generated = 300000, .fault = "stall", .stallSeconds = 10});
    forum.serve("/pic/trickle.jpg", Response{.generated = 1 << 20, .fault = "trickle"});
    forum.serve("/pic/to-file.jpg", Response{"", {{"Location", "file:///etc/passwd"}}, 302});
    // Leads back to itself, so nothing but the client's own limit on redirects ends it.
    forum.serve("/pic/loop.jpg", Response{"", {{"Location", "/pic/loop.jpg"}}, 302});
    serveNextListPage(2);
    // The forum's record of requests grows from case to case; this marks where the current one
    // begins.
    const std::size_t requestsBefore = forum.requests().size();

    // Short stall and time limits keep the stalling and trickling cases quick;
    // the rest answer at once.
    sorvelshe::Settings settings = forum.settings(1, 2);
    // The stall limit is below the two total limits, so a silent server meets it first. A
    // trickling one keeps sending, and the total of 4 seconds has to stop it.
    settings.stallSeconds = 3;
    settings.pageSeconds = 4;
    settings.pictureSeconds = 4;
    const std::string output = crawl(settings);

    Lines lines = c.lines;
    // What list page 2 prints: the crawl reached it in spite of the failure on list page 1.
    lines.insert(lines.end(), {"Next", "n.jpg"});
    EXPECT_EQ(linesOf(output), lines);
    Files files = c.files;
    // Adds the earlier files with their old contents, so both a changed and a deleted one fail the
    // comparison.
    files.insert(c.existing.begin(), c.existing.end());
    files["Next/n.jpg"] = "n";
    EXPECT_EQ(filesBelow(workingDirectory()), files) << "(no partial or part file may remain)";
    // Directories are compared apart from files, because an empty one would not show in the list
    // of files: a thread whose first picture fails must not leave its directory behind.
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
    // Looks at the parent directory, where a title such as "../x" or "a/../../x" would have put
    // its pictures.
    EXPECT_EQ(besideWorkingDirectory(), Lines{"work"}) << "something was written outside";
  }
}

// Each of the three list pages fails to connect; the crawl must still return normally, with
// nothing printed or saved.
TEST_F(Crawl, GoesOnWhenNoListPageCanBeReached) {
  RefusingPort refusing;
  sorvelshe::Settings settings = forum.settings(1, 3);
  settings.forumHost = "127.0.0.1:" + std::to_string(refusing.port());
  EXPECT_EQ(crawl(settings), "");
  EXPECT_EQ(filesBelow(workingDirectory()), Files{});
}

// Each page hides one good link in or after difficult content. The crawl must find that link and
// print nothing for the rest.
TEST_F(Crawl, ReadsHostilePagesWhole) {
  struct Case {
    std::string name;
    Response listPage;
    Lines lines;
  };
  std::string manyLinks;
  // Near misses that must not be taken for threads: the addresses end in .htm and the elements
  // close with the wrong tag. Together they make about 3 MB.
  for (int i = 0; i < 100000; ++i) {
    manyLinks += "<a href=\"forum-" + std::to_string(i) + ".htm\">x</p>";
  }
  // The padding of 32LL << 20 is 33,554,432 bytes. In the broken title, C3 cannot pair with "(" in
  // either encoding and becomes U+FFFD, D6 D0 is 中 in GBK, and the last D6 lacks its second byte
  // and becomes U+FFFD too. The link cut off in mid-address is dropped without harm to the one
  // before it.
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

// Thread B fails on its third picture, so its fourth picture and the whole of thread C are given
// up, while A, the first two pictures of B and list page 6 are kept.
TEST_F(Crawl, FailingOnTheThirdPictureOfTheSecondThreadOfPage5) {
  forum.serveListPage(4, link("a.html", "Four"));
  forum.serveListPage(5, link("a.html", "A") + link("b.html", "B") + link("c.html", "C"));
  forum.serveListPage(6, link("d.html", "D"));
  forum.serve("/a.html", Response{threadPage({picture("1.jpg")})});
  forum.serve("/b.html", Response{threadPage({picture("1.jpg"), picture("2.jpg"),
                                              picture("reset.jpg"), picture("4.jpg")})});
  forum.serve("/c.html", Response{threadPage({picture("1.jpg")})});
  forum.serve("/d.html", Response{threadPage({picture("4.jpg")})});
  // Each body is the picture's own name, so a file's contents tell which picture it came from.
  // 4.jpg is served and arrives for D, so its absence from B comes from the abandoned list page.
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
  // /pic/reset.jpg appears once: a failed transfer is not tried again. /c.html does not appear at
  // all.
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
  // Gives the redirect a charset that contradicts the page it leads to, so using the wrong one
  // garbles the title.
  const auto redirect = [](const std::string& to, const std::string& contentType) {
    return Response{"", {{"Location", to}, {"Content-Type", contentType}}, 302};
  };
  // No charset is declared here, and the bytes are read as GBK. E9 46 is 镕, a character outside
  // GB2312, whose second bytes start at A1.
  forum.serve("/forum-59-1.html", Response{link("t1.html", gbk) + link("t2.html", "\xE9\x46")});
  // The same two bytes under a declared gb2312 must give 镕 as well, so that label has to be read
  // as the larger GBK.
  forum.serve("/forum-59-2.html", Response{link("t1.html", "\xE9\x46"),
                                           {{"Content-Type", "text/html; charset=gb2312"}}});
  // The page is UTF-8. Read by the redirect's windows-1251, the first letter's bytes D0 9F would
  // turn into two characters.
  forum.serve("/forum-59-3.html", redirect("/utf8.html", "text/html; charset=windows-1251"));
  forum.serve("/utf8.html", Response{link("t1.html", "Привет")});
  // The reverse: the page is windows-1251, and its first bytes CF F0 are not valid UTF-8.
  forum.serve("/forum-59-4.html", redirect("/cp1251.html", "text/html; charset=utf-8"));
  forum.serve("/cp1251.html", Response{link("t2.html", windows1251),
                                       {{"Content-Type", "text/html; charset=windows-1251"}}});
  // t1 holds a.jpg and t2 holds b.jpg, so the two pages that share the title Привет, and the two
  // that share 镕, can be told apart within one directory.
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

TEST_F(Crawl, MainRequestsListPages1To1199OfTheBuiltInForum) {
  // The built-in host is reached through a proxy, which is the local forum. A client sends a proxy
  // the full address as the request target, so the pages are served and expected under full
  // addresses.
  const std::string forumAddress = "http://" + sorvelshe::builtInSettings().forumHost;
  // Only the last list page has a thread; the 1198 before it must pass without printing anything.
  forum.serve(forumAddress + "/forum-59-1199.html", Response{link("last.html", "Last")});
  forum.serve(forumAddress + "/last.html", Response{threadPage({forumAddress + "/pic/z.jpg"})});
  forum.serve(forumAddress + "/pic/z.jpg", Response{"z"});
  std::string output;
  {
    WorkingDirectory inside(workingDirectory());
    // main() writes to the process's standard output, so the descriptor itself is captured. Its
    // text is taken inside this block, while the capture is still in place.
    sorveltest::CapturedOutput standardOutput(STDOUT_FILENO);
    ::setenv("http_proxy", forum.address("").c_str(), 1);
    sorvelshe::main();
    ::unsetenv("http_proxy");
    output = standardOutput.text();
  }
  EXPECT_EQ(output, "Last\nz.jpg\n");
  Lines expected;
  // 1199 list pages, then the thread and its picture after the last: 1201 targets in all.
  for (int listPage = 1; listPage <= 1199; ++listPage) {
    expected.push_back(forumAddress + "/forum-59-" + std::to_string(listPage) + ".html");
    if (listPage == 1199) {
      expected.insert(expected.end(), {forumAddress + "/last.html", forumAddress + "/pic/z.jpg"});
    }
  }
  EXPECT_EQ(forum.targets(), expected);
  // Even the very first request names list page 1 as its referrer.
  EXPECT_EQ(forum.requests().front().header("Referer"), forumAddress + "/forum-59-1.html");
  EXPECT_EQ(filesBelow(workingDirectory()), (Files{{"Last/z.jpg", "z"}}));
}

}  // namespace
