#include "host/lifetime.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, EndsOnTheFirstTickPastTheIdleBound) {
  App app;
  app.lastUI = App::Clock::now();
  auto t0 = App::Clock::now();
  // The last argument is false, which lets idleness end the loop. With a tick of 20 ms the end is
  // due soon after 100 ms, and the one-second limit leaves room for a busy machine.
  EXPECT_EQ(runWatchdog(app, {.tick = 20ms, .idleBound = 100ms}, false), WatchdogEnd::Idle);
  auto took = App::Clock::now() - t0;
  EXPECT_GT(took, 100ms);
  EXPECT_LT(took, 1s);
}

TEST(Watchdog, ActivityKeepsItAliveAndExitEndsIt) {
  App app;
  app.lastUI = App::Clock::now();
  // Ten touches 30 ms apart last about 300 ms, three times the idle bound, while each gap stays
  // well below it. If touch() did not restart the idle time, the loop would return Idle before
  // quit fires.
  std::thread pinger([&] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(30ms);
      app.touch();
    }
    app.quit.fire();
  });
  EXPECT_EQ(runWatchdog(app, {.tick = 10ms, .idleBound = 100ms}, false), WatchdogEnd::ExitRequest);
  pinger.join();
}

TEST(Watchdog, NeverEndsByIdlenessWhenAskedNotTo) {
  App app;
  // An hour of idleness is far beyond the 1 ms bound, so an early tick would end the loop if the
  // flag were ignored.
  app.lastUI = App::Clock::now() - 1h;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    app.quit.fire();
  });
  EXPECT_EQ(runWatchdog(app, {.tick = 5ms, .idleBound = 1ms}, true), WatchdogEnd::ExitRequest);
  stopper.join();
}

TEST(RandomHex, LowercaseDigitsFreshEachTime) {
  // The argument counts bytes, and each byte gives two digits, so 24 becomes 48.
  auto a = randomHex(24), b = randomHex(24);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Relay, TestedAsGivenThenTrimmed) {
  const std::pair<const char*, bool> cases[] = {
      {"wss://relay.example/remote", true},
      {"ws://127.0.0.1:8080/", true},
      {"ws://127.0.0.1:8080", true},
      {"ws://localhost:8080", false},
      {"http://relay.example", false},
      {"WSS://relay.example", false},
      {"ws://127.0.0.1/", false},
      {" wss://relay.example", false},
      {"", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(relayAccepted(url), ok) << url;
  EXPECT_EQ(trimRelay("ws://127.0.0.1:8080///"), "ws://127.0.0.1:8080");
  EXPECT_EQ(trimRelay("wss://r/remote"), "wss://r/remote");
}

// The host is the one the authority names: a user part, a port that is not one, or a host
// that parsers read differently never passes.
TEST(Relay, ParsedNotPrefixMatched) {
  const std::pair<const char*, bool> cases[] = {
      {"ws://127.0.0.1:1@evil.example", false},
      {"ws://127.0.0.1:1@evil.example/remote", false},
      {"ws://127.0.0.1:8080:@evil.example", false},
      {"ws://127.0.0.1:1\\@evil.example", false},
      {"ws://127.0.0.1:80/x@y", true},
      {"ws://127.0.0.1:8080?x=1", true},
      {"ws://127.0.0.1:8080#frag", true},
      {"ws://127.0.0.1.evil.example:80", false},
      {"ws://127.0.0.1:", false},
      {"ws://127.0.0.1:0", false},
      {"ws://127.0.0.1:65536", false},
      {"ws://127.0.0.1:65535", true},
      {"ws://127.0.0.1:80x", false},
      {"ws://127.0.0.1:8080 /x", false},
      {"ws://[::1]:8080", false},
      {"wss://user@relay.example/remote", false},
      {"wss://user:pw@relay.example", false},
      {"wss://relay.example:443/remote", true},
      {"wss://relay.example:/remote", false},
      {"wss://[2001:db8::1]:443/remote", true},
      {"wss://[2001:db8::1]/remote", true},
      {"wss://[2001:db8::1]x/remote", false},
      {"wss://[2001:db8::1/remote", false},
      {"wss:///remote", false},
      {"wss://", false},
      {"wss://relay.example\trelay", false},
      {"wss://relay.example/a\\b", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(relayAccepted(url), ok) << url;
}

TEST(Platform, StartDetachedReportsWhetherTheProgramRan) {
  // A bare name is enough here, so this test needs a program called true on the machine.
  EXPECT_TRUE(platform::startDetached("true", {}));
  EXPECT_FALSE(platform::startDetached("no-such-program-here", {}));
  EXPECT_FALSE(platform::startDetached("/etc/hostname", {}));  // exists, not runnable
}

}  // namespace
}  // namespace talvora
