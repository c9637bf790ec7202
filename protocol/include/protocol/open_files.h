// Files a session reads or writes, held by their descriptors: once a file is open, nothing is
// looked up by its path again, so a link or a pipe put in its place meanwhile changes nothing.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace talvora::protocol {

// A file descriptor of its own, closed with it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes it; false when the system reported an error, as a write that never reached the
  // disk may only be reported here.
  bool reset() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_ = -1;
};

// The file an upload is written to: made for it alone and written through `fd`. `folder`,
// when open, is the folder it was made in, so that a cancelled upload removes this very file
// and nothing that took its name.
struct UploadFile {
  FileDescriptor fd;
  std::filesystem::path path;  // where it lies, as the log and the reply tell it
  FileDescriptor folder;
};

// The file of a download: a regular file open for reading, its size when it was opened and its
// own name (bytes as they are on disk).
struct DownloadFile {
  FileDescriptor fd;
  std::uint64_t size = 0;
  std::string name;
};

}  // namespace talvora::protocol
