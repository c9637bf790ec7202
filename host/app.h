// The state that every request handler shares, made once at start-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace talvora {

// A broadcast that fires at most once and then stays fired.
class OneShot {
 public:
  // Fires the signal; returns true only for the call that actually fired it.
  bool fire();
  bool fired() const;
  // Waits until the signal fires or `deadline` passes; true when it fired.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

struct App {
  using Clock = std::chrono::steady_clock;

  std::string relay;  // relay URL without trailing "/"; fixed after start-up
  std::string key;    // local key: 48 lowercase hex digits; fixed after start-up

  mutable std::mutex mu;  // guards token and lastUI, nothing else
  std::string token;      // session token; empty means signed out
  Clock::time_point lastUI;

  OneShot quit;  // the exit signal; OneShot::fire is the once-guard

  // Stamps the activity time (called by the key guard).
  void touch();
  // Time since the last authorised request.
  Clock::duration idle() const;
};

// 2n lowercase hex digits from n bytes of the secure random source; nullopt when that
// source fails.
std::optional<std::string> randomHex(std::size_t n);

// Relay URL test, on the value exactly as given.
bool relayAccepted(const std::string& relay);

// The relay URL without its trailing slashes.
std::string trimRelay(std::string relay);

}  // namespace talvora
