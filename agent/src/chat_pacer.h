// How much of the technician's chat reaches the person when it comes faster than anyone reads:
// each way of showing it (the terminal, the desktop's notifications) shows at most a few
// messages in any period of the given length, and none while the last one is still being shown (a
// notifier still running). What comes meanwhile is coalesced: the next showing is the latest
// message with the number of those before it that were not shown, so a flood costs a handful of
// lines and processes and the person still learns that it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace talvora::agent {

class ChatPacer {
 public:
  struct Limits {
    int perPeriod = 5;             // showings in one period
    std::int64_t periodMs = 1000;  // its length
  };
  struct Showing {
    std::string text;         // the latest message
    std::size_t unshown = 0;  // messages before it, since the last showing, that were not shown
  };

  explicit ChatPacer(Limits limits) : limits_(limits) {}

  // A message came.
  void add(std::string text) {
    ++waiting_;
    latest_ = std::move(text);
  }

  // The showing that may go at `now` (ms on a steady clock), if any. `busy`: the last showing
  // is still under way, so nothing goes yet.
  std::optional<Showing> take(std::int64_t now, bool busy = false) {
    // Showings a period old are dropped first, busy or not: due() never names a time past.
    while (!recent_.empty() && now - recent_.front() >= limits_.periodMs) recent_.pop_front();
    if (!waiting_ || busy) return std::nullopt;
    if (recent_.size() >= static_cast<std::size_t>(limits_.perPeriod)) return std::nullopt;
    recent_.push_back(now);
    Showing s{std::move(latest_), waiting_ - 1};
    latest_.clear();
    waiting_ = 0;
    return s;
  }

  // When take() should be asked again for what waits: once the oldest showing of a full period
  // is a period old. Nothing when nothing waits, or when only `busy` holds it back (ask again
  // when that ends).
  std::optional<std::int64_t> due() const {
    if (!waiting_ || recent_.size() < static_cast<std::size_t>(limits_.perPeriod))
      return std::nullopt;
    return recent_.front() + limits_.periodMs;
  }

  std::size_t waiting() const { return waiting_; }

 private:
  Limits limits_;
  std::string latest_;
  std::size_t waiting_ = 0;
  std::deque<std::int64_t> recent_;  // when the showings of the last period went
};

// The chat as the desktop's notifications: paced by a ChatPacer, one notifier at a time.
class NoticePacer {
 public:
  // Starts a notifier showing `body`: false when none could start, else `ended` is to run once
  // it has ended (at once, even, when it is gone already).
  using Start = std::function<bool(const std::string& body, std::function<void()> ended)>;

  NoticePacer(ChatPacer::Limits limits, Start start) : pacer_(limits), start_(std::move(start)) {}

  // A message came.
  void add(std::string text) { pacer_.add(std::move(text)); }

  // Shows what may go at `now` (ms on a steady clock). Gives when to ask again for what still
  // waits: nothing when nothing waits, or while a notifier runs (ask again when it ends).
  std::optional<std::int64_t> show(std::int64_t now) {
    if (auto s = pacer_.take(now, running_)) {
      std::string body = std::move(s->text);
      if (s->unshown)
        body += "\n(\u2026 " + std::to_string(s->unshown) +
                (s->unshown == 1 ? " more message)" : " more messages)");
      // Running from before it starts: only its end, whenever that comes, makes it not so.
      running_ = true;
      if (!start_(body, [this] { running_ = false; })) running_ = false;
      return std::nullopt;
    }
    if (running_) return std::nullopt;
    return pacer_.due();
  }

  bool running() const { return running_; }

 private:
  ChatPacer pacer_;
  Start start_;
  bool running_ = false;
};

}  // namespace talvora::agent
