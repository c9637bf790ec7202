// POSIX only: moving a whole buffer through calls that may move less than asked (a read, a
// write, getrandom) or be interrupted by a signal.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace talvora::platform {

// Calls `step(at, left)`, which moves at most `left` bytes at `at` and gives the count it
// moved or -1 with errno set, until all `size` bytes have moved. An interrupted call is
// made again. False on any other error, or when a call moves nothing (a file that ends
// first).
template <class Byte, class Step>
bool transferAll(Byte* data, std::size_t size, Step step) {
  while (size > 0) {
    const ssize_t n = step(data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool writeAll(int fd, const void* data, std::size_t size) {
  return transferAll(static_cast<const char*>(data), size,
                     [fd](const char* at, std::size_t left) { return ::write(fd, at, left); });
}

inline bool readAll(int fd, void* data, std::size_t size) {
  return transferAll(static_cast<char*>(data), size,
                     [fd](char* at, std::size_t left) { return ::read(fd, at, left); });
}

}  // namespace talvora::platform
