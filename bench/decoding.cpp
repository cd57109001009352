// Page decoding throughput: decodePage on a 200 KiB GBK page and a 200 KiB
// UTF-8 page, each declared in the Content-Type, against the QTextCodec
// decoding the crawl used before (kept here only as the baseline). Pages are
// built before the clock starts; bytes per second count the page's bytes.
#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <QByteArray>
#include <QString>
#include <QTextCodec>

#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "text/pagetext.h"

namespace {

constexpr std::size_t pageBytes = 200 * 1024;

// A forum list page's mix of markup and Chinese text, about `size` bytes of
// UTF-8, that declares `charset` in a <meta>.
std::string utf8ListPage(std::size_t size, const std::string& charset) {
  static constexpr std::string_view words[] = {"春日", "风景", "摄影", "旅行", "随拍",
                                               "街头", "人像", "夜景", "山水", "花卉",
                                               "古镇", "海边", "秋色", "雪景", "分享"};
  std::mt19937 dice(59);
  std::string page =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=" +
      charset + "\" />\n<title>摄影天地</title>\n</head>\n<body>\n";
  for (int thread = 1; page.size() < size; ++thread) {
    std::string title;
    for (int i = 0; i < 6; ++i) {
      title += words[dice() % std::size(words)];
    }
    page += "<tbody id=\"normalthread_" + std::to_string(thread) +
            "\"><tr><th class=\"new\"><p class=\"tl\"><a href=\"thread-" + std::to_string(thread) +
            "-1-1.html\" onclick=\"atarget(this)\" class=\"s xst\">" + title +
            " [12P]</a></p></th>\n<td class=\"by\"><cite>用户" + std::to_string(thread % 97) +
            "</cite><em><span>2020-4-18</span></em></td></tr></tbody>\n";
  }
  return page;
}

// The same text in GBK, through ICU's GB18030 encoder (GBK's characters are
// GB18030's two-byte codes).
std::string gbkFromUtf8(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::u16string units(text.size(), u'\0');
  int32_t length = 0;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  units.resize(static_cast<std::size_t>(length));
  UConverter* converter = ucnv_open("gb18030", &status);
  std::string gbk(units.size() * 4, '\0');
  length = ucnv_fromUChars(converter, gbk.data(), static_cast<int32_t>(gbk.size()), units.data(),
                           static_cast<int32_t>(units.size()), &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) {
    throw std::runtime_error("cannot make the GBK page");
  }
  gbk.resize(static_cast<std::size_t>(length));
  return gbk;
}

const std::string& utf8Page() {
  static const std::string page = utf8ListPage(pageBytes, "utf-8");
  return page;
}

const std::string& gbkPage() {
  // Cut at a line's end, so that no character is cut in two.
  static const std::string page = [] {
    const std::string whole = gbkFromUtf8(utf8ListPage(pageBytes * 3 / 2, "gbk"));
    return whole.substr(0, whole.rfind('\n', pageBytes) + 1);
  }();
  return page;
}

// ---------------------------------------------------------------- the baseline

// The earlier decoding of a declared page: Qt's codec for the label (GBK
// labels as GB18030), a line break appended to flush a cut-short sequence,
// and the text converted back to UTF-8.
std::string qtextcodecDecode(std::string_view bytes, const char* codecName) {
  QTextCodec* codec = QTextCodec::codecForName(codecName);
  QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
  QByteArray flushed(bytes.data(), int(bytes.size()));
  flushed.append('\n');
  QString text = codec->toUnicode(flushed.constData(), flushed.size(), &state);
  if (text.endsWith(QLatin1Char('\n'))) {
    text.chop(1);
  }
  const QByteArray utf8 = text.toUtf8();
  return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

// ---------------------------------------------------------------- benchmarks

void decode(benchmark::State& state, const std::string& page, std::string_view contentType,
            const char* baselineCodec) {
  std::size_t textBytes = 0;
  for (auto _ : state) {
    const std::string text = baselineCodec ? qtextcodecDecode(page, baselineCodec)
                                           : sorvelshe::decodePage(page, contentType);
    textBytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["text_bytes"] = static_cast<double>(textBytes);
}

void registerAll() {
  // Both ways must give the same text for these pages, or the race means nothing.
  if (sorvelshe::decodePage(gbkPage(), "text/html; charset=gbk") !=
          qtextcodecDecode(gbkPage(), "GB18030") ||
      sorvelshe::decodePage(utf8Page(), "text/html; charset=utf-8") !=
          qtextcodecDecode(utf8Page(), "UTF-8")) {
    throw std::runtime_error("the decoders disagree on the benchmark pages");
  }
  benchmark::RegisterBenchmark("decoding/gbk/project", [](benchmark::State& state) {
    decode(state, gbkPage(), "text/html; charset=gbk", nullptr);
  });
  benchmark::RegisterBenchmark("decoding/gbk/qtextcodec", [](benchmark::State& state) {
    decode(state, gbkPage(), "", "GB18030");
  });
  benchmark::RegisterBenchmark("decoding/utf8/project", [](benchmark::State& state) {
    decode(state, utf8Page(), "text/html; charset=utf-8", nullptr);
  });
  benchmark::RegisterBenchmark("decoding/utf8/qtextcodec", [](benchmark::State& state) {
    decode(state, utf8Page(), "", "UTF-8");
  });
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
