#include "protocol/ws_conn.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

namespace talvora::protocol {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Strings of large messages that have been written, kept for the next messages read on this
// thread: a relay forwarding big messages (images, file pieces) then reads each one into
// memory it already has, instead of allocating and touching fresh pages per message.
constexpr std::size_t kSpareSmallest = 64u << 10;
constexpr std::size_t kSparesHeld = 8u << 20;  // capacity kept per thread, at most
thread_local std::vector<std::string> tSpares;
thread_local std::size_t tSpareBytes = 0;

std::string takeSpare() {
  if (tSpares.empty()) return {};
  std::string s = std::move(tSpares.back());
  tSpares.pop_back();
  tSpareBytes -= s.capacity();
  s.clear();
  return s;
}

void keepSpare(std::string&& s) {
  const std::size_t cap = s.capacity();
  if (cap < kSpareSmallest || tSpareBytes + cap > kSparesHeld) return;
  tSpareBytes += cap;
  tSpares.push_back(std::move(s));
}

}  // namespace

WsConn::WsConn(beast::tcp_stream stream, std::size_t maxMessage, bool client)
    : ws_(std::in_place_type<PlainWs>, std::move(stream)), maxMessage_(maxMessage) {
  configure(client);
}

WsConn::WsConn(TlsStream stream, std::size_t maxMessage, bool client)
    : ws_(std::in_place_type<TlsWs>, std::move(stream)), maxMessage_(maxMessage) {
  configure(client);
}

beast::tcp_stream& WsConn::lowest() {
  return withWs([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
}

void WsConn::configure(bool client) {
  error_code ec;
  auto ep = lowest().socket().remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  lowest().socket().set_option(tcp::no_delay(true), ec);
  lowest().expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(client ? beast::role_type::client
                                                                    : beast::role_type::server);
  timeouts.handshake_timeout = std::chrono::seconds(10);
  withWs([&](auto& ws) {
    ws.set_option(timeouts);
    ws.read_message_max(maxMessage_);
    // Whole messages in one frame: the default 4 KiB fragments cost a lot on large images.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);
  });
}

void WsConn::capMessages(std::size_t max) {
  withWs([&](auto& ws) { ws.read_message_max(std::min(max, maxMessage_)); });
}

void WsConn::uncapMessages() {
  withWs([&](auto& ws) { ws.read_message_max(maxMessage_); });
}

std::shared_ptr<WsConn> WsConn::fromServer(beast::tcp_stream stream, std::size_t maxMessage) {
  return std::make_shared<WsConn>(std::move(stream), maxMessage, false);
}

std::shared_ptr<WsConn> WsConn::fromServer(TlsStream stream, std::size_t maxMessage) {
  return std::make_shared<WsConn>(std::move(stream), maxMessage, false);
}

Result<std::shared_ptr<net::ssl::context>> clientContext(const std::string& caFile) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  error_code ec;
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                   net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                   net::ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(net::ssl::verify_peer, ec);
  if (caFile.empty())
    ctx->set_default_verify_paths(ec);
  else
    ctx->load_verify_file(caFile, ec);
  if (ec)
    return Result<std::shared_ptr<net::ssl::context>>::failure(
        (caFile.empty() ? "cannot load the system's trusted authorities: "
                        : "cannot read the authorities in " + caFile + ": ") +
        ec.message());
  return ctx;
}

namespace {

// Opens a socket for `ep` that started programs do not inherit: a program the computer
// starts (a desktop notification) must not hold its connections. Made so at creation, so
// that no program started meanwhile from another thread can catch it either.
error_code openKeptFromChildren(tcp::socket& sock, const tcp::endpoint& ep) {
  error_code ec;
#ifdef _WIN32
  sock.open(ep.protocol(), ec);
#else
  const int fd =
      ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, ep.protocol().protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  sock.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
#endif
  return ec;
}

// Opens the WebSocket on a connected (and, with TLS, verified) stream.
template <class Stream>
void openWebSocket(Stream stream, tcp::endpoint ep, const std::string& host, std::string target,
                   std::size_t maxMessage, WsConn::Connected done) {
  auto conn = std::make_shared<WsConn>(std::move(stream), maxMessage, true);
  std::string hostHeader =
      (host.empty() ? ep.address().to_string() : host) + ":" + std::to_string(ep.port());
  conn->handshake(hostHeader, std::move(target), [conn, done = std::move(done)](error_code ec) {
    if (ec) return done(nullptr, "");
    done(conn, "");
  });
}

}  // namespace

void WsConn::handshake(std::string host, std::string target, std::function<void(error_code)> done) {
  withWs([&](auto& ws) { ws.async_handshake(host, target, std::move(done)); });
}

void WsConn::connect(net::io_context& io, tcp::endpoint ep, std::string target,
                     std::size_t maxMessage, const ClientTls& tls, Connected done) {
  auto stream = std::make_shared<beast::tcp_stream>(io);
  if (openKeptFromChildren(stream->socket(), ep))
    return net::post(io, [done = std::move(done)] { done(nullptr, ""); });
  stream->expires_after(std::chrono::seconds(10));
  stream->async_connect(ep, [stream, ep, target = std::move(target), maxMessage, tls,
                             done = std::move(done)](error_code ec) mutable {
    if (ec) return done(nullptr, "");
    if (!tls.context)
      return openWebSocket(std::move(*stream), ep, "", std::move(target), maxMessage,
                           std::move(done));
    auto secure = std::make_shared<TlsStream>(std::move(*stream), *tls.context);
    SSL* ssl = secure->native_handle();
    error_code bad;
    net::ip::make_address(tls.host, bad);
    // The certificate must name the host the caller asked for: its DNS name (also sent as the
    // server name indication) or its IP address.
    // (SSL_ctrl is what OpenSSL's SSL_set_tlsext_host_name macro expands to, less its C cast.)
    bool named = bad ? SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                const_cast<char*>(tls.host.c_str())) == 1 &&
                           SSL_set1_host(ssl, tls.host.c_str()) == 1
                     : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), tls.host.c_str()) == 1;
    if (!named || tls.host.empty()) return done(nullptr, "the relay's host name cannot be checked");
    beast::get_lowest_layer(*secure).expires_after(std::chrono::seconds(10));
    secure->async_handshake(net::ssl::stream_base::client, [secure, ep, host = tls.host,
                                                            target = std::move(target), maxMessage,
                                                            done = std::move(done)](
                                                               error_code ec2) mutable {
      if (ec2) {
        // A refused certificate says why; any other failure (the connection dropped,
        // no TLS at the other end) is one more failed attempt.
        long verdict = SSL_get_verify_result(secure->native_handle());
        return done(nullptr, verdict != X509_V_OK ? X509_verify_cert_error_string(verdict) : "");
      }
      openWebSocket(std::move(*secure), ep, host, std::move(target), maxMessage, std::move(done));
    });
  });
}

void WsConn::setHandlers(OnMessage onMessage, OnEvent onClose) {
  onMessage_ = std::move(onMessage);
  onClose_ = std::move(onClose);
  if (!started_ && withWs([](auto& ws) { return ws.is_open(); }))
    startReading();  // client side: handshake already done
}

void WsConn::accept(Request req, std::string early) {
  auto done = [self = shared_from_this()](error_code ec) {
    if (ec) return self->finish();
    self->startReading();
  };
  if (early.empty()) return withWs([&](auto& ws) { ws.async_accept(req, std::move(done)); });
  // The WebSocket takes bytes already received only along with the request it parses
  // itself (into a buffer of its own of tcp_frame_size bytes: a client that sends more than
  // that before it is answered is refused): the request as read, then the early bytes.
  std::string head;
  auto add = [&](beast::string_view part) { head.append(part.data(), part.size()); };
  add(req.method_string());
  add(" ");
  add(req.target());
  add(" HTTP/1.1\r\n");
  for (const auto& field : req) {
    add(field.name_string());
    add(": ");
    add(field.value());
    add("\r\n");
  }
  add("\r\n");
  head += early;
  withWs([&](auto& ws) { ws.async_accept(net::buffer(head), std::move(done)); });
}

void WsConn::startReading() {
  if (started_) return;
  started_ = true;
  doRead();
  if (!queue_.empty() && !writing_) doWrite();
}

void WsConn::doRead() {
  if (closed_ || reading_ || paused_) return;
  reading_ = true;
  if (rx_.capacity() < kSpareSmallest && !tSpares.empty()) rx_ = takeSpare();
  rx_.clear();
  rxBuffer_.emplace(rx_);
  withWs([&](auto& ws) {
    ws.async_read(*rxBuffer_, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->onRead(ec, n);
    });
  });
}

void WsConn::onRead(error_code ec, std::size_t) {
  reading_ = false;
  rxBuffer_.reset();
  if (ec) return finish();
  bool text = withWs([](auto& ws) { return ws.got_text(); });
  std::string data;
  if (rx_.capacity() >= kSpareSmallest && rx_.size() < rx_.capacity() / 4) {
    // A small message in a large buffer gets a string of its own size: its handler may keep
    // it, and the buffer serves the next message.
    data.assign(rx_);
  } else {
    data = std::move(rx_);
    rx_ = std::string();
  }
  // A copy: the handler may replace itself while it runs.
  if (onMessage_ && !closed_) {
    auto handler = onMessage_;
    handler(text, std::move(data));
  }
  doRead();
}

void WsConn::resume() {
  paused_ = false;
  if (started_) doRead();
}

void WsConn::send(bool text, std::string data, OnEvent written) {
  if (closed_ || closing_) return;
  if (queued_ + data.size() > queueLimit()) {
    // Nothing more is queued, and the connection goes once the caller is done: the handlers
    // it would run (onClose) must not pull the caller's session away beneath it.
    closing_ = true;
    withWs([&](auto& ws) {
      net::post(ws.get_executor(), [self = shared_from_this()] { self->abort(); });
    });
    return;
  }
  queued_ += data.size();
  if (queued_ > kHighMark) aboveMark_ = true;
  queue_.push_back(Outgoing{text, std::move(data), std::move(written)});
  if (!writing_ && started_) doWrite();
}

void WsConn::doWrite() {
  if (queue_.empty() || closed_) return;
  writing_ = true;
  withWs([&](auto& ws) {
    ws.text(queue_.front().text);
    ws.async_write(
        net::buffer(queue_.front().data),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onWrite(ec, n); });
  });
}

void WsConn::onWrite(error_code ec, std::size_t) {
  writing_ = false;
  if (closed_) {
    // finish() left the message being written in place; drop everything now.
    queue_.clear();
    queued_ = 0;
    return;
  }
  if (ec) {
    abort();
    return;
  }
  queued_ -= queue_.front().data.size();
  OnEvent written = std::move(queue_.front().written);
  keepSpare(std::move(queue_.front().data));
  queue_.pop_front();
  // Either handler may queue (and begin writing) more, or end the connection.
  if (written) written();
  if (closed_) return;
  if (aboveMark_ && queued_ < kLowMark) {
    aboveMark_ = false;
    if (onDrain_) onDrain_();
  }
  if (writing_ || closed_) return;
  if (!queue_.empty()) return doWrite();
  if (closing_) doClose();
}

void WsConn::close() {
  if (closed_ || closing_) return;
  closing_ = true;
  if (!writing_ && queue_.empty()) doClose();
}

void WsConn::doClose() {
  if (closed_) return;
  if (!started_) return abort();
  withWs([&](auto& ws) {
    ws.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) {
      // The read loop ends with `closed`; make sure the socket goes even if the peer is silent.
      error_code ignored;
      self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->lowest().socket().close(ignored);
      self->finish();
    });
  });
}

void WsConn::abort() {
  error_code ignored;
  lowest().socket().close(ignored);
  finish();
}

void WsConn::finish() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  lowest().socket().close(ignored);
  // A write in flight still uses the front message; onWrite drops it.
  if (!writing_) {
    queue_.clear();
    queued_ = 0;
  }
  auto onClose = std::move(onClose_);
  onMessage_ = nullptr;
  onClose_ = nullptr;
  onDrain_ = nullptr;
  if (onClose) onClose();
}

}  // namespace talvora::protocol
