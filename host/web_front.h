// The local web front: host guard, security headers, routing, key guard and the local
// operations. Everything here is a function of the request and the shared app record.
#pragma once

#include <string>
#include <unordered_map>

#include "host/app.h"
#include "host/http.h"
#include "host/router.h"
#include "host/static_files.h"

namespace talvora {

struct WebFrontConfig {
  App* app = nullptr;
  const StaticFiles* files = nullptr;
  std::string accessKey;  // relay access key handed to session windows
  std::string version;
  AsyncHandler api;  // the account API proxy; gets requests that passed both guards
};

class WebFront {
 public:
  explicit WebFront(WebFrontConfig config);

  // Answers one request; `done` may run before this returns (local operations) or later
  // on another thread (the proxy).
  void handle(Request request, Done done) const;

  // Host guard: Host must be "127.0.0.1" or "localhost" with a port.
  static bool hostAllowed(const Request& request);

  // Compares in time that depends only on the lengths.
  static bool keyMatches(std::string_view given, std::string_view key);

 private:
  Response staticFile(const std::string& path) const;
  Response config() const;
  Response session() const;

  WebFrontConfig c_;
  // Each built-in file's whole reply, headers serialised once.
  std::unordered_map<const StaticFiles::File*, PreparedReply> replies_;
};

}  // namespace talvora
