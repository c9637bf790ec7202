#include "host/server.h"

#include <algorithm>
#include <atomic>
// GCC sees a "potential null pointer dereference" inside Asio's own reactor code once it is
// inlined here (thread_info in scheduler::compensating_work_started); it is Asio's, and not null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#pragma GCC diagnostic pop
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "host/connection.h"
#include "host/loop_pool.h"
#include "platform/descriptors.h"

namespace talvora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The listening socket, on a loop and a thread of its own: accepts each connection
// straight onto the loop the pool picks for it, and hands it on.
class Listener {
 public:
  using Accepted = std::function<void(Loop&, Connection::Socket)>;

  Listener(LoopPool& loops, const ServerOptions& options, Accepted accepted)
      : loops_(loops), options_(options), accepted_(std::move(accepted)) {}

  // Opens the listening socket on "host:port"; returns the error text, empty on success.
  std::string listen(const std::string& address);
  std::string address() const;

  ~Listener() {
    stop();
    join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void start(std::function<void(const std::string&)> onError) {
    onError_ = std::move(onError);
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void stop() { ioc_.stop(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void close() {
    error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void accept();
  void accepted(error_code ec, Connection::Socket socket, Loop& loop);

  LoopPool& loops_;
  const ServerOptions& options_;
  Accepted accepted_;
  std::function<void(const std::string&)> onError_;

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer acceptTimer_{ioc_};
  std::chrono::milliseconds acceptPause_{0};  // listener thread only; zero while accepting works
  std::thread thread_;
};

std::string Listener::listen(const std::string& address) {
  auto fail = [&](const std::string& why) { return "listen tcp " + address + ": " + why; };
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      port.size() > 5 || std::stoul(port) > 65535)
    return fail("invalid port");
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoul(port)));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(port)));
    }
  }
  auto& a = acceptor_;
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

std::string Listener::address() const {
  error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (ec) return {};
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  std::string h = ip.to_string();
  if (ip.is_v6()) h = "[" + h + "]";
  return h + ":" + std::to_string(ep.port());
}

void Listener::accept() {
  Loop& loop = loops_.pick();
  acceptor_.async_accept(loop.context(), [this, &loop](error_code ec, Connection::Socket socket) {
    accepted(ec, std::move(socket), loop);
  });
}

void Listener::accepted(error_code ec, Connection::Socket socket, Loop& loop) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    // A failure that persists (out of descriptors: the connection stays queued and every
    // accept fails again at once) doubles the pause up to its bound and is reported once
    // per burst, not per attempt.
    if (acceptPause_.count() == 0) {
      if (onError_) onError_("accept: " + ec.message());
      acceptPause_ = options_.acceptPause;
    } else {
      acceptPause_ = std::min(acceptPause_ * 2, options_.acceptPauseMax);
    }
    acceptTimer_.expires_after(acceptPause_);
    acceptTimer_.async_wait([this](error_code) { accept(); });
    return;
  }
  acceptPause_ = std::chrono::milliseconds(0);
  platform::keepFromChildren(static_cast<std::intptr_t>(socket.native_handle()));
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  accepted_(loop, std::move(socket));
  accept();
}

}  // namespace

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(AsyncHandler handler, ServerOptions options) : loops(options.threads) {
    state.handler = std::move(handler);
    state.options = options;
  }

  // A new connection, served on `loop` from now on. Listener thread.
  void connected(Loop& loop, Connection::Socket socket) {
    // The connection sees the state through a reference that shares the ownership of the
    // whole server, so that an answer holding it on another thread also keeps the loops.
    std::shared_ptr<ServerState> shared(shared_from_this(), &state);
    auto connection = std::make_shared<Connection>(shared, loop, std::move(socket));
    asio::post(loop.context(), [connection = std::move(connection)] { connection->serve(); });
  }

  // Destroyed from the bottom up: the listener before the loops, as its pending accept
  // holds a socket of an I/O loop; then the loops, destroying the connections they still
  // hold, which leave `state.open` as they go.
  ServerState state;
  std::atomic<bool> closed{false};  // close() runs once, whichever thread calls it first
  LoopPool loops;
  Listener listener{loops, state.options, [this](Loop& loop, Connection::Socket socket) {
                      connected(loop, std::move(socket));
                    }};
};

HttpServer::HttpServer(AsyncHandler handler, ServerOptions options)
    : core_(std::make_shared<Core>(std::move(handler), options)) {}

HttpServer::~HttpServer() { close(); }

std::string HttpServer::listen(const std::string& address) {
  return core_->listener.listen(address);
}

std::string HttpServer::address() const { return core_->listener.address(); }

void HttpServer::start(std::function<void(const std::string&)> onError) {
  core_->loops.start();
  core_->listener.start(std::move(onError));
}

void HttpServer::close() {
  Core& c = *core_;
  if (c.closed.exchange(true)) return;
  // Stop the loops first, then close the listener and every connection from here, with no
  // thread left in them.
  c.listener.stop();
  c.loops.stop();
  c.listener.join();
  c.listener.close();
  // A connection waiting for its handler's answer holds a reference to itself, which only
  // the answer's turn on the stopped loop would give up: the cut hands it over, so the
  // connection is let go, and the answer, if it still comes, finds it gone. The references
  // are dropped only once the lock is let go, because dropping the last one destroys the
  // connection, whose destructor takes that lock to leave the set.
  std::vector<std::shared_ptr<Connection>> selfReferences;
  {
    std::lock_guard lock(c.state.mu);
    for (Connection* connection : c.state.open)
      if (auto self = connection->cut()) selfReferences.push_back(std::move(self));
  }
  selfReferences.clear();  // outside the lock, as said
}

}  // namespace talvora
