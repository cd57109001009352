// Pattern throughput: the crawl's scanners (findLinks, findPictureAddresses)
// against QRegularExpression running the very same patterns, over generated
// pages. Only the matching is timed: pages are built, and for Qt converted to
// UTF-16, before the clock starts. Bytes per second count the page's UTF-8
// bytes for both engines, so their figures compare directly.
//
// Then the path rule that a title meets next, for one picture: judged, and
// where its bytes wait found, when the picture arrives; judged again and its
// thread directory made when it is put in place. Over titles of "a/" of 4 KB,
// 64 KB and 16 MB, with the peak of the heap that it takes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvelshe/failure.h"
#include "sorvelshe/pathrules.h"
#include "sorvelshe/sorvelshe.h"

namespace {

// The bytes that the program's C++ code holds on the heap, and their peak
// since it was last set back, counted by the operator new and delete below.
std::atomic<std::size_t> heapHeld{0};
std::atomic<std::size_t> heapPeak{0};

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  const std::size_t held = heapHeld += ::malloc_usable_size(block);
  for (std::size_t peak = heapPeak; held > peak && !heapPeak.compare_exchange_weak(peak, held);) {
  }
  return block;
}

void operator delete(void* block) noexcept {
  if (block != nullptr) {
    heapHeld -= ::malloc_usable_size(block);
    std::free(block);
  }
}

void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// ---------------------------------------------------------------- generated pages

// Deterministic choices, so every run scans the same bytes.
class Dice {
 public:
  explicit Dice(std::uint32_t seed) : engine_(seed) {}
  int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  std::string numeral(int low, int high) { return std::to_string(number(low, high)); }
  template <std::size_t N>
  std::string pick(const std::array<std::string_view, N>& items) {
    return std::string(items[number(0, static_cast<int>(N) - 1)]);
  }

 private:
  std::mt19937 engine_;
};

constexpr std::array<std::string_view, 20> kWords{
    "春日", "风景", "摄影", "旅行", "随拍", "街头", "人像", "夜景", "山水",   "花卉",
    "古镇", "海边", "秋色", "雪景", "分享", "原创", "作品", "记录", "第一次", "新手"};
constexpr std::array<std::string_view, 8> kUsers{"山间清风", "photo_lee", "小鹿", "夜行者",
                                                 "zhang88",  "云起",      "老王", "海棠依旧"};

std::string cjkTitle(Dice& dice) {
  std::string title;
  const int words = dice.number(3, 8);
  for (int i = 0; i < words; ++i) {
    title += dice.pick(kWords);
  }
  return title + " [" + dice.numeral(5, 60) + "P]";
}

// A markup template with each {{name}} replaced by its value.
std::string fill(std::string_view markup,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string text(markup);
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{{" + std::string(name) + "}}";
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

constexpr std::string_view kHead =
    R"html(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8" />
<title>{{title}} - 摄影天地</title>
<meta name="keywords" content="摄影,风景,人像" />
<meta name="description" content="摄影天地 分享你的作品" />
<link rel="stylesheet" type="text/css" href="data/cache/style_1_common.css?x7A" />
<link rel="stylesheet" type="text/css" href="data/cache/style_1_forum.css?x7A" />
<script type="text/javascript">var STYLEID = '1', IMGDIR = 'static/image/common', VERHASH = 'x7A', charset = 'utf-8', cookiepre = 'a1b2_', cookiedomain = '', cookiepath = '/';</script>
<script src="data/cache/common.js?x7A" type="text/javascript"></script>
</head>
<body id="nv_forum" class="pg_forumdisplay" onkeydown="if(event.keyCode==27) return false;">
<div id="toptb" class="cl"><div class="wp"><div class="z"><a href="javascript:;" onclick="setHomepage('/');">设为首页</a><a href="javascript:;" onclick="addFavorite(this.href, '摄影天地');return false;">收藏本站</a></div></div></div>
<div id="hd"><div class="wp"><div class="hdc cl"><h2><a href="./" title="摄影天地"><img src="static/image/common/logo.png" alt="摄影天地" border="0" /></a></h2></div>
<div id="nv"><ul><li class="a"><a href="forum.php" hidefocus="true" title="论坛">论坛<span>BBS</span></a></li><li><a href="home.php" hidefocus="true" title="相册">相册<span>Album</span></a></li><li><a href="misc.php?mod=ranklist" hidefocus="true" title="排行">排行<span>Ranklist</span></a></li></ul></div>
<p class="notice">欢迎光临摄影天地，发帖前请阅读版规。</p></div></div>
)html";

constexpr std::string_view kFoot =
    R"html(<div id="ft" class="wp cl"><div id="flk" class="y"><p><a href="misc.php?mod=faq" target="_blank">联系我们</a><span class="pipe">|</span><a href="forum.php?mobile=yes">手机版</a><span class="pipe">|</span><a href="misc.php?mod=stat">站点统计</a></p>
<p class="xs0">GMT+8, 2020-4-18 21:05<span id="debuginfo">, Processed in 0.061234 second(s), 6 queries.</span></p></div></div>
<script type="text/javascript">_attachEvent(window, 'scroll', function () { showTopLink(); });checkBlind();</script>
</body>
</html>
)html";

// One entry of the section menus that fill a page's sidebar.
constexpr std::string_view kMenuEntry =
    R"html(<li class="a" id="mn_F{{id}}"><a href="forum-{{id}}-1.html" hidefocus="true" onmouseover="showMenu({'ctrlid':this.id,'ctrlclass':'hover','duration':2})">{{name}}</a><span class="xg1">({{threads}})</span><ul class="p_pop h_pop" id="mn_F{{id}}_menu" style="display: none"><li><a href="forum-{{id}}-1.html?orderby=dateline">最新</a></li><li><a href="forum-{{id}}-1.html?filter=heat">热门</a></li><li><a href="forum-{{id}}-1.html?filter=digest">精华</a></li></ul></li>
<script type="text/javascript">var menu_{{id}} = {"fid": {{id}}, "name": "{{name}}", "rank": {{rank}}};</script>
)html";

// A thread's row on a list page. A match of `regular` runs from the row's first
// link to the "</p>" that closes the title's paragraph.
constexpr std::string_view kThreadRow = R"html(<tbody id="normalthread_{{id}}">
<tr>
<td class="icn"><a href="thread-{{id}}-1-1.html" title="有新回复 - 新窗口打开" target="_blank">
<img src="static/image/common/folder_new.gif" alt="" /></a></td>
<th class="new">
<p class="tl"><a href="javascript:;" id="content_{{id}}" class="showcontent y" title="更多操作" onclick="CONTENT_TID='{{id}}';CONTENT_ID='normalthread_{{id}}';showMenu({'ctrlid':this.id,'menuid':'content_menu'})"></a>
<em>[<a href="forum.php?mod=forumdisplay&amp;fid=59&amp;filter=typeid&amp;typeid={{type}}">{{typename}}</a>]</em> <a href="thread-{{id}}-1-1.html" onclick="atarget(this)" class="s xst" style="font-weight: bold;color: #EE1B2E">{{title}}</a>
<img src="static/image/filetype/image_s.gif" alt="attach_img" title="图片附件" align="absmiddle" />
<img src="static/image/stamp/011.small.gif" alt="推荐" align="absmiddle" />
<span class="tps">&nbsp;...<a href="thread-{{id}}-2-1.html">2</a><a href="thread-{{id}}-3-1.html">3</a><a href="thread-{{id}}-4-1.html">4</a></span></p>
<div class="tpreview" id="threadPreview_{{id}}" style="display: none"><div class="tpreview_bd">{{preview}}……<a href="thread-{{id}}-1-1.html" class="xi2">阅读全文</a></div><div class="tpreview_img"><img src="data/attachment/forum/202004/18/thumb_{{id}}.jpg" width="120" height="90" alt="" /></div></div>
</th>
<td class="by"><cite><a href="space-uid-{{uid}}.html" c="1" mid="card_{{id}}">{{author}}</a></cite>
<em><span class="xi1">2020-4-{{day}}</span></em></td>
<td class="num"><a href="thread-{{id}}-1-1.html" class="xi2">{{replies}}</a><em>{{views}}</em></td>
<td class="by"><cite><a href="space-username-{{lastuid}}.html" c="1">{{lastposter}}</a></cite>
<em><a href="forum.php?mod=redirect&amp;tid={{id}}&amp;goto=lastpost#lastpost">2020-4-18 {{hour}}:{{minute}}</a></em></td>
</tr>
</tbody>
)html";

// A post on a thread page, up to its pictures.
constexpr std::string_view kPostStart =
    R"html(<div id="post_{{id}}"><table id="pid{{id}}" class="plhin" summary="pid{{id}}" cellspacing="0" cellpadding="0">
<tr><td class="pls" rowspan="2"><div id="favatar{{id}}" class="pls favatar"><div class="pi"><div class="authi"><a href="space-uid-{{uid}}.html" target="_blank" class="xw1">{{author}}</a></div></div>
<div class="avatar" onmouseover="showauthor(this, 'userinfo{{id}}')"><a href="space-uid-{{uid}}.html" class="avtm" target="_blank"><img src="uc_server/avatar.php?uid={{uid}}&amp;size=middle" /></a></div>
<div class="tns xg2"><table cellspacing="0" cellpadding="0"><tr><th><p><a href="home.php?mod=space&amp;uid={{uid}}&amp;do=thread&amp;type=thread&amp;view=me&amp;from=space" class="xi2">{{threads}}</a></p>主题</th><th><p><a href="home.php?mod=space&amp;uid={{uid}}&amp;do=thread&amp;type=reply&amp;view=me&amp;from=space" class="xi2">{{posts}}</a></p>帖子</th><th><p><a href="home.php?mod=space&amp;uid={{uid}}&amp;do=profile" class="xi2">{{credits}}</a></p>积分</th></tr></table></div>
<p><em><a href="home.php?mod=spacecp&amp;ac=usergroup&amp;gid={{group}}" target="_blank"><font color="#FF6600">{{groupname}}会员</font></a></em></p>
<p class="md_ctrl"><a href="home.php?mod=medal"><img src="static/image/common/medal1.gif" alt="优秀会员" title="优秀会员" /><img src="static/image/common/medal5.gif" alt="摄影达人" title="摄影达人" /></a></p>
<dl class="pil cl"><dt>注册时间</dt><dd>2015-3-{{day}}</dd><dt>在线时间</dt><dd>{{hours}} 小时</dd></dl></div></td>
<td class="plc"><div class="pi"><strong><a href="forum.php?mod=redirect&amp;goto=findpost&amp;ptid=1204001&amp;pid={{id}}" id="postnum{{id}}" onclick="setCopy(this.href, '帖子地址复制成功');return false;">{{floor}}<sup>#</sup></a></strong>
<div class="pti"><div class="authi"><img class="authicn vm" id="authicon{{id}}" src="static/image/common/online_member.gif" /><em id="authorposton{{id}}">发表于 2020-4-18 20:{{minute}}</em><span class="pipe">|</span><a href="forum.php?mod=viewthread&amp;tid=1204001&amp;page=1&amp;authorid={{uid}}" rel="nofollow">只看该作者</a></div></div></div>
<div class="pct"><div class="pcb"><div class="t_fsz"><table cellspacing="0" cellpadding="0"><tr><td class="t_f" id="postmessage_{{id}}">
<font size="4">{{text}}</font><br />
{{text2}}<br />
)html";

// A picture in a post: zoomfile among the other attributes of its <img>.
constexpr std::string_view kPicture = R"html(<ignore_js_op>
<img id="aimg_{{aid}}" aid="{{aid}}" src="static/image/common/none.gif" zoomfile="http://127.0.0.1/pic/{{aid}}.jpg" file="data/attachment/forum/202004/18/{{aid}}abc.jpg" class="zoom" onclick="zoom(this, this.src, 0, 0, 0)" width="600" inpost="1" onmouseover="showMenu({'ctrlid':this.id,'pos':'12'})" alt="{{name}}.jpg" title="{{name}}.jpg" />
<div class="tip tip_4 aimg_tip" id="aimg_{{aid}}_menu" style="position: absolute; display: none" disautofocus="true"><div class="xs0"><p><strong>{{name}}.jpg</strong> <em class="xg1">({{size}} KB, 下载次数: {{downloads}})</em></p><p><a href="forum.php?mod=attachment&amp;aid={{aid}}" target="_blank">下载附件</a></p>
<p class="xg1 y">2020-4-18 20:31 上传</p></div></div>
</ignore_js_op>
<br />
)html";

constexpr std::string_view kPostEnd = R"html(</td></tr></table></div></div></div></td></tr>
<tr><td class="plc plm"><div class="sign" style="max-height:100px;">{{signature}}</div><div class="po hin"><div class="pob cl"><em><a class="fastre" href="forum.php?mod=post&amp;action=reply&amp;fid=59&amp;tid=1204001&amp;repquote={{id}}" onclick="showWindow('reply', this.href)">回复</a><a href="javascript:;" id="recommend_add" onclick="showWindow('login', 'member.php?mod=logging')" class="replyadd">支持 <span>{{likes}}</span></a></em></div></div></td></tr>
</table></div>
)html";

// Menus and inline script grown in whole entries until the page reaches `size` bytes.
void appendMenus(std::string& page, std::size_t size, Dice& dice) {
  for (int forum = 2; page.size() < size; ++forum) {
    page += fill(kMenuEntry, {{"id", std::to_string(forum)},
                              {"name", dice.pick(kWords) + dice.pick(kWords)},
                              {"threads", dice.numeral(10, 9999)},
                              {"rank", dice.numeral(1, 99)}});
  }
}

// A section's list page of about `size` bytes: head, 40 thread rows, menus and foot.
std::string realisticListPage(std::size_t size) {
  Dice dice(59);
  std::string page = fill(kHead, {{"title", "摄影天地"}});
  page +=
      "<div id=\"wp\" class=\"wp\"><div id=\"threadlist\" class=\"tl bm bmw\">\n"
      "<table summary=\"forum_59\" cellspacing=\"0\" cellpadding=\"0\" id=\"threadlisttableid\">\n";
  for (int thread = 1'204'001; thread <= 1'204'040; ++thread) {
    page += fill(kThreadRow, {{"id", std::to_string(thread)},
                              {"type", dice.numeral(1, 9)},
                              {"typename", dice.pick(kWords)},
                              {"title", cjkTitle(dice)},
                              {"preview", cjkTitle(dice) + "，" + cjkTitle(dice)},
                              {"uid", dice.numeral(100, 99999)},
                              {"author", dice.pick(kUsers)},
                              {"day", dice.numeral(1, 18)},
                              {"replies", dice.numeral(0, 300)},
                              {"views", dice.numeral(100, 99999)},
                              {"lastuid", dice.numeral(1, 999)},
                              {"lastposter", dice.pick(kUsers)},
                              {"hour", dice.numeral(10, 23)},
                              {"minute", dice.numeral(10, 59)}});
  }
  page += "</table></div>\n<div id=\"sd\" class=\"sd\"><ul class=\"nav\">\n";
  const std::string foot = "</ul></div></div>\n" + std::string(kFoot);
  appendMenus(page, size - foot.size(), dice);
  return page + foot;
}

// A thread page of about `size` bytes: head, 20 posts with 1 to 4 pictures
// each, menus and foot.
std::string realisticThreadPage(std::size_t size) {
  Dice dice(2);
  std::string page = fill(kHead, {{"title", cjkTitle(dice)}});
  page += "<div id=\"wp\" class=\"wp\"><div id=\"postlist\" class=\"pl bm\">\n";
  int picture = 510'000;
  for (int floor = 1; floor <= 20; ++floor) {
    const std::string id = std::to_string(30'100'000 + floor);
    page += fill(kPostStart, {{"id", id},
                              {"uid", dice.numeral(100, 99999)},
                              {"author", dice.pick(kUsers)},
                              {"threads", dice.numeral(1, 999)},
                              {"posts", dice.numeral(1, 9999)},
                              {"credits", dice.numeral(1, 99999)},
                              {"group", dice.numeral(10, 20)},
                              {"groupname", dice.pick(kWords)},
                              {"day", dice.numeral(1, 28)},
                              {"hours", dice.numeral(1, 3000)},
                              {"floor", std::to_string(floor)},
                              {"minute", dice.numeral(10, 59)},
                              {"text", cjkTitle(dice) + "，" + cjkTitle(dice) + "。"},
                              {"text2", cjkTitle(dice) + "，" + cjkTitle(dice) + "。"}});
    for (int pictures = dice.number(1, 4); pictures > 0; --pictures) {
      page += fill(kPicture, {{"aid", std::to_string(++picture)},
                              {"name", dice.pick(kWords)},
                              {"size", dice.numeral(50, 900)},
                              {"downloads", dice.numeral(0, 99)}});
    }
    page +=
        fill(kPostEnd, {{"id", id}, {"signature", cjkTitle(dice)}, {"likes", dice.numeral(0, 99)}});
  }
  page += "</div>\n<div id=\"sd\" class=\"sd\"><ul class=\"nav\">\n";
  const std::string foot = "</ul></div></div>\n" + std::string(kFoot);
  appendMenus(page, size - foot.size(), dice);
  return page + foot;
}

// Links with no "</p>" anywhere after them: a backtracking engine tries every
// split of the lazy gaps before it gives up.
std::string unclosedLinksPage(std::size_t size) {
  Dice dice(8);
  std::string page;
  for (int thread = 1; page.size() < size; ++thread) {
    page += fill(
        R"html(<a href="thread-{{id}}-1-1.html" class="s xst" title="标题">{{title}}</a><br />)html"
        "\n",
        {{"id", std::to_string(thread)}, {"title", cjkTitle(dice)}});
  }
  return page;
}

// Picture attributes that all close but the last one, whose quote is missing.
std::string unclosedPicturesPage(std::size_t size) {
  const std::string_view last = "<img zoomfile=\"http://127.0.0.1/pic/last.jpg class=zoom />\n";
  std::string page;
  for (int picture = 1; page.size() + last.size() < size; ++picture) {
    page += fill(
        R"html(<img src="static/image/common/none.gif" zoomfile="http://127.0.0.1/pic/{{id}}.jpg" class="zoom" width="600" />)html"
        "\n",
        {{"id", std::to_string(picture)}});
  }
  return page + std::string(last);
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
  // globalMatch ends quietly when PCRE2 stops with an error (a resource limit)
  // instead of reaching the end of the text. Outside the clock, the search
  // after the last match is made once more on its own: it is invalid then.
  int lastEnd = 0;
  for (QRegularExpressionMatchIterator all = expression.globalMatch(text); all.hasNext();) {
    lastEnd = all.next().capturedEnd(0);
  }
  const bool gaveUp = !expression.match(text, lastEnd).isValid();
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
  state.counters["gave_up"] = gaveUp ? 1 : 0;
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
    benchmark::RegisterBenchmark((pattern + "/" + page.name + "/project").c_str(),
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

// ---------------------------------------------------------------- the path rule

// One picture's path, as the picture files handle it: where its bytes wait,
// then its thread directory, made if missing and opened, or the refusal.
void pathRule(benchmark::State& state, const std::string& title) {
  std::size_t peak = 0;
  bool taken = false;
  for (auto _ : state) {
    const std::size_t before = heapHeld;
    heapPeak = before;
    const std::string receiving = sorvelshe::receivingDirectory(title, "p.jpg");
    benchmark::DoNotOptimize(receiving.data());
    try {
      taken = sorvelshe::openThreadDirectory(title, "p.jpg").isOpen();
    } catch (const sorvelshe::Failure&) {
      taken = false;
    }
    peak = std::max(peak, heapPeak - before);
  }
  state.counters["title_bytes"] = static_cast<double>(title.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["taken"] = taken ? 1 : 0;
}

// A working directory of its own for the path rule, where the longest title
// that the rules take has all its levels already, as for a thread's second
// picture; removed with them at the end, deepest first (a remove_all would
// hold every level open at once).
class PathRuleDirectory {
 public:
  explicit PathRuleDirectory(const std::string& deepest) : deepest_(deepest) {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
    sorvelshe::openThreadDirectory(deepest_, "p.jpg");
  }
  ~PathRuleDirectory() {
    std::string level = deepest_;
    while (!level.empty()) {
      ::rmdir(level.c_str());
      const std::size_t separator = level.find_last_of('/', level.size() - 2);
      level.resize(separator == std::string::npos ? 0 : separator + 1);
    }
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  PathRuleDirectory(const PathRuleDirectory&) = delete;
  PathRuleDirectory& operator=(const PathRuleDirectory&) = delete;

 private:
  std::string deepest_;
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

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
  // Titles of "a/": the longest that the rules take with the picture's name,
  // "p.jpg" (4,086 bytes, 2,043 levels), and two far too long.
  static std::vector<Page> titles;
  titles.push_back({"4KB", std::string(4086 / 2, 'a')});
  titles.push_back({"64KB", std::string(64 * 1000 / 2, 'a')});
  titles.push_back({"16MB", std::string(16 * 1000 * 1000 / 2, 'a')});
  for (Page& title : titles) {
    std::string steps;
    steps.reserve(title.text.size() * 2);
    for (const char level : title.text) {
      steps += level;
      steps += '/';
    }
    title.text = std::move(steps);
    const std::string* text = &title.text;
    benchmark::RegisterBenchmark(("path/" + title.name).c_str(),
                                 [text](benchmark::State& state) { pathRule(state, *text); });
  }
  const PathRuleDirectory directory(titles.front().text);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
