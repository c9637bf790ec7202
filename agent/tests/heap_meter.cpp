#include "heap_meter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace talvora::agent::test {

namespace {

// Per thread, so that other threads of the test program count for nothing.
thread_local bool tOn = false;
thread_local long long tHeld = 0, tPeak = 0;

void* take(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (tOn) {
    tHeld += static_cast<long long>(malloc_usable_size(p));
    if (tHeld > tPeak) tPeak = tHeld;
  }
  return p;
}

void give(void* p) noexcept {
  if (!p) return;
  if (tOn) tHeld -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

HeapMeter::HeapMeter() {
  tHeld = tPeak = 0;
  tOn = true;
}

HeapMeter::~HeapMeter() { tOn = false; }

std::size_t HeapMeter::peak() const { return static_cast<std::size_t>(tPeak); }

}  // namespace talvora::agent::test

// The program's operator new and delete, counted by the meter above.
void* operator new(std::size_t n) { return talvora::agent::test::take(n); }
void* operator new[](std::size_t n) { return talvora::agent::test::take(n); }
void operator delete(void* p) noexcept { talvora::agent::test::give(p); }
void operator delete[](void* p) noexcept { talvora::agent::test::give(p); }
void operator delete(void* p, std::size_t) noexcept { talvora::agent::test::give(p); }
void operator delete[](void* p, std::size_t) noexcept { talvora::agent::test::give(p); }
