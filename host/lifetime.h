// The idle watchdog that the main task becomes once the server runs.
#pragma once

#include <chrono>

#include "host/app.h"

namespace talvora {

struct WatchdogTiming {
  std::chrono::milliseconds tick{15000};
  std::chrono::milliseconds idleBound{120000};  // idle must be strictly longer to end
};

enum class WatchdogEnd { ExitRequest, Idle };

// Waits for the exit signal or, at a tick, for more than `idleBound` without an authorised
// request. With `neverIdle` (-no-browser) only the exit signal ends the wait.
WatchdogEnd runWatchdog(const App& app, WatchdogTiming timing, bool neverIdle);

}  // namespace talvora
