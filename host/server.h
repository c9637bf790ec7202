// The HTTP/1.1 server on the loopback listener. Each I/O thread runs a loop of its own and
// serves the connections given to it (loop_pool.h); a listener thread hands each new
// connection to a loop that is not inside a handler. A handler that answers at once is
// answered inline; one that answers later (from any thread) resumes its connection on the
// connection's loop (connection.h), so a slow handler never holds a thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "host/http.h"

namespace talvora {

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{5000};  // whole request line + headers
  int threads = 2;                                // I/O threads, each with its own loop
  std::size_t headerLimit = 64 * 1024;
  std::size_t bodyLimit = 1024 * 1024;
  // Pause after a failed accept, doubled while failures go on, up to the bound.
  std::chrono::milliseconds acceptPause{50};
  std::chrono::milliseconds acceptPauseMax{1000};
};

class HttpServer {
 public:
  HttpServer(AsyncHandler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on "host:port"; returns the error text on failure, empty on success.
  std::string listen(const std::string& address);
  // The address the listener reports, e.g. "127.0.0.1:41234" or "[::1]:41234".
  std::string address() const;
  // Starts accepting and serving on the I/O threads. `onError` gets the text of an error
  // that ends serving (not called for close()), and of the first failed accept of a burst.
  void start(std::function<void(const std::string&)> onError = {});
  // Closes the listener and every open connection at once, requests in progress included.
  void close();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace talvora
