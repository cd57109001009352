// sorvelshe/filedescriptor.h: an open file descriptor that closes itself. The
// picture files (pictures.cpp) hold their files and directories in it, and
// the HTTP fuzzer its sockets.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "sorvelshe/failure.h"

namespace sorvelshe {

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

}  // namespace sorvelshe
