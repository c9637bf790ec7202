// A stand-in HTTP server on 127.0.0.1 for tests (the account service, the download site),
// plain or HTTPS with the certificate a test gives: records every request it receives and answers
// with the bytes the test's handler chooses, after an optional pause between head and body, or
// never. Each connection is served on a thread of its own, request after request while the client
// keeps it open. Pauses and unanswered requests end when the server stops.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvora::test_support {

// A request as the server received it.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names

  std::string header(const std::string& name) const;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// The reply to one request, as bytes: sent as they are, so a test can send broken ones.
struct Answer {
  std::string head;  // sent at once (status line and headers, or nothing)
  std::string body;  // sent after the pause
  std::chrono::milliseconds pause{0};
  bool hang = false;        // never answer (until the server stops)
  bool closeAfter = false;  // end the connection once the reply is written
};

// A complete reply with a Content-Length. `extraHeaders` are whole lines ("Name: v\r\n").
Answer reply(int status, const std::string& body,
             const std::string& contentType = "application/json",
             const std::string& extraHeaders = "");

// No reply at all.
Answer never();

// The certificate chain and key (PEM) an HTTPS stand-in serves.
struct TlsIdentity {
  std::string cert, key;
};

class LoopbackServer {
 public:
  using Handler = std::function<Answer(const Seen&)>;

  explicit LoopbackServer(Handler handler);
  // HTTPS: every connection begins with a TLS handshake; a client that refuses the
  // certificate ends it there, and then nothing of its request is ever read or recorded.
  LoopbackServer(Handler handler, const TlsIdentity& tls);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Stops accepting, ends every connection and waits for the connection threads.
  void stop();

  int port() const { return port_; }
  // The addresses a client uses: by IP address when plain, by the name "localhost" (the
  // name a test certificate carries) when HTTPS.
  std::string base() const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  std::string relay() const {
    return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_);
  }

  // What has been received so far, in order of arrival.
  std::vector<Seen> seen();
  std::vector<std::string> paths();  // the requests' targets
  std::size_t count();
  // Waits until at least n requests have arrived (or the time is up).
  bool waitForCount(std::size_t n, std::chrono::milliseconds within);
  // HTTPS: connections whose handshake completed. A client may complete the handshake and
  // still refuse the certificate (libcurl checks the name after it), so what counts is what
  // arrives after: bytesReceived(), every byte read from the clients once the handshake was
  // done (the request bytes), over all connections that have ended.
  std::size_t handshakes();
  std::size_t bytesReceived();
  // Waits until at least n connections have ended (or the time is up).
  bool waitForClosed(std::size_t n, std::chrono::milliseconds within);

 private:
  void acceptLoop();
  void serve(boost::asio::ip::tcp::socket socket);
  template <class Stream>
  void exchange(Stream& s);

  Handler handler_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::size_t handshakes_ = 0, closed_ = 0, bytes_ = 0;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_;  // descriptors of the connections being served
  std::vector<std::thread> threads_;
  std::vector<Seen> seen_;
};

}  // namespace talvora::test_support
