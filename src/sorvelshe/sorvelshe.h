// sorvelshe: the forum crawl.
//
// Walks the list pages of one forum section, opens every thread linked from
// them and saves every picture that a thread page names into a directory named
// after the thread, below the working directory. It prints each thread's title
// and each picture's file name on standard output as it goes, one UTF-8 line
// each, and nothing else. A failure abandons the rest of the list page it
// happened on; the crawl goes on with the next one and never retries.
//
// The window's name check (Ui_Form::begin in sorvelui) calls main(), and
// prints its own lines through the same Console. The tests and benchmarks
// reach the very same code through crawl(), with a local forum, a short page
// range and short time-outs; the page-text and path rules below are exposed for
// them too.
//
// The unit's rooms: crawl.cpp walks the list pages, patterns.cpp cuts links,
// titles and file names out of page text, http.cpp fetches (http.h),
// pictures.cpp puts pictures on disk (pictures.h) where the path rules of
// pathrules.cpp let it (pathrules.h), and console.cpp prints lines. Below them all, text/ decodes
// page bytes (text/pagetext.h) and includes nothing of the crawl.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace sorvelshe {

// Where a crawl goes, how long it waits and how much it reads.
struct Settings {
  std::string forumHost;               // host name, optionally with ":port"
  int firstListPage = 1;               // first list page requested
  int listPageEnd = 1200;              // one past the last list page requested
  long connectTimeoutSeconds = 30;     // a connection not made by then, lookup included, fails
  long stallSeconds = 60;              // a transfer below a byte a second this long fails
  long pageSeconds = 5 * 60;           // a list or thread page not whole by then fails
  long pictureSeconds = 60 * 60;       // a picture not whole by then fails
  std::string certificateAuthorities;  // PEM file to verify https peers; empty: the system's
  std::size_t pageLimitBytes = std::size_t{64} << 20;  // a longer page, uncompressed, fails
};

// Where console lines go: UTF-8 text and a line feed each, flushed at once.
// Titles and file names are written by strangers, so on a terminal every
// character that would drive it shows as U+FFFD: the C0 controls but tab and
// line feed (a carriage return right before a line feed stays), DEL, the C1
// controls, and the bidirectional controls U+202A..U+202E and U+2066..U+2069.
// A file or a pipe gets every byte as it is.
class Console {
 public:
  // Lines to `out`, which a terminal shows when `terminal` says so.
  Console(std::ostream& out, bool terminal) : stream_(&out), terminal_(terminal) {}
  // Lines to standard output, a terminal when the system says it is one. A
  // full standard output is waited for, also one left non-blocking; a line
  // that meets an error there (a full disk, a hung-up terminal) is given up
  // where it was cut, and the next line is tried afresh on a line of its own:
  // after a cut one, it begins with the line feed that one lacked, whichever
  // Console printed it.
  static Console standardOutput();

  // Writes `text` as one line.
  void printLine(std::string_view text) const;

 private:
  Console(std::ostream* stream, bool terminal) : stream_(stream), terminal_(terminal) {}

  std::ostream* stream_;  // null: standard output's descriptor itself
  bool terminal_;
};

// The settings main() crawls with: the forum chosen at build time, list pages 1 to 1199.
Settings builtInSettings();

// Crawls as main() does, with the given settings, writing its lines to `console`.
void crawl(const Settings& settings, const Console& console);

// Crawls the built-in forum, printing to standard output; returns when every list page was tried.
void main();

// The link pattern and the picture pattern, as Perl-compatible regular expressions
// (dot matches line breaks, case-sensitive); matches go left to right without overlap.
extern const std::string_view regular;
extern const std::string_view regular2;

// The groups of one match of `regular`, viewing the text that was searched.
struct LinkMatch {
  std::string_view newurl;
  std::string_view title;
};

// Every match of `regular` in the text, in linear time.
std::vector<LinkMatch> findLinks(std::string_view text);

// The `newurl2` group of every match of `regular2` in the text, in linear time.
std::vector<std::string_view> findPictureAddresses(std::string_view text);

// Whether a link target names a thread page: its last four characters are "html".
bool isThreadLink(std::string_view newurl);

// The title text of a link's `title` group: what follows its last ">".
std::string_view titleText(std::string_view title);

// The file name of a picture address: what follows its last "/", query included.
std::string_view pictureFileName(std::string_view pictureAddress);

// "./", the title text and "/": where a thread's pictures go.
std::string threadDirectory(std::string_view titleText);

// The thread directory followed by the picture file name.
std::string pictureFilePath(std::string_view titleText, std::string_view pictureFileName);

// Whether the crawl may write at a path, taken from the working directory:
// walked step by step as the system walks it (a step that does not exist yet
// becomes a real directory), it stays at or below the working directory and
// takes no ".." after a symbolic link; it names no hidden file or directory (a
// name beginning with "."), and holds no NUL that would cut it short on its
// way to the system. Nor may it be a path that no program could open by it:
// one longer than PATH_MAX - 1 bytes, or with a name longer than NAME_MAX
// bytes. Time and memory go linearly with the path's length.
bool isWritablePath(std::string_view path);

// Whether the crawl may write the picture `pictureFileName` of the thread
// titled `titleText`: isWritablePath of its picture file path, refused from
// the lengths alone, before anything of it is built, when it is too long.
bool mayWritePicture(std::string_view titleText, std::string_view pictureFileName);

}  // namespace sorvelshe
