// The X display the agent shares: one thread of its own owns the Xlib connection and does
// everything that touches it (capture, JPEG encoding and the conversion for video, XTest input, the
// CLIPBOARD selection), so the relay connection never waits for the display. Other threads queue
// work here and get results through callbacks that run on the display thread. The parts live in
// capture.h, input.h and clipboard.h; this class runs them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "protocol/result.h"

namespace talvora::agent {

class XDisplay : public Desktop {
 public:
  struct Callbacks {
    std::function<void(std::string text)> clipboard;  // the desktop's clipboard text changed
    std::function<void(std::string why)> gone;        // the display closed; nothing works any more
  };
  // Opens `name` (empty: $DISPLAY).
  static protocol::Result<std::unique_ptr<XDisplay>> open(const std::string& name);
  ~XDisplay() override;
  void start(Callbacks cb);
  void stop();

  // Captures a monitor and encodes or converts it unless it is unchanged (`force`: anyway).
  void capture(const CaptureAsk& ask, std::function<void(Frame)> done) override;
  // Performs one `input` message on the monitor `monitor`. Input beyond kMaxQueuedInput
  // waiting messages is dropped: a viewer may send faster than the display takes it.
  void input(nlohmann::json msg, int monitor) override;
  // Drops the input still waiting, so that nothing is typed once the person said stop or
  // the session ended.
  void dropInput() override;
  // Drops the input still waiting, then releases every key and button pressed through
  // input() and restores borrowed key codes.
  void releaseAll() override;
  static constexpr std::size_t kMaxQueuedInput = 256;
  // Owns the CLIPBOARD selection with `text`.
  void setClipboard(std::string text) override;

  struct Impl;

 private:
  explicit XDisplay(std::unique_ptr<Impl> impl);
  struct Job {
    std::function<void()> run;
    bool input = false;
  };
  void post(std::function<void()> job, bool input = false, bool first = false, bool keep = false);
  std::size_t dropInputLocked();
  void run();

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Job> jobs_;
  std::size_t queuedInput_ = 0;
  bool warnedFull_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
};

}  // namespace talvora::agent
