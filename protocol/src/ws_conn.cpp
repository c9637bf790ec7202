#include "protocol/ws_conn.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace talvora::protocol {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

WsConn::WsConn(beast::tcp_stream stream, std::size_t maxMessage, bool client)
    : ws_(std::move(stream)), maxMessage_(maxMessage) {
  error_code ec;
  auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
  if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
#ifndef _WIN32
  // A program the computer starts (a desktop notification) must not hold its connections.
  const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
#endif
  beast::get_lowest_layer(ws_).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(client ? beast::role_type::client
                                                                    : beast::role_type::server);
  timeouts.handshake_timeout = std::chrono::seconds(10);
  ws_.set_option(timeouts);
  ws_.read_message_max(maxMessage);
  // Whole messages in one frame: the default 4 KiB fragments cost a lot on large images.
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(64 * 1024);
}

void WsConn::capMessages(std::size_t max) { ws_.read_message_max(std::min(max, maxMessage_)); }

void WsConn::uncapMessages() { ws_.read_message_max(maxMessage_); }

std::shared_ptr<WsConn> WsConn::fromServer(beast::tcp_stream stream, std::size_t maxMessage) {
  return std::make_shared<WsConn>(std::move(stream), maxMessage, false);
}

void WsConn::connect(net::io_context& io, tcp::endpoint ep, std::string target,
                     std::size_t maxMessage, std::function<void(std::shared_ptr<WsConn>)> done) {
  auto stream = std::make_shared<beast::tcp_stream>(io);
  stream->expires_after(std::chrono::seconds(10));
  stream->async_connect(ep, [stream, ep, target = std::move(target), maxMessage,
                             done = std::move(done)](error_code ec) {
    if (ec) return done(nullptr);
    auto conn = std::make_shared<WsConn>(std::move(*stream), maxMessage, true);
    std::string host = ep.address().to_string() + ":" + std::to_string(ep.port());
    conn->ws_.async_handshake(host, target, [conn, done](error_code ec2) {
      if (ec2) return done(nullptr);
      done(conn);
    });
  });
}

void WsConn::setHandlers(OnMessage onMessage, OnEvent onClose) {
  onMessage_ = std::move(onMessage);
  onClose_ = std::move(onClose);
  if (!started_ && ws_.is_open()) startReading();  // client side: handshake already done
}

void WsConn::accept(Request req) {
  ws_.async_accept(req, [self = shared_from_this()](error_code ec) {
    if (ec) return self->finish();
    self->startReading();
  });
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
  ws_.async_read(
      buffer_, [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void WsConn::onRead(error_code ec, std::size_t) {
  reading_ = false;
  if (ec) return finish();
  bool text = ws_.got_text();
  std::string data = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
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

void WsConn::send(bool text, std::string data) {
  if (closed_ || closing_) return;
  queued_ += data.size();
  if (queued_ > kHighMark) aboveMark_ = true;
  queue_.emplace_back(text, std::move(data));
  if (!writing_ && started_) doWrite();
}

void WsConn::doWrite() {
  if (queue_.empty() || closed_) return;
  writing_ = true;
  ws_.text(queue_.front().first);
  ws_.async_write(
      net::buffer(queue_.front().second),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->onWrite(ec, n); });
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
  queued_ -= queue_.front().second.size();
  queue_.pop_front();
  if (aboveMark_ && queued_ < kLowMark) {
    aboveMark_ = false;
    if (onDrain_) onDrain_();
  }
  // The drain handler may have queued (and begun writing) more already.
  if (writing_) return;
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
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) {
    // The read loop ends with `closed`; make sure the socket goes even if the peer is silent.
    error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
    self->finish();
  });
}

void WsConn::abort() {
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  finish();
}

void WsConn::finish() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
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
