// The WebSocket connection's write queue against a peer that reads nothing.
#include "protocol/ws_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

namespace talvora::protocol {
namespace {

namespace beast = boost::beast;

// A WebSocket server on loopback that accepts one connection and then never reads. It runs
// on a thread of its own until the handshake is done; ending it stops that thread whether or
// not anyone came, so that a failed connect fails the test instead of hanging it.
struct DeafPeer {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::optional<beast::websocket::stream<beast::tcp_stream>> ws;
  std::thread thread;

  DeafPeer() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      ws.emplace(std::move(s));
      ws->async_accept([](error_code) {});
    });
    thread = std::thread([this] { io.run(); });
  }
  ~DeafPeer() {
    io.stop();
    thread.join();
    error_code ec;
    if (ws) beast::get_lowest_layer(*ws).socket().close(ec);
  }
};

TEST(WsConn, AQueueThatNobodyTakesIsCutPastItsLimit) {
  DeafPeer peer;
  net::io_context io;
  std::shared_ptr<WsConn> conn;
  WsConn::connect(io, peer.acceptor.local_endpoint(), "/", 64u << 10, ClientTls{},
                  [&](std::shared_ptr<WsConn> c, std::string) { conn = std::move(c); });
  while (!conn && io.run_one()) {
  }
  ASSERT_TRUE(conn);
  bool closed = false;
  conn->setHandlers([](bool, std::string&&) {}, [&] { closed = true; });
  // A producer that never waits for room: far more than the sockets between hold.
  std::size_t most = 0;
  for (int i = 0; i < 200 && !closed; ++i) {
    conn->send(false, std::string(1u << 20, 'x'));
    most = std::max(most, conn->queuedBytes());
    io.poll();
  }
  // (A time limit only for when the queue is never cut.)
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!closed && std::chrono::steady_clock::now() < until)
    io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(conn->open());
  // The largest message it reads (64 KiB) and the slack: never the 200 MiB sent.
  EXPECT_LE(most, (64u << 10) + (16u << 20));
}

}  // namespace
}  // namespace talvora::protocol
