#include "host/app.h"

#include <vector>

#include "platform/platform.h"

namespace talvora {

bool OneShot::fire() {
  {
    std::lock_guard lock(m_);
    if (fired_) return false;
    fired_ = true;
  }
  cv_.notify_all();
  return true;
}

bool OneShot::fired() const {
  std::lock_guard lock(m_);
  return fired_;
}

bool OneShot::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(m_);
  return cv_.wait_until(lock, deadline, [this] { return fired_; });
}

void App::touch() {
  std::lock_guard lock(mu);
  lastUI = Clock::now();
}

App::Clock::duration App::idle() const {
  std::lock_guard lock(mu);
  return Clock::now() - lastUI;
}

std::optional<std::string> randomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (!platform::secureRandom(bytes.data(), bytes.size())) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

bool relayAccepted(const std::string& relay) {
  return relay.starts_with("wss://") || relay.starts_with("ws://127.0.0.1:");
}

std::string trimRelay(std::string relay) {
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  return relay;
}

}  // namespace talvora
