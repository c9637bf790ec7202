// One WebSocket connection, server or client side, with its own write queue, read
// back-pressure and a single close notification. All calls happen on the io_context's thread.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "protocol/net.h"

namespace talvora::protocol {

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using OnMessage = std::function<void(bool text, std::string&& data)>;
  using OnEvent = std::function<void()>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // Server side: the stream of an accepted connection whose upgrade request has been read.
  static std::shared_ptr<WsConn> fromServer(boost::beast::tcp_stream stream,
                                            std::size_t maxMessage);
  // Client side: connects to `ep` and performs the handshake for `target`.
  static void connect(net::io_context& io, tcp::endpoint ep, std::string target,
                      std::size_t maxMessage, std::function<void(std::shared_ptr<WsConn>)> done);

  // Handlers are set before start; onClose fires exactly once, after which none fires again.
  void setHandlers(OnMessage onMessage, OnEvent onClose);
  // Called when the write queue drops below the low mark after having been above it.
  void setOnDrain(OnEvent onDrain) { onDrain_ = std::move(onDrain); }
  // Server side: answers the upgrade request and starts reading.
  void accept(Request req);
  void send(bool text, std::string data);
  // Closes after every queued message is written.
  void close();
  // Drops the connection at once.
  void abort();
  void pause() { paused_ = true; }
  void resume();
  bool open() const { return !closed_ && !closing_; }
  std::size_t queuedBytes() const { return queued_; }
  // Until the other side has said who it is, a message may be only `max` bytes long: a
  // stranger's first words take no more memory than that. uncapMessages() lifts it to the
  // connection's own limit again.
  void capMessages(std::size_t max);
  void uncapMessages();
  std::string remote() const { return remote_; }

  explicit WsConn(boost::beast::tcp_stream stream, std::size_t maxMessage, bool client);

 private:
  void startReading();
  void doRead();
  void onRead(error_code ec, std::size_t n);
  void doWrite();
  void onWrite(error_code ec, std::size_t n);
  void doClose();
  void finish();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::pair<bool, std::string>> queue_;
  std::size_t queued_ = 0;
  std::size_t maxMessage_;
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

// Queue size above which a relay stops reading from the other side, and the level to resume at.
inline constexpr std::size_t kHighMark = 4u << 20;
inline constexpr std::size_t kLowMark = 1u << 20;

}  // namespace talvora::protocol
