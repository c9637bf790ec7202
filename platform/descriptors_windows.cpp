// Windows: handles without the inherit flag (built only for Windows).
#ifdef _WIN32
#include <windows.h>

#include "platform/descriptors.h"

namespace talvora::platform {

bool keepFromChildren(std::intptr_t handle) {
  return SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0) != 0;
}

bool inheritedByChildren(std::intptr_t handle) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0 &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace talvora::platform
#endif
