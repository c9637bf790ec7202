#include "chat_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ag = talvora::agent;

namespace {

// A simulated clock that runs the pacer as the session does: a take at each message, another
// when due() says, and `busy` for as long as a showing lasts (a notifier running).
struct Clock {
  ag::ChatPacer pacer;
  std::int64_t showingLasts;  // ms; 0: a showing is over at once (the terminal)
  std::vector<ag::ChatPacer::Showing> shown;
  std::vector<std::int64_t> at;
  std::int64_t busyUntil = -1;

  Clock(ag::ChatPacer::Limits limits, std::int64_t lasts) : pacer(limits), showingLasts(lasts) {}

  void tryShow(std::int64_t now) {
    if (auto s = pacer.take(now, now < busyUntil)) {
      shown.push_back(*s);
      at.push_back(now);
      if (showingLasts) busyUntil = now + showingLasts;
    }
  }
  // Messages `count` of them, one every `gapMs`, then time until nothing waits.
  void flood(int count, std::int64_t gapMs, std::int64_t start = 0) {
    std::int64_t now = start;
    for (int i = 0; i < count; ++i, now += gapMs) {
      runUntil(now);
      pacer.add("message " + std::to_string(i));
      tryShow(now);
    }
    runUntil(now + 1000000);
  }
  // What the timers would do up to `end`: a take when a period ends or a showing is over.
  void runUntil(std::int64_t end) {
    for (;;) {
      std::int64_t next = end + 1;
      if (auto due = pacer.due()) next = std::min(next, *due);
      if (pacer.waiting() && busyUntil >= 0 && !pacer.due()) next = std::min(next, busyUntil);
      if (next > end || !pacer.waiting()) return;
      tryShow(next);
    }
  }
  std::size_t accounted() const {
    std::size_t n = 0;
    for (const auto& s : shown) n += 1 + s.unshown;
    return n;
  }
};

}  // namespace

TEST(ChatPacer, AFloodIsAFewShowingsThatAccountForEveryMessage) {
  struct Case {
    const char* what;
    ag::ChatPacer::Limits limits;
    std::int64_t lasts;  // how long one showing keeps the next back
    int count;
    std::int64_t gapMs;
  };
  const Case cases[] = {
      {"terminal, 3000 at once", {5, 1000}, 0, 3000, 0},
      {"terminal, 3000 over 3 s", {5, 1000}, 0, 3000, 1},
      {"notifications, 3000 at once", {2, 5000}, 300, 3000, 0},
      {"notifications, 3000 over 3 s", {2, 5000}, 300, 3000, 1},
      {"notifications that last longer than a period", {2, 500}, 2000, 3000, 1},
  };
  for (const auto& c : cases) {
    Clock run(c.limits, c.lasts);
    run.flood(c.count, c.gapMs);
    const std::int64_t span = c.count * c.gapMs;
    // At most the limit in any period, and nothing lost: each message is shown or counted.
    const std::size_t most =
        static_cast<std::size_t>(c.limits.perPeriod * (span / c.limits.periodMs + 1) + 1);
    EXPECT_LE(run.shown.size(), most) << c.what;
    for (std::size_t i = 0; i + c.limits.perPeriod < run.at.size(); ++i)
      EXPECT_GE(run.at[i + c.limits.perPeriod] - run.at[i], c.limits.periodMs) << c.what;
    for (std::size_t i = 0; c.lasts && i + 1 < run.at.size(); ++i)
      EXPECT_GE(run.at[i + 1] - run.at[i], c.lasts) << c.what;  // one at a time
    EXPECT_EQ(run.accounted(), static_cast<std::size_t>(c.count)) << c.what;
    ASSERT_FALSE(run.shown.empty()) << c.what;
    EXPECT_EQ(run.shown.front().text, "message 0") << c.what;
    EXPECT_EQ(run.shown.front().unshown, 0u) << c.what;
    EXPECT_EQ(run.shown.back().text, "message " + std::to_string(c.count - 1)) << c.what;
    EXPECT_GT(run.shown.back().unshown, 0u) << c.what;
  }
}

TEST(ChatPacer, AConversationIsShownMessageByMessage) {
  // One message every three seconds, each notification gone after 300 ms: all are shown, none
  // waits.
  for (auto limits : {ag::ChatPacer::Limits{5, 1000}, ag::ChatPacer::Limits{2, 5000}}) {
    Clock run(limits, 300);
    run.flood(20, 3000);
    ASSERT_EQ(run.shown.size(), 20u);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(run.shown[static_cast<std::size_t>(i)].text, "message " + std::to_string(i));
      EXPECT_EQ(run.shown[static_cast<std::size_t>(i)].unshown, 0u);
      EXPECT_EQ(run.at[static_cast<std::size_t>(i)], i * 3000);
    }
  }
}

TEST(ChatPacer, WhatCameDuringAShowingFollowsItAsOne) {
  ag::ChatPacer pacer({2, 5000});
  pacer.add("first");
  auto s = pacer.take(0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "first");
  for (const char* t : {"a", "b", "c"}) {
    pacer.add(t);
    EXPECT_FALSE(pacer.take(10, true));  // the first is still showing
  }
  EXPECT_FALSE(pacer.due());  // nothing to wait for but the showing's end
  s = pacer.take(20);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "c");
  EXPECT_EQ(s->unshown, 2u);
  // The period's two are used: the next waits for its end.
  pacer.add("d");
  EXPECT_FALSE(pacer.take(30));
  EXPECT_EQ(pacer.due(), std::optional<std::int64_t>(5000));
  s = pacer.take(5000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "d");
  EXPECT_EQ(s->unshown, 0u);
  EXPECT_FALSE(pacer.take(5001));  // nothing waits
  // The period of those two ends while a showing is under way: only that holds the next back,
  // and it is never due at a time already past.
  pacer.add("e");
  EXPECT_FALSE(pacer.take(5010, true));
  EXPECT_EQ(pacer.due(), std::optional<std::int64_t>(5020));
  EXPECT_FALSE(pacer.take(5030, true));
  EXPECT_FALSE(pacer.due());
}

namespace {

// The session's loop around a NoticePacer, simulated: messages at given times, the timer the
// pacer asks for, and notifiers that take `lasts` ms (0: gone before they are watched, their
// end reported at once). Bounded in steps, so that a pacer that keeps asking to be woken
// ends the run instead of hanging it.
struct Desk {
  std::int64_t lasts;
  std::int64_t now = 0;
  std::optional<std::int64_t> timer, endsAt;
  std::function<void()> ended;
  int running = 0, mostRunning = 0, steps = 0;
  std::vector<std::pair<std::int64_t, std::string>> shown;
  std::vector<std::string> faults;
  ag::NoticePacer notices{{2, 5000}, [this](const std::string& body, std::function<void()> e) {
                            shown.emplace_back(now, body);
                            mostRunning = std::max(mostRunning, ++running);
                            if (lasts == 0) {
                              --running;
                              e();
                            } else {
                              ended = std::move(e);
                              endsAt = now + lasts;
                            }
                            return true;
                          }};

  explicit Desk(std::int64_t notifierLasts) : lasts(notifierLasts) {}

  void show() {
    if (auto due = notices.show(now)) {
      if (*due <= now)
        faults.push_back("at " + std::to_string(now) + " woken again for " + std::to_string(*due));
      if (!timer) timer = *due;
    }
  }
  void run(const std::vector<std::pair<std::int64_t, std::string>>& messages) {
    std::size_t next = 0;
    for (; steps < 1000; ++steps) {
      std::int64_t at = INT64_MAX;
      if (next < messages.size()) at = messages[next].first;
      if (timer) at = std::min(at, *timer);
      if (endsAt) at = std::min(at, *endsAt);
      if (at == INT64_MAX) return;
      now = at;
      if (endsAt && *endsAt == now) {
        endsAt.reset();
        --running;
        ended();
        show();
      } else if (timer && *timer == now) {
        timer.reset();
        show();
      } else {
        notices.add(messages[next++].second);
        show();
      }
    }
  }
};

}  // namespace

TEST(NoticePacer, EachMessageReachesTheDesktopOneNotifierAtATime) {
  using Shown = std::vector<std::pair<std::int64_t, std::string>>;
  struct Case {
    const char* what;
    std::int64_t lasts;
    Shown messages, want;
  };
  const Case cases[] = {
      // The second notifier still runs when the period of the first two ends: the third
      // waits for it, and nothing asks to be woken meanwhile.
      {"a notifier running past the period's end",
       3000,
       {{0, "a"}, {1000, "b"}, {3500, "c"}},
       {{0, "a"}, {3000, "b"}, {6000, "c"}}},
      // A notifier gone before its end could be watched: the next message still shows.
      {"notifiers that end at once",
       0,
       {{0, "a"}, {10000, "b"}, {20000, "c"}, {20001, "d"}, {20002, "e"}},
       {{0, "a"}, {10000, "b"}, {20000, "c"}, {20001, "d"}, {25000, "e"}}},
      {"a notifier outlasting the period, and messages meanwhile",
       12000,
       {{0, "a"}, {100, "b"}, {200, "c"}},
       {{0, "a"}, {12000, "c\n(\u2026 1 more message)"}}},
  };
  for (const auto& c : cases) {
    Desk desk(c.lasts);
    desk.run(c.messages);
    EXPECT_LT(desk.steps, 1000) << c.what;
    EXPECT_EQ(desk.faults, std::vector<std::string>{}) << c.what;
    EXPECT_EQ(desk.shown, c.want) << c.what;
    EXPECT_LE(desk.mostRunning, 1) << c.what;
    EXPECT_FALSE(desk.notices.running()) << c.what;
  }
}
