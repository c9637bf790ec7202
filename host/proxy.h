// The account API proxy: forwards the pages' /api/ calls to the account service under the
// API base with the session token, and keeps the token (and the credential file) in step
// with what the service says. Calls run on one worker thread through libcurl's multi
// interface, so a slow service never holds a server thread or the app lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "host/app.h"
#include "host/http.h"

namespace talvora {

struct ProxyOptions {
  std::chrono::milliseconds timeout{20000};    // one call, start to end of the reply body
  std::size_t maxRequestBody = 65536;          // a longer body of the page is refused (413)
  std::size_t maxReplyBody = 4 * 1024 * 1024;  // bytes of the service's reply passed back
};

// The API base: the relay URL with its first "wss://" made "https://", then its first
// "ws://" made "http://", without trailing "/".
std::string apiBase(std::string_view relay);

// The proxy's own failure when the service gives no (complete) reply: 502 with the JSON
// error text, no Cache-Control.
Response serviceNoReply();

// What a finished call means for the session token: a confirmed sign-in (a 200 from
// auth/verify with a token) sets it, and the reply passed on keeps only `email` and `org`;
// a sign-out, or a 401 to a call that carried the token outside auth/, clears it.
struct TokenUpdate {
  enum class Kind { Keep, Set, Clear } kind = Kind::Keep;
  std::string token;  // Set: the new token
};
TokenUpdate tokenUpdate(std::string_view path, bool tokenSent, Response& reply);

class Proxy {
 public:
  explicit Proxy(App& app, ProxyOptions options = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Handles one request that passed both guards; `done` runs exactly once, on the
  // caller's thread for an early refusal, otherwise on the worker thread.
  void handle(Request request, Done done);

  // Stops the worker and drops calls still in progress without answering them. Call it
  // once the server is closed (and before the server is destroyed); also run by the
  // destructor.
  void close();

  struct Worker;

 private:
  std::unique_ptr<Worker> w_;
};

}  // namespace talvora
