// sorvelshe/pictures.cpp: a picture's way onto disk. The unnamed file a
// picture arrives in, or the hidden part file that stands in for it; how it
// takes its name in the directory that the path rules (pathrules.h) give it;
// and the signal handling that keeps a part name from outliving the program.
// See pictures.h; the walk (crawl.cpp) is its caller.
#include "sorvelshe/pictures.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "sorvelshe/failure.h"
#include "sorvelshe/filedescriptor.h"
#include "sorvelshe/pathrules.h"

namespace sorvelshe {

namespace {

// The signals whose default action ends the program, by terminating it or by
// dumping its core, and that a handler can catch: Ctrl-C and Ctrl-\, a closed
// terminal or a logout, kill, timers, a reader gone, limits, faults, and the
// real-time signals. SIGKILL cannot be caught; SIGXFSZ is ignored while a
// crawl runs (see PictureFiles).
const sigset_t& fatalSignals() {
  static const sigset_t signals = [] {
    sigset_t all;
    ::sigemptyset(&all);
    for (const int signal : {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                             SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                             SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS}) {
      ::sigaddset(&all, signal);
    }
#ifdef SIGSTKFLT  // not on every architecture
    ::sigaddset(&all, SIGSTKFLT);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
      ::sigaddset(&all, signal);
    }
    return all;
  }();
  return signals;
}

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
    // and acts on it right after. (A fault of another thread's own, a SIGSEGV
    // say, comes back each time that thread retries its instruction, until
    // the default action is back and ends the program.)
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
  // the very signal it got, as a shell expects, with a core where it would
  // have dumped one.
  ::raise(signal);
}

// Keeps the fatal signals waiting in this thread while it lives, so that a
// name and the record that removes it come into being together.
class FatalSignalsHeld {
 public:
  FatalSignalsHeld() noexcept { ::pthread_sigmask(SIG_BLOCK, &fatalSignals(), &previous_); }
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

// While it lives, the fatal signals go to removePartFileAndDie on the thread
// that made it, whichever thread the system hands them to.
class FatalSignalsCaught {
 public:
  FatalSignalsCaught() noexcept {
    partFileOnSignal.crawlThread = ::gettid();
    struct sigaction removing {};
    removing.sa_handler = removePartFileAndDie;
    removing.sa_mask = fatalSignals();
    for (int signal = 1; signal < NSIG; ++signal) {
      if (::sigismember(&fatalSignals(), signal) == 1) {
        caught_[static_cast<std::size_t>(signal)].emplace(signal, removing);
      }
    }
  }

 private:
  std::array<std::optional<SignalAction>, NSIG> caught_;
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
// removed when this object goes, and also when a fatal signal ends the program
// meanwhile, provided the crawl's FatalSignalsCaught lives. The object keeps
// its directory open itself, so the name goes whatever else has closed. At
// most one exists at a time.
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
  std::string name_;
};

// How an unnamed file takes a name, the same for every file of the process.
enum class Naming {
  untried,       // no unnamed file made yet
  byDescriptor,  // linkat with AT_EMPTY_PATH
  throughProc,   // linkat of /proc/self/fd/N
  impossible,    // neither: named part files instead
};

// The name under which /proc shows an open file.
std::string procPath(int file) {
  return "/proc/self/fd/" + std::to_string(file);
}

// Gives the unnamed `file` the name `name` in `directory` in the way found;
// false, errno set, when it cannot (EEXIST: the name is taken).
bool linkUnnamed(Naming naming, int file, int directory, const char* name) {
  return naming == Naming::byDescriptor
             ? ::linkat(file, "", directory, name, AT_EMPTY_PATH) == 0
             : ::linkat(AT_FDCWD, procPath(file).c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0;
}

// How the unnamed `file` can take a name: by its descriptor alone where the
// system allows it (with CAP_DAC_READ_SEARCH; since Linux 6.10 also to the
// file's own opener), else through /proc where it is mounted (a chroot or a
// small container may have none). Each way is tried with "." as the new name,
// which always exists: EEXIST says the file was found, and nothing is made.
Naming howToName(int file, int directory) {
  for (const Naming naming : {Naming::byDescriptor, Naming::throughProc}) {
    if (!linkUnnamed(naming, file, directory, ".") && errno == EEXIST) {
      return naming;
    }
  }
  return Naming::impossible;
}

// Whether anything, even a dangling symbolic link, has this name in the directory.
bool holds(int directory, const std::string& name) {
  struct stat status;
  return ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// A picture while it arrives. Its bytes go into an unnamed file that gets a
// name only once the picture is whole, so a failed transfer, a refused path or
// a killed process leaves nothing behind, and no earlier picture of that name
// is touched before then. The file lives in the deepest existing directory of
// the picture's path, on the file system where the picture will stay, so that
// naming it never has to cross file systems, whatever is a symbolic link or a
// mount point there. Where a file system has no unnamed files, or the process
// no way to name one, a hidden part file in that directory stands in for it.
class PictureFile::Arrival {
 public:
  // Names come from the crawl's own generator: seeding one per picture costs
  // more than the rest of the file's set-up. How unnamed files take a name is
  // found once a crawl, on its first.
  Arrival(std::string_view title, std::string_view fileName, std::mt19937_64& names, Naming& naming)
      : title_(title),
        fileName_(fileName),
        directoryPath_(receivingDirectory(title, fileName)),
        names_(names),
        naming_(naming) {}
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
      const auto linkAs = [&](const char* name) {
        return linkUnnamed(naming_, file_.get(), directory, name);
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
      if (naming_ != Naming::impossible) {
        file_ =
            FileDescriptor(::openat(directory_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (file_.isOpen() && naming_ == Naming::untried) {
          naming_ = howToName(file_.get(), directory_.get());
        }
        if (file_.isOpen() && naming_ != Naming::impossible) {
          return true;
        }
        if (!file_.isOpen() && errno != EOPNOTSUPP && errno != EISDIR) {
          return false;
        }
        file_ = FileDescriptor();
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
  std::string directoryPath_;
  std::mt19937_64& names_;
  Naming& naming_;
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

// What a crawl's pictures share: the generator of part names, how unnamed
// files take a name, SIGXFSZ ignored, and the fatal signals caught on the
// crawl's thread, so that no thread meets one at its default action while a
// part name exists.
class PictureFiles::State {
 public:
  State() : partNames(std::random_device{}()), fileSizeLimit(SIGXFSZ, ignoring()) {}

  std::mt19937_64 partNames;
  Naming naming = Naming::untried;
  const SignalAction fileSizeLimit;
  const FatalSignalsCaught fatalSignalsCaught;
};

PictureFiles::PictureFiles() : state_(std::make_unique<State>()) {}
PictureFiles::~PictureFiles() = default;

PictureFile PictureFiles::arriving(std::string_view titleText, std::string_view pictureFileName) {
  return PictureFile(std::make_unique<PictureFile::Arrival>(titleText, pictureFileName,
                                                            state_->partNames, state_->naming));
}

}  // namespace sorvelshe
