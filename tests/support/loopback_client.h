// An HTTP client for servers on 127.0.0.1 in tests. LoopbackClient is one connection in
// blocking calls, with bytes exactly as the test writes them and replies as they arrive, for
// tests of the server itself; request() and callHost() make one whole request on a
// connection of their own and parse the reply.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora::test_support {

class LoopbackClient {
 public:
  // Every read waits at most `timeout` for the next bytes.
  explicit LoopbackClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Connects a socket made beforehand.
  LoopbackClient(int port, int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Sends all of `data`; a test fails when it cannot.
  void send(std::string_view data);
  // Sends all of `data`; false when it cannot.
  bool trySend(std::string_view data);
  // Reads until the peer closes (or the read time-out); returns what arrived.
  std::string readAll();
  // Reads what arrives next, at most 4 KiB.
  std::string readSome();
  // Reads one reply whose body length is given by Content-Length (none for a HEAD reply).
  std::string readReply(bool head = false);

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // bytes read past the last reply
};

struct HttpReply {
  unsigned status = 0;  // 0: no reply (no connection, or it ended before a whole reply)
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a connection of its own to 127.0.0.1:port, with the Host header that names
// it; `headers` are added (or replace the Host).
HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::string& body = "", const HeaderList& headers = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A request to the console as its pages make it: with the local key.
HttpReply callHost(int port, const std::string& key, const std::string& method,
                   const std::string& target, const std::string& body = "",
                   const HeaderList& extra = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace talvora::test_support
