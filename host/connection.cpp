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

void Connection::serve() {
  while (readRequest() && callHandler() && writeReply()) {
  }
}

void Connection::cut() {
  error_code ignored;
  socket_.close(ignored);
}

// Reading a request: true when a whole request is parsed; false when more bytes must come
// first (a read is started) or the connection ends.
bool Connection::readRequest() {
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
      refuse(ec, inBody);
      return false;
    }
    if (!inBody && parser_->is_header_done()) {
      disarmDeadline();
      if (!parser_->is_done() && !continueSent_ &&
          parser_->get()[http::field::expect] == "100-continue") {
        continueSent_ = true;
        writeContinue();
        return false;
      }
    }
    if (parser_->is_done()) return true;
    if (used == 0 || buffer_.size() == 0) break;
  }
  if (!parser_->is_header_done() && buffer_.size() > 0 && !deadlineArmed_) armDeadline();
  socket_.async_read_some(buffer_.prepare(kReadSize),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (ec || !self->socket_.is_open())
                              return self->end(tcp::socket::shutdown_both);
                            self->serve();
                          });
  return false;
}

// Hands the request to the handler: true when it answered during the call; false when the
// answer comes later, and resumes the connection then.
bool Connection::callHandler() {
  auto message = parser_->release();
  parser_.reset();
  first_ = false;
  keepAlive_ = message.keep_alive();
  Request request = wire::toRequest(message);
  headOnly_ = request.method == "HEAD";
  answer_.store(kCalling, std::memory_order_relaxed);
  loop_.enterHandler();
  server_.handler(std::move(request), [server = weakServer_, self = weak_from_this()](Response r) {
    answered(server, self, std::move(r));
  });
  loop_.leaveHandler();
  int calling = kCalling;
  if (!answer_.compare_exchange_strong(calling, kDue, std::memory_order_acq_rel)) return true;
  waiting_ = shared_from_this();
  return false;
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
  // During the call the connection writes the reply itself when the call returns.
  if (self->answer_.exchange(kAnswered, std::memory_order_acq_rel) != kDue) return;
  asio::post(self->loop_.context(), [self] {
    self->waiting_.reset();
    if (self->writeReply()) self->serve();
  });
}

// Writing a reply: as much as the socket takes at once, the rest when it can take more.
// True when the reply is out and the connection goes on to its next request.
bool Connection::writeReply() {
  buffers_ = wire::frame(reply_, !keepAlive_, headOnly_, head_);
  std::size_t total = asio::buffer_size(buffers_);
  error_code ec;
  std::size_t n = socket_.write_some(buffers_, ec);  // the socket is non-blocking
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec || n == total) return replyWritten(ec);
  for (auto& b : buffers_) {
    std::size_t k = std::min(n, b.size());
    b += k;
    n -= k;
  }
  asio::async_write(socket_, buffers_, [self = shared_from_this()](error_code err, std::size_t) {
    if (self->replyWritten(err)) self->serve();
  });
  return false;
}

bool Connection::replyWritten(error_code ec) {
  if (reply_.afterWrite) reply_.afterWrite();
  reply_ = Response{};
  if (ec || !keepAlive_) {
    end(tcp::socket::shutdown_send);
    return false;
  }
  return true;
}

void Connection::writeContinue() {
  asio::async_write(socket_, asio::buffer(wire::kContinue),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      if (ec) return self->end(tcp::socket::shutdown_both);
                      self->serve();
                    });
}

// A request that cannot be read: its refusal, if it gets one, then the end.
void Connection::refuse(error_code ec, bool inBody) {
  disarmDeadline();
  head_ = wire::refusal(ec, inBody);
  if (head_.empty()) return end(tcp::socket::shutdown_both);
  asio::async_write(socket_, asio::buffer(head_),
                    [self = shared_from_this()](error_code, std::size_t) {
                      self->end(tcp::socket::shutdown_both);
                    });
}

void Connection::end(tcp::socket::shutdown_type how) {
  disarmDeadline();
  error_code ignored;
  socket_.shutdown(how, ignored);
  socket_.close(ignored);
}

// The request-header time-out: ends the connection when the header is not in by then.
void Connection::armDeadline() {
  deadlineArmed_ = true;
  deadline_.expires_after(server_.options.headerTimeout);
  deadline_.async_wait([self = shared_from_this(), round = deadlineRound_](error_code ec) {
    if (ec || round != self->deadlineRound_) return;
    self->end(tcp::socket::shutdown_both);
  });
}

void Connection::disarmDeadline() {
  if (!deadlineArmed_) return;
  deadlineArmed_ = false;
  ++deadlineRound_;
  deadline_.cancel();
}

}  // namespace talvora
