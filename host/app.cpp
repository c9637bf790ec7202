#include "host/app.h"

#include <string_view>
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

namespace {

// A port: 1 to 5 digits, 1 to 65535.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

// The address is parsed, not prefix-matched: the host is whatever the authority (between
// "//" and the first "/", "?" or "#") names, and an authority with a user part is refused,
// so "ws://127.0.0.1:1@evil.example" cannot pass for a local relay. Spaces, control
// characters and backslashes are refused too: URL parsers disagree on them, and the pages
// and the account proxy must reach the very host tested here.
bool relayAccepted(const std::string& relay) {
  for (unsigned char c : relay)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  const std::string_view url(relay);
  bool local = false;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    local = true;
    rest = url.substr(5);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  // A bracketed IPv6 address holds colons of its own.
  const std::size_t hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
  if (hostEnd == std::string_view::npos) return false;
  if (auto colon = authority.find(':', hostEnd); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  } else if (hostEnd != 0 && hostEnd + 1 != authority.size()) {
    return false;
  }
  if (host.empty() || (hasPort && !validPort(port))) return false;
  if (local) return host == "127.0.0.1" && hasPort;
  return true;
}

std::string trimRelay(std::string relay) {
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  return relay;
}

}  // namespace talvora
