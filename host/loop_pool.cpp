#include "host/loop_pool.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <limits>

namespace talvora {

namespace asio = boost::asio;

Loop::Loop() {
  // Makes the loop's reactor, with its descriptors, now rather than with the first
  // connection given to it, when there may be no descriptor left to make it with.
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Executor>
      make(ioc_.get_executor());
}

LoopPool::LoopPool(int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) loops_.push_back(std::make_unique<Loop>());
  callSeen_.resize(loops_.size());
  callSeenAt_.resize(loops_.size());
}

LoopPool::~LoopPool() { stop(); }

void LoopPool::start() {
  for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->context().run(); });
}

void LoopPool::stop() {
  for (auto& loop : loops_) loop->context().stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

// The next loop in turn whose thread is not inside a handler call; else the one whose
// current call was seen to begin last. A handler that holds its thread thus gets no new
// connections while another loop can take them.
Loop& LoopPool::pick() {
  const std::size_t n = loops_.size();
  ++picks_;
  std::size_t pick = next_;
  std::uint64_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = (next_ + i) % n;
    std::uint64_t call = loops_[k]->currentCall();
    std::uint64_t rank = std::numeric_limits<std::uint64_t>::max();  // free: best of all
    if (call != 0) {
      if (call != callSeen_[k]) {
        callSeen_[k] = call;
        callSeenAt_[k] = picks_;
      }
      rank = callSeenAt_[k];
    }
    if (i == 0 || rank > best) {
      best = rank;
      pick = k;
    }
  }
  next_ = (pick + 1) % n;
  return *loops_[pick];
}

}  // namespace talvora
