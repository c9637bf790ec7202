// The development cloud's listener: the account API over HTTP (HTTPS with a certificate) and
// the relay's two WebSocket endpoints (WSS with a certificate), all under one path prefix (the
// relay URL's path).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "directory.h"
#include "net.h"
#include "relay.h"

namespace talvora::devcloud {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string prefix = "/remote";      // relay URL path; the API base has the same path
  std::size_t maxMessage = 32u << 20;  // largest WebSocket message accepted
  std::size_t maxBody = 1u << 20;      // largest API request body
  std::chrono::milliseconds headerTimeout{10000};
  // Set: every connection is TLS with this context (the server's certificate and key), and
  // the cloud's own computers reach the computer endpoint on a second, loopback-only plain
  // listener (they are part of the cloud, not clients on the network).
  std::shared_ptr<net::ssl::context> tls;
};

class Server {
 public:
  Server(net::io_context& io, Directory& dir, Relay& relay, ServerOptions opt);
  ~Server();
  // Opens the listener and starts accepting; yields the bound port.
  Result<unsigned short> listen();
  void stop();
  std::string relayUrl() const;
  std::string apiBase() const;
  unsigned short port() const { return port_; }
  // Where the cloud's own computers reach the computer endpoint: the inner listener with TLS,
  // the public one without.
  tcp::endpoint innerEndpoint() const;

 private:
  void doAccept(tcp::acceptor& acceptor, bool inner);
  net::io_context& io_;
  Directory& dir_;
  Relay& relay_;
  ServerOptions opt_;
  tcp::acceptor acceptor_, inner_;
  unsigned short port_ = 0, innerPort_ = 0;
};

}  // namespace talvora::devcloud
