#include "host/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/wire.h"
#include "platform/descriptors.h"

namespace talvora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  AsyncHandler handler;
  ServerOptions options;
  std::mutex mu;
  std::set<beast::tcp_stream*> live;  // open connections, for close()
  bool closed = false;
  std::function<void(const std::string&)> onError;
  std::vector<std::thread> threads;
  // Declared last so they go first: destroying the loop destroys suspended connections,
  // which still unregister themselves from `live`.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};

  std::set<std::shared_ptr<Slot>> pending;  // connections waiting on their handler

  ~Core();
  awaitable<void> acceptLoop();
  awaitable<void> serve(beast::tcp_stream stream);
};

namespace {

// Completion token that stores the error in `ec` instead of throwing.
inline auto noThrow(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A suspended connection waiting for its handler's reply. The server owns the slot; the
// handler's completion only refers to it weakly, so a reply that arrives after the server
// is gone is dropped instead of touching a destroyed loop.
struct Resume {
  virtual ~Resume() = default;
  virtual void operator()(Response r) = 0;
};

template <class Completion>
struct ResumeWith : Resume {
  explicit ResumeWith(Completion c) : completion(std::move(c)) {}
  void operator()(Response r) override { std::move(completion)(std::move(r)); }
  Completion completion;
};

}  // namespace

struct HttpServer::Slot {
  std::mutex m;
  std::unique_ptr<Resume> resume;
  std::optional<asio::any_io_executor> ex;  // the connection's strand
};

namespace {

struct StartHandler {
  HttpServer::Core* core;
  asio::any_io_executor ex;

  template <class Completion>
  void operator()(Completion completion, Request req) const;
};

}  // namespace

template <class Completion>
void StartHandler::operator()(Completion completion, Request req) const {
  auto slot = std::make_shared<HttpServer::Slot>();
  slot->resume = std::make_unique<ResumeWith<Completion>>(std::move(completion));
  slot->ex = ex;
  {
    std::lock_guard lock(core->mu);
    core->pending.insert(slot);
  }
  std::weak_ptr<HttpServer::Core> weakCore = core->weak_from_this();
  std::weak_ptr<HttpServer::Slot> weakSlot = slot;
  core->handler(std::move(req), [weakCore, weakSlot](Response r) {
    auto c = weakCore.lock();  // keeps the loop alive while the reply is posted
    auto s = weakSlot.lock();
    if (!c || !s) return;
    std::unique_ptr<Resume> resume;
    std::optional<asio::any_io_executor> ex;
    {
      std::lock_guard lock(s->m);
      resume = std::move(s->resume);
      ex.swap(s->ex);
    }
    {
      std::lock_guard lock(c->mu);
      c->pending.erase(s);
    }
    if (!resume || !ex) return;
    asio::post(*ex, [resume = std::move(resume), r = std::move(r)]() mutable { (*resume)(std::move(r)); });
  });
}

HttpServer::Core::~Core() {
  // Suspended connections are destroyed here, while the loop they belong to still exists.
  std::set<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu);
    slots.swap(pending);
  }
  for (auto& s : slots) {
    std::unique_ptr<Resume> resume;
    std::optional<asio::any_io_executor> ex;
    {
      std::lock_guard lock(s->m);
      resume = std::move(s->resume);
      ex.swap(s->ex);
    }
  }
}

awaitable<void> HttpServer::Core::serve(beast::tcp_stream stream) {
  {
    std::lock_guard lock(mu);
    if (closed) co_return;
    live.insert(&stream);
  }
  struct Unregister {
    Core* core;
    beast::tcp_stream* s;
    ~Unregister() {
      std::lock_guard lock(core->mu);
      core->live.erase(s);
    }
  } unregister{this, &stream};

  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  bool first = true;

  for (;;) {
    // Between requests a kept-alive connection may wait for its next request as long as
    // it likes; the header deadline starts with the first byte of each new request.
    if (!first && buffer.size() == 0) {
      boost::system::error_code ec;
      co_await stream.socket().async_wait(tcp::socket::wait_read, noThrow(ec));
      if (ec) co_return;
    }
    first = false;

    wire::Parser parser;
    wire::limit(parser, wire::Limits{options.headerLimit, options.bodyLimit});
    stream.expires_after(options.headerTimeout);
    boost::system::error_code ec;
    co_await http::async_read_header(stream, buffer, parser, noThrow(ec));
    if (ec) {
      stream.expires_never();
      std::string reply = wire::refusal(ec, false);
      if (!reply.empty()) co_await asio::async_write(stream, asio::buffer(reply), noThrow(ec));
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    stream.expires_never();

    auto& header = parser.get();
    if (!parser.is_done()) {
      if (header[http::field::expect] == "100-continue")
          co_await asio::async_write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                   noThrow(ec));
      boost::system::error_code bec;
      co_await http::async_read(stream, buffer, parser, noThrow(bec));
      if (bec) {
        std::string reply = wire::refusal(bec, true);
        if (!reply.empty()) co_await asio::async_write(stream, asio::buffer(reply), noThrow(ec));
        co_return;
      }
    }

    auto msg = parser.release();
    bool keepAlive = msg.keep_alive();
    Request req = wire::toRequest(msg);
    bool head = req.method == "HEAD";

    StartHandler start{this, ex};
    Response res = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Response)>(
        start, asio::use_awaitable, std::move(req));

    std::string headText = wire::head(res, !keepAlive);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(headText),
                                           head ? asio::const_buffer() : asio::buffer(res.bodyView())};
    boost::system::error_code wec;
    co_await asio::async_write(stream, bufs, noThrow(wec));
    if (res.afterWrite) res.afterWrite();
    if (wec || !keepAlive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

awaitable<void> HttpServer::Core::acceptLoop() {
  // Pause after a failed accept; zero while accepting works. A failure that persists (out
  // of descriptors: the connection stays queued and every accept fails again at once)
  // doubles the pause up to its bound and is reported once per burst, not per attempt.
  std::chrono::milliseconds pause{0};
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(ioc), noThrow(ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (pause.count() == 0) {
        if (onError) onError("accept: " + ec.message());
        pause = options.acceptPause;
      } else {
        pause = std::min(pause * 2, options.acceptPauseMax);
      }
      asio::steady_timer t(ioc, pause);
      co_await t.async_wait(noThrow(ec));
      continue;
    }
    pause = std::chrono::milliseconds(0);
    platform::keepFromChildren(static_cast<std::intptr_t>(socket.native_handle()));
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

HttpServer::HttpServer(AsyncHandler handler, ServerOptions options) : core_(std::make_shared<Core>()) {
  core_->handler = std::move(handler);
  core_->options = options;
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
      tcp::resolver resolver(core_->ioc);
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
  core_->onError = std::move(onError);
  asio::co_spawn(core_->ioc, core_->acceptLoop(), asio::detached);
  for (int i = 0; i < std::max(1, core_->options.threads); ++i)
    core_->threads.emplace_back([core = core_.get()] { core->ioc.run(); });
}

void HttpServer::close() {
  auto& c = *core_;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return;
    c.closed = true;
  }
  // Stop the loop first (connections waiting on a handler would otherwise keep it busy),
  // then close the listener and every connection from here, with no thread left in them.
  c.ioc.stop();
  for (auto& t : c.threads)
    if (t.joinable()) t.join();
  c.threads.clear();
  boost::system::error_code ec;
  c.acceptor.close(ec);
  std::lock_guard lock(c.mu);
  for (auto* s : c.live) s->socket().close(ec);
}

}  // namespace talvora
