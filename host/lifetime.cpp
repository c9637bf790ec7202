/*
 * Blocks its caller on the exit signal, testing idleness only at ticks.
 */
#include "host/lifetime.h"

namespace talvora {

WatchdogEnd runWatchdog(const App& app, WatchdogTiming timing, bool neverIdle) {
  auto next = App::Clock::now() + timing.tick;
  for (;;) {
    if (app.quit.waitUntil(next)) return WatchdogEnd::ExitRequest;
    // Counting from the previous deadline keeps ticks from drifting.
    next += timing.tick;
    if (!neverIdle && app.idle() > timing.idleBound) return WatchdogEnd::Idle;
  }
}

}  // namespace talvora
