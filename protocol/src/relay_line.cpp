/*
 * Keeps one spare WebSocket connection waiting at a relay, so that a viewer can reach this
 * computer through it. A connection sends the hello text once it is made and then waits; a message
 * of type viewer hands it to a session, and a fresh one is made in its place. Failed and dropped
 * connections are retried after a fixed delay. The flags open_ and connecting_ and the pointer
 * waiting_ together prevent a second connection beside one being made or waiting.
 */
#include "protocol/relay_line.h"

#include "protocol/messages.h"
#include "protocol/ws_conn.h"

namespace talvora::protocol {

RelayLine::RelayLine(net::io_context& io, tcp::endpoint relay, std::string path, std::string hello,
                     std::chrono::milliseconds retry, Handlers handlers, ClientTls tls)
    : io_(io),
      relay_(relay),
      path_(std::move(path)),
      hello_(std::move(hello)),
      tls_(std::move(tls)),
      retry_(retry),
      h_(std::move(handlers)),
      timer_(io) {}

void RelayLine::open() {
  open_ = true;
  if (!waiting_ && !connecting_) connect();
}

void RelayLine::shut(bool abort) {
  open_ = false;
  timer_.cancel();
  if (waiting_) {
    if (abort)
      waiting_->abort();
    else
      waiting_->close();
  }
  waiting_.reset();
}

void RelayLine::connect() {
  connecting_ = true;
  // The line must be owned by a shared_ptr. Callbacks hold it weakly, so a pending attempt does
  // not keep it alive.
  std::weak_ptr<RelayLine> weak = shared_from_this();
  WsConn::connect(io_, relay_, path_, 64u << 20, tls_, [weak](auto conn, std::string refused) {
    auto self = weak.lock();
    if (!self) return;
    self->connecting_ = false;
    if (!refused.empty() && self->open_) {
      self->open_ = false;
      if (self->h_.untrusted) self->h_.untrusted(refused);
      return;
    }
    if (self->open_ && self->h_.attempt) self->h_.attempt(conn != nullptr);
    // shut() does not cancel an attempt under way, so its connection is dropped here; retryLater()
    // then does nothing while closed.
    if (!conn || !self->open_) {
      if (conn) conn->abort();
      return self->retryLater();
    }
    self->waiting_ = conn;
    std::weak_ptr<WsConn> wc = conn;
    conn->setHandlers(
        [weak, wc](bool text, std::string&& data) {
          auto line = weak.lock();
          auto c = wc.lock();
          if (!line || !c || !text) return;
          nlohmann::json j = parseObject(data);
          if (j.is_null()) return;
          if (str(j, "type") != "viewer") {
            if (line->h_.other) line->h_.other(j);
            return;
          }
          // This connection now belongs to a session; keep the computer reachable.
          if (line->waiting_ == c) line->waiting_.reset();
          // The handler may call shut(), so open_ is tested only after it.
          if (line->h_.viewer) line->h_.viewer(j, c);
          if (line->open_ && !line->connecting_ && !line->waiting_) line->connect();
        },
        [weak, wc] {
          auto line = weak.lock();
          if (!line) return;
          if (line->waiting_ && line->waiting_ == wc.lock()) line->waiting_.reset();
          if (line->open_ && !line->waiting_ && !line->connecting_) line->retryLater();
        });
    conn->send(true, self->hello_);
  });
}

void RelayLine::retryLater() {
  if (!open_) return;
  timer_.expires_after(retry_);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    // open() may have connected before the timer fired; these tests prevent a second connection.
    if (ec || !self || !self->open_ || self->waiting_ || self->connecting_) return;
    self->connect();
  });
}

}  // namespace talvora::protocol
