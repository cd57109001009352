// libFuzzer target: page bytes -> text -> matches -> title text, file name and
// paths. The matches are checked against a backtracking Perl-semantics engine
// and the path rules against a walk of the path's steps; any difference aborts.
#include <QRegularExpression>
#include <QString>
#include <QTextCodec>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sorvelshe.h"

namespace {

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string utf8(const QString& text) {
  return text.toUtf8().toStdString();
}

// The text as the oracle must see it: QString::fromUtf8 would drop a leading U+FEFF.
QString exactly(const std::string& text) {
  QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
  return QTextCodec::codecForName("UTF-8")->toUnicode(text.data(), int(text.size()), &state);
}

// Whether a path's steps stay below where they start and name nothing hidden.
bool staysBelowStartInTheOpen(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return false;
  }
  int depth = 0;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (step.starts_with('.') && step != "." && step != "..") {
      return false;
    }
    if (step == "..") {
      if (--depth < 0) {
        return false;
      }
    } else if (!step.empty() && step != ".") {
      ++depth;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const contentTypes[] = {"", "text/html; charset=gbk",
                                             "text/html; charset=utf-8", "text/html; charset=big5",
                                             "text/html; charset=utf-16"};
  if (size == 0) {
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = sorvelshe::decodePage(bytes, contentTypes[data[0] % 5]);
  const QString qtext = exactly(text);
  require(utf8(qtext) == text);  // the text is UTF-8 that survives a round trip

  static const QRegularExpression linkOracle(
      QString::fromUtf8(sorvelshe::regular.data(), int(sorvelshe::regular.size())),
      QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression pictureOracle(
      QString::fromUtf8(sorvelshe::regular2.data(), int(sorvelshe::regular2.size())),
      QRegularExpression::DotMatchesEverythingOption);

  const auto links = sorvelshe::findLinks(text);
  std::size_t index = 0;
  for (auto it = linkOracle.globalMatch(qtext); it.hasNext(); ++index) {
    const QRegularExpressionMatch match = it.next();
    require(index < links.size());
    require(links[index].newurl == utf8(match.captured("newurl")));
    require(links[index].title == utf8(match.captured("title")));
  }
  require(index == links.size());

  const auto addresses = sorvelshe::findPictureAddresses(text);
  index = 0;
  for (auto it = pictureOracle.globalMatch(qtext); it.hasNext(); ++index) {
    require(index < addresses.size());
    require(addresses[index] == utf8(it.next().captured("newurl2")));
  }
  require(index == addresses.size());

  for (const sorvelshe::LinkMatch& link : links) {
    const std::string_view title = sorvelshe::titleText(link.title);
    require(title.find('>') == std::string_view::npos);
    for (const std::string_view address : addresses) {
      const std::string_view fileName = sorvelshe::pictureFileName(address);
      require(fileName.find('/') == std::string_view::npos);
      const auto path = sorvelshe::pictureFilePath(title, fileName);
      require(sorvelshe::isWritablePath(path) == staysBelowStartInTheOpen(path.native()));
    }
  }
  return 0;
}
