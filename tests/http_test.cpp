// The HTTP client through the crawl, against real servers on loopback: the
// request headers, compression, framing and bytes that nobody asked for,
// kept-alive connections, page limits, verified https peers, name lookups and
// international host names.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <langinfo.h>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crawl_fixture.h"

namespace {

using namespace sorveltest;
using sorveltest::link;  // not the system's link(2)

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
  serveNextListPage(2);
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

// A picture server that misbehaves, on plain HTTP, over TLS or over HTTP/2.
// List page 1's thread T names p.jpg, which it answers as a case says and of
// which an earlier copy exists; list page 2's thread U then names q.jpg on
// the same server, where a kept-alive connection may wait, and q.jpg must get
// its own answer whatever p.jpg left behind.
class PictureServer : public Crawl {
 protected:
  struct Case {
    std::string name;
    std::string server;                   // "http", "https" or "h2": where p.jpg and q.jpg are
    Response answer;                      // p.jpg's
    std::string saved;                    // what p.jpg holds afterwards: "earlier" when it fails
    std::optional<Response> thread = {};  // T's page, when that is what misbehaves
    bool tunneled = false;                // https through the forum as the proxy (CONNECT)
    Response next = Response{"q"};        // q.jpg's, which must end as "q"
  };

  // A whole response with this body, as a server could smuggle it.
  static std::string response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // A chunked body in one chunk, followed by these trailer fields.
  static std::string chunkedWithTrailers(const std::string& body, const std::string& trailers) {
    std::ostringstream framed;
    framed << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n" << trailers << "\r\n";
    return framed.str();
  }

  // The address of a picture on `server`. Plain pictures come from the forum
  // under another name, so that they have connections of their own.
  std::string pictureAt(const std::string& server, const std::string& path) const {
    if (server == "http") {
      return "http://localhost:" + std::to_string(forum.port()) + path;
    }
    return secure.tlsAddress(server == "https" ? "good" : "h2", path);
  }

  void expectAnswered(const Case& c) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(workingDirectory());
    std::filesystem::create_directories(workingDirectory() / "T");
    std::ofstream(workingDirectory() / "T" / "p.jpg") << "earlier";
    TestForum& pictures = c.server == "http" ? forum : secure;
    pictures.serve("/pic/p.jpg", c.answer);
    pictures.serve("/pic/q.jpg", c.next);
    pictures.serve("/tr/q.jpg", Response{"OTHER"});
    forum.serveListPage(1, link("t.html", "T"));
    forum.serve("/t.html",
                c.thread ? *c.thread : Response{threadPage({pictureAt(c.server, "/pic/p.jpg")})});
    forum.serve("/other.html", Response{threadPage({pictureAt(c.server, "/tr/q.jpg")})});
    forum.serveListPage(2, link("u.html", "U"));
    forum.serve("/u.html", Response{threadPage({pictureAt(c.server, "/pic/q.jpg")})});
    const std::size_t forumBefore = forum.targets().size();
    const std::size_t secureBefore = secure.targets().size();

    sorvelshe::Settings settings = forum.settings(1, 2);
    settings.certificateAuthorities = secure.settings(1, 1).certificateAuthorities;
    const Lines lines = linesOf(c.tunneled ? inChild([&] {
      ::setenv("https_proxy", forum.address("").c_str(), 1);
      ::unsetenv("no_proxy");
      ::unsetenv("NO_PROXY");
      return crawl(settings);
    })
                                           : crawl(settings));

    EXPECT_EQ(lines, (Lines{"T", "p.jpg", "U", "q.jpg"}));
    EXPECT_EQ(fingerprinted(filesBelow(workingDirectory())),
              fingerprinted({{"T/p.jpg", c.saved}, {"U/q.jpg", "q"}}));
    // Each asked once, but for q.jpg on a connection dropped as it came and
    // p.jpg where its server bids curl ask again over HTTP/1.1, and nothing
    // that no page named.
    Lines requested;
    std::size_t tunnels = 0;
    for (const TestForum* server : {&forum, &secure}) {
      const Lines targets = server->targets();
      for (std::size_t i = server == &forum ? forumBefore : secureBefore; i < targets.size(); ++i) {
        if (targets[i].starts_with("/")) {
          requested.push_back(targets[i]);
        } else {
          ++tunnels;  // CONNECT's target is host:port
        }
      }
    }
    std::sort(requested.begin(), requested.end());
    Lines named{"/forum-59-1.html", "/forum-59-2.html", "/pic/p.jpg",
                "/pic/q.jpg",       "/t.html",          "/u.html"};
    if (c.next.fault == "drop-reused") {
      named.push_back("/pic/q.jpg");
    }
    if (c.answer.fault == "http11-required") {
      named.push_back("/pic/p.jpg");
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(requested, named);
    EXPECT_EQ(tunnels > 0, c.tunneled);
  }

  TestForum secure{true};
};

// No response answers another request, no trailer reframes or redirects a
// response, and no cut picture passes for whole.
TEST_F(PictureServer, TakesNoAnswerForAnotherRequestAndNoCutPictureForWhole) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string smuggled = response("SMUGGLED");
  const Response chunked{.headers = {{"Transfer-Encoding", "chunked"}}};
  const auto withBody = [](Response answer, std::string body, int status = 200) {
    answer.body = std::move(body);
    answer.status = status;
    return answer;
  };
  const std::string tracedPage = threadPage({pictureAt("http", "/pic/p.jpg")});
  const Case cases[] = {
      // The body's last bytes and a whole response in one TLS record: curl
      // reads only the body's length, and OpenSSL keeps the rest decrypted.
      {"a TLS record that ends a body and holds another response", "https",
       Response{.records = {head, "ppppp" + smuggled}}, "ppppp"},
      // Plain HTTP is never HTTP/2, whatever a status line says.
      {"a status line saying HTTP/2 on plain HTTP, then a response while idle", "http",
       Response{.unsolicited = smuggled,
                .unsolicitedWhen = "/forum-59-2.html",
                .records = {"HTTP/2 200\r\nContent-Length: 1\r\n\r\np"}},
       "p"},
      {"a chunked 302 without Location whose trailer names another picture", "http",
       withBody(chunked, chunkedWithTrailers("PIC-BODY", "Location: /tr/q.jpg\r\n"), 302),
       "PIC-BODY"},
      {"a chunked 302 thread page without Location whose trailer names another page", "http",
       Response{"earlier"}, "earlier",
       withBody(chunked, chunkedWithTrailers(tracedPage, "Location: /other.html\r\n"), 302)},
      {"a chunked picture whose trailers hold differing lengths", "http",
       withBody(chunked,
                chunkedWithTrailers("chunked", "Content-Length: 5\r\nContent-Length: 7\r\n")),
       "chunked"},
      {"a 404 with a field named like a status line", "http",
       Response{"not found", {{"HTTP/1.1 200 OK", "x"}}, 404}, "earlier"},
      {"differing lengths around a field named like a status line", "http",
       Response{"thirteen bytes",
                {{"Content-Length", "5"}, {"HTTP/1.1 200 OK", "x"}, {"Content-Length", "13"}}},
       "earlier"},
      // Without a length, only the end of the TLS connection ends the body,
      // and without close_notify nothing says that the server ended it.
      {"a body without length cut by a TCP close without close_notify", "https",
       Response{.generated = 1056, .fault = "short", .noLength = true}, "earlier"},
      {"a whole body without length ended by a TCP close without close_notify", "https",
       Response{.generated = 1056, .noLength = true}, "earlier"},
      // curl asks again over HTTP/1.1 by itself, and would join the answers.
      {"an HTTP/2 picture cut by HTTP_1_1_REQUIRED once half of it came", "h2",
       Response{.generated = 10000, .fault = "http11-required"}, "earlier"},
      // libcurl 7.88 ends a picture by its length alone; the DATA beyond it
      // are lost with the connection, unseen.
      {"an HTTP/2 picture with more DATA than its length, then a connection error", "h2",
       Response{.generated = 10000, .fault = "excess-then-error"}, "earlier"},
      // libcurl 7.88 ends a stream reset with NO_ERROR as if it had ended
      // whole, so without a length no picture over HTTP/2 is.
      {"an HTTP/2 picture without length reset with NO_ERROR half-way", "h2",
       Response{.generated = 10000, .fault = "reset", .noLength = true}, "earlier"},
      {"an HTTP/2 picture without length, whole", "h2",
       Response{.generated = 10000, .noLength = true}, "earlier"},
  };
  for (const Case& c : cases) {
    expectAnswered(c);
  }
}

// Where readers of HTTP/1.1 part ways, one takes for a picture what another
// takes for a head or for the next response: such a picture fails, whichever
// reading curl would choose, and the next request still gets its own answer.
TEST_F(PictureServer, TakesNoResponseThatReadersReadDifferently) {
  using namespace std::string_literals;
  const auto sent = [](std::string bytes) {
    return Response{.fault = "close", .records = {std::move(bytes)}};
  };
  const std::string smuggled = response("SMUGGLED");
  const Case cases[] = {
      {"a head cut short by the connection's end", "http", sent("HTTP/1.1 200 OK\r\n"), "earlier"},
      {"a NUL line inside a head", "http",
       sent("HTTP/1.1 200 OK\r\n\0\r\nContent-Length: 8\r\n\r\nPIC-BODY"s), "earlier"},
      {"a line of a bare CR inside a head", "http",
       sent("HTTP/1.1 200 OK\r\nX-A: b\r\n\r\r\nContent-Length: 8\r\n\r\nPIC-BODY"), "earlier"},
      {"two spaces before a 404", "http",
       sent("HTTP/1.1  404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"), "earlier"},
      {"a version that is no number", "http",
       sent("HTTP/x.1 200 OK\r\nContent-Length: 8\r\n\r\nPIC-BODY"), "earlier"},
      {"a space before a Content-Length's colon", "http",
       sent("HTTP/1.1 200 OK\r\nContent-Length : 8\r\n\r\nPIC-BODY" + smuggled), "earlier"},
      {"a folded Content-Length", "http",
       sent("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n 0\r\n\r\nPIC-BODY" + smuggled), "earlier"},
      {"a redirect with two Location fields that differ", "http",
       sent("HTTP/1.1 302 Found\r\nLocation: /tr/q.jpg\r\nLocation: /pic/q.jpg\r\n"
            "Content-Length: 0\r\n\r\n"),
       "earlier"},
      {"a switch of protocols that nobody asked for", "http",
       sent("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nNOT-A-PICTURE"), "earlier"},
      {"a chunk size that is not all hex digits", "http",
       sent("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "8\r\nPIC-BODY\r\n0x6\r\n\r\nABCD\r\n0\r\n\r\n"),
       "earlier"},
      {"chunked with a parameter", "http",
       sent("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;q=1\r\n\r\n"
            "8\r\nPIC-BODY\r\n0\r\n\r\n"),
       "earlier"},
      {"a transfer coding that is no token, then chunked", "http",
       sent("HTTP/1.1 200 OK\r\nTransfer-Encoding: f chunked\r\n\r\n5\r\nPIC-A\r\n0\r\n\r\n"),
       "earlier"},
      {"chunked before another transfer coding", "http",
       sent("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
            "8\r\nPIC-BODY\r\n0\r\n\r\n"),
       "earlier"},
      // curl trims a vertical tab or form feed as space; a strict reader
      // refuses the field, a lenient one reads no chunked there.
      {"chunked followed by a vertical tab", "http",
       sent("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\v\r\n\r\n5\r\nPIC-A\r\n0\r\n\r\n"),
       "earlier"},
      {"a length beside chunked followed by a form feed", "https",
       sent("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\f\r\n\r\n"
            "5\r\nPIC-A\r\n0\r\n\r\n"),
       "earlier"},
      {"a Content-Encoding with a form feed", "http",
       sent("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\f\r\nContent-Length: 8\r\n\r\nPIC-BODY"),
       "earlier"},
      {"an HTTP/1.0 keep-alive with a vertical tab", "http",
       sent("HTTP/1.0 200 OK\r\nConnection: keep-alive\v\r\nContent-Length: 8\r\n\r\nPIC-BODY"),
       "earlier"},
      // At a line that begins with a NUL, curl drops the rest of its read
      // unseen and reads the next one as if nothing had been there.
      {"a NUL line where a status line belongs, then a response in the next read", "http",
       Response{
           .fault = "close",
           .records = {"HTTP/1.1 100 Continue\r\n\r\n\0x\r\n"s, "HTTP/1.1 200 OK\r\n\r\nSMUGGLED"},
           .recordPauseMs = 50},
       "earlier"},
      {"a redirect whose head ends only after a NUL line's rest", "http",
       Response{.fault = "close",
                .records = {"HTTP/1.1 302 OK\r\nLocation: /tr/q.jpg\r\n\0ab"s, "\r\nmore\r\n"},
                .recordPauseMs = 50},
       "earlier"},
  };
  for (const Case& c : cases) {
    expectAnswered(c);
  }
  // Transfer codings that do not end in chunked leave the body to the
  // connection's end, whatever length is given beside them; over TLS a TCP
  // close without close_notify may be anyone's.
  for (const std::string coding : {"identity", "gzip", ""}) {
    expectAnswered({"a length beside the transfer coding '" + coding + "', cut over TLS", "https",
                    sent("HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding +
                         "\r\nContent-Length: 7\r\n\r\nabc"),
                    "earlier"});
  }
}

// What is framed and whole is saved, whichever way its end is told.
TEST_F(PictureServer, SavesPicturesWhoseEndIsToldWhole) {
  const std::string picture = generatedBody(10000);
  const Case cases[] = {
      {"a body without length over TLS ended with close_notify", "https",
       Response{.body = picture, .noLength = true, .closeNotify = true}, picture},
      {"an HTTP/2 picture with a length", "h2", Response{picture}, picture},
      {"an HTTP/2 picture with a length reset with NO_ERROR once whole", "h2",
       Response{
           .body = picture + picture, .headers = {{"content-length", "10000"}}, .fault = "reset"},
       picture},
      {"a response in a TLS record of its own after the body", "https",
       Response{.records = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "ppppp",
                            response("SMUGGLED")}},
       "ppppp"},
      {"a response in the TLS record that holds a whole picture", "https",
       Response{
           .records = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nppppp" + response("SMUGGLED")}},
       "ppppp"},
      {"a response in the TLS record that ends a chunked picture", "https",
       Response{.records = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                            chunkedWithTrailers("ppppp", "") + response("SMUGGLED")}},
       "ppppp"},
      {"a response right behind a chunked picture", "http",
       Response{.records = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunkedWithTrailers("ppppp", "") + response("SMUGGLED")}},
       "ppppp"},
      {"chunks with extensions, bare line feeds and trailers", "http",
       Response{.records = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3;name=value\r\nPIC\r\n5 ; x\n-BODY\n0\r\nX-T: 1\r\n\r\n"}},
       "PIC-BODY"},
      // An interim head's fields say nothing about the final response.
      {"an interim 103 head with a length and Location before a 302 without", "http",
       Response{.records = {"HTTP/1.1 103 Early Hints\r\nContent-Length: 99\r\n"
                            "Location: /tr/q.jpg\r\n\r\n"
                            "HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nppppp"}},
       "ppppp"},
      {"an interim head with differing lengths", "http",
       Response{.records = {"HTTP/1.1 103 Early Hints\r\nContent-Length: 5, 6\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nppppp"}},
       "ppppp"},
      {"a chunk size of 16 digits", "http",
       Response{.records = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "0000000000000005\r\nppppp\r\n0\r\n\r\n"}},
       "ppppp"},
      // The proxy's answer to CONNECT is no head of the picture's response.
      {"a 404 through a proxy's tunnel",
       "https",
       Response{"not found", {}, 404},
       "earlier",
       {},
       true},
      {"a picture through a proxy's tunnel", "https", Response{picture}, picture, {}, true},
      // The next picture's request must go on a fresh connection.
      {"a picture after which the server ends its TLS connection", "https",
       Response{.body = picture, .closeNotify = true}, picture},
      {"an HTTP/2 picture after which the server ends its connection without GOAWAY", "h2",
       Response{.body = picture, .closeNotify = true}, picture},
      {"an HTTP/2 picture after which the server sends a PING and closes TCP", "h2",
       Response{.body = picture, .fault = "close"}, picture},
      // The server ends the kept-alive connection just as the next request
      // comes: it goes out again on a fresh one.
      {"a picture whose connection its server drops as the next request comes",
       "http",
       Response{picture},
       picture,
       {},
       false,
       Response{.body = "q", .fault = "drop-reused"}},
      {"an HTTP/2 picture whose connection its server drops as the next request comes",
       "h2",
       Response{picture},
       picture,
       {},
       false,
       Response{.body = "q", .fault = "drop-reused"}},
  };
  for (const Case& c : cases) {
    expectAnswered(c);
  }
}

// A picture server that sends two stray bytes after each picture costs only
// the picture's own connection: the forum's stays, and so do the pictures'
// TLS sessions and the DNS cache.
TEST_F(Crawl, DropsOnlyTheConnectionThatHoldsStrayBytes) {
  constexpr int threads = 20;
  const std::string pictureHost = "http://localhost:" + std::to_string(forum.port());
  std::string listPage;
  Lines expected;
  Files files;
  for (int thread = 1; thread <= threads; ++thread) {
    const std::string number = std::to_string(thread);
    listPage += link("t" + number + ".html", "T" + number);
    forum.serve("/t" + number + ".html",
                Response{threadPage({pictureHost + "/pic/" + number + ".jpg"})});
    forum.serve("/pic/" + number + ".jpg",
                Response{.body = "picture " + number,
                         .unsolicited = "xx",
                         .unsolicitedWhen = "/t" + std::to_string(thread + 1) + ".html"});
    expected.insert(expected.end(), {"T" + number, number + ".jpg"});
    files["T" + number + "/" + number + ".jpg"] = "picture " + number;
  }
  forum.serveListPage(1, listPage);

  EXPECT_EQ(linesOf(crawl(1, 1)), expected);
  EXPECT_EQ(filesBelow(workingDirectory()), files);
  std::set<int> forumConnections;
  std::set<int> pictureConnections;
  for (const sorveltest::Request& request : forum.requests()) {
    (isPictureRequest(request) ? pictureConnections : forumConnections).insert(request.clientPort);
  }
  RecordProperty("forum_connections", static_cast<int>(forumConnections.size()));
  RecordProperty("picture_connections", static_cast<int>(pictureConnections.size()));
  EXPECT_EQ(forumConnections.size(), 1u) << "for " << threads + 1 << " forum requests";
  // Every picture but the first finds stray bytes on the connection it would reuse.
  EXPECT_EQ(pictureConnections.size(), static_cast<std::size_t>(threads));
}

TEST_F(Crawl, SurvivesAServerThatClosesKeptAliveConnections) {
  forum.closeEvery(2);
  std::string listPage;
  Lines expected;
  Files files;
  for (int thread = 1; thread <= 4; ++thread) {
    const std::string name = 't' + std::to_string(thread);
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

// A page is decoded by the MIME type that all of its Content-Type fields give
// together, as browsers read them, not by the last field alone.
TEST_F(Crawl, DecodesPagesByEveryContentTypeField) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string title;
  };
  const std::string big5Title = "\xBB\x4F\xC6\x57\xC1\x63\xC5\xE9";  // 臺灣繁體 in Big5
  const Case cases[] = {
      {"a second field of the same type without charset",
       {{"Content-Type", "text/html; charset=big5"}, {"Content-Type", "text/html"}},
       "臺灣繁體"},
      {"a list in one field", {{"Content-Type", "text/html; charset=big5, text/html"}}, "臺灣繁體"},
      {"a second field that says */*",
       {{"Content-Type", "text/html; charset=big5"}, {"Content-Type", "*/*"}},
       "臺灣繁體"},
      // Another type forgets the charset: the bytes are no UTF-8, so GB18030.
      {"a second field of another type",
       {{"Content-Type", "text/html; charset=big5"}, {"Content-Type", "text/plain"}},
       "籓芖羉砰"},
  };
  int listPage = 0;
  Lines expected;
  for (const Case& c : cases) {
    forum.serve("/forum-59-" + std::to_string(++listPage) + ".html",
                Response{link("t.html", big5Title), c.headers});
    expected.push_back(c.title);
  }
  forum.serve("/t.html", Response{threadPage({})});
  const Lines lines = linesOf(crawl(1, listPage));
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], expected[i]) << cases[i].name;
  }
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
    if (!name.empty()) {
      name += '.';
    }
    name.append(message, at + 1, length);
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

// Gives this process, a test's child, a mount namespace of its own in which
// names come from `hosts` alone, the file the system's resolver reads for
// each lookup. Without root, a user namespace makes that possible where the
// system allows one. Whether it could.
bool resolveFromHostsFile(const std::filesystem::path& hosts) {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (user != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return false;
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << user << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << group << " 1";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  const std::filesystem::path nsswitch = hosts.parent_path() / "nsswitch.conf";
  std::ofstream(nsswitch) << "hosts: files\n";
  // A name service cache would answer from outside these files.
  return ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0 &&
         (!std::filesystem::exists("/run/nscd") ||
          ::mount("tmpfs", "/run/nscd", "tmpfs", 0, "size=64k") == 0);
}

// Console lines that, as each one ends, are handed to a function.
class WatchedLines : public std::streambuf {
 public:
  explicit WatchedLines(std::function<void(const std::string&)> watch) : watch_(std::move(watch)) {}
  const std::string& all() const { return all_; }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      all_ += traits_type::to_char_type(c);
      if (c == '\n') {
        watch_(all_.substr(line_, all_.size() - 1 - line_));
        line_ = all_.size();
      }
    }
    return c;
  }

 private:
  std::function<void(const std::string&)> watch_;
  std::string all_;
  std::size_t line_ = 0;
};

// A crawl runs for hours, and picture hosts move: a name is looked up again
// for every new connection, whatever curl would have kept, while a kept-alive
// connection is reused as before. Here the picture host's name leads nowhere
// at first; it moves to the forum's address before the second thread.
TEST_F(Crawl, LooksUpAPictureHostAgainForEveryNewConnection) {
  const std::filesystem::path hosts = scratch.path() / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.2 pictures.sorvel.test\n";
  const std::string pictures = "http://pictures.sorvel.test:" + std::to_string(forum.port());
  forum.serveListPage(1, link("t1.html", "T1"));
  forum.serve("/t1.html", Response{threadPage({pictures + "/pic/a.jpg"})});
  forum.serveListPage(2, link("t2.html", "T2"));
  forum.serve("/t2.html", Response{threadPage({pictures + "/pic/b.jpg", pictures + "/pic/c.jpg"})});
  for (const char* name : {"a", "b", "c"}) {
    forum.serve(std::string("/pic/") + name + ".jpg", Response{name});
  }

  const std::string result = inChild([&] {
    if (!resolveFromHostsFile(hosts)) {
      return std::string("no private mount namespace");
    }
    WatchedLines lines([&](const std::string& line) {
      if (line == "T2") {  // printed before its thread page is asked for
        std::ofstream(hosts) << "127.0.0.1 localhost pictures.sorvel.test\n";
      }
    });
    std::ostream console(&lines);
    WorkingDirectory inside(workingDirectory());
    sorvelshe::crawl(forum.settings(1, 2), sorvelshe::Console(console, false));
    return lines.all();
  });
  if (result == "no private mount namespace") {
    GTEST_SKIP() << "this system offers no private mount namespace";
  }

  EXPECT_EQ(linesOf(result), (Lines{"T1", "a.jpg", "T2", "b.jpg", "c.jpg"}));
  EXPECT_EQ(filesBelow(workingDirectory()), (Files{{"T2/b.jpg", "b"}, {"T2/c.jpg", "c"}}));
  std::set<int> pictureConnections;
  for (const sorveltest::Request& request : forum.requests()) {
    if (isPictureRequest(request)) {
      pictureConnections.insert(request.clientPort);
    }
  }
  EXPECT_EQ(pictureConnections.size(), 1u) << "b.jpg and c.jpg on one kept-alive connection";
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
      {"rejected by UTS #46", "http://xn--zz.图片.example/pic/6.jpg", "", ""},
      {"a redirect to a CJK host", redirecting(7), "http://图片.example/pic/7.jpg",
       cjk + "/pic/7.jpg"},
      {"a scheme-relative redirect", redirecting(8), "//图片.example/pic/8.jpg",
       cjk + "/pic/8.jpg"},
      {"a redirect to a rejected host", redirecting(9), "http://xn--zz.图片.example/pic/9.jpg", ""},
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

// A redirect's Location is read as the URL Standard reads it, against the
// address that got the redirect, and curl sends exactly what it serialises;
// every host goes through the standard's host parser (UTS #46, then the IPv4
// forms), also in an address that a page names; no request carries
// credentials; and the Referer is list page 1's address as it is requested.
// The forum answers as the proxy of every host, so it sees each address asked
// for, host included. Each case is the one picture of a list page of its own.
TEST_F(Crawl, ReadsLocationsAndHostsAsTheUrlStandardDoes) {
  struct Case {
    std::string name;
    std::string address;                  // the picture's, as its thread page names it
    std::optional<std::string> location;  // where a 302 for that address leads, if one comes
    Lines requested;                      // every address then asked for, in order
  };
  const std::string here = forum.address("");  // http://127.0.0.1:port
  const auto redirecting = [&](int number) {
    return forum.address("/d/" + std::to_string(number) + "/p.jpg");
  };
  const std::string withCredentials = "http://user:secret@" + forum.host();
  const std::vector<Case> cases = {
      {"a fragment alone: the address itself again, until the redirect limit", redirecting(1),
       "#top", Lines(11, redirecting(1))},
      {"an empty Location: the same", redirecting(2), "", Lines(11, redirecting(2))},
      {"http: and one slash: a path on the same host",
       redirecting(3),
       "http:/hs/z.jpg",
       {redirecting(3), here + "/hs/z.jpg"}},
      {"a backslash ends the authority: no credentials",
       redirecting(4),
       "http://evil.example\\@127.0.0.1/x.jpg",
       {redirecting(4), "http://evil.example/@127.0.0.1/x.jpg"}},
      {"a tab removed", redirecting(5), "/pic/a\tb.jpg", {redirecting(5), here + "/pic/ab.jpg"}},
      {"a backslash read as a slash",
       redirecting(6),
       "/pic\\c.jpg",
       {redirecting(6), here + "/pic/c.jpg"}},
      {"dot segments resolved, %2e%2E among them, and the fragment dropped",
       redirecting(7),
       "../e/./f/%2e%2E/g.jpg?x y#f",
       {redirecting(7), here + "/d/e/g.jpg?x%20y"}},
      {"each part percent-encoded by its own set, and sent so",
       redirecting(8),
       "/q/{a}|b^c?'\"<>`{}",
       {redirecting(8), here + "/q/%7Ba%7D|b%5Ec?%27%22%3C%3E`{}"}},
      {"credentials dropped",
       redirecting(9),
       withCredentials + "/pic/c.jpg",
       {redirecting(9), here + "/pic/c.jpg"}},
      {"a full-width hex IPv4 host",
       redirecting(10),
       "//０x7f.1/pic/w.jpg",
       {redirecting(10), "http://127.0.0.1/pic/w.jpg"}},
      {"IPv4 inside IPv6, compressed",
       redirecting(11),
       "http://[::127.0.0.1]/v6.jpg",
       {redirecting(11), "http://[::7f00:1]/v6.jpg"}},
      {"dot segments of the address that got the redirect resolved first",
       here + "/r/a/../b/p.jpg",
       "../../x.jpg",
       {here + "/r/a/../b/p.jpg", here + "/x.jpg"}},
      {"a host the standard refuses: nothing",
       redirecting(12),
       "http://1.2.3.08/x.jpg",
       {redirecting(12)}},
      {"a page's full-width hex IPv4 host",
       "http://０x7f.1/pic/h.jpg",
       {},
       {"http://127.0.0.1/pic/h.jpg"}},
      {"a page's host of letters ending in a number: nothing", "http://a.b.c.1/pic/h.jpg", {}, {}},
      {"a page's IPv4 host of five parts: nothing", "http://1.2.3.4.5/pic/h.jpg", {}, {}},
      {"a page's IPv4 host with a part above 255: nothing", "http://999.1.1.1/pic/h.jpg", {}, {}},
      {"a page's IPv4 host with a bad octal part: nothing", "http://1.2.3.08/pic/h.jpg", {}, {}},
      {"a page's address with credentials",
       withCredentials + "/pic/k.jpg",
       {},
       {here + "/pic/k.jpg"}},
      {"a page's address with a line feed", here + "/pic/l\nf.jpg", {}, {here + "/pic/lf.jpg"}},
  };
  // List page 1 is the forum's under an international name; the cases follow.
  forum.serveListPage(1, link("idn.html", "IDN"));
  forum.serve("/idn.html", Response{threadPage({})});
  int listPage = 1;
  for (const Case& c : cases) {
    const std::string number = std::to_string(++listPage);
    forum.serveListPage(listPage, link("t" + number + ".html", "T" + number));
    forum.serve("/t" + number + ".html", Response{threadPage({c.address})});
    if (c.location) {
      forum.serve(c.address.substr(here.size()), Response{"", {{"Location", *c.location}}, 302});
    }
  }

  inChild([&] {
    ::setenv("http_proxy", forum.address("").c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    sorvelshe::Settings international = forum.settings(1, 1);
    international.forumHost = "论坛.example";
    crawl(international);
    crawl(2, listPage);
    return std::string();
  });

  const std::string listPage1 = "http://xn--kfsr23j.example/forum-59-1.html";
  const auto requests = forum.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, listPage1);
  // A case's pictures come after its thread page: t2.html for the first case.
  std::vector<Lines> requested(cases.size());
  std::optional<std::size_t> current;
  for (const sorveltest::Request& request : requests) {
    const std::string& target = request.target;
    if (target.find("xn--kfsr23j.example") != std::string::npos) {
      EXPECT_EQ(request.header("Referer"), listPage1) << target;
    } else if (target.ends_with(".html")) {
      const std::size_t thread = target.rfind("/t");
      current.reset();
      if (thread != std::string::npos) {
        current = std::stoul(target.substr(thread + 2)) - 2;
      }
    } else if (current) {
      requested.at(*current).push_back(target +
                                       (request.has("Authorization") ? " with credentials" : ""));
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requested[i], cases[i].requested) << cases[i].name;
  }
}

}  // namespace
