// Counts the bytes that operator new hands out on this thread while a meter is on, and the
// most that were held at once: a test's measure of how much memory a call needs.
#pragma once

#include <cstddef>

namespace talvora::agent::test {

class HeapMeter {
 public:
  HeapMeter();
  ~HeapMeter();
  HeapMeter(const HeapMeter&) = delete;
  HeapMeter& operator=(const HeapMeter&) = delete;
  // The most bytes held at once since the meter was made, beyond what was held before.
  std::size_t peak() const;
};

}  // namespace talvora::agent::test
