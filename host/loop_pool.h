// The server's I/O threads: each runs a loop of its own, and the connections given to a
// loop run only there, so they need no strand. The listener picks a loop for each new
// connection, preferring one whose thread is not held inside a handler call.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace talvora {

class Loop {
 public:
  // A loop's own executor type rather than the type-erased one: dispatching through it
  // allocates nothing.
  using Executor = boost::asio::io_context::executor_type;

  Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  Executor executor() { return ioc_.get_executor(); }

  // Around each handler call made on this loop's thread, so that the listener can tell a
  // thread held by a slow handler from one that is free. Loop thread only.
  void enterHandler() {
    ++handlerCalls_;
    currentCall_.store(handlerCalls_, std::memory_order_relaxed);
  }
  void leaveHandler() { currentCall_.store(0, std::memory_order_relaxed); }

  // The number of the handler call this loop's thread is inside of, or 0 when it is in
  // none. A number names one call: it is never used again. Any thread.
  std::uint64_t currentCall() const { return currentCall_.load(std::memory_order_relaxed); }

 private:
  boost::asio::io_context ioc_{1};
  // Keeps run() going while the loop has no connection.
  boost::asio::executor_work_guard<Executor> work_{ioc_.get_executor()};
  std::uint64_t handlerCalls_ = 0;  // loop thread only
  std::atomic<std::uint64_t> currentCall_{0};
};

class LoopPool {
 public:
  explicit LoopPool(int threads);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // Runs each loop on a thread of its own.
  void start();
  // Stops every loop and waits for its thread. What the loops still hold (connections
  // waiting on their sockets) stays until the pool is destroyed.
  void stop();

  // The loop for the next connection. Listener thread only.
  Loop& pick();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;

  // Listener thread only: where the next turn starts, and for each loop the handler call
  // last seen in it with the pick that first saw that call.
  std::size_t next_ = 0;
  std::uint64_t picks_ = 0;
  std::vector<std::uint64_t> callSeen_;
  std::vector<std::uint64_t> callSeenAt_;
};

}  // namespace talvora
