// sorvelshe/pathrules.cpp: the path rules, and the walk that judges a
// picture's path against the file system and makes its thread directory. See
// pathrules.h; the picture files (pictures.cpp) are its caller, and the rules
// are declared in sorvelshe.h for the tests and benchmarks.
#include "sorvelshe/pathrules.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <utility>

#include "sorvelshe/failure.h"
#include "sorvelshe/sorvelshe.h"

namespace sorvelshe {

namespace {

// What a path may be for any program to open it. The system takes a path
// whole in at most PATH_MAX bytes, its NUL included, and a name, the part
// between two separators, in at most NAME_MAX bytes. The crawl itself walks
// to a thread directory one step at a time (openat, mkdirat), so only the
// name limit is one that it meets; the path limit is that of every program
// that opens a picture by its path, a viewer or a file manager, and a picture
// past it could be written but never opened so. Linux sets no limit on how
// deep directories go: mkdirat makes one below any directory, however deep.
// What bounds the levels is the path that holds them: each takes at least two
// bytes, a name and a separator, so a picture's path that fits holds at most
// 2046 levels of directories, and a walk along it takes at most 2047 steps.
constexpr std::size_t longestPath = PATH_MAX - 1;
constexpr std::size_t longestName = NAME_MAX;

// Calls `visit` with each step of a path in turn, the texts between its
// separators (an empty one where two meet or one ends the path), while it
// returns true; whether it always did.
template <typename Visit>
bool everyStep(std::string_view path, Visit visit) {
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    if (!visit(path.substr(start, end - start))) {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

// What the text of a path alone says of it.
enum class Text {
  refused,  // too long to open, taken from the root, a NUL, a name too long
            // or hidden, or a ".." above the working directory
  allowed,  // wherever it leads
  climbs,   // allowed, but with a ".." that the file system may send elsewhere
};

Text readText(std::string_view path) {
  if (path.size() > longestPath || path.starts_with('/') ||
      path.find('\0') != std::string_view::npos) {
    return Text::refused;
  }
  std::size_t depth = 0;
  bool climbs = false;
  const bool allowed = everyStep(path, [&](std::string_view step) {
    if (step.size() > longestName) {
      return false;
    }
    if (step.empty() || step == ".") {
      return true;
    }
    if (step == "..") {
      climbs = true;
      if (depth == 0) {
        return false;
      }
      --depth;
      return true;
    }
    // A hidden name is refused wherever it stands, even where a later ".."
    // would step back out of it: the directory would still be made on the way.
    ++depth;
    return !step.starts_with('.');
  });
  return !allowed ? Text::refused : climbs ? Text::climbs : Text::allowed;
}

// A walk from the working directory through the steps of a path, as the
// system walks them when the path is opened, and, with no ".." after a
// symbolic link, to the same place: each step is reached from the one before
// by one call on its name alone, so a walk costs time linear in the path's
// length, and it holds no more than two directories open.
// A step that does not exist is made by a walk that makes; a walk that only
// looks counts it, and every step below it, as a directory to be made, which
// a ".." leaves again straight back.
class DirectoryWalk {
 public:
  enum class Missing { counted, made };

  explicit DirectoryWalk(Missing missing)
      : missingAreMade_(missing == Missing::made),
        here_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

  // Takes every step of `path`; false when the rules forbid one (a ".."
  // after a symbolic link) or, for a walk that makes, a step cannot be made.
  bool follow(std::string_view path) {
    return everyStep(path, [this](std::string_view step) {
      return step.empty() || step == "." || (step == ".." ? up() : down(step));
    });
  }

  // Whether a step so far was a symbolic link.
  bool pastSymbolicLink() const { return pastSymbolicLink_; }

  // The deepest directory reached that exists: its path, "." and then a
  // "/name" for each step.
  const std::string& reachedPath() const { return reachedPath_; }

  // That directory, held open.
  FileDescriptor reached() && { return std::move(here_); }

 private:
  bool down(std::string_view name) {
    if (missing_ > 0) {
      ++missing_;
      return true;
    }
    name_.assign(name);
    // A real directory is entered as it is; anything else is looked at.
    FileDescriptor next = enter(O_NOFOLLOW);
    if (!next.isOpen()) {
      struct stat status;
      const bool exists = ::fstatat(here_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
      if (exists && S_ISLNK(status.st_mode)) {
        pastSymbolicLink_ = true;
        next = enter(0);  // where the link leads
      } else if (!exists && errno == ENOENT && missingAreMade_ &&
                 (::mkdirat(here_.get(), name_.c_str(), 0777) == 0 || errno == EEXIST)) {
        next = enter(O_NOFOLLOW);
      }
    }
    if (!next.isOpen()) {
      missing_ = 1;
      return !missingAreMade_;
    }
    here_ = std::move(next);
    reachedPath_ += '/';
    reachedPath_ += name;
    return true;
  }

  bool up() {
    // Past a symbolic link a ".." goes where the link leads, which the text
    // cannot tell.
    if (pastSymbolicLink_) {
      return false;
    }
    if (missing_ > 0) {
      --missing_;
      return true;
    }
    // Nothing above the working directory may be written.
    const std::size_t separator = reachedPath_.rfind('/');
    if (separator == std::string::npos) {
      return false;
    }
    // No link on the way: the system's ".." is the step before.
    FileDescriptor parent(::openat(here_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isOpen()) {
      return false;
    }
    here_ = std::move(parent);
    reachedPath_.resize(separator);
    return true;
  }

  FileDescriptor enter(int flags) const {
    return FileDescriptor(
        ::openat(here_.get(), name_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | flags));
  }

  bool missingAreMade_;
  FileDescriptor here_;
  std::string reachedPath_ = ".";
  std::size_t missing_ = 0;  // steps below `here_` that do not exist
  bool pastSymbolicLink_ = false;
  std::string name_;  // the step's name, ended by a NUL for the system
};

// Walks to the directory that holds a path's last step, looking only: the
// deepest directory on the way that exists, or nothing when a ".." after a
// symbolic link refuses the path.
std::optional<std::string> lookAlong(std::string_view path) {
  const std::size_t separator = path.rfind('/');
  DirectoryWalk walk(DirectoryWalk::Missing::counted);
  if (separator != std::string_view::npos && !walk.follow(path.substr(0, separator))) {
    return std::nullopt;
  }
  if (path.substr(separator + 1) == ".." && walk.pastSymbolicLink()) {
    return std::nullopt;
  }
  return walk.reachedPath();
}

// Whether a picture's path fits, told from the lengths alone, before anything
// of it is built.
bool fits(std::string_view titleText, std::string_view pictureFileName) {
  return titleText.size() + pictureFileName.size() + 3 <= longestPath;
}

}  // namespace

std::string threadDirectory(std::string_view titleText) {
  std::string path = "./";
  path += titleText;
  path += '/';
  return path;
}

std::string pictureFilePath(std::string_view titleText, std::string_view pictureFileName) {
  std::string path = threadDirectory(titleText);
  path += pictureFileName;
  return path;
}

bool isWritablePath(std::string_view path) {
  // Only a path that climbs somewhere needs to ask the file system.
  switch (readText(path)) {
    case Text::refused:
      return false;
    case Text::allowed:
      return true;
    case Text::climbs:
      return lookAlong(path).has_value();
  }
  return false;
}

bool mayWritePicture(std::string_view titleText, std::string_view pictureFileName) {
  return fits(titleText, pictureFileName) &&
         isWritablePath(pictureFilePath(titleText, pictureFileName));
}

std::string receivingDirectory(std::string_view titleText, std::string_view pictureFileName) {
  if (!fits(titleText, pictureFileName)) {
    return ".";
  }
  const std::string path = pictureFilePath(titleText, pictureFileName);
  if (readText(path) == Text::refused) {
    return ".";
  }
  return lookAlong(path).value_or(".");
}

FileDescriptor openThreadDirectory(std::string_view titleText, std::string_view pictureFileName) {
  if (!mayWritePicture(titleText, pictureFileName)) {
    throw Failure("a path the crawl may not write");
  }
  // Made as a plain create makes it, with every directory named on the way:
  // "new/../mnt" makes "new" and leads into "mnt", the mount point it names.
  DirectoryWalk walk(DirectoryWalk::Missing::made);
  if (!walk.follow(threadDirectory(titleText))) {
    throw Failure("cannot create a thread directory");
  }
  // An address ending in "/" (or in "/." or "/..") names the directory, not a file.
  if (pictureFileName.empty() || pictureFileName == "." || pictureFileName == "..") {
    throw Failure("a picture file name that names no file");
  }
  FileDescriptor directory = std::move(walk).reached();
  if (!directory.isOpen()) {
    throw Failure("cannot open a thread directory");
  }
  return directory;
}

}  // namespace sorvelshe
