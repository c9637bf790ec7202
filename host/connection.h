// One connection of the HTTP server: reads a request, has the handler answer it, writes
// the reply, and again while the connection is kept alive. Every step runs on the
// connection's loop; only the handler's answer may come from another thread.
#pragma once

#include <atomic>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "host/http.h"
#include "host/loop_pool.h"
#include "host/server.h"
#include "host/wire.h"

namespace talvora {

class Connection;

// What the connections of one server share: how requests are read and answered, and the
// connections open now, which the server ends when it closes.
struct ServerState {
  AsyncHandler handler;
  ServerOptions options;

  std::mutex mu;                         // guards open
  std::unordered_set<Connection*> open;  // each connection is here from birth to death
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Loop::Executor>;

  // `server` is the state of the server that owns `loop`.
  Connection(const std::shared_ptr<ServerState>& server, Loop& loop, Socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until one has to wait for the socket or for its handler's answer.
  // Loop thread only.
  void serve();

  // Closes the socket at once. Only while the connection's loop is stopped.
  void cut();

  // While a handler's answer is due, the connection holds a reference to itself, which the
  // answer gives up when it resumes the connection on its loop. With the loops stopped for
  // good, no answer can do that: this hands the reference over (null when none is held), to
  // be dropped where dropping the last one may end the connection.
  std::shared_ptr<Connection> releaseSelf() { return std::move(waiting_); }

 private:
  enum Answer : int { kCalling, kDue, kAnswered };

  bool readRequest();
  bool callHandler();
  static void answered(const std::weak_ptr<ServerState>& weakServer,
                       const std::weak_ptr<Connection>& weakSelf, Response r);
  bool writeReply();
  bool replyWritten(boost::system::error_code ec);
  void writeContinue();
  void refuse(boost::system::error_code ec, bool inBody);
  void end(boost::asio::ip::tcp::socket::shutdown_type how);
  void armDeadline();
  void disarmDeadline();

  using Timer =
      boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                        boost::asio::wait_traits<std::chrono::steady_clock>,
                                        Loop::Executor>;

  // The server's state is reached through the weak reference from other threads: locking
  // it keeps the server, its loops included, alive while an answer is handed over. On the
  // loop's own thread the server is alive anyway (it owns the loop), so the plain
  // reference serves there.
  std::weak_ptr<ServerState> weakServer_;
  ServerState& server_;
  Loop& loop_;
  Socket socket_;
  std::shared_ptr<Connection> waiting_;  // itself, while a handler's answer is due

  Timer deadline_;
  bool deadlineArmed_ = false;
  unsigned deadlineRound_ = 0;  // an expiry of an earlier round is stale

  boost::beast::flat_buffer buffer_;
  std::optional<wire::Parser> parser_;  // a fresh one per request, with the limits
  bool first_ = true;                   // no request read yet
  bool continueSent_ = false;
  bool keepAlive_ = false;
  bool headOnly_ = false;

  std::atomic<int> answer_{kCalling};
  Response reply_;
  std::string head_;  // the reply's head when it is not prepared, or a refusal
  wire::Buffers buffers_;
};

}  // namespace talvora
