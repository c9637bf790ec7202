#include "host/server.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "host/wire.h"
#include "platform/descriptors.h"

namespace talvora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A loop's own executor type rather than the type-erased one: dispatching through it
// allocates nothing.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

constexpr std::size_t kReadSize = 16 * 1024;

// One I/O thread's loop. Its connections never run anywhere else, so they need no strand.
struct Loop {
  // Makes the loop's reactor, with its descriptors, now rather than with the first
  // connection given to it, when there may be no descriptor left to make it with.
  Loop() { Timer make(ioc.get_executor()); }

  asio::io_context ioc{1};
  asio::executor_work_guard<Executor> work{ioc.get_executor()};
  // Handler calls begun plus calls ended: odd while its thread is inside one. Written by
  // the loop's thread only, read by the listener's.
  std::atomic<unsigned> calls{0};

  void count() { calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
};

}  // namespace

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  AsyncHandler handler;
  ServerOptions options;
  std::function<void(const std::string&)> onError;

  std::mutex mu;                         // guards live and closed
  std::unordered_set<Connection*> live;  // open connections, for close()
  bool closed = false;
  std::vector<std::thread> threads;

  // Destroyed from the bottom up: the listener before its loop, whose pending accept holds
  // a socket of an I/O loop; the I/O loops last, destroying the connections they still
  // hold, which unregister themselves from `live`.
  std::vector<std::unique_ptr<Loop>> loops;
  asio::io_context listenLoop{1};
  tcp::acceptor acceptor{listenLoop};
  asio::steady_timer acceptTimer{listenLoop};
  std::size_t nextLoop = 0;                  // listener thread only
  // Listener thread only: each loop's calls as last seen, and the pick that first saw them.
  std::vector<unsigned> callsSeen;
  std::vector<std::uint64_t> callsSeenAt;
  std::uint64_t picks = 0;
  std::chrono::milliseconds acceptPause{0};  // listener thread only; zero while accepting works

  void accept();
  void accepted(error_code ec, Socket socket, Loop& loop);
  Loop& pickLoop();
};

// One connection: reads a request, has the handler answer it, writes the reply, and again
// while the connection is kept alive. Every step runs on the connection's loop; only the
// handler's answer may come from another thread.
struct HttpServer::Connection : std::enable_shared_from_this<HttpServer::Connection> {
  Connection(Core& core, Loop& loop, Socket socket) : core(core), loop(loop), socket(std::move(socket)),
                                                      deadline(loop.ioc.get_executor()) {
    std::lock_guard lock(core.mu);
    core.live.insert(this);
  }
  ~Connection() {
    std::lock_guard lock(core.mu);
    core.live.erase(this);
  }

  // Serves requests until one has to wait for the socket or for its handler's answer.
  void serve() {
    while (readRequest() && callHandler() && writeReply()) {
    }
  }

  Core& core;
  Loop& loop;
  Socket socket;
  std::shared_ptr<Connection> waiting;  // itself, while a handler's answer is due

 private:
  enum Answer : int { kCalling, kDue, kAnswered };

  // Reading a request: true when a whole request is parsed; false when more bytes must
  // come first (a read is started) or the connection ends.
  bool readRequest() {
    if (!parser) {
      parser.emplace();
      wire::limit(*parser, wire::Limits{core.options.headerLimit, core.options.bodyLimit});
      continueSent = false;
      // A new connection's first request is timed from the connection; later ones from
      // their first byte, so a kept-alive connection may idle between requests.
      if (first) armDeadline();
    }
    for (;;) {
      bool inBody = parser->is_header_done();
      error_code ec;
      std::size_t used = buffer.size() ? parser->put(buffer.data(), ec) : 0;
      buffer.consume(used);
      if (ec && ec != http::error::need_more) {
        refuse(ec, inBody);
        return false;
      }
      if (!inBody && parser->is_header_done()) {
        disarmDeadline();
        if (!parser->is_done() && !continueSent && parser->get()[http::field::expect] == "100-continue") {
          continueSent = true;
          writeContinue();
          return false;
        }
      }
      if (parser->is_done()) return true;
      if (used == 0 || buffer.size() == 0) break;
    }
    if (!parser->is_header_done() && buffer.size() > 0 && !deadlineArmed) armDeadline();
    socket.async_read_some(buffer.prepare(kReadSize), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->buffer.commit(n);
      if (ec || !self->socket.is_open()) return self->end(tcp::socket::shutdown_both);
      self->serve();
    });
    return false;
  }

  // Hands the request to the handler: true when it answered during the call; false when
  // the answer comes later, and resumes the connection then.
  bool callHandler() {
    auto message = parser->release();
    parser.reset();
    first = false;
    keepAlive = message.keep_alive();
    Request request = wire::toRequest(message);
    headOnly = request.method == "HEAD";
    answer.store(kCalling, std::memory_order_relaxed);
    loop.count();
    core.handler(std::move(request), [core = core.weak_from_this(), self = weak_from_this()](Response r) {
      answered(core, self, std::move(r));
    });
    loop.count();
    int calling = kCalling;
    if (!answer.compare_exchange_strong(calling, kDue, std::memory_order_acq_rel)) return true;
    waiting = shared_from_this();
    return false;
  }

  // The handler's answer, from any thread, exactly once. Only weak references: an answer
  // that comes after the connection or the server is gone is dropped.
  static void answered(const std::weak_ptr<Core>& weakCore, const std::weak_ptr<Connection>& weakSelf, Response r) {
    auto core = weakCore.lock();  // keeps the loops alive while the answer is handed over
    if (!core) return;
    auto self = weakSelf.lock();
    if (!self) return;
    self->reply = std::move(r);
    // During the call the connection writes the reply itself when the call returns.
    if (self->answer.exchange(kAnswered, std::memory_order_acq_rel) != kDue) return;
    asio::post(self->loop.ioc, [self] {
      self->waiting.reset();
      if (self->writeReply()) self->serve();
    });
  }

  // Writing a reply: as much as the socket takes at once, the rest when it can take more.
  // True when the reply is out and the connection goes on to its next request.
  bool writeReply() {
    bytes = wire::frame(reply, !keepAlive, headOnly, head);
    std::size_t total = asio::buffer_size(bytes);
    error_code ec;
    std::size_t n = socket.write_some(bytes, ec);  // the socket is non-blocking
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec || n == total) return replyWritten(ec);
    for (auto& b : bytes) {
      std::size_t k = std::min(n, b.size());
      b += k;
      n -= k;
    }
    asio::async_write(socket, bytes, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->replyWritten(ec)) self->serve();
    });
    return false;
  }

  bool replyWritten(error_code ec) {
    if (reply.afterWrite) reply.afterWrite();
    reply = Response{};
    if (ec || !keepAlive) {
      end(tcp::socket::shutdown_send);
      return false;
    }
    return true;
  }

  void writeContinue() {
    asio::async_write(socket, asio::buffer(wire::kContinue), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->end(tcp::socket::shutdown_both);
      self->serve();
    });
  }

  // A request that cannot be read: its refusal, if it gets one, then the end.
  void refuse(error_code ec, bool inBody) {
    disarmDeadline();
    head = wire::refusal(ec, inBody);
    if (head.empty()) return end(tcp::socket::shutdown_both);
    asio::async_write(socket, asio::buffer(head), [self = shared_from_this()](error_code, std::size_t) {
      self->end(tcp::socket::shutdown_both);
    });
  }

  void end(tcp::socket::shutdown_type how) {
    disarmDeadline();
    error_code ignored;
    socket.shutdown(how, ignored);
    socket.close(ignored);
  }

  // The request-header time-out: ends the connection when the header is not in by then.
  void armDeadline() {
    deadlineArmed = true;
    deadline.expires_after(core.options.headerTimeout);
    deadline.async_wait([self = shared_from_this(), round = deadlineRound](error_code ec) {
      if (ec || round != self->deadlineRound) return;
      self->end(tcp::socket::shutdown_both);
    });
  }

  void disarmDeadline() {
    if (!deadlineArmed) return;
    deadlineArmed = false;
    ++deadlineRound;
    deadline.cancel();
  }

  Timer deadline;
  bool deadlineArmed = false;
  unsigned deadlineRound = 0;  // an expiry of an earlier round is stale

  beast::flat_buffer buffer;
  std::optional<wire::Parser> parser;  // a fresh one per request, with the limits
  bool first = true;                   // no request read yet
  bool continueSent = false;
  bool keepAlive = false;
  bool headOnly = false;

  std::atomic<int> answer{kCalling};
  Response reply;
  std::string head;  // the reply's head when it is not prepared, or a refusal
  wire::Bytes bytes;
};

// The loop for the next connection: the next in turn that is not inside a handler call;
// else the one whose current call was seen to begin last. A handler that holds its thread
// thus gets no new connections while another loop can take them.
Loop& HttpServer::Core::pickLoop() {
  const std::size_t n = loops.size();
  callsSeen.resize(n);
  callsSeenAt.resize(n);
  ++picks;
  std::size_t pick = nextLoop;
  std::uint64_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = (nextLoop + i) % n;
    unsigned calls = loops[k]->calls.load(std::memory_order_relaxed);
    if (calls != callsSeen[k]) {
      callsSeen[k] = calls;
      callsSeenAt[k] = picks;
    }
    std::uint64_t rank = (calls & 1) == 0 ? UINT64_MAX : callsSeenAt[k];
    if (i == 0 || rank > best) {
      best = rank;
      pick = k;
    }
  }
  nextLoop = (pick + 1) % n;
  return *loops[pick];
}

void HttpServer::Core::accept() {
  Loop& loop = pickLoop();
  acceptor.async_accept(loop.ioc, [this, &loop](error_code ec, Socket socket) {
    accepted(ec, std::move(socket), loop);
  });
}

void HttpServer::Core::accepted(error_code ec, Socket socket, Loop& loop) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    // A failure that persists (out of descriptors: the connection stays queued and every
    // accept fails again at once) doubles the pause up to its bound and is reported once
    // per burst, not per attempt.
    if (acceptPause.count() == 0) {
      if (onError) onError("accept: " + ec.message());
      acceptPause = options.acceptPause;
    } else {
      acceptPause = std::min(acceptPause * 2, options.acceptPauseMax);
    }
    acceptTimer.expires_after(acceptPause);
    acceptTimer.async_wait([this](error_code) { accept(); });
    return;
  }
  acceptPause = std::chrono::milliseconds(0);
  platform::keepFromChildren(static_cast<std::intptr_t>(socket.native_handle()));
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  auto connection = std::make_shared<Connection>(*this, loop, std::move(socket));
  asio::post(loop.ioc, [connection = std::move(connection)] { connection->serve(); });
  accept();
}

HttpServer::HttpServer(AsyncHandler handler, ServerOptions options) : core_(std::make_shared<Core>()) {
  core_->handler = std::move(handler);
  core_->options = options;
  for (int i = 0; i < std::max(1, options.threads); ++i) core_->loops.push_back(std::make_unique<Loop>());
}

HttpServer::~HttpServer() { close(); }
std::string HttpServer::listen(const std::string& address) {
  auto fail = [&](const std::string& why) { return "listen tcp " + address + ": " + why; };
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) > 65535)
    return fail("invalid port");
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoul(port)));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(core_->listenLoop);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(port)));
    }
  }
  auto& a = core_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return fail(ec.message());
  platform::keepFromChildren(static_cast<std::intptr_t>(a.native_handle()));
#ifdef _WIN32
  // SO_REUSEADDR on Windows lets a second program bind a port that is in use; exclusive
  // use makes a busy port fail here, as it does on POSIX.
  using exclusive_address_use =
      asio::detail::socket_option::boolean<BOOST_ASIO_OS_DEF(SOL_SOCKET), SO_EXCLUSIVEADDRUSE>;
  a.set_option(exclusive_address_use(true), ec);
#else
  a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (host.empty()) a.set_option(asio::ip::v6_only(false), ec);
  a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return fail("bind: " + ec.message());
  }
  return {};
}

std::string HttpServer::address() const {
  boost::system::error_code ec;
  auto ep = core_->acceptor.local_endpoint(ec);
  if (ec) return {};
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  std::string h = ip.to_string();
  if (ip.is_v6()) h = "[" + h + "]";
  return h + ":" + std::to_string(ep.port());
}

void HttpServer::start(std::function<void(const std::string&)> onError) {
  Core& c = *core_;
  c.onError = std::move(onError);
  c.accept();
  for (auto& loop : c.loops) c.threads.emplace_back([l = loop.get()] { l->ioc.run(); });
  c.threads.emplace_back([core = &c] { core->listenLoop.run(); });
}

void HttpServer::close() {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return;
    c.closed = true;
  }
  // Stop the loops first, then close the listener and every connection from here, with no
  // thread left in them. A connection waiting for its handler's answer is let go; the
  // answer, if it still comes, finds it gone.
  c.listenLoop.stop();
  for (auto& loop : c.loops) loop->ioc.stop();
  for (auto& t : c.threads)
    if (t.joinable()) t.join();
  c.threads.clear();
  error_code ec;
  c.acceptor.close(ec);
  std::vector<std::shared_ptr<Connection>> released;
  {
    std::lock_guard lock(c.mu);
    for (auto* connection : c.live) {
      connection->socket.close(ec);
      if (connection->waiting) released.push_back(std::move(connection->waiting));
    }
  }
}

}  // namespace talvora
