// sorvelshe/pictures.cpp: a picture's way onto disk. The path rules; the
// unnamed file a picture arrives in, or the hidden part file that stands in
// for it; how it takes its name; and the signal handling that keeps a part
// name from outliving the program. See pictures.h; the walk (crawl.cpp) is
// its caller, the path rules are declared in sorvelshe.h for the tests.
#include "sorvelshe/pictures.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "sorvelshe/failure.h"
#include "sorvelshe/sorvelshe.h"

namespace sorvelshe {

namespace {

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

// While it lives, `signal` takes `action` where it had its default action; a
// signal with any other (one ignored from the start, say) keeps it. The
// earlier action comes back when it goes.
class SignalAction {
 public:
  SignalAction(int signal, const struct sigaction& action) noexcept : signal_(signal) {
    taken_ = ::sigaction(signal, nullptr, &previous_) == 0 && previous_.sa_handler == SIG_DFL &&
             ::sigaction(signal, &action, nullptr) == 0;
  }
  ~SignalAction() {
    if (taken_) {
      ::sigaction(signal_, &previous_, nullptr);
    }
  }
  SignalAction(const SignalAction&) = delete;
  SignalAction& operator=(const SignalAction&) = delete;

 private:
  int signal_;
  struct sigaction previous_ {};
  bool taken_ = false;
};

// removePartFileAndDie for every fatal signal, on the thread that asks for it,
// whichever thread the system hands a signal to.
struct sigaction removingPartFileOnThisThread() noexcept {
  partFileOnSignal.crawlThread = ::gettid();
  struct sigaction removing {};
  removing.sa_handler = removePartFileAndDie;
  ::sigemptyset(&removing.sa_mask);
  for (const int signal : fatalSignals) {
    ::sigaddset(&removing.sa_mask, signal);
  }
  return removing;
}

// While it lives, the fatal signals go to removePartFileAndDie on the thread
// that made it.
class FatalSignalsCaught {
 public:
  FatalSignalsCaught() noexcept : FatalSignalsCaught(removingPartFileOnThisThread()) {}

 private:
  explicit FatalSignalsCaught(const struct sigaction& removing) noexcept
      : caught_{SignalAction(fatalSignals[0], removing), SignalAction(fatalSignals[1], removing),
                SignalAction(fatalSignals[2], removing)} {}

  std::array<SignalAction, fatalSignals.size()> caught_;
};

// SIGXFSZ ignored: a write past the file-size limit (ulimit -f, as some
// shells, containers and service managers set it) then fails with EFBIG, as
// on a full disk, instead of ending the program.
struct sigaction ignoring() noexcept {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  ::sigemptyset(&ignored.sa_mask);
  return ignored;
}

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

}  // namespace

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

// A picture while it arrives. Its bytes go into an unnamed file that gets a
// name only once the picture is whole, so a failed transfer, a refused path or
// a killed process leaves nothing behind, and no earlier picture of that name
// is touched before then. The file lives in the deepest existing directory of
// the picture's path, on the file system where the picture will stay, so that
// naming it never has to cross file systems, whatever is a symbolic link or a
// mount point there. Where a file system has no unnamed files, a hidden part
// file in that directory stands in for it.
class PictureFile::Arrival {
 public:
  // Names come from the crawl's own generator: seeding one per picture costs
  // more than the rest of the file's set-up.
  Arrival(std::string_view title, std::string_view fileName, std::mt19937_64& names)
      : title_(title),
        fileName_(fileName),
        directoryPath_(receivingDirectory(title, fileName)),
        names_(names) {}
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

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

  void putInPlace(EarlierFile earlier) {
    const FileDescriptor directory = openThreadDirectory(title_, fileName_);
    if (earlier == EarlierFile::keep && holds(directory.get(), fileName_)) {
      return;
    }
    commit(directory.get(), fileName_);
  }

 private:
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

  std::string title_;
  std::string fileName_;
  std::filesystem::path directoryPath_;
  std::mt19937_64& names_;
  FileDescriptor directory_;
  FileDescriptor file_;
  std::optional<PartFileName> partName_;
};

PictureFile::PictureFile(std::unique_ptr<Arrival> arrival) : arrival_(std::move(arrival)) {}
PictureFile::PictureFile(PictureFile&&) noexcept = default;
PictureFile& PictureFile::operator=(PictureFile&&) noexcept = default;
PictureFile::~PictureFile() = default;

bool PictureFile::append(const char* data, std::size_t size) noexcept {
  return arrival_->append(data, size);
}

void PictureFile::putInPlace(EarlierFile earlier) {
  arrival_->putInPlace(earlier);
}

// What a crawl's pictures share: the generator of part names, and SIGXFSZ ignored.
class PictureFiles::State {
 public:
  State() : partNames(std::random_device{}()), fileSizeLimit(SIGXFSZ, ignoring()) {}

  std::mt19937_64 partNames;
  const SignalAction fileSizeLimit;
};

PictureFiles::PictureFiles() : state_(std::make_unique<State>()) {}
PictureFiles::~PictureFiles() = default;

PictureFile PictureFiles::arriving(std::string_view titleText, std::string_view pictureFileName) {
  return PictureFile(
      std::make_unique<PictureFile::Arrival>(titleText, pictureFileName, state_->partNames));
}

}  // namespace sorvelshe
