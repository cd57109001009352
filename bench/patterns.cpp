// Pattern throughput: the crawl's scanners (findLinks, findPictureAddresses)
// against QRegularExpression running the very same patterns, over generated
// pages. Only the matching is timed: pages are built, and for Qt converted to
// UTF-16, before the clock starts. Bytes per second count the page's UTF-8
// bytes for both engines, so their figures compare directly.
#include <benchmark/benchmark.h>

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "sorvelshe.h"

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// ---------------------------------------------------------------- generated pages

// Deterministic choices, so every run scans the same bytes.
class Dice {
 public:
  explicit Dice(std::uint32_t seed) : engine_(seed) {}
  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[number(0, static_cast<int>(N) - 1)];
  }

 private:
  std::mt19937 engine_;
};

constexpr const char* kWords[] = {"春日", "风景", "摄影", "旅行", "随拍", "街头", "人像", "夜景",
                                  "山水", "花卉", "古镇", "海边", "秋色", "雪景", "分享", "原创",
                                  "作品", "记录", "第一次", "新手"};
constexpr const char* kUsers[] = {"山间清风", "photo_lee", "小鹿", "夜行者", "zhang88", "云起",
                                  "老王", "海棠依旧"};

std::string cjkTitle(Dice& dice) {
  std::string title;
  const int words = dice.number(3, 8);
  for (int i = 0; i < words; ++i) {
    title += dice.pick(kWords);
  }
  title += " [" + std::to_string(dice.number(5, 60)) + "P]";
  return title;
}

std::string pageHead(std::string_view title) {
  std::string head =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n<title>";
  head += title;
  head +=
      " - 摄影天地 - Powered by the forum</title>\n"
      "<meta name=\"keywords\" content=\"摄影,风景,人像\" />\n"
      "<meta name=\"description\" content=\"摄影天地 分享你的作品\" />\n"
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"data/cache/style_1_common.css?x7A\" />\n"
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"data/cache/style_1_forum.css?x7A\" />\n"
      "<script type=\"text/javascript\">var STYLEID = '1', IMGDIR = 'static/image/common', "
      "VERHASH = 'x7A', charset = 'utf-8', cookiepre = 'a1b2_', cookiedomain = '', "
      "cookiepath = '/';</script>\n"
      "<script src=\"data/cache/common.js?x7A\" type=\"text/javascript\"></script>\n"
      "</head>\n<body id=\"nv_forum\" class=\"pg_forumdisplay\" onkeydown=\"if(event.keyCode==27) "
      "return false;\">\n<div id=\"toptb\" class=\"cl\"><div class=\"wp\"><div class=\"z\">"
      "<a href=\"javascript:;\" onclick=\"setHomepage('/');\">设为首页</a>"
      "<a href=\"javascript:;\" onclick=\"addFavorite(this.href, '摄影天地');return false;\">"
      "收藏本站</a></div></div></div>\n<div id=\"hd\"><div class=\"wp\"><div class=\"hdc cl\">"
      "<h2><a href=\"./\" title=\"摄影天地\"><img src=\"static/image/common/logo.png\" "
      "alt=\"摄影天地\" border=\"0\" /></a></h2></div>\n<div id=\"nv\"><ul>";
  for (const char* item : {"首页", "论坛", "相册", "排行", "帮助"}) {
    head += "<li><a href=\"forum.php\" hidefocus=\"true\" title=\"";
    head += item;
    head += "\">";
    head += item;
    head += "<span>";
    head += item;
    head += "</span></a></li>";
  }
  head += "</ul></div></div></div>\n";
  return head;
}

std::string pageFoot() {
  std::string foot = "<div id=\"ft\" class=\"wp cl\"><div id=\"flk\" class=\"y\"><p>";
  for (const char* item : {"联系我们", "手机版", "小黑屋", "站点统计"}) {
    foot += "<a href=\"misc.php?mod=faq\" target=\"_blank\">";
    foot += item;
    foot += "</a><span class=\"pipe\">|</span>";
  }
  foot +=
      "</p><p class=\"xs0\">GMT+8, 2020-4-18 21:05<span id=\"debuginfo\">, Processed in "
      "0.061234 second(s), 6 queries.</span></p></div></div>\n"
      "<script type=\"text/javascript\">_attachEvent(window, 'scroll', function () "
      "{ showTopLink(); });checkBlind();</script>\n</body>\n</html>\n";
  return foot;
}

// Menus, a sidebar and inline script: the chrome around a page's content,
// dense in tags and attributes, grown in whole blocks until the page reaches
// `size` bytes.
void appendChrome(std::string& page, std::size_t size, Dice& dice) {
  int forum = 1;
  while (page.size() < size) {
    const std::string id = std::to_string(++forum);
    page += "<li class=\"a\" id=\"mn_F" + id + "\"><a href=\"forum-" + id +
            "-1.html\" hidefocus=\"true\" onmouseover=\"showMenu({'ctrlid':this.id,'ctrlclass':"
            "'hover','duration':2})\">" + dice.pick(kWords) + dice.pick(kWords) +
            "</a><span class=\"xg1\">(" + std::to_string(dice.number(10, 9999)) + ")</span>"
            "<ul class=\"p_pop h_pop\" id=\"mn_F" + id + "_menu\" style=\"display: none\">"
            "<li><a href=\"forum-" + id + "-1.html?orderby=dateline\">最新</a></li>"
            "<li><a href=\"forum-" + id + "-1.html?filter=heat\">热门</a></li>"
            "<li><a href=\"forum-" + id + "-1.html?filter=digest\">精华</a></li></ul></li>\n"
            "<script type=\"text/javascript\">var menu_" + id + " = {\"fid\": " + id +
            ", \"name\": \"" + dice.pick(kWords) + "\", \"rank\": " +
            std::to_string(dice.number(1, 99)) + "};</script>\n";
  }
}

// A section's list page: head, a few dozen thread rows, each with the thread
// link that `regular` picks up among icons, type links, user links, counters
// and dates, then menus and the foot.
std::string realisticListPage(std::size_t size) {
  Dice dice(59);
  std::string page = pageHead("摄影天地");
  page += "<div id=\"wp\" class=\"wp\"><div id=\"threadlist\" class=\"tl bm bmw\">\n"
          "<table summary=\"forum_59\" cellspacing=\"0\" cellpadding=\"0\" "
          "id=\"threadlisttableid\">\n";
  int thread = 1'204'000;
  for (int row = 0; row < 40; ++row) {
    const std::string id = std::to_string(++thread);
    page += "<tbody id=\"normalthread_" + id + "\">\n<tr>\n<td class=\"icn\"><a href=\"thread-" +
            id + "-1-1.html\" title=\"有新回复 - 新窗口打开\" target=\"_blank\">\n"
            "<img src=\"static/image/common/folder_new.gif\" alt=\"\" /></a></td>\n"
            "<th class=\"new\">\n<p class=\"tl\"><a href=\"javascript:;\" id=\"content_" + id +
            "\" class=\"showcontent y\" title=\"更多操作\" onclick=\"CONTENT_TID='" + id +
            "';CONTENT_ID='normalthread_" + id + "';showMenu({'ctrlid':this.id,'menuid':"
            "'content_menu'})\"></a>\n"
            "<em>[<a href=\"forum.php?mod=forumdisplay&amp;fid=59&amp;filter=typeid&amp;"
            "typeid=" + std::to_string(dice.number(1, 9)) + "\">" + dice.pick(kWords) +
            "</a>]</em> <a href=\"thread-" + id +
            "-1-1.html\" onclick=\"atarget(this)\" class=\"s xst\" style=\"font-weight: bold;"
            "color: #EE1B2E\">" + cjkTitle(dice) + "</a>\n"
            "<img src=\"static/image/filetype/image_s.gif\" alt=\"attach_img\" title=\"图片附件\" "
            "align=\"absmiddle\" />\n<img src=\"static/image/stamp/011.small.gif\" alt=\"推荐\" "
            "align=\"absmiddle\" />\n<span class=\"tps\">&nbsp;...<a href=\"thread-" + id +
            "-2-1.html\">2</a><a href=\"thread-" + id + "-3-1.html\">3</a><a href=\"thread-" + id +
            "-4-1.html\">4</a></span></p>\n"
            "<div class=\"tpreview\" id=\"threadPreview_" + id + "\" style=\"display: none\">"
            "<div class=\"tpreview_bd\">" + cjkTitle(dice) + "，" + cjkTitle(dice) + "……"
            "<a href=\"thread-" + id + "-1-1.html\" class=\"xi2\">阅读全文</a></div>"
            "<div class=\"tpreview_img\"><img src=\"data/attachment/forum/202004/18/thumb_" + id +
            ".jpg\" width=\"120\" height=\"90\" alt=\"\" /></div></div>\n</th>\n"
            "<td class=\"by\"><cite><a href=\"space-uid-" + std::to_string(dice.number(100, 99999)) +
            ".html\" c=\"1\" mid=\"card_" + id + "\">" + dice.pick(kUsers) + "</a></cite>\n"
            "<em><span class=\"xi1\">2020-4-" + std::to_string(dice.number(1, 18)) +
            "</span></em></td>\n<td class=\"num\"><a href=\"thread-" + id +
            "-1-1.html\" class=\"xi2\">" + std::to_string(dice.number(0, 300)) + "</a><em>" +
            std::to_string(dice.number(100, 99999)) + "</em></td>\n"
            "<td class=\"by\"><cite><a href=\"space-username-" + std::to_string(dice.number(1, 999)) +
            ".html\" c=\"1\">" + dice.pick(kUsers) + "</a></cite>\n"
            "<em><a href=\"forum.php?mod=redirect&amp;tid=" + id +
            "&amp;goto=lastpost#lastpost\">2020-4-18 " + std::to_string(dice.number(10, 23)) + ":" +
            std::to_string(dice.number(10, 59)) + "</a></em></td>\n</tr>\n</tbody>\n";
  }
  page += "</table></div>\n<div id=\"sd\" class=\"sd\"><ul class=\"nav\">\n";
  const std::string foot = "</ul></div></div>\n" + pageFoot();
  appendChrome(page, size - foot.size(), dice);
  return page + foot;
}

// A thread page: a few dozen posts, each with an author box full of counters
// and medals, its text, pictures whose <img> tags carry zoomfile among many
// other attributes, and a signature; then menus and the foot.
std::string realisticThreadPage(std::size_t size) {
  Dice dice(2);
  std::string page = pageHead(cjkTitle(dice));
  page += "<div id=\"wp\" class=\"wp\"><div id=\"postlist\" class=\"pl bm\">\n";
  int post = 30'100'000;
  int picture = 510'000;
  for (int posts = 0; posts < 20; ++posts) {
    const std::string id = std::to_string(++post);
    const std::string uid = std::to_string(dice.number(100, 99999));
    page += "<div id=\"post_" + id + "\"><table id=\"pid" + id +
            "\" class=\"plhin\" summary=\"pid" + id + "\" cellspacing=\"0\" cellpadding=\"0\">\n"
            "<tr><td class=\"pls\" rowspan=\"2\"><div id=\"favatar" + id + "\" class=\"pls favatar\">"
            "<div class=\"pi\"><div class=\"authi\"><a href=\"space-uid-" + uid +
            ".html\" target=\"_blank\" class=\"xw1\">" + dice.pick(kUsers) + "</a></div></div>\n"
            "<div class=\"avatar\" onmouseover=\"showauthor(this, 'userinfo" + id + "')\">"
            "<a href=\"space-uid-" + uid + ".html\" class=\"avtm\" target=\"_blank\">"
            "<img src=\"uc_server/avatar.php?uid=" + uid + "&amp;size=middle\" /></a></div>\n"
            "<div class=\"tns xg2\"><table cellspacing=\"0\" cellpadding=\"0\"><tr>";
    for (const char* stat : {"主题", "帖子", "积分"}) {
      page += "<th><p><a href=\"home.php?mod=space&amp;uid=" + uid +
              "&amp;do=thread&amp;type=thread&amp;view=me&amp;from=space\" class=\"xi2\">" +
              std::to_string(dice.number(1, 9999)) + "</a></p>" + stat + "</th>";
    }
    page += "</tr></table></div>\n<p><em><a href=\"home.php?mod=spacecp&amp;ac=usergroup&amp;"
            "gid=" + std::to_string(dice.number(10, 20)) + "\" target=\"_blank\">"
            "<font color=\"#FF6600\">" + dice.pick(kWords) + "会员</font></a></em></p>\n"
            "<p class=\"md_ctrl\"><a href=\"home.php?mod=medal\"><img src=\"static/image/common/"
            "medal1.gif\" alt=\"优秀会员\" title=\"优秀会员\" /><img src=\"static/image/common/"
            "medal5.gif\" alt=\"摄影达人\" title=\"摄影达人\" /></a></p>\n"
            "<dl class=\"pil cl\"><dt>注册时间</dt><dd>2015-3-" + std::to_string(dice.number(1, 28)) +
            "</dd><dt>在线时间</dt><dd>" + std::to_string(dice.number(1, 3000)) +
            " 小时</dd></dl></div></td>\n"
            "<td class=\"plc\"><div class=\"pi\"><strong><a href=\"forum.php?mod=redirect&amp;goto="
            "findpost&amp;ptid=1204001&amp;pid=" + id + "\" id=\"postnum" + id + "\" onclick="
            "\"setCopy(this.href, '帖子地址复制成功');return false;\">" +
            std::to_string(posts + 1) + "<sup>#</sup></a></strong>\n"
            "<div class=\"pti\"><div class=\"authi\"><img class=\"authicn vm\" id=\"authicon" + id +
            "\" src=\"static/image/common/online_member.gif\" /><em id=\"authorposton" + id +
            "\">发表于 2020-4-18 20:" + std::to_string(dice.number(10, 59)) +
            "</em><span class=\"pipe\">|</span><a href=\"forum.php?mod=viewthread&amp;tid=1204001"
            "&amp;page=1&amp;authorid=" + uid + "\" rel=\"nofollow\">只看该作者</a></div></div>"
            "</div>\n<div class=\"pct\"><div class=\"pcb\"><div class=\"t_fsz\">"
            "<table cellspacing=\"0\" cellpadding=\"0\"><tr><td class=\"t_f\" id=\"postmessage_" +
            id + "\">\n<font size=\"4\">" + cjkTitle(dice) + "，" + cjkTitle(dice) + "。</font>"
            "<br />\n" + cjkTitle(dice) + "，" + cjkTitle(dice) + "。<br />\n";
    const int pictures = dice.number(1, 4);
    for (int i = 0; i < pictures; ++i) {
      const std::string aid = std::to_string(++picture);
      page += "<ignore_js_op>\n<img id=\"aimg_" + aid + "\" aid=\"" + aid +
              "\" src=\"static/image/common/none.gif\" zoomfile=\"http://127.0.0.1/pic/" + aid +
              ".jpg\" file=\"data/attachment/forum/202004/18/" + aid + "abc.jpg\" class=\"zoom\" "
              "onclick=\"zoom(this, this.src, 0, 0, 0)\" width=\"600\" inpost=\"1\" "
              "onmouseover=\"showMenu({'ctrlid':this.id,'pos':'12'})\" alt=\"" +
              dice.pick(kWords) + ".jpg\" title=\"" + dice.pick(kWords) + ".jpg\" />\n"
              "<div class=\"tip tip_4 aimg_tip\" id=\"aimg_" + aid + "_menu\" style=\"position: "
              "absolute; display: none\" disautofocus=\"true\"><div class=\"xs0\"><p><strong>" +
              dice.pick(kWords) + ".jpg</strong> <em class=\"xg1\">(" +
              std::to_string(dice.number(50, 900)) + " KB, 下载次数: " +
              std::to_string(dice.number(0, 99)) + ")</em></p><p><a href=\"forum.php?mod=attachment"
              "&amp;aid=" + aid + "\" target=\"_blank\">下载附件</a></p>\n"
              "<p class=\"xg1 y\">2020-4-18 20:31 上传</p></div></div>\n</ignore_js_op>\n<br />\n";
    }
    page += "</td></tr></table></div></div></div></td></tr>\n"
            "<tr><td class=\"plc plm\"><div class=\"sign\" style=\"max-height:100px;\">" +
            cjkTitle(dice) + "</div><div class=\"po hin\"><div class=\"pob cl\"><em>"
            "<a class=\"fastre\" href=\"forum.php?mod=post&amp;action=reply&amp;fid=59&amp;"
            "tid=1204001&amp;repquote=" + id + "\" onclick=\"showWindow('reply', this.href)\">"
            "回复</a><a href=\"javascript:;\" id=\"recommend_add\" onclick=\"showWindow('login', "
            "'member.php?mod=logging')\" class=\"replyadd\">支持 <span>" +
            std::to_string(dice.number(0, 99)) + "</span></a></em></div></div></td></tr>\n"
            "</table></div>\n";
  }
  page += "</div>\n<div id=\"sd\" class=\"sd\"><ul class=\"nav\">\n";
  const std::string foot = "</ul></div></div>\n" + pageFoot();
  appendChrome(page, size - foot.size(), dice);
  return page + foot;
}

// Links with no "</p>" anywhere after them: a backtracking engine tries every
// split of the lazy gaps before it gives up.
std::string unclosedLinksPage(std::size_t size) {
  Dice dice(8);
  std::string page;
  int thread = 0;
  while (page.size() < size) {
    page += "<a href=\"thread-" + std::to_string(++thread) +
            "-1-1.html\" class=\"s xst\" title=\"标题\">" + cjkTitle(dice) + "</a><br />\n";
  }
  return page;
}

// Picture attributes that all close but the last one, whose quote is missing.
std::string unclosedPicturesPage(std::size_t size) {
  std::string page;
  int picture = 0;
  const std::string last = "<img zoomfile=\"http://127.0.0.1/pic/last.jpg class=zoom />\n";
  while (page.size() + last.size() < size) {
    page += "<img src=\"static/image/common/none.gif\" zoomfile=\"http://127.0.0.1/pic/" +
            std::to_string(++picture) + ".jpg\" class=\"zoom\" width=\"600\" />\n";
  }
  return page + last;
}

// ---------------------------------------------------------------- the two engines

void projectLinks(benchmark::State& state, const std::string& page) {
  std::size_t matches = 0;
  for (auto _ : state) {
    const auto links = sorvelshe::findLinks(page);
    matches = links.size();
    benchmark::DoNotOptimize(links.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["page_bytes"] = static_cast<double>(page.size());
}

void projectPictures(benchmark::State& state, const std::string& page) {
  std::size_t matches = 0;
  for (auto _ : state) {
    const auto addresses = sorvelshe::findPictureAddresses(page);
    matches = addresses.size();
    benchmark::DoNotOptimize(addresses.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["page_bytes"] = static_cast<double>(page.size());
}

// All matches through globalMatch, each group taken as a view like the
// project's; the pattern is compiled (and JIT-compiled) once, outside the clock.
void qtMatches(benchmark::State& state, std::string_view pattern, int groups,
               const std::string& page) {
  const QRegularExpression expression(
      QString::fromUtf8(pattern.data(), static_cast<int>(pattern.size())),
      QRegularExpression::DotMatchesEverythingOption);
  expression.optimize();
  const QString text = QString::fromUtf8(page.data(), static_cast<int>(page.size()));
  std::size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    QRegularExpressionMatchIterator all = expression.globalMatch(text);
    while (all.hasNext()) {
      const QRegularExpressionMatch match = all.next();
      for (int group = 1; group <= groups; ++group) {
        benchmark::DoNotOptimize(match.capturedRef(group).constData());
      }
      ++matches;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["page_bytes"] = static_cast<double>(page.size());
}

// One page, kept for the whole run.
struct Page {
  std::string name;  // "realistic" or the adversarial size, e.g. "4MiB"
  std::string text;
};

void registerPattern(const std::string& pattern, const Page& page) {
  const std::string* text = &page.text;
  const bool links = pattern == "regular";
  if (links) {
    benchmark::RegisterBenchmark(
        (pattern + "/" + page.name + "/project").c_str(),
        [text](benchmark::State& state) { projectLinks(state, *text); });
  } else {
    benchmark::RegisterBenchmark(
        (pattern + "/" + page.name + "/project").c_str(),
        [text](benchmark::State& state) { projectPictures(state, *text); });
  }
  benchmark::RegisterBenchmark((pattern + "/" + page.name + "/qregularexpression").c_str(),
                               [text, links](benchmark::State& state) {
                                 qtMatches(state, links ? sorvelshe::regular : sorvelshe::regular2,
                                           links ? 2 : 1, *text);
                               });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Every page lives until the end of main; the benchmarks keep pointers to them.
  static std::vector<Page> linkPages;
  static std::vector<Page> picturePages;
  linkPages.reserve(5);
  picturePages.reserve(5);
  linkPages.push_back({"realistic", realisticListPage(200 * kKiB)});
  picturePages.push_back({"realistic", realisticThreadPage(200 * kKiB)});
  for (const std::size_t mebibytes : {1, 2, 4, 8}) {
    const std::string name = std::to_string(mebibytes) + "MiB";
    linkPages.push_back({name, unclosedLinksPage(mebibytes * kMiB)});
    picturePages.push_back({name, unclosedPicturesPage(mebibytes * kMiB)});
  }
  for (const Page& page : linkPages) {
    registerPattern("regular", page);
  }
  for (const Page& page : picturePages) {
    registerPattern("regular2", page);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
