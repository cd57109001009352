// sorvelshe/crawl.cpp: the walk over the forum. List pages in order, the
// thread links on each, the picture addresses on each thread page, and the
// failure guard around each list page. It asks the HTTP client (http.h) for
// pages and pictures, the picture files (pictures.h) to put pictures in place,
// and the console to print; it does none of these itself. The name check
// (sorvelui) calls main(); the tests and benchmarks call crawl().
#include <exception>
#include <string>

#include "sorvelshe/http.h"
#include "sorvelshe/pictures.h"
#include "sorvelshe/sorvelshe.h"
#include "text/pagetext.h"

#ifndef SORVEL_FORUM_HOST
#error "SORVEL_FORUM_HOST names the forum host; the build sets it"
#endif

namespace sorvelshe {

namespace {

// The text of the page at `address`, as its own response declares it encoded.
std::string pageText(HttpClient& http, std::string_view address) {
  const HttpPage page = http.page(address);
  return decodePage(page.bytes, page.contentType);
}

void crawlListPage(HttpClient& http, PictureFiles& pictures, const std::string& forum, int listPage,
                   const Console& console) {
  const std::string listText =
      pageText(http, forum + "forum-59-" + std::to_string(listPage) + ".html");
  for (const LinkMatch& link : findLinks(listText)) {
    if (!isThreadLink(link.newurl)) {
      continue;
    }
    const std::string_view title = titleText(link.title);
    console.printLine(title);
    const std::string threadText = pageText(http, forum + std::string(link.newurl));
    for (const std::string_view pictureAddress : findPictureAddresses(threadText)) {
      const std::string_view fileName = pictureFileName(pictureAddress);
      console.printLine(fileName);
      PictureFile picture = pictures.arriving(title, fileName);
      const long status = http.picture(pictureAddress, [&](const char* data, std::size_t size) {
        return picture.append(data, size);
      });
      // The forum may have removed or hidden a picture saved by an earlier
      // crawl: its error page must not replace that picture.
      picture.putInPlace(status >= 400 ? EarlierFile::keep : EarlierFile::replace);
    }
  }
}

}  // namespace

Settings builtInSettings() {
  Settings settings;
  settings.forumHost = SORVEL_FORUM_HOST;
  return settings;
}

void crawl(const Settings& settings, const Console& console) {
  const std::string forum = "http://" + settings.forumHost + "/";
  HttpClient http(settings, forum + "forum-59-1.html");
  PictureFiles pictures;
  for (int listPage = settings.firstListPage; listPage < settings.listPageEnd; ++listPage) {
    try {
      crawlListPage(http, pictures, forum, listPage, console);
    } catch (const std::exception&) {
      // A failure ends this list page's work, unreported; the crawl goes on.
    }
  }
}

void main() {
  crawl(builtInSettings(), Console::standardOutput());
}

}  // namespace sorvelshe
