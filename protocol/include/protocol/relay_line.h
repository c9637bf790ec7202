// A computer's standing line to the relay: one connection at a time waits on the agent
// endpoint, after the computer's hello, for the next technician. A technician's arrival hands
// that connection over and a new one takes its place; a connection that fails or drops is
// tried again after a pause, for as long as the line is open. All calls happen on the
// io_context's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/net.h"
#include "protocol/ws_conn.h"

namespace talvora::protocol {

class RelayLine : public std::enable_shared_from_this<RelayLine> {
 public:
  struct Handlers {
    // A technician arrived: the relay's "viewer" message and the connection, now the caller's.
    std::function<void(const nlohmann::json&, std::shared_ptr<WsConn>)> viewer;
    // Any other JSON object the relay sends on the waiting connection.
    std::function<void(const nlohmann::json&)> other;
    // The outcome of each attempt to connect while the line is open.
    std::function<void(bool reached)> attempt;
    // The relay's certificate was refused (why): the line shuts, as trying again cannot help
    // and the hello, with the computer's token, must never go to that server.
    std::function<void(const std::string& why)> untrusted;
  };

  RelayLine(net::io_context& io, tcp::endpoint relay, std::string path, std::string hello,
            std::chrono::milliseconds retry, Handlers handlers, ClientTls tls = {});

  // Starts waiting for technicians, unless a connection already waits or is being made.
  void open();
  // Stops retrying and ends the waiting connection: cut at once with `abort`, else closed
  // after what is queued.
  void shut(bool abort);
  bool isOpen() const { return open_; }

 private:
  void connect();
  void retryLater();

  net::io_context& io_;
  tcp::endpoint relay_;
  std::string path_, hello_;
  ClientTls tls_;
  std::chrono::milliseconds retry_;
  Handlers h_;
  bool open_ = false, connecting_ = false;
  std::shared_ptr<WsConn> waiting_;
  net::steady_timer timer_;
};

}  // namespace talvora::protocol
