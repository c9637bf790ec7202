#include "host/connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace talvora {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
constexpr std::size_t kReadSize = 16 * 1024;
}  // namespace

Connection::Connection(const std::shared_ptr<ServerState>& server, Loop& loop, Socket socket)
    : weakServer_(server),
      server_(*server),
      loop_(loop),
      socket_(std::move(socket)),
      deadline_(loop.executor()) {
  std::lock_guard lock(server_.mu);
  server_.open.insert(this);
}

Connection::~Connection() {
  std::lock_guard lock(server_.mu);
  server_.open.erase(this);
}

void Connection::serve() { run(State::kReading); }

std::shared_ptr<Connection> Connection::cut() {
  error_code ignored;
  socket_.close(ignored);
  return std::move(waiting_);
}

// The one place where the connection changes state on its loop: enters `next` and runs its
// step, then the state the step leads to, until a step stays in its own state to wait for
// an event, whose completion calls this again. Once the connection is closed, what still
// completes is dropped.
void Connection::run(State next) {
  if (state_.load(std::memory_order_relaxed) == State::kClosed) return;
  for (State now = next;; now = next) {
    // WAITING is entered by the hand-off at the end of the call; setting it here could undo
    // an answer that came since.
    if (now != State::kWaiting) state_.store(now, std::memory_order_relaxed);
    next = step(now);
    if (next == now) return;
  }
}

// What entering `now` does, and the state it leads to (`now` itself to wait there).
Connection::State Connection::step(State now) {
  switch (now) {
    case State::kReading:
      return read();
    case State::kCalling:
      return call();
    case State::kWaiting:
      waiting_ = shared_from_this();
      return now;
    case State::kAnswered:
      waiting_.reset();
      return State::kWriting;
    case State::kWriting:
      return write();
    case State::kRefusing:
      return refuse();
    case State::kClosed:
      close();
      return now;
  }
  return now;
}

// READING: parses what is buffered. A whole request goes on to CALLING, an unreadable one
// to REFUSING (or straight to CLOSED when it gets no refusal); else the connection waits
// for more bytes, or for the 100 Continue to go out that the client waits for before it
// sends the body.
Connection::State Connection::read() {
  if (!parser_) {
    parser_.emplace();
    wire::limit(*parser_, wire::Limits{server_.options.headerLimit, server_.options.bodyLimit});
    continueSent_ = false;
    // A new connection's first request is timed from the connection; later ones from their
    // first byte, so a kept-alive connection may idle between requests.
    if (first_) armDeadline();
  }
  for (;;) {
    bool inBody = parser_->is_header_done();
    error_code ec;
    std::size_t used = buffer_.size() ? parser_->put(buffer_.data(), ec) : 0;
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) {
      disarmDeadline();
      head_ = wire::refusal(ec, inBody);
      return head_.empty() ? State::kClosed : State::kRefusing;
    }
    if (!inBody && parser_->is_header_done()) {
      disarmDeadline();
      if (!parser_->is_done() && !continueSent_ &&
          parser_->get()[http::field::expect] == "100-continue") {
        continueSent_ = true;
        asio::async_write(socket_, asio::buffer(wire::kContinue),
                          [self = shared_from_this()](error_code written, std::size_t) {
                            self->run(written ? State::kClosed : State::kReading);
                          });
        return State::kReading;
      }
    }
    if (parser_->is_done()) return State::kCalling;
    if (used == 0 || buffer_.size() == 0) break;
  }
  if (!parser_->is_header_done() && buffer_.size() > 0 && !deadlineArmed_) armDeadline();
  socket_.async_read_some(buffer_.prepare(kReadSize),
                          [self = shared_from_this()](error_code got, std::size_t n) {
                            self->buffer_.commit(n);
                            self->run(got ? State::kClosed : State::kReading);
                          });
  return State::kReading;
}

// CALLING: hands the request to the handler. An answer that came during the call is
// written at once (ANSWERED); else the connection waits for it (WAITING). Which of the two
// it is, is settled by one atomic step here against the answer's own (answered).
Connection::State Connection::call() {
  auto message = parser_->release();
  parser_.reset();
  first_ = false;
  keepAlive_ = message.keep_alive();
  Request request = wire::toRequest(message);
  headOnly_ = request.method == "HEAD";
  loop_.enterHandler();
  server_.handler(std::move(request), [server = weakServer_, self = weak_from_this()](Response r) {
    answered(server, self, std::move(r));
  });
  loop_.leaveHandler();
  State calling = State::kCalling;
  if (state_.compare_exchange_strong(calling, State::kWaiting, std::memory_order_acq_rel))
    return State::kWaiting;
  return State::kAnswered;
}

// The handler's answer, from any thread, exactly once. Only weak references: an answer
// that comes after the connection or the server is gone is dropped.
void Connection::answered(const std::weak_ptr<ServerState>& weakServer,
                          const std::weak_ptr<Connection>& weakSelf, Response r) {
  auto server = weakServer.lock();  // keeps the loops alive while the answer is handed over
  if (!server) return;
  auto self = weakSelf.lock();
  if (!self) return;
  self->reply_ = std::move(r);
  // During the call the loop takes the answer up itself when the call returns; once the
  // connection waits for it, the answer resumes it on its loop.
  if (self->state_.exchange(State::kAnswered, std::memory_order_acq_rel) != State::kWaiting) return;
  asio::post(self->loop_.context(), [self] { self->run(State::kAnswered); });
}

// WRITING: as much of the reply as the socket takes at once, the rest when it can take
// more.
Connection::State Connection::write() {
  buffers_ = wire::frame(reply_, !keepAlive_, headOnly_, head_);
  std::size_t total = asio::buffer_size(buffers_);
  error_code ec;
  std::size_t n = socket_.write_some(buffers_, ec);  // the socket is non-blocking
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec || n == total) return written(ec);
  for (auto& b : buffers_) {
    std::size_t k = std::min(n, b.size());
    b += k;
    n -= k;
  }
  asio::async_write(socket_, buffers_, [self = shared_from_this()](error_code out, std::size_t) {
    self->run(self->written(out));
  });
  return State::kWriting;
}

// The reply is out, or the socket failed: the reply's after-write action, then the next
// request, or the end of the connection.
Connection::State Connection::written(error_code ec) {
  if (reply_.afterWrite) reply_.afterWrite();
  reply_ = Response{};
  if (ec || !keepAlive_) {
    closeHow_ = tcp::socket::shutdown_send;
    return State::kClosed;
  }
  return State::kReading;
}

// REFUSING: the refusal of a request that cannot be read (`head_`), then the end.
Connection::State Connection::refuse() {
  asio::async_write(
      socket_, asio::buffer(head_),
      [self = shared_from_this()](error_code, std::size_t) { self->run(State::kClosed); });
  return State::kRefusing;
}

// CLOSED: shuts the socket down as `closeHow_` says, and closes it.
void Connection::close() {
  disarmDeadline();
  error_code ignored;
  socket_.shutdown(closeHow_, ignored);
  socket_.close(ignored);
}

// The request-header time-out: ends the connection when the header is not in by then.
void Connection::armDeadline() {
  deadlineArmed_ = true;
  deadline_.expires_after(server_.options.headerTimeout);
  deadline_.async_wait([self = shared_from_this(), round = deadlineRound_](error_code ec) {
    if (ec || round != self->deadlineRound_) return;
    self->run(State::kClosed);
  });
}

void Connection::disarmDeadline() {
  if (!deadlineArmed_) return;
  deadlineArmed_ = false;
  ++deadlineRound_;
  deadline_.cancel();
}

}  // namespace talvora
