// The WebSocket connection as a client: connecting over ws:// and wss:// (the server's
// certificate and name checked before anything is sent), messages both ways and their size
// limits, the ways it closes, and its write queue against a peer that reads nothing.
#include "protocol/ws_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

#include "test_certs.h"

namespace talvora::protocol {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using namespace std::chrono_literals;

struct Message {
  bool text;
  std::string data;
  bool operator==(const Message& o) const { return text == o.text && data == o.data; }
};

// A WebSocket server on loopback for one client, on the test's own io_context: plain, or TLS
// (Asio's own stream) with one of the test identities. Once the client is in it sends `script`
// (and then closes, with `closeAfter`); it reads until the client goes, keeping what came and
// how it ended: "handshake: ..." (TLS failed), "closed 1000" (the client closed with that
// code), "read: ..." (the connection dropped).
class Server {
 public:
  explicit Server(net::io_context& io, const std::string& identity = "",
                  std::vector<Message> script = {}, bool closeAfter = false)
      : acceptor_(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        closeAfter_(closeAfter) {
    if (!identity.empty()) {
      const test::Pem id = test::testIdentity(identity);
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(net::buffer(id.cert));
      tls_->use_private_key(net::buffer(id.key), ssl::context::pem);
    }
    acceptor_.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return end("accept: " + ec.message());
      if (!tls_) return serve(std::make_shared<websocket::stream<tcp::socket>>(std::move(s)));
      auto ws = std::make_shared<websocket::stream<ssl::stream<tcp::socket>>>(std::move(s), *tls_);
      ws->next_layer().async_handshake(ssl::stream_base::server, [this, ws](error_code ec2) {
        if (ec2) return end("handshake: " + ec2.message());
        serve(ws);
      });
    });
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  bool upgraded = false;  // the client's WebSocket upgrade arrived
  std::vector<Message> received;
  std::string ended;  // "" while it runs

 private:
  template <class Ws>
  void serve(std::shared_ptr<Ws> ws) {
    ws->read_message_max(64u << 20);
    ws->async_accept([this, ws](error_code ec) {
      if (ec) return end("upgrade: " + ec.message());
      upgraded = true;
      write(ws, 0);
      read(ws, std::make_shared<beast::flat_buffer>());
    });
  }
  template <class Ws>
  void write(std::shared_ptr<Ws> ws, std::size_t i) {
    if (i == script_.size()) {
      if (closeAfter_) ws->async_close(websocket::close_code::normal, [ws](error_code) {});
      return;
    }
    ws->text(script_[i].text);
    ws->async_write(net::buffer(script_[i].data), [this, ws, i](error_code ec, std::size_t) {
      if (!ec) write(ws, i + 1);
    });
  }
  template <class Ws>
  void read(std::shared_ptr<Ws> ws, std::shared_ptr<beast::flat_buffer> buf) {
    ws->async_read(*buf, [this, ws, buf](error_code ec, std::size_t) {
      if (ec == websocket::error::closed) return end("closed " + std::to_string(ws->reason().code));
      if (ec) return end("read: " + ec.message());
      received.push_back({ws->got_text(), beast::buffers_to_string(buf->data())});
      buf->consume(buf->size());
      read(ws, buf);
    });
  }
  void end(std::string how) {
    if (ended.empty()) ended = std::move(how);
  }

  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  std::vector<Message> script_;
  bool closeAfter_;
};

// Runs `io` until `done` holds; false when the guard (there only so that a failing run ends)
// ran out first.
template <class Pred>
bool runUntil(net::io_context& io, Pred done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    io.run_one_for(50ms);
  }
  return true;
}

// What a client connection went through: the connection (or why it was refused), what it
// received, and how often its close notification came.
struct Client {
  std::shared_ptr<WsConn> conn;
  bool answered = false;
  std::string refused;
  std::vector<Message> received;
  int closes = 0;

  Client(net::io_context& io, tcp::endpoint ep, const ClientTls& tls,
         std::size_t maxMessage = 1u << 20, std::function<void(Client&)> onMessage = nullptr) {
    WsConn::connect(io, ep, "/", maxMessage, tls,
                    [this, onMessage](std::shared_ptr<WsConn> c, std::string why) {
                      answered = true;
                      refused = std::move(why);
                      conn = std::move(c);
                      if (!conn) return;
                      conn->setHandlers(
                          [this, onMessage](bool text, std::string&& data) {
                            received.push_back({text, std::move(data)});
                            if (onMessage) onMessage(*this);
                          },
                          [this] { ++closes; });
                    });
  }
};

ClientTls trusting(const std::string& host) {
  auto context = clientContext(std::string(PROTOCOL_TEST_CERTS) + "/authority.crt");
  EXPECT_TRUE(context.ok()) << context.error();
  return ClientTls{context ? *context : nullptr, host};
}

TEST(WsConn, CarriesTextAndBinaryBothWaysOverWsAndWss) {
  const std::vector<Message> fromServer = {{true, "olá"}, {false, std::string("\0\1\2", 3)}};
  const std::vector<Message> fromClient = {{false, std::string(70000, 'b')}, {true, "tchau"}};
  for (bool secure : {false, true}) {
    const char* mode = secure ? "wss" : "ws";
    net::io_context io;
    Server server(io, secure ? "localhost" : "", fromServer);
    Client client(io, server.endpoint(), secure ? trusting("localhost") : ClientTls{});
    ASSERT_TRUE(runUntil(io, [&] { return client.answered; })) << mode;
    ASSERT_TRUE(client.conn) << mode << ": " << client.refused;
    for (const auto& m : fromClient) client.conn->send(m.text, m.data);
    EXPECT_TRUE(runUntil(io, [&] {
      return client.received.size() == fromServer.size() &&
             server.received.size() == fromClient.size();
    })) << mode;
    EXPECT_EQ(client.received, fromServer) << mode;
    EXPECT_EQ(server.received, fromClient) << mode;
  }
  // Nobody listening: no connection, and no refusal either (it may be tried again).
  net::io_context io;
  tcp::endpoint gone;
  {
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    gone = a.local_endpoint();
  }
  Client client(io, gone, ClientTls{});
  ASSERT_TRUE(runUntil(io, [&] { return client.answered; }));
  EXPECT_FALSE(client.conn);
  EXPECT_EQ(client.refused, "");
}

TEST(WsConn, AServerItCannotVerifyIsRefusedBeforeAnythingIsSent) {
  const struct {
    const char* what;
    const char* served;
    const char* host;
    const char* refused;  // "" for a connection
  } cases[] = {
      {"its name", "localhost", "localhost", ""},
      {"its address", "localhost", "127.0.0.1", ""},
      {"another authority", "stranger-issued", "localhost",
       "unable to get local issuer certificate"},
      {"a self-signed certificate", "stranger", "localhost", "self-signed certificate"},
      {"expired", "expired", "localhost", "certificate has expired"},
      {"another name", "other-name", "localhost", "hostname mismatch"},
      {"another address", "localhost", "127.0.0.2", "IP address mismatch"},
      {"no name to check", "localhost", "", "the relay's host name cannot be checked"},
  };
  for (const auto& c : cases) {
    net::io_context io;
    Server server(io, c.served);
    Client client(io, server.endpoint(), trusting(c.host));
    ASSERT_TRUE(runUntil(io, [&] { return client.answered; })) << c.what;
    EXPECT_EQ(client.refused, c.refused) << c.what;
    if (*c.refused) {
      EXPECT_FALSE(client.conn) << c.what;
      // The server's handshake failed: not even the upgrade request reached it.
      EXPECT_TRUE(runUntil(io, [&] { return !server.ended.empty(); })) << c.what;
      EXPECT_EQ(server.ended.rfind("handshake: ", 0), 0u) << c.what << ": " << server.ended;
      EXPECT_FALSE(server.upgraded) << c.what;
    } else {
      EXPECT_TRUE(client.conn) << c.what;
      EXPECT_TRUE(server.upgraded) << c.what;
    }
  }
}

TEST(WsConn, AMessageAboveTheLimitEndsTheConnection) {
  const struct {
    const char* what;
    std::size_t cap;    // capMessages() before the first message, 0 for none
    bool uncapAtFirst;  // uncapMessages() once the first message is in
    std::vector<std::size_t> sent;
    std::vector<std::size_t> received;
  } cases[] = {
      {"at the limit", 0, false, {1000, 1}, {1000, 1}},
      {"past the limit", 0, false, {1000, 1001, 1}, {1000}},
      {"past the cap", 100, false, {100, 101, 1}, {100}},
      {"the cap lifted", 100, true, {100, 1000, 1}, {100, 1000, 1}},
      {"the cap lifted, past the limit", 100, true, {100, 1001}, {100}},
  };
  for (const auto& c : cases) {
    std::vector<Message> script;
    for (std::size_t n : c.sent) script.push_back({false, std::string(n, 'm')});
    net::io_context io;
    Server server(io, "", script);
    const bool uncap = c.uncapAtFirst;
    Client client(io, server.endpoint(), ClientTls{}, 1000, [uncap](Client& me) {
      if (uncap && me.received.size() == 1) me.conn->uncapMessages();
    });
    ASSERT_TRUE(runUntil(io, [&] { return client.answered; })) << c.what;
    ASSERT_TRUE(client.conn) << c.what;
    if (c.cap) client.conn->capMessages(c.cap);
    const bool cut = c.received.size() < c.sent.size();
    EXPECT_TRUE(runUntil(io, [&] {
      return cut ? client.closes > 0 : client.received.size() == c.received.size();
    })) << c.what;
    std::vector<std::size_t> sizes;
    for (const auto& m : client.received) sizes.push_back(m.data.size());
    EXPECT_EQ(sizes, c.received) << c.what;
    EXPECT_EQ(client.conn->open(), !cut) << c.what;
  }
}

TEST(WsConn, ClosesAfterWhatIsQueuedOrAtOnceAndSaysSoOnce) {
  // close(): every queued message goes first, then the close frame; nothing sent later goes.
  {
    net::io_context io;
    Server server(io);
    Client client(io, server.endpoint(), ClientTls{});
    ASSERT_TRUE(runUntil(io, [&] { return client.answered && client.conn; }));
    int written = 0;
    for (const char* m : {"one", "two", "three"}) client.conn->send(true, m, [&] { ++written; });
    client.conn->close();
    EXPECT_FALSE(client.conn->open());
    client.conn->send(true, "late", [&] { ++written; });
    EXPECT_TRUE(runUntil(io, [&] { return !server.ended.empty() && client.closes > 0; }));
    EXPECT_EQ(server.ended, "closed 1000");
    EXPECT_EQ(server.received,
              (std::vector<Message>{{true, "one"}, {true, "two"}, {true, "three"}}));
    EXPECT_EQ(written, 3);
    io.restart();
    io.poll();
    EXPECT_EQ(client.closes, 1);
  }
  // abort(): the connection goes at once, without a close frame, and what waited is dropped.
  {
    net::io_context io;
    Server server(io);
    Client client(io, server.endpoint(), ClientTls{});
    ASSERT_TRUE(runUntil(io, [&] { return client.answered && client.conn; }));
    bool written = false;
    client.conn->send(false, std::string(8u << 20, 'x'), [&] { written = true; });
    client.conn->abort();
    EXPECT_EQ(client.closes, 1);
    EXPECT_TRUE(runUntil(io, [&] { return !server.ended.empty(); }));
    EXPECT_EQ(server.ended.rfind("read: ", 0), 0u) << server.ended;
    io.restart();
    io.poll();
    EXPECT_FALSE(written);
    EXPECT_EQ(client.closes, 1);
  }
  // The server closes: what it sent first arrives, then the one close notification.
  {
    net::io_context io;
    Server server(io, "", {{true, "bye"}}, true);
    Client client(io, server.endpoint(), ClientTls{});
    EXPECT_TRUE(runUntil(io, [&] { return client.closes > 0; }));
    EXPECT_EQ(client.received, (std::vector<Message>{{true, "bye"}}));
    EXPECT_FALSE(client.conn->open());
    io.restart();
    io.poll();
    EXPECT_EQ(client.closes, 1);
  }
}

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
