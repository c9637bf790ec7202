// Descriptors stay with the console: a program it starts (a browser that may outlive it)
// inherits none of its sockets or files.
#pragma once

#include <cstdint>

namespace talvora::platform {

// Marks a descriptor (a socket or file descriptor; a SOCKET or HANDLE on Windows) so that
// started programs do not inherit it. Returns false when the system refused.
bool keepFromChildren(std::intptr_t handle);

// True when started programs would inherit the descriptor (for tests).
bool inheritedByChildren(std::intptr_t handle);

}  // namespace talvora::platform
