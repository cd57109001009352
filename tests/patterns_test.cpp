// The page rules: the two patterns against a Perl-semantics oracle
// (QRegularExpression), and what the crawl cuts from their matches.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sorvelshe/sorvelshe.h"

namespace {

// QRegularExpression works on UTF-16, while the code under test works on bytes, so captures are
// turned back into UTF-8 before the two are compared.
std::string utf8(const QString& text) {
  return text.toUtf8().toStdString();
}

// Each random page goes through both engines, and the captured texts must agree in number, order
// and content. Comparing captures rather than whole matches also checks where each group begins
// and ends.
TEST(Patterns, MatchExactlyWhatAPerlEngineMatches) {
  const auto oracle = [](std::string_view pattern) {
    // The dot must cross line ends here, because "\n" is one of the pieces and can fall inside a
    // match.
    return QRegularExpression(QString::fromUtf8(pattern.data(), int(pattern.size())),
                              QRegularExpression::DotMatchesEverythingOption);
  };
  const QRegularExpression linkOracle = oracle(sorvelshe::regular);
  const QRegularExpression pictureOracle = oracle(sorvelshe::regular2);
  // Stop here on a pattern that does not compile: its oracle could supply no matches to compare
  // with.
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
  // The fixed seed gives the same pages on every run, so a failing page comes back.
  std::mt19937 random(20261215);
  int linkMatches = 0;
  int pictureMatches = 0;
  for (int page = 0; page < 5000; ++page) {
    std::string text;
    // From 0 to 47 pieces; 0 gives an empty page, on which both sides must agree too.
    const int pieceCount = static_cast<int>(random() % 48);
    for (int i = 0; i < pieceCount; ++i) {
      text += pieces[random() % std::size(pieces)];
    }
    const QString qtext = QString::fromStdString(text);
    SCOPED_TRACE("page: " + text);

    std::vector<std::pair<std::string, std::string>> expectedLinks;
    // globalMatch goes on from the end of the previous match, so findLinks must also resume at the
    // right place, not just find the first link.
    for (auto it = linkOracle.globalMatch(qtext); it.hasNext();) {
      const QRegularExpressionMatch match = it.next();
      expectedLinks.emplace_back(utf8(match.captured("newurl")), utf8(match.captured("title")));
    }
    std::vector<std::pair<std::string, std::string>> links;
    for (const sorvelshe::LinkMatch& match : sorvelshe::findLinks(text)) {
      links.emplace_back(std::string(match.newurl), std::string(match.title));
    }
    // Ends the test at the first page that differs, with the page's text in the trace.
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
  // Counted apart from the links, so that many matches of one pattern cannot hide a lack of the
  // other's.
  EXPECT_GT(pictureMatches, 1000);
}

TEST(PageText, CutsThreadLinksTitlesAndFileNames) {
  struct ThreadLinkCase {
    std::string newurl;
    bool isThreadLink;
  };
  // The ending alone decides, in lower case and with no dot needed: "html" by itself and ".shtml"
  // pass, while a query or a space after "html" fails.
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

  // The case owns its text, so the view that cut returns stays valid while it is compared.
  struct CutCase {
    std::string_view (*cut)(std::string_view);
    std::string text;
    std::string expected;
  };
  const auto title = &sorvelshe::titleText;
  const auto fileName = &sorvelshe::pictureFileName;
  // Titles keep what follows the last ">", so "<b>Bold</b>" gives nothing; addresses keep what
  // follows the last "/", query included. Entities, percent escapes and white space stay as they
  // are.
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

}  // namespace
