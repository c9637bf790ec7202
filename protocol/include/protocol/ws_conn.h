// One WebSocket connection, server or client side, plain or over TLS, with its own write
// queue, read back-pressure and a single close notification. All calls happen on the
// io_context's thread.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "protocol/net.h"
#include "protocol/result.h"
#include "protocol/tls_stream.h"

namespace talvora::protocol {

using TlsStream = TlsStreamOver<boost::beast::tcp_stream>;

// The secure side of a client connection: the context that holds the trusted authorities,
// and the name the server's certificate must carry (a host name, also sent as the server
// name indication, or an IP address). Without a context the connection is plain TCP.
struct ClientTls {
  std::shared_ptr<net::ssl::context> context;
  std::string host;
};

// A context that verifies servers against the system's trusted authorities, or against the
// authorities in `caFile` alone when it is given; TLS 1.2 at least. Fails when the
// authorities cannot be read.
Result<std::shared_ptr<net::ssl::context>> clientContext(const std::string& caFile);

// Queue size above which a relay stops reading from the other side, and the level to resume at.
inline constexpr std::size_t kHighMark = 4u << 20;
inline constexpr std::size_t kLowMark = 1u << 20;

// Beyond the largest message it may have to pass on, what a connection's queue may hold before
// the connection is cut: producers wait at the high mark, so only one that does not (a bug, or
// a flood of small answers nobody reads) gets this far.
inline constexpr std::size_t kQueueSlack = 4 * kHighMark;

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using OnMessage = std::function<void(bool text, std::string&& data)>;
  using OnEvent = std::function<void()>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // Server side: the stream of an accepted connection whose upgrade request has been read.
  static std::shared_ptr<WsConn> fromServer(boost::beast::tcp_stream stream,
                                            std::size_t maxMessage);
  static std::shared_ptr<WsConn> fromServer(TlsStream stream, std::size_t maxMessage);
  // Client side: connects to `ep`, with `tls` verifies the server's certificate, and performs
  // the WebSocket handshake for `target`. `done` gets the connection, or null and, when the
  // server's certificate was refused, why (empty for any other failure). Nothing is sent
  // before the certificate has been verified.
  using Connected = std::function<void(std::shared_ptr<WsConn>, std::string refused)>;
  static void connect(net::io_context& io, tcp::endpoint ep, std::string target,
                      std::size_t maxMessage, const ClientTls& tls, Connected done);

  // Handlers are set before start; onClose fires exactly once, after which none fires again.
  void setHandlers(OnMessage onMessage, OnEvent onClose);
  // Called when the write queue drops below the low mark after having been above the high
  // mark. Whoever produces much waits for it: see hasRoom().
  void setOnDrain(OnEvent onDrain) { onDrain_ = std::move(onDrain); }
  // Server side: answers the upgrade request and starts reading. `early` holds what the
  // client sent after the request and was read with it (its first frames): they are read
  // before anything from the socket.
  void accept(Request req, std::string early = {});
  // Queues a message; `written`, when given, runs once it has been handed to the network
  // (never when the connection ends first). A queue pushed past queueLimit() is a peer that
  // takes nothing while making this side produce: the message is dropped and the connection
  // cut.
  void send(bool text, std::string data, OnEvent written = nullptr);
  // Closes after every queued message is written.
  void close();
  // Drops the connection at once.
  void abort();
  void pause() { paused_ = true; }
  void resume();
  bool open() const { return !closed_ && !closing_; }
  std::size_t queuedBytes() const { return queued_; }
  // Whether a producer may add to the queue now; when not, the drain notification says when.
  bool hasRoom() const { return queued_ <= kHighMark; }
  // By default the largest message read plus kQueueSlack: a relay passes on messages as
  // large as those it reads.
  std::size_t queueLimit() const { return queueLimit_ ? queueLimit_ : maxMessage_ + kQueueSlack; }
  void setQueueLimit(std::size_t limit) { queueLimit_ = limit; }
  // Until the other side has said who it is, a message may be only `max` bytes long: a
  // stranger's first words take no more memory than that. uncapMessages() lifts it to the
  // connection's own limit again.
  void capMessages(std::size_t max);
  void uncapMessages();
  std::string remote() const { return remote_; }
  // Client side: the WebSocket handshake on a connected stream.
  void handshake(std::string host, std::string target, std::function<void(error_code)> done);

  explicit WsConn(boost::beast::tcp_stream stream, std::size_t maxMessage, bool client);
  explicit WsConn(TlsStream stream, std::size_t maxMessage, bool client);

 private:
  using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using TlsWs = boost::beast::websocket::stream<TlsStream>;
  void configure(bool client);
  boost::beast::tcp_stream& lowest();
  template <class F>
  decltype(auto) withWs(F&& f) {
    return std::visit(std::forward<F>(f), ws_);
  }

  void startReading();
  void doRead();
  void onRead(error_code ec, std::size_t n);
  void doWrite();
  void onWrite(error_code ec, std::size_t n);
  void doClose();
  void finish();

  std::variant<PlainWs, TlsWs> ws_;
  // The message being read, straight into the string its handler is given.
  std::string rx_;
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>>
      rxBuffer_;
  struct Outgoing {
    bool text;
    std::string data;
    OnEvent written;
  };
  std::deque<Outgoing> queue_;
  std::size_t queued_ = 0;
  std::size_t maxMessage_;
  std::size_t queueLimit_ = 0;  // 0: the default of queueLimit()
  bool writing_ = false, reading_ = false, paused_ = false, closing_ = false, closed_ = false,
       started_ = false;
  bool aboveMark_ = false;
  OnMessage onMessage_;
  OnEvent onClose_, onDrain_;
  std::string remote_;
};

// The longest message before a channel is open (join, hello, pake): a few hundred bytes are
// enough for any of them.
inline constexpr std::size_t kPreChannelMessage = 8u << 10;

}  // namespace talvora::protocol
