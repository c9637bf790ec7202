// A file tree built into the executable (see cmake/Embed.cmake).
#pragma once

#include <cstddef>
#include <span>

namespace talvora::embedded {

struct Entry {
  const char* path;  // relative path with "/" separators, e.g. "session/secure.js"
  const unsigned char* begin;
  const unsigned char* end;
};

// Every embedded file, sorted by the order they were listed at build time.
std::span<const Entry> files();

}  // namespace talvora::embedded
