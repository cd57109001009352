// sorvelshe/patterns.cpp: the link pattern `regular` and the picture pattern
// `regular2`, their scanner, and what the walk cuts from their matches:
// thread links, title texts and picture file names. Declared in sorvelshe.h;
// the walk (crawl.cpp), the tests, the fuzzer and the benchmarks call them.
#include <array>
#include <cstddef>
#include <optional>

#include "sorvelshe/sorvelshe.h"

namespace sorvelshe {

const std::string_view regular = R"re(<a href="(?P<newurl>.*?)".*?>(?P<title>.*?)</p>)re";
const std::string_view regular2 = R"re(zoomfile="(?P<newurl2>.*?)")re";

namespace {

// The same two patterns as the scanner runs them: literals joined by lazy gaps.
constexpr std::array<std::string_view, 4> regularLiterals{"<a href=\"", "\"", ">", "</p>"};
constexpr std::array<std::string_view, 2> regular2Literals{"zoomfile=\"", "\""};

// One match of a pattern made of literals joined by lazy, dot-all gaps, searched
// from `position`; returns the gaps and moves `position` past the match.
// From the first occurrence of the first literal, taking the nearest occurrence
// of each following literal is exactly what a backtracking engine settles on.
// When that fails, no later start can succeed either (its literals would have
// to follow a later point), so the search ends there, as Perl's would.
template <std::size_t N>
std::optional<std::array<std::string_view, N - 1>> nextLazyMatch(
    std::string_view text, std::size_t& position, const std::array<std::string_view, N>& literals) {
  std::size_t at = text.find(literals[0], position);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  at += literals[0].size();
  std::array<std::string_view, N - 1> gaps;
  for (std::size_t i = 1; i < N; ++i) {
    const std::size_t next = text.find(literals[i], at);
    if (next == std::string_view::npos) {
      return std::nullopt;
    }
    gaps[i - 1] = text.substr(at, next - at);
    at = next + literals[i].size();
  }
  position = at;
  return gaps;
}

// What follows the last `separator`; the whole text when it holds none (npos + 1 is 0).
std::string_view afterLast(std::string_view text, char separator) {
  return text.substr(text.rfind(separator) + 1);
}

}  // namespace

std::vector<LinkMatch> findLinks(std::string_view text) {
  std::vector<LinkMatch> links;
  std::size_t position = 0;
  while (const auto gaps = nextLazyMatch(text, position, regularLiterals)) {
    links.push_back({(*gaps)[0], (*gaps)[2]});
  }
  return links;
}

std::vector<std::string_view> findPictureAddresses(std::string_view text) {
  std::vector<std::string_view> addresses;
  std::size_t position = 0;
  while (const auto gaps = nextLazyMatch(text, position, regular2Literals)) {
    addresses.push_back((*gaps)[0]);
  }
  return addresses;
}

bool isThreadLink(std::string_view newurl) {
  return newurl.ends_with("html");
}

std::string_view titleText(std::string_view title) {
  return afterLast(title, '>');
}

std::string_view pictureFileName(std::string_view pictureAddress) {
  return afterLast(pictureAddress, '/');
}

}  // namespace sorvelshe
