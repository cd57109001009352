#include "sorvelshe.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#ifndef SORVEL_FORUM_HOST
#error "SORVEL_FORUM_HOST names the forum host; the build sets it"
#endif

namespace sorvelshe {

const std::string_view regular = R"re(<a href="(?P<newurl>.*?)".*?>(?P<title>.*?)</p>)re";
const std::string_view regular2 = R"re(zoomfile="(?P<newurl2>.*?)")re";

namespace {

// The same two patterns as the scanner runs them: literals joined by lazy gaps.
constexpr std::array<std::string_view, 4> regularLiterals{"<a href=\"", "\"", ">", "</p>"};
constexpr std::array<std::string_view, 2> regular2Literals{"zoomfile=\"", "\""};

// Whatever goes wrong inside one list page's work. Nobody shows the message.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- patterns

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

// ---------------------------------------------------------------- files

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor = -1) : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  ~FileDescriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  int get() const { return descriptor_; }
  bool isOpen() const { return descriptor_ >= 0; }

  // Closes now; throws when the system reports that written data was lost.
  void close() {
    if (::close(std::exchange(descriptor_, -1)) != 0 && errno != EINTR) {
      throw Failure("cannot close a file");
    }
  }

 private:
  int descriptor_;
};

// The signals that end a program started from a terminal or a desktop session
// (Ctrl-C, a closed terminal, a logout); SIGKILL cannot be caught at all.
constexpr std::array<int, 3> fatalSignals{SIGINT, SIGTERM, SIGHUP};

// The one part file that a fatal signal must take along. A signal handler sees
// nothing but statics, so this is the crawl's only state outside its objects;
// `armed` says when the name may be read.
struct PartFileOnSignal {
  volatile std::sig_atomic_t crawlThread = 0;
  volatile std::sig_atomic_t armed = 0;
  int directory = -1;
  char name[32] = {};
} partFileOnSignal;

extern "C" void removePartFileAndDie(int signal) {
  // Only async-signal-safe calls: gettid, getpid, tgkill, unlinkat, sigaction, raise.
  if (::gettid() != partFileOnSignal.crawlThread) {
    // The program has other threads (Qt's, say), and the system hands a
    // signal to any of them. Only the crawl's thread knows whether its part
    // file has a name yet: it holds the signal while a name comes or goes,
    // and acts on it right after.
    const int savedErrno = errno;
    ::tgkill(::getpid(), partFileOnSignal.crawlThread, signal);
    errno = savedErrno;
    return;
  }
  if (partFileOnSignal.armed) {
    ::unlinkat(partFileOnSignal.directory, partFileOnSignal.name, 0);
  }
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(signal, &byDefault, nullptr);
  // Delivered once the handler returns, now by default: the program ends of
  // the very signal it got, as a shell expects.
  ::raise(signal);
}

// Keeps the fatal signals waiting in this thread while it lives, so that a
// name and the record that removes it come into being together.
class FatalSignalsHeld {
 public:
  FatalSignalsHeld() noexcept {
    sigset_t held;
    ::sigemptyset(&held);
    for (const int signal : fatalSignals) {
      ::sigaddset(&held, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~FatalSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  FatalSignalsHeld(const FatalSignalsHeld&) = delete;
  FatalSignalsHeld& operator=(const FatalSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// While it lives, the fatal signals go to removePartFileAndDie on the thread
// that made it, whichever thread the system hands them to; a signal ignored
// from the start stays ignored. Earlier actions come back when it goes.
class FatalSignalsCaught {
 public:
  FatalSignalsCaught() noexcept {
    partFileOnSignal.crawlThread = ::gettid();
    struct sigaction removing {};
    removing.sa_handler = removePartFileAndDie;
    ::sigemptyset(&removing.sa_mask);
    for (const int signal : fatalSignals) {
      ::sigaddset(&removing.sa_mask, signal);
    }
    for (std::size_t i = 0; i < fatalSignals.size(); ++i) {
      caught_[i] = ::sigaction(fatalSignals[i], nullptr, &previous_[i]) == 0 &&
                   previous_[i].sa_handler == SIG_DFL &&
                   ::sigaction(fatalSignals[i], &removing, nullptr) == 0;
    }
  }
  ~FatalSignalsCaught() {
    for (std::size_t i = 0; i < fatalSignals.size(); ++i) {
      if (caught_[i]) {
        ::sigaction(fatalSignals[i], &previous_[i], nullptr);
      }
    }
  }
  FatalSignalsCaught(const FatalSignalsCaught&) = delete;
  FatalSignalsCaught& operator=(const FatalSignalsCaught&) = delete;

 private:
  std::array<struct sigaction, fatalSignals.size()> previous_{};
  std::array<bool, fatalSignals.size()> caught_{};
};

// While it lives, a picture past the file-size limit (ulimit -f, as some
// shells, containers and service managers set it) fails its write with EFBIG,
// as on a full disk, instead of ending the program by SIGXFSZ. An action that
// is not the default stays; the earlier one comes back when it goes.
class FileSizeLimitFailsWrites {
 public:
  FileSizeLimitFailsWrites() noexcept {
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    ::sigemptyset(&ignoring.sa_mask);
    ignored_ = ::sigaction(SIGXFSZ, nullptr, &previous_) == 0 && previous_.sa_handler == SIG_DFL &&
               ::sigaction(SIGXFSZ, &ignoring, nullptr) == 0;
  }
  ~FileSizeLimitFailsWrites() {
    if (ignored_) {
      ::sigaction(SIGXFSZ, &previous_, nullptr);
    }
  }
  FileSizeLimitFailsWrites(const FileSizeLimitFailsWrites&) = delete;
  FileSizeLimitFailsWrites& operator=(const FileSizeLimitFailsWrites&) = delete;

 private:
  struct sigaction previous_ {};
  bool ignored_ = false;
};

// A hidden name that a picture holds only on its way into place. The name is
// removed when this object goes, and also when SIGINT, SIGTERM or SIGHUP ends
// the program meanwhile. The object keeps its directory open itself, so the
// name goes whatever else has closed. At most one exists at a time.
class PartFileName {
 public:
  // Names something in `directory`: `make(name)` creates it under a fresh
  // hidden name and returns false, errno set, when it cannot (EEXIST: taken).
  template <typename Make>
  PartFileName(int directory, std::mt19937_64& names, Make make)
      : directory_(::fcntl(directory, F_DUPFD_CLOEXEC, 0)) {
    if (!directory_.isOpen()) {
      throw Failure("cannot hold a directory open");
    }
    const FatalSignalsHeld held;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::snprintf(partFileOnSignal.name, sizeof partFileOnSignal.name, ".sorvel-%016llx.part",
                    static_cast<unsigned long long>(names()));
      if (make(partFileOnSignal.name)) {
        name_ = partFileOnSignal.name;
        partFileOnSignal.directory = directory_.get();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        partFileOnSignal.armed = 1;
        return;
      }
      if (errno != EEXIST) {
        break;
      }
    }
    throw Failure("cannot make a part file");
  }
  ~PartFileName() {
    if (!name_.empty()) {
      ::unlinkat(directory_.get(), name_.c_str(), 0);
    }
    disarm();
  }
  PartFileName(const PartFileName&) = delete;
  PartFileName& operator=(const PartFileName&) = delete;

  // Gives the part file the name `fileName` in `directory`, replacing what was there.
  void renameTo(int directory, const std::string& fileName) {
    if (::renameat(directory_.get(), name_.c_str(), directory, fileName.c_str()) != 0) {
      throw Failure("cannot put a picture in place");
    }
    name_.clear();
    disarm();
  }

 private:
  static void disarm() noexcept {
    partFileOnSignal.armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  FileDescriptor directory_;
  // Caught before the name exists and until it is gone, so that no thread
  // meets a signal at its default action while there is a name to remove.
  FatalSignalsCaught caught_;
  std::string name_;
};

// A picture while it arrives. Its bytes go into an unnamed file that gets a
// name only once the picture is whole, so a failed transfer, a refused path or
// a killed process leaves nothing behind, and no earlier picture of that name
// is touched before then. The file lives in the deepest existing directory of
// the picture's path, on the file system where the picture will stay, so that
// naming it never has to cross file systems, whatever is a symbolic link or a
// mount point there. Where a file system has no unnamed files, a hidden part
// file in that directory stands in for it.
class PictureFile {
 public:
  // Names come from the crawl's own generator: seeding one per picture costs
  // more than the rest of the file's set-up.
  PictureFile(std::filesystem::path directory, std::mt19937_64& names)
      : directoryPath_(std::move(directory)), names_(names) {}
  PictureFile(const PictureFile&) = delete;
  PictureFile& operator=(const PictureFile&) = delete;

  // Appends bytes; false when the system refuses them (a full disk, say).
  bool append(const char* data, std::size_t size) noexcept {
    if (!file_.isOpen() && !open()) {
      return false;
    }
    while (size > 0) {
      const ssize_t written = ::write(file_.get(), data, size);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        return false;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

  // Puts the complete picture in place as `fileName` in the open `directory`,
  // replacing any file of that name.
  void commit(int directory, const std::string& fileName) {
    if (!file_.isOpen() && !open()) {
      throw Failure("cannot create a picture file");
    }
    if (!partName_) {
      const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
      const auto linkAs = [&](const char* name) {
        return ::linkat(AT_FDCWD, self.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0;
      };
      // A link never replaces anything, so a name that nothing holds yet is
      // taken at once, with no part name that a SIGKILL could leave behind.
      if (linkAs(fileName.c_str())) {
        try {
          file_.close();
        } catch (...) {
          ::unlinkat(directory, fileName.c_str(), 0);
          throw;
        }
        return;
      }
      if (errno != EEXIST) {
        throw Failure("cannot put a picture in place");
      }
      // An earlier picture, or whatever else holds the name, is replaced only
      // by a rename: the file is linked under a part name first.
      partName_.emplace(directory, names_, linkAs);
    }
    file_.close();
    partName_->renameTo(directory, fileName);
  }

 private:
  // Opened on the first byte, so that a picture request comes before any file
  // is made. Mode 0666 under the umask: what a plain create gives.
  bool open() noexcept {
    try {
      directory_ = FileDescriptor(::open(directoryPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!directory_.isOpen()) {
        return false;
      }
      file_ =
          FileDescriptor(::openat(directory_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
      if (file_.isOpen() || (errno != EOPNOTSUPP && errno != EISDIR)) {
        return file_.isOpen();
      }
      partName_.emplace(directory_.get(), names_, [&](const char* name) {
        file_ = FileDescriptor(
            ::openat(directory_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        return file_.isOpen();
      });
      return true;
    } catch (...) {
      return false;
    }
  }

  std::filesystem::path directoryPath_;
  std::mt19937_64& names_;
  FileDescriptor directory_;
  FileDescriptor file_;
  std::optional<PartFileName> partName_;
};

// Whether the path rules let the crawl write a thread's picture.
bool mayWritePicture(std::string_view title, std::string_view fileName) {
  return isWritablePath(threadDirectory(title)) && isWritablePath(pictureFilePath(title, fileName));
}

// Where a picture of this thread is received: the deepest directory of its
// path that exists already, or the working directory for a path that the
// rules will refuse, so that nothing is ever made outside it.
std::filesystem::path receivingDirectory(std::string_view title, std::string_view fileName) {
  if (!mayWritePicture(title, fileName)) {
    return ".";
  }
  std::filesystem::path directory = threadDirectory(title);
  std::error_code error;
  while (!directory.empty() && !std::filesystem::is_directory(directory, error)) {
    directory = directory.parent_path();
  }
  return directory.empty() ? "." : directory;
}

// The thread's directory, made if missing, held open; a failure when the path
// rules refuse the picture's path or its file name names no file.
FileDescriptor openThreadDirectory(std::string_view title, std::string_view fileName) {
  if (!mayWritePicture(title, fileName)) {
    throw Failure("a path the crawl may not write");
  }
  const std::filesystem::path directory = threadDirectory(title);
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    throw Failure("cannot create a thread directory");
  }
  // An address ending in "/" (or in "/." or "/..") names the directory, not a file.
  if (fileName.empty() || fileName == "." || fileName == "..") {
    throw Failure("a picture file name that names no file");
  }
  FileDescriptor opened(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.isOpen()) {
    throw Failure("cannot open a thread directory");
  }
  return opened;
}

// Whether anything, even a dangling symbolic link, has this name in the directory.
bool holds(int directory, const std::string& name) {
  struct stat status;
  return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// ---------------------------------------------------------------- HTTP

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Share = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Address = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlText = std::unique_ptr<char, decltype(&curl_free)>;
using Idna = std::unique_ptr<UIDNA, decltype(&uidna_close)>;

void check(CURLcode code) {
  if (code != CURLE_OK) {
    throw Failure(curl_easy_strerror(code));
  }
}
void check(CURLUcode code) {
  if (code != CURLUE_OK) {
    throw Failure(curl_url_strerror(code));
  }
}
void check(CURLSHcode code) {
  if (code != CURLSHE_OK) {
    throw Failure(curl_share_strerror(code));
  }
}

// curl_easy_setopt, typed: curl numbers each option by the kind of argument it
// takes, so an argument of the wrong kind does not compile.
template <CURLoption option>
void setOption(CURL* handle, long value) {
  static_assert(option < CURLOPTTYPE_OBJECTPOINT, "the option takes no number");
  check(curl_easy_setopt(handle, option, value));
}
template <CURLoption option, typename Object>
void setOption(CURL* handle, Object* value) {
  static_assert(option >= CURLOPTTYPE_OBJECTPOINT && option < CURLOPTTYPE_FUNCTIONPOINT,
                "the option takes no object or text");
  check(curl_easy_setopt(handle, option, value));
}
template <CURLoption option>
void setOption(CURL* handle, const std::string& value) {
  setOption<option>(handle, value.c_str());
}
template <CURLoption option, typename Result, typename... Arguments>
void setOption(CURL* handle, Result (*value)(Arguments...)) {
  static_assert(option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T,
                "the option takes no function");
  check(curl_easy_setopt(handle, option, value));
}

// What a request fetches.
enum class Wanted { pageText, pictureBytes };

// The statuses that redirect, as browsers follow them, and how many redirects
// in a row a request follows before it fails.
constexpr std::array<long, 5> redirectStatuses{301, 302, 303, 307, 308};
constexpr int redirectLimit = 10;

// How every request travels, pages and pictures alike; `left` bounds it from
// its start to its last byte: what its whole limit leaves after the redirects
// that led to it, however a server paces them.
void applyHttpPolicy(CURL* handle, const Settings& settings, Wanted wanted,
                     std::chrono::milliseconds left) {
  // curl also speaks file:, ftp:, dict: and more; a scraped address must never
  // reach them, neither directly nor through a redirect.
  setOption<CURLOPT_PROTOCOLS_STR>(handle, "http,https");
  // The client follows redirects itself (Client::fetch), so that each target
  // passes the same address rules as a scraped address.
  setOption<CURLOPT_FOLLOWLOCATION>(handle, 0L);
  if (wanted == Wanted::pageText) {
    setOption<CURLOPT_ACCEPT_ENCODING>(handle, "");  // whatever curl can undo
  } else {
    // Pictures are compressed already, so none is asked for, and a body that a
    // server compresses unasked is kept as it came: framing alone then says
    // whether a picture is whole (curl does not fail a gzip stream that stops
    // early), and a few megabytes can never inflate into a file that fills
    // the disk. Chunks are still taken apart.
    setOption<CURLOPT_HTTP_CONTENT_DECODING>(handle, 0L);
  }
  setOption<CURLOPT_CONNECTTIMEOUT>(handle, settings.connectTimeoutSeconds);
  // The connect limit covers the name lookup: without this, a request that
  // timed out still waits for its resolver thread, as long as the system's
  // resolver takes (its own time-outs, attempts, servers and search list).
  setOption<CURLOPT_QUICK_EXIT>(handle, 1L);
  setOption<CURLOPT_LOW_SPEED_LIMIT>(handle, 1L);
  setOption<CURLOPT_LOW_SPEED_TIME>(handle, settings.stallSeconds);
  setOption<CURLOPT_TIMEOUT_MS>(handle, static_cast<long>(left.count()));
  setOption<CURLOPT_NOSIGNAL>(handle, 1L);
  setOption<CURLOPT_SSL_VERIFYPEER>(handle, 1L);
  setOption<CURLOPT_SSL_VERIFYHOST>(handle, 2L);
  if (!settings.certificateAuthorities.empty()) {
    setOption<CURLOPT_CAINFO>(handle, settings.certificateAuthorities);
  }
  // Proxies come from http_proxy, https_proxy and no_proxy, which curl reads
  // itself. Cookies, HSTS and alt-svc caches stay off: no response changes
  // what a later request says.
}

// Browsers send an address's spaces, control characters and non-ASCII
// characters as UTF-8 percent escapes and leave the rest as written.
std::string percentEncoded(std::string_view address) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(address.size());
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// A host name as browsers look it up, in ASCII: UTS #46 as the WHATWG URL
// Standard runs it (nontransitional; hyphens and lengths unchecked), whatever
// the locale, since page text is UTF-8. An IPv6 address stays as it is.
// Throws for a name that UTS #46 or the URL Standard rejects.
std::string asciiHost(const UIDNA* idna, std::string_view host) {
  if (host.starts_with('[')) {
    return std::string(host);
  }
  if (host.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw Failure("a host name too long to convert");
  }
  constexpr std::uint32_t unchecked =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string ascii(host.size() + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const auto convert = [&] {
    return uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()),
                                  ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
  };
  int32_t length = convert();
  if (status == U_BUFFER_OVERFLOW_ERROR) {  // mappings and punycode can make a name longer
    ascii.resize(static_cast<std::size_t>(length));
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = convert();
  }
  if (U_FAILURE(status) || (info.errors & ~unchecked) != 0) {
    throw Failure("a host name that cannot be looked up");
  }
  ascii.resize(static_cast<std::size_t>(length));
  // The URL Standard's forbidden domain code points, which ASCII rules let pass.
  const bool forbidden = std::any_of(ascii.begin(), ascii.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F ||
           std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
  });
  if (forbidden) {
    throw Failure("a host name that cannot be looked up");
  }
  return ascii;
}

// An address as curl is to request it: `text`, an absolute address or (given
// a `base`) a reference to resolve against it, percent-encoded as browsers
// send it, with its host in ASCII. The first address of a request keeps its
// path as written, "//" and "../" included; a redirect's target is resolved
// as browsers resolve it. Addresses without a host (file:, data:) come back as
// they are, for curl's protocol list to refuse.
Address requestAddress(const UIDNA* idna, std::string_view text, CURLU* base) {
  Address parsed(base ? curl_url_dup(base) : curl_url(), &curl_url_cleanup);
  if (!parsed) {
    throw Failure("cannot parse an address");
  }
  // Parsed without a default scheme, since an address that names none is no address.
  if (curl_url_set(parsed.get(), CURLUPART_URL, percentEncoded(text).c_str(),
                   base ? 0 : CURLU_PATH_AS_IS) != CURLUE_OK) {
    throw Failure("not an address");
  }
  // curl hands the host over percent-decoded, as UTF-8.
  char* host = nullptr;
  const CURLUcode found = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  const CurlText ownedHost(host, &curl_free);
  if (found == CURLUE_NO_HOST) {
    return parsed;
  }
  check(found);
  check(curl_url_set(parsed.get(), CURLUPART_HOST, asciiHost(idna, host).c_str(), 0));
  return parsed;
}

// A response's head, read line by line as it arrives: what the client needs
// before the body comes, and whether its framing can be trusted.
struct ResponseHead {
  long status = 0;
  std::optional<std::string> location;
  std::optional<curl_off_t> contentLength;

  bool redirects() const {
    return location && std::find(redirectStatuses.begin(), redirectStatuses.end(), status) !=
                           redirectStatuses.end();
  }

  // Takes one line; false when the message's framing is broken.
  bool read(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    // A status line starts the head of the next response (an interim one, a
    // proxy's answer to CONNECT, or the real one).
    if (line.starts_with("HTTP/")) {
      *this = ResponseHead{};
      const std::size_t space = line.find(' ');
      const std::string_view code =
          space == std::string_view::npos ? "" : line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
      return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return true;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (namesField(name, "Location")) {
      if (!location) {
        location.emplace(value);
      }
    } else if (namesField(name, "Content-Length")) {
      return takeContentLength(value);
    }
    return true;
  }

 private:
  static std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      return {};
    }
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
  }
  static bool namesField(std::string_view name, std::string_view field) {
    return std::equal(name.begin(), name.end(), field.begin(), field.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  }

  // A length that differs from one given before, in this field or another,
  // or one that is no number, leaves the message's end unknown (RFC 9112,
  // section 6.3): curl would take the last value, and the rest of the body
  // would answer the next request on the connection.
  bool takeContentLength(std::string_view values) {
    while (true) {
      const std::size_t comma = values.find(',');
      const std::string_view value = trimmed(values.substr(0, comma));
      curl_off_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
          length < 0 || (contentLength && *contentLength != length)) {
        return false;
      }
      contentLength = length;
      if (comma == std::string_view::npos) {
        return true;
      }
      values.remove_prefix(comma + 1);
    }
  }
};

// One response as it arrives: its head, and its body, handed to `keep` unless
// the response only redirects.
struct Transfer {
  ResponseHead head;
  const std::function<bool(const char*, std::size_t)>& keep;
};

size_t readHeaderLine(char* data, size_t size, size_t count, void* transfer) {
  try {
    return static_cast<Transfer*>(transfer)->head.read({data, size * count}) ? size * count : 0;
  } catch (...) {
    return 0;  // curl then fails the request and closes its connection
  }
}

size_t takeBody(char* data, size_t size, size_t count, void* transfer) {
  const Transfer& taken = *static_cast<Transfer*>(transfer);
  if (taken.head.redirects()) {
    return size * count;  // a redirect's own page is nobody's
  }
  return taken.keep(data, size * count) ? size * count : 0;
}

// A page's bytes as they arrive, up to a limit counted after curl has undone
// any compression: an endless page, or a small one that inflates without end,
// must fail, not take the memory of a crawl that has hours to go.
struct PageBody {
  std::string bytes;
  std::size_t limit;

  bool append(const char* data, std::size_t length) noexcept {
    if (length > limit - bytes.size()) {
      return false;
    }
    try {
      // Grown by doubling as usual, but never past the limit.
      const std::size_t needed = bytes.size() + length;
      if (needed > bytes.capacity()) {
        bytes.reserve(std::min(std::max(needed, 2 * bytes.capacity()), limit));
      }
      bytes.append(data, length);
      return true;
    } catch (...) {
      return false;
    }
  }
};

// The sockets of curl's connections, known from the moment curl opens one to
// the moment it closes it, so that no file that happens to take a closed
// socket's number is ever mistaken for one.
class ConnectionSockets {
 public:
  ConnectionSockets() = default;
  ConnectionSockets(const ConnectionSockets&) = delete;
  ConnectionSockets& operator=(const ConnectionSockets&) = delete;

  // Has curl open and close its sockets through this table.
  void serve(CURL* handle) {
    setOption<CURLOPT_OPENSOCKETFUNCTION>(handle, &ConnectionSockets::open);
    setOption<CURLOPT_OPENSOCKETDATA>(handle, this);
    setOption<CURLOPT_CLOSESOCKETFUNCTION>(handle, &ConnectionSockets::close);
    setOption<CURLOPT_CLOSESOCKETDATA>(handle, this);
  }

  // Notes that the connection the last request used carries HTTP/2 or later.
  void noteMultiplexed(CURL* handle) {
    long version = 0;
    check(curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version));
    if (version < CURL_HTTP_VERSION_2_0) {
      return;
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    check(curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket));
    if (open_.contains(socket)) {
      open_[socket] = true;
    }
  }

  // Whether a kept-alive HTTP/1 connection holds bytes that arrived while it
  // was idle: nothing asked for them, so they must not answer the next
  // request sent there. (An HTTP/2 frame names its stream, so it cannot.)
  bool holdUnaskedBytes() const {
    return std::any_of(open_.begin(), open_.end(), [](const auto& connection) {
      char byte;
      return !connection.second && ::recv(connection.first, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    });
  }

 private:
  static curl_socket_t open(void* table, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD) {
      return socket;
    }
    try {
      static_cast<ConnectionSockets*>(table)->open_.emplace(socket, false);
      return socket;
    } catch (...) {
      ::close(socket);
      return CURL_SOCKET_BAD;
    }
  }
  static int close(void* table, curl_socket_t socket) {
    static_cast<ConnectionSockets*>(table)->open_.erase(socket);
    return ::close(socket);
  }

  std::map<curl_socket_t, bool> open_;  // every open socket, and whether it is multiplexed
};

// The one HTTP client of a crawl. Between requests it keeps only connections,
// the DNS cache and TLS sessions; every request starts from a fresh set of
// options.
class Client {
 public:
  Client(const Settings& settings, std::string_view referer)
      : settings_(settings),
        share_(curl_share_init(), &curl_share_cleanup),
        idna_(nullptr, &uidna_close),
        handle_(nullptr, &curl_easy_cleanup),
        address_(nullptr, &curl_url_cleanup),
        pageHeaders_(nullptr, &curl_slist_free_all) {
    if (!share_) {
      throw Failure("cannot start curl");
    }
    // Kept when the client starts afresh with new connections.
    check(curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    check(curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
    UErrorCode status = U_ZERO_ERROR;
    idna_.reset(uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status));
    if (U_FAILURE(status)) {
      throw Failure("cannot convert host names");
    }
    startAfresh();
    addPageHeader(
        "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_16_0) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/80.0.3987.163 Safari/537.36");
    addPageHeader("Referer: " + std::string(referer));
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A list or thread page's text, requested with the page request headers.
  std::string pageText(std::string_view address) {
    PageBody body{{}, std::min(settings_.pageLimitBytes, largestPageBytes)};
    fetch(address, Wanted::pageText,
          [&](const char* data, std::size_t length) { return body.append(data, length); });
    return decodePage(body.bytes, finalContentType());
  }

  // A picture's bytes as sent, requested with no header of the program's,
  // streamed into `file`; returns the status of the last response.
  long picture(std::string_view address, PictureFile& file) {
    return fetch(address, Wanted::pictureBytes,
                 [&](const char* data, std::size_t length) { return file.append(data, length); });
  }

 private:
  void addPageHeader(const std::string& header) {
    curl_slist* extended = curl_slist_append(pageHeaders_.get(), header.c_str());
    if (!extended) {
      throw Failure("cannot build the page request headers");
    }
    pageHeaders_.release();
    pageHeaders_.reset(extended);
  }

  // Drops every connection, but not the DNS cache and the TLS sessions,
  // which the share keeps.
  void startAfresh() {
    Easy fresh(curl_easy_init(), &curl_easy_cleanup);
    if (!fresh) {
      throw Failure("cannot start curl");
    }
    setOption<CURLOPT_SHARE>(fresh.get(), share_.get());
    handle_ = std::move(fresh);
  }

  // Requests `address`, following up to redirectLimit redirects, and hands
  // the last response's body to `keep`; returns that response's status.
  long fetch(std::string_view address, Wanted wanted,
             const std::function<bool(const char*, std::size_t)>& keep) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(wanted == Wanted::pageText
                                                                    ? settings_.pageSeconds
                                                                    : settings_.pictureSeconds);
    Address target = requestAddress(idna_.get(), address, nullptr);
    for (int redirects = 0;; ++redirects) {
      Transfer transfer{{}, keep};
      perform(std::move(target), wanted, deadline, transfer);
      if (!transfer.head.redirects()) {
        return transfer.head.status;
      }
      if (redirects == redirectLimit) {
        throw Failure("too many redirects");
      }
      target = requestAddress(idna_.get(), *transfer.head.location, address_.get());
    }
  }

  void perform(Address target, Wanted wanted, std::chrono::steady_clock::time_point deadline,
               Transfer& transfer) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw Failure("a request past its time limit");
    }
    // Bytes that came on an idle connection would be read as the answer to
    // this request; curl looks for them at most once a second.
    if (sockets_.holdUnaskedBytes()) {
      startAfresh();
    }
    curl_easy_reset(handle_.get());
    applyHttpPolicy(handle_.get(), settings_, wanted, left);
    sockets_.serve(handle_.get());
    address_ = std::move(target);
    setOption<CURLOPT_CURLU>(handle_.get(), address_.get());
    if (wanted == Wanted::pageText) {
      setOption<CURLOPT_HTTPHEADER>(handle_.get(), pageHeaders_.get());
    }
    setOption<CURLOPT_HEADERFUNCTION>(handle_.get(), readHeaderLine);
    setOption<CURLOPT_HEADERDATA>(handle_.get(), &transfer);
    setOption<CURLOPT_WRITEFUNCTION>(handle_.get(), takeBody);
    setOption<CURLOPT_WRITEDATA>(handle_.get(), &transfer);
    check(curl_easy_perform(handle_.get()));
    sockets_.noteMultiplexed(handle_.get());
  }

  // The Content-Type of the last response alone, its last one if it sent
  // several; "" for none.
  std::string finalContentType() {
    curl_header* header = nullptr;
    const auto lastContentType = [&](std::size_t index) {
      return curl_easy_header(handle_.get(), "Content-Type", index, CURLH_HEADER, -1, &header);
    };
    CURLHcode found = lastContentType(0);
    if (found == CURLHE_OK && header->amount > 1) {
      found = lastContentType(header->amount - 1);
    }
    if (found == CURLHE_MISSING || found == CURLHE_NOHEADERS) {
      return "";
    }
    if (found != CURLHE_OK) {
      throw Failure("cannot read a response's headers");
    }
    return header->value;
  }

  const Settings& settings_;
  Share share_;  // outlives every handle that uses it
  Idna idna_;
  ConnectionSockets sockets_;  // outlives the handle, which closes its sockets through it
  Easy handle_;
  Address address_;  // read by curl until the next request
  HeaderList pageHeaders_;
};

// ---------------------------------------------------------------- console lines

// Whether a terminal would act on this character rather than show it; an
// ill-formed sequence (negative) counts, as some terminals read lone bytes
// 0x80..0x9F as C1 controls.
bool drivesTerminal(UChar32 c) {
  return c < 0 || (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// `text` and a line feed, as a terminal may show them.
std::string shownOnTerminal(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string shown;
  shown.reserve(line.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int64_t>(line.size());
  for (std::int64_t at = 0; at < length;) {
    const std::int64_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // A carriage return right before a line feed ends the line as it would anyway.
    const bool endsLine = c == '\r' && at < length && bytes[at] == '\n';
    if (drivesTerminal(c) && !endsLine) {
      shown += "\uFFFD";
    } else {
      shown.append(line, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
    }
  }
  return shown;
}

// ---------------------------------------------------------------- the crawl

void crawlListPage(Client& client, const std::string& forum, int listPage, const Console& console,
                   std::mt19937_64& partNames) {
  const std::string listText =
      client.pageText(forum + "forum-59-" + std::to_string(listPage) + ".html");
  for (const LinkMatch& link : findLinks(listText)) {
    if (!isThreadLink(link.newurl)) {
      continue;
    }
    const std::string_view title = titleText(link.title);
    console.printLine(title);
    const std::string threadText = client.pageText(forum + std::string(link.newurl));
    for (const std::string_view pictureAddress : findPictureAddresses(threadText)) {
      const std::string_view fileName = pictureFileName(pictureAddress);
      console.printLine(fileName);
      PictureFile picture(receivingDirectory(title, fileName), partNames);
      const long status = client.picture(pictureAddress, picture);
      const FileDescriptor directory = openThreadDirectory(title, fileName);
      // The forum may have removed or hidden a picture saved by an earlier
      // crawl: its error page must not replace that picture.
      const std::string name(fileName);
      if (status >= 400 && holds(directory.get(), name)) {
        continue;
      }
      picture.commit(directory.get(), name);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- the unit's interface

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

std::filesystem::path threadDirectory(std::string_view titleText) {
  std::string path = "./";
  path += titleText;
  path += std::filesystem::path::preferred_separator;
  return path;
}

std::filesystem::path pictureFilePath(std::string_view titleText,
                                      std::string_view pictureFileName) {
  std::string path = threadDirectory(titleText).native();
  path += pictureFileName;
  return path;
}

bool isWritablePath(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return false;
  }
  // The path as the system will walk it, step by step: a step that does not
  // exist yet is made as a real directory on the way, so a ".." after it comes
  // straight back; a symbolic link is followed, so past one a ".." goes where
  // the link leads, which the text cannot tell.
  // Only a path that climbs somewhere needs to ask the system.
  const bool climbs = std::ranges::any_of(
      path, [](const std::filesystem::path& component) { return component == ".."; });
  std::filesystem::path walked;
  int depth = 0;
  bool pastSymbolicLink = false;
  // A hidden name is refused wherever it stands, even where a later ".." would
  // step back out of it: the directory would still be made on the way.
  for (const std::filesystem::path& component : path) {
    const std::string& name = component.native();
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == "..") {
      if (pastSymbolicLink || depth == 0) {
        return false;
      }
      walked = walked.parent_path();
      --depth;
      continue;
    }
    if (name.starts_with('.')) {
      return false;
    }
    walked /= name;
    ++depth;
    if (climbs && !pastSymbolicLink) {
      std::error_code error;
      pastSymbolicLink =
          std::filesystem::is_symlink(std::filesystem::symlink_status(walked, error));
    }
  }
  return true;
}

Settings builtInSettings() {
  Settings settings;
  settings.forumHost = SORVEL_FORUM_HOST;
  return settings;
}

void crawl(const Settings& settings, const Console& console) {
  const std::string forum = "http://" + settings.forumHost + "/";
  Client client(settings, forum + "forum-59-1.html");
  std::mt19937_64 partNames(std::random_device{}());
  const FileSizeLimitFailsWrites fileSizeLimit;
  for (int listPage = settings.firstListPage; listPage < settings.listPageEnd; ++listPage) {
    try {
      crawlListPage(client, forum, listPage, console, partNames);
    } catch (const std::exception&) {
      // A failure ends this list page's work, unreported; the crawl goes on.
    }
  }
}

void main() {
  crawl(builtInSettings(), Console::standardOutput());
}

Console Console::standardOutput() {
  return Console(std::cout, ::isatty(STDOUT_FILENO) == 1);
}

void Console::printLine(std::string_view text) const {
  if (!terminal_) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.put('\n');
  } else {
    const std::string shown = shownOnTerminal(text);
    out_.write(shown.data(), static_cast<std::streamsize>(shown.size()));
  }
  out_.flush();
}

}  // namespace sorvelshe
