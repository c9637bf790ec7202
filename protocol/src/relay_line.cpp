/*
 * Keeps one connection parked at the relay until a "viewer" message hands it to a session, then
 * dials the next. The flags open_ and connecting_ and the pointer waiting_ decide whether to dial,
 * and callbacks read them again because handlers can change them. The object must be owned by a
 * shared_ptr, and its callbacks hold only weak references.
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
  // An attempt in flight isn't cancelled here: its callback finds open_ false and aborts the new
  // connection. Connections already handed to sessions stay up.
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
  std::weak_ptr<RelayLine> weak = shared_from_this();
  WsConn::connect(io_, relay_, path_, 64u << 20, tls_, [weak](auto conn, std::string refused) {
    auto self = weak.lock();
    if (!self) return;
    self->connecting_ = false;
    // A refusal with a reason stops the line until open() is called again; ordinary failures
    // arrive with an empty text and are retried.
    if (!refused.empty() && self->open_) {
      self->open_ = false;
      if (self->h_.untrusted) self->h_.untrusted(refused);
      return;
    }
    if (self->open_ && self->h_.attempt) self->h_.attempt(conn != nullptr);
    if (!conn || !self->open_) {
      if (conn) conn->abort();
      return self->retryLater();
    }
    self->waiting_ = conn;
    // The handlers are stored in the connection, so a strong pointer here would make it own
    // itself.
    std::weak_ptr<WsConn> wc = conn;
    conn->setHandlers(
        [weak, wc](bool text, std::string&& data) {
          auto self = weak.lock();
          auto c = wc.lock();
          if (!self || !c || !text) return;
          nlohmann::json j = parseObject(data);
          if (j.is_null()) return;
          if (str(j, "type") != "viewer") {
            if (self->h_.other) self->h_.other(j);
            return;
          }
          // This connection now belongs to a session; keep the computer reachable.
          if (self->waiting_ == c) self->waiting_.reset();
          if (self->h_.viewer) self->h_.viewer(j, c);
          if (self->open_ && !self->connecting_ && !self->waiting_) self->connect();
        },
        [weak, wc] {
          auto self = weak.lock();
          if (!self) return;
          // A session's connection may close while a newer one is parked, so only the parked one's
          // own close clears waiting_.
          if (self->waiting_ && self->waiting_ == wc.lock()) self->waiting_.reset();
          if (self->open_ && !self->waiting_ && !self->connecting_) self->retryLater();
        });
    conn->send(true, self->hello_);
  });
}

void RelayLine::retryLater() {
  if (!open_) return;
  timer_.expires_after(retry_);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    // A wait that had already expired when it was cancelled reports no error, hence the second
    // look at the state.
    if (ec || !self || !self->open_ || self->waiting_ || self->connecting_) return;
    self->connect();
  });
}

}  // namespace talvora::protocol
