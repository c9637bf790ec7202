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

// A connection is always in one of the states below. Each state's step runs on the
// connection's loop (run) and leads either straight on to the next state or to an event
// the connection waits for in that state (bytes from the socket, room in it, the header
// deadline, the handler's answer); the event's completion takes it on from there. Only the
// handler's answer moves a connection from another thread.
//
//   accepted
//      |
//      v
//   READING  waits for more bytes, or for the 100 Continue to go out
//      |
//      +-- unreadable request --> REFUSING -- refusal out --------------------+
//      +-- unreadable request needing no refusal; 100 Continue not sent ------+
//      |                                                                      |
//      | request read                                                         |
//      v                                                                      |
//   CALLING -- the call returned unanswered --> WAITING  holds itself         |
//      |                                           |                          |
//      | answered during the call                  | answer (any thread)      |
//      v                                           |                          |
//   ANSWERED <-------------------------------------+                          |
//      |                                                                      v
//      v                                                                   CLOSED
//   WRITING  waits while the socket takes no more                             ^
//      |                                                                      |
//      +-- reply out, not kept alive; write error ----------------------------+
//      |                                                                      |
//      +-- reply out, kept alive: READING          read error, end of stream, |
//                                                  header deadline -----------+
//
// The loop makes every move but two: CALLING -> WAITING is a compare-exchange in call(),
// and -> ANSWERED an exchange by the answer on whatever thread it comes from; whichever
// comes first decides whether the reply is written inline or posted to the loop. The
// connection's reference to itself is held from WAITING until the loop takes the answer up
// in ANSWERED: no socket operation is pending then to keep the connection alive. cut()
// closes the socket outside the machine, only once the loop has stopped for good and will
// run the connection no more.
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

  // Closes the socket at once, whatever the state. Only while the connection's loop is
  // stopped for good: with no answer able to resume the connection there, this also hands
  // over its reference to itself (null when it holds none), to be dropped where dropping
  // the last one may end the connection.
  [[nodiscard]] std::shared_ptr<Connection> cut();

 private:
  enum class State : unsigned char {
    kReading,   // reading a request; waits for bytes or for the 100 Continue to go out
    kCalling,   // inside the handler's call
    kWaiting,   // the call returned unanswered: the answer may come from any thread
    kAnswered,  // the answer is in `reply_`, to be written on the loop
    kWriting,   // writing the reply; waits while the socket takes no more
    kRefusing,  // writing the refusal of an unreadable request
    kClosed,    // the socket is closed; events still to come are dropped
  };

  void run(State next);
  State step(State now);
  State read();
  State call();
  State write();
  State written(boost::system::error_code ec);
  State refuse();
  void close();
  static void answered(const std::weak_ptr<ServerState>& weakServer,
                       const std::weak_ptr<Connection>& weakSelf, Response r);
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

  // Set on the loop (run), except where the call's end and the handler's answer meet: the
  // loop moves CALLING on to WAITING (call) and the answer, from any thread, CALLING or
  // WAITING on to ANSWERED (answered), each in one atomic step, whichever comes first.
  std::atomic<State> state_{State::kReading};
  std::shared_ptr<Connection> waiting_;  // itself, from WAITING until ANSWERED is taken up
  // How CLOSED shuts the socket down: the sending side alone once a reply was the last one
  // or its write failed.
  boost::asio::socket_base::shutdown_type closeHow_ = boost::asio::socket_base::shutdown_both;

  Timer deadline_;
  bool deadlineArmed_ = false;
  unsigned deadlineRound_ = 0;  // an expiry of an earlier round is stale

  boost::beast::flat_buffer buffer_;
  std::optional<wire::Parser> parser_;  // a fresh one per request, with the limits
  bool first_ = true;                   // no request read yet
  bool continueSent_ = false;
  bool keepAlive_ = false;
  bool headOnly_ = false;

  Response reply_;    // written by the answer, on whichever thread it comes
  std::string head_;  // the reply's head when it is not prepared, or a refusal
  wire::Buffers buffers_;
};

}  // namespace talvora
