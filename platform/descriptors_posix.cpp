// POSIX: close-on-exec.
#include <fcntl.h>

#include "platform/descriptors.h"

namespace talvora::platform {

bool keepFromChildren(std::intptr_t handle) {
  int fd = static_cast<int>(handle);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  // An already marked descriptor needs no second call; otherwise the flag is added to those
  // present.
  return (flags & FD_CLOEXEC) || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool inheritedByChildren(std::intptr_t handle) {
  int flags = ::fcntl(static_cast<int>(handle), F_GETFD);
  // A descriptor whose flags cannot be read counts as not inherited.
  return flags >= 0 && !(flags & FD_CLOEXEC);
}

}  // namespace talvora::platform
