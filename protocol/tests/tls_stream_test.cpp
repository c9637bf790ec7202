// The batching TLS stream against Asio's own ssl::stream as the reference peer: WebSocket
// messages at the edges of a TLS record and of the stream's batch arrive byte for byte in
// both directions, a connection that ends mid-message is an error, and a handshake with a
// peer that speaks no TLS fails instead of waiting. Against a peer on OpenSSL's own calls:
// what the stream answers while it only reads (key updates, the refusal of a renegotiation)
// reaches the peer, and a peer that asks for answers it never reads stops being read.
#include "protocol/tls_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "protocol/ws_conn.h"
#include "test_certs.h"

namespace talvora::protocol::test {
namespace {

using namespace std::chrono_literals;

namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

// Sizes around one record (16 KiB of plaintext), around the stream's batch, and a message
// that spans many batches.
const std::vector<std::size_t> kSizes = {0,      1,      16383,  16384,    16385,
                                         262143, 262144, 262145, 3u << 20, 5};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Identity {
  Pem ca = testIdentity("authority");
  Pem served = testIdentity("localhost");
  ssl::context server{ssl::context::tls_server};
  ssl::context client{ssl::context::tls_client};
  Identity() {
    server.use_certificate_chain(boost::asio::buffer(served.cert));
    server.use_private_key(boost::asio::buffer(served.key), ssl::context::pem);
    client.add_certificate_authority(boost::asio::buffer(ca.cert));
    client.set_verify_mode(ssl::verify_peer);
  }
};

// One accepted connection of a listener on the loopback interface.
struct Listener {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

// An echo server on the batching stream, asynchronous as the cloud runs it: every message
// comes back as it was, until the client closes. Returns how the session ended.
std::future<std::string> batchingEchoServer(Listener& l, ssl::context& ctx) {
  auto result = std::make_shared<std::promise<std::string>>();
  auto fut = result->get_future();
  l.acceptor.async_accept([&ctx, result](error_code accepted, tcp::socket sock) {
    if (accepted) return result->set_value("accept: " + accepted.message());
    using Ws = websocket::stream<TlsStream>;
    auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(sock)), ctx);
    auto buf = std::make_shared<beast::flat_buffer>();
    ws->read_message_max(64u << 20);
    ws->auto_fragment(false);
    auto loop = std::make_shared<std::function<void()>>();
    *loop = [ws, buf, result, loop] {
      ws->async_read(*buf, [ws, buf, result, loop](error_code ec, std::size_t) {
        if (ec == websocket::error::closed) {
          *loop = nullptr;
          return result->set_value("closed");
        }
        if (ec) {
          *loop = nullptr;
          return result->set_value("read: " + ec.message());
        }
        ws->binary(ws->got_binary());
        ws->async_write(buf->data(), [ws, buf, result, loop](error_code ec2, std::size_t) {
          buf->consume(buf->size());
          if (ec2) {
            *loop = nullptr;
            return result->set_value("write: " + ec2.message());
          }
          (*loop)();
        });
      });
    };
    ws->next_layer().async_handshake(ssl::stream_base::server, [ws, result, loop](error_code ec) {
      if (ec) {
        *loop = nullptr;
        return result->set_value("handshake: " + ec.message());
      }
      ws->async_accept([result, loop](error_code ec2) {
        if (ec2) {
          *loop = nullptr;
          return result->set_value("accept: " + ec2.message());
        }
        (*loop)();
      });
    });
  });
  return fut;
}

// Sends every size through `ws` (blocking) and checks each echo.
template <class Ws>
void echoAll(Ws& ws, const char* who) {
  ws.read_message_max(64u << 20);
  ws.auto_fragment(false);
  ws.binary(true);
  beast::flat_buffer buf;
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    const std::string sent = pattern(kSizes[i], static_cast<unsigned>(i));
    ws.write(boost::asio::buffer(sent));
    ws.read(buf);
    EXPECT_EQ(buf.size(), sent.size()) << who << " size " << kSizes[i];
    EXPECT_TRUE(beast::buffers_to_string(buf.data()) == sent) << who << " size " << kSizes[i];
    buf.consume(buf.size());
  }
  ws.close(websocket::close_code::normal);
}

// Connects `ws` (a WebSocket over TLS over a socket) to the listener's port, with the
// server's name checked, and sends every size through it.
template <class Ws>
void connectAndEchoAll(Ws& ws, unsigned short port, const char* who) {
  ws.next_layer().next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
  SSL_set1_host(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("localhost", "/");
  echoAll(ws, who);
}

TEST(TlsStream, CarriesEveryMessageSizeToAndFromAsiosTls) {
  Identity id;

  // Asio's TLS client, and the batching stream as a blocking client (as the relay benchmark
  // drives it), against the batching server.
  const struct {
    const char* who;
    std::function<void(Listener&)> echo;
  } clients[] = {
      {"asio client",
       [&](Listener& l) {
         websocket::stream<ssl::stream<tcp::socket>> ws(l.io.get_executor(), id.client);
         connectAndEchoAll(ws, l.port(), "asio client");
       }},
      {"blocking batching client",
       [&](Listener& l) {
         net::io_context mine;
         websocket::stream<TlsStreamOver<tcp::socket>> ws(tcp::socket(mine), id.client);
         connectAndEchoAll(ws, l.port(), "blocking batching client");
       }},
  };
  for (const auto& c : clients) {
    Listener l;
    auto ended = batchingEchoServer(l, id.server);
    std::thread t([&] { l.io.run_for(60s); });
    c.echo(l);
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << c.who;
    EXPECT_EQ(ended.get(), "closed") << c.who;
    l.io.stop();
    t.join();
  }

  // The computers' connection (WsConn on the batching stream) against Asio's TLS server.
  {
    Listener l;
    std::thread server([&] {
      tcp::socket sock = l.acceptor.accept();
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), id.server);
      ws.next_layer().handshake(ssl::stream_base::server);
      ws.read_message_max(64u << 20);
      ws.auto_fragment(false);
      ws.accept();
      beast::flat_buffer buf;
      error_code ec;
      while (!ec) {
        ws.read(buf, ec);
        if (ec) break;
        ws.binary(ws.got_binary());
        ws.write(buf.data(), ec);
        buf.consume(buf.size());
      }
    });
    net::io_context io;
    ClientTls tls{*clientContext(""), "localhost"};
    tls.context->add_certificate_authority(boost::asio::buffer(id.ca.cert));
    std::vector<std::string> echoes;
    bool closed = false;
    std::shared_ptr<WsConn> conn;
    WsConn::connect(io, {boost::asio::ip::address_v4::loopback(), l.port()}, "/", 64u << 20, tls,
                    [&](std::shared_ptr<WsConn> c, std::string refused) {
                      ASSERT_TRUE(c) << refused;
                      conn = c;
                      c->setHandlers(
                          [&](bool, std::string&& data) {
                            echoes.push_back(std::move(data));
                            if (echoes.size() == kSizes.size()) conn->close();
                          },
                          [&] { closed = true; });
                      for (std::size_t i = 0; i < kSizes.size(); ++i)
                        c->send(false, pattern(kSizes[i], static_cast<unsigned>(i)));
                    });
    io.run_for(60s);
    server.join();
    EXPECT_TRUE(closed);
    ASSERT_EQ(echoes.size(), kSizes.size());
    for (std::size_t i = 0; i < kSizes.size(); ++i)
      EXPECT_TRUE(echoes[i] == pattern(kSizes[i], static_cast<unsigned>(i)))
          << "size " << kSizes[i];
  }
}

TEST(TlsStream, ALineCutMidMessageOrNotSpeakingTlsIsAnError) {
  Identity id;
  struct Case {
    const char* what;
    std::function<void(tcp::socket&)> client;
    const char* endsWith;
  } cases[] = {
      {"cut after half a message",
       [&](tcp::socket& sock) {
         ssl::stream<tcp::socket&> tls(sock, id.client);
         SSL_set1_host(tls.native_handle(), "localhost");
         tls.handshake(ssl::stream_base::client);
         websocket::stream<ssl::stream<tcp::socket&>&> ws(tls);
         ws.handshake("localhost", "/");
         // A frame header announcing 1 MiB, and only part of it.
         const unsigned char head[] = {0x82, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 2, 3, 4};
         boost::asio::write(tls, boost::asio::buffer(head));
         boost::asio::write(tls, boost::asio::buffer(pattern(300000, 7)));
         sock.close();  // no close notification
       },
       "read: "},
      {"plain HTTP on the TLS port",
       [](tcp::socket& sock) {
         boost::asio::write(sock, boost::asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
         char c;
         error_code ec;
         sock.read_some(boost::asio::buffer(&c, 1), ec);  // until the server gives up
       },
       "handshake: "},
  };
  for (auto& c : cases) {
    Listener l;
    auto ended = batchingEchoServer(l, id.server);
    std::thread t([&] { l.io.run_for(30s); });
    net::io_context io;
    tcp::socket sock(io);
    sock.connect({boost::asio::ip::address_v4::loopback(), l.port()});
    c.client(sock);
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << c.what;
    EXPECT_EQ(ended.get().rfind(c.endsWith, 0), 0u) << c.what;
    l.io.stop();
    t.join();
  }
}

// Fixed socket buffers (no growth with the traffic): what the kernel holds on the way is known.
void smallSocketBuffers(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// A TLS client on OpenSSL's own calls over a non-blocking socket, driven by step(): it can ask
// for key updates and renegotiations Asio has no calls for, and counts what the server sent.
class RawPeer {
 public:
  RawPeer(unsigned short port, ssl::context& ctx, int maxVersion = 0, int socketBuffer = 0) {
    // OpenSSL writes to the socket with write(): a server that hung up must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socketBuffer > 0) smallSocketBuffers(fd_, socketBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ssl_ = SSL_new(ctx.native_handle());
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "localhost");
    if (maxVersion) SSL_set_max_proto_version(ssl_, maxVersion);
    SSL_set_msg_callback(ssl_, &RawPeer::onMessage);
    SSL_set_msg_callback_arg(ssl_, this);
    SSL_set_connect_state(ssl_);
  }
  ~RawPeer() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Moves the handshake, a key update not yet written, queued plaintext and reads along as
  // far as the socket lets them, without blocking.
  void step() {
    if (failed) return;
    if (!SSL_is_init_finished(ssl_) || updating_) {
      const int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        updating_ = false;
      } else if (!retry(r)) {
        return;
      }
    }
    if (!SSL_is_init_finished(ssl_)) return;
    while (!toSend_.empty()) {
      const int r = SSL_write(ssl_, toSend_.data(), static_cast<int>(toSend_.size()));
      if (r <= 0) {
        if (!retry(r)) return;
        break;
      }
      toSend_.erase(0, static_cast<std::size_t>(r));
    }
    if (!reading) return;
    char buf[16384];
    for (;;) {
      const int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) {
        retry(r);
        return;
      }
      received.append(buf, static_cast<std::size_t>(r));
    }
  }
  bool connected() const { return SSL_is_init_finished(ssl_) && !updating_; }
  void write(const std::string& s) {
    toSend_ += s;
    step();
  }
  // Asks the server to update its keys too; false while the previous request still waits
  // for room on the socket.
  bool requestKeyUpdate() {
    if (updating_) step();
    if (updating_ || failed) return false;
    EXPECT_EQ(SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED), 1);
    updating_ = true;
    step();
    return true;
  }
  // Starts a renegotiation (TLS 1.2): the next steps send the new hello.
  void renegotiate() {
    EXPECT_EQ(SSL_renegotiate(ssl_), 1);
    updating_ = true;
    step();
  }
  // Ciphertext handed to the socket so far.
  std::uint64_t bytesSent() const { return BIO_number_written(SSL_get_wbio(ssl_)); }
  int fd() const { return fd_; }
  SSL* ssl() { return ssl_; }

  bool reading = true;  // step() reads what the server sent
  bool failed = false;  // OpenSSL gave up on the connection
  std::string received;
  int updatesSent = 0, updatesReceived = 0;
  std::vector<int> alertsReceived;

 private:
  // True when the call only has to be repeated once the socket is ready.
  bool retry(int r) {
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    failed = true;
    ERR_clear_error();
    return false;
  }
  static void onMessage(int writing, int, int type, const void* buf, std::size_t len, SSL*,
                        void* arg) {
    auto* self = static_cast<RawPeer*>(arg);
    const auto* b = static_cast<const unsigned char*>(buf);
    if (type == SSL3_RT_HANDSHAKE && len > 0 && b[0] == SSL3_MT_KEY_UPDATE)
      ++(writing ? self->updatesSent : self->updatesReceived);
    if (type == SSL3_RT_ALERT && len == 2 && !writing) self->alertsReceived.push_back(b[1]);
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string toSend_;
  bool updating_ = false;
};

// The batching stream as a server that only reads, driven asynchronously on `io` by the test's
// thread or blocking on a thread of its own.
struct ReadingServer {
  explicit ReadingServer(Listener& l, ssl::context& ctx, bool blocking) : l_(l), ctx_(ctx) {
    if (blocking) thread_ = std::thread([this] { runBlocking(); });
  }
  ~ReadingServer() {
    if (thread_.joinable()) thread_.join();
  }
  // Accepts and starts the handshake (asynchronous form): the connection must be waiting.
  void startAsync() {
    stream.emplace(l_.acceptor.accept(), ctx_);
    stream->async_handshake(ssl::stream_base::server, [this](error_code ec) {
      if (ec) return end(ec);
      handshaken = true;
      readAsync();
    });
  }
  void readAsync() {
    stream->async_read_some(net::buffer(buf_), [this](error_code ec, std::size_t n) {
      if (ec) return end(ec);
      {
        std::lock_guard<std::mutex> lock(mu_);
        got_.append(buf_.data(), n);
      }
      readAsync();
    });
  }
  void runBlocking() {
    stream.emplace(l_.acceptor.accept(), ctx_);
    error_code ec;
    stream->handshake(ssl::stream_base::server, ec);
    while (!ec) {
      std::size_t n = stream->read_some(net::buffer(buf_), ec);
      std::lock_guard<std::mutex> lock(mu_);
      got_.append(buf_.data(), n);
    }
    end(ec);
  }
  void end(error_code ec) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = ec;
    over_ = true;
  }
  std::string got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  bool over() {
    std::lock_guard<std::mutex> lock(mu_);
    return over_;
  }

  std::optional<TlsStreamOver<tcp::socket>> stream;
  bool handshaken = false;  // asynchronous form

 private:
  Listener& l_;
  ssl::context& ctx_;
  std::array<char, 64 * 1024> buf_{};
  std::mutex mu_;
  std::string got_;
  error_code ended_;
  bool over_ = false;
  std::thread thread_;
};

// Runs `io`'s ready handlers and the peer's steps until `done` holds; false when the guard
// (there only so that a failing run ends) ran out first.
template <class Pred>
bool runUntil(net::io_context& io, RawPeer& peer, Pred done, std::chrono::seconds guard = 20s) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    io.restart();
    io.poll();
    peer.step();
    pollfd p{peer.fd(), POLLIN, 0};
    ::poll(&p, 1, 1);
  }
  return true;
}

TEST(TlsStream, WhatItAnswersWhileOnlyReadingReachesThePeer) {
  Identity id;
  ssl::context tls12(ssl::context::tls_client);
  tls12.add_certificate_authority(boost::asio::buffer(id.ca.cert));
  tls12.set_verify_mode(ssl::verify_peer);
  for (bool blocking : {false, true}) {
    const char* mode = blocking ? "blocking" : "asynchronous";
    // Key updates: the requests are answered with the stream's own update, and data the
    // peer sends after them arrives.
    {
      Listener l;
      ReadingServer server(l, id.server, blocking);
      RawPeer peer(l.port(), id.client);
      if (!blocking) server.startAsync();
      ASSERT_TRUE(runUntil(l.io, peer, [&] { return peer.connected(); })) << mode;
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.requestKeyUpdate()) << mode;
        ASSERT_TRUE(runUntil(l.io, peer, [&] { return peer.connected(); })) << mode;
      }
      peer.write("after the updates");
      EXPECT_TRUE(runUntil(l.io, peer, [&] { return server.got() == "after the updates"; }))
          << mode << ": " << server.got();
      // The requests may be answered together (one update covers those read before it).
      EXPECT_TRUE(runUntil(l.io, peer, [&] { return peer.updatesReceived > 0 || peer.failed; }))
          << mode << ": no answer";
      EXPECT_FALSE(peer.failed) << mode;
      ::shutdown(peer.fd(), SHUT_RDWR);
      EXPECT_TRUE(runUntil(l.io, peer, [&] { return server.over(); })) << mode;
    }
    // A renegotiation (TLS 1.2 only) is refused with an alert that arrives at once.
    {
      Listener l;
      ReadingServer server(l, id.server, blocking);
      RawPeer peer(l.port(), tls12, TLS1_2_VERSION);
      if (!blocking) server.startAsync();
      ASSERT_TRUE(runUntil(l.io, peer, [&] { return peer.connected(); })) << mode;
      ASSERT_EQ(SSL_version(peer.ssl()), TLS1_2_VERSION);
      peer.renegotiate();
      EXPECT_TRUE(runUntil(l.io, peer, [&] { return !peer.alertsReceived.empty(); }))
          << mode << ": no alert";
      EXPECT_EQ(peer.alertsReceived, std::vector<int>{SSL_AD_NO_RENEGOTIATION}) << mode;
      ::shutdown(peer.fd(), SHUT_RDWR);
      EXPECT_TRUE(runUntil(l.io, peer, [&] { return server.over(); })) << mode;
    }
  }
}

// The batching stream reading asynchronously and a peer on OpenSSL's calls, connected over
// small socket buffers: what the kernel holds on the way is small against what the peer
// tries to send.
struct OverSmallBuffers {
  static constexpr int kSocketBuffer = 32 * 1024;
  Identity id;
  Listener l;
  ReadingServer server{l, id.server, false};
  std::optional<RawPeer> peer;
  OverSmallBuffers() {
    smallSocketBuffers(l.acceptor.native_handle(), kSocketBuffer);
    peer.emplace(l.port(), id.client, 0, kSocketBuffer);
    server.startAsync();
  }
};

TEST(TlsStream, APeerThatAsksForKeyUpdatesAndNeverReadsStopsBeingRead) {
  OverSmallBuffers pair;
  Listener& l = pair.l;
  ReadingServer& server = pair.server;
  RawPeer& peer = *pair.peer;
  ASSERT_TRUE(runUntil(l.io, peer, [&] { return peer.connected(); }));
  peer.reading = false;
  // Key update requests until the socket takes no more and the stream, given every chance to
  // run, still reads nothing (or until far more than the buffers on the way were sent).
  const std::uint64_t budget = 16u << 20;
  int stalled = 0;
  while (peer.bytesSent() < budget && stalled < 3 && !peer.failed) {
    if (peer.requestKeyUpdate()) {
      stalled = 0;
      continue;
    }
    l.io.restart();
    l.io.poll();
    pollfd p{peer.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 50) == 0) ++stalled;
  }
  EXPECT_FALSE(peer.failed);
  EXPECT_LT(peer.bytesSent(), budget) << "the stream kept reading requests whose answers wait";
  EXPECT_LE(server.stream->pendingOutput(), TlsStream::kBatch + TlsStream::kOutputBound);
  // Once the peer takes what the stream answered (here as raw bytes, which OpenSSL cannot
  // read while its own request waits for room), the stream reads again: the request the
  // peer could not send goes out.
  ASSERT_FALSE(peer.connected());
  const std::uint64_t before = peer.bytesSent();
  EXPECT_TRUE(runUntil(l.io, peer, [&] {
    char sink[65536];
    while (::recv(peer.fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    return peer.connected() && peer.bytesSent() > before;
  }));
}

TEST(TlsStream, AZeroLengthWriteKeepsTheRecordsWaitingToBeSent) {
  Identity id;
  for (bool blocking : {false, true}) {
    const char* mode = blocking ? "blocking" : "asynchronous";
    Listener l;
    RawPeer peer(l.port(), id.client);
    TlsStreamOver<tcp::socket> stream(l.acceptor.accept(), id.server);
    const int serverFd = stream.next_layer().native_handle();
    auto unread = [&] {
      int n = 0;
      ::ioctl(serverFd, FIONREAD, &n);
      return n;
    };
    std::array<char, 64> buf{};
    std::string got;
    std::atomic<int> reads{0};
    bool handshaken = false;
    std::function<void(error_code, std::size_t)> onRead;
    std::thread t;
    // The peer asks for two key updates and sends two messages, each once the stream has read
    // what came before; the stream reads both (OpenSSL writes its answer to the update while
    // reading), writes zero bytes, then a message of its own, which the peer must read with
    // the keys the stream updated.
    if (blocking) {
      t = std::thread([&] {
        stream.handshake(ssl::stream_base::server);
        for (int i = 0; i < 2; ++i) {
          std::size_t n = stream.read_some(net::buffer(buf));
          got.append(buf.data(), n);
          ++reads;
        }
        stream.write_some(net::const_buffer());
        boost::asio::write(stream, net::buffer(std::string("pong")));
      });
      ASSERT_TRUE(runUntil(l.io, peer, [&] { return peer.connected(); })) << mode;
    } else {
      stream.async_handshake(ssl::stream_base::server, [&](error_code ec) {
        EXPECT_FALSE(ec) << ec.message();
        handshaken = true;
      });
      ASSERT_TRUE(runUntil(l.io, peer, [&] { return handshaken && peer.connected(); })) << mode;
      onRead = [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        got.append(buf.data(), n);
        if (++reads < 2) return stream.async_read_some(net::buffer(buf), onRead);
        stream.async_write_some(net::const_buffer(), [&](error_code ec2, std::size_t) {
          EXPECT_FALSE(ec2) << ec2.message();
          boost::asio::async_write(stream, net::buffer("pong", 4), [](error_code, std::size_t) {});
        });
      };
      stream.async_read_some(net::buffer(buf), onRead);
    }
    for (int i = 0; i < 2; ++i) {
      peer.requestKeyUpdate();
      ASSERT_TRUE(runUntil(l.io, peer, [&] { return peer.connected() && unread() == 0; })) << mode;
    }
    peer.write("ping");
    ASSERT_TRUE(runUntil(l.io, peer, [&] { return reads == 1; })) << mode;
    peer.write("ping2");
    EXPECT_TRUE(runUntil(l.io, peer, [&] { return peer.received == "pong" || peer.failed; }))
        << mode;
    if (t.joinable()) t.join();
    EXPECT_EQ(got, "pingping2") << mode;
    EXPECT_EQ(peer.received, "pong") << mode;
    EXPECT_FALSE(peer.failed) << mode;
  }
}

TEST(TlsStream, KeyUpdatesWhileBothDirectionsAreBusyKeepEveryRecordInOrder) {
  // The stream writes a long message while it reads the peer's, and the peer asks for key
  // updates along the way: the answers OpenSSL writes during the reads go out between the
  // stream's own records (taken along by the running write, or sent by the read when no
  // write is on the socket), so both sides decrypt every byte.
  OverSmallBuffers pair;
  Listener& l = pair.l;
  ReadingServer& server = pair.server;
  RawPeer& peer = *pair.peer;
  ASSERT_TRUE(runUntil(l.io, peer, [&] { return peer.connected() && server.handshaken; }));
  const std::string down = pattern(6u << 20, 11), up = pattern(3u << 20, 12);
  std::size_t written = 0;
  bool writeFailed = false;
  error_code writeError;
  std::function<void()> writeMore = [&] {
    if (written == down.size()) return;
    const std::size_t n = std::min<std::size_t>(100000, down.size() - written);
    boost::asio::async_write(*server.stream, net::buffer(down.data() + written, n),
                             [&, n](error_code ec, std::size_t) {
                               if (ec) {
                                 writeError = ec;
                                 writeFailed = true;
                                 return;
                               }
                               written += n;
                               writeMore();
                             });
  };
  writeMore();
  std::size_t offered = 0;
  EXPECT_TRUE(runUntil(
      l.io, peer,
      [&] {
        if (offered < up.size() && peer.connected()) {
          const std::size_t n = std::min<std::size_t>(64 * 1024, up.size() - offered);
          peer.requestKeyUpdate();
          peer.write(up.substr(offered, n));
          offered += n;
        }
        return (peer.received.size() >= down.size() && server.got().size() >= up.size()) ||
               peer.failed || writeFailed;
      },
      60s));
  EXPECT_FALSE(peer.failed);
  EXPECT_FALSE(writeFailed) << writeError.message();
  EXPECT_GT(peer.updatesReceived, 0);
  EXPECT_TRUE(peer.received == down) << peer.received.size() << " of " << down.size();
  EXPECT_TRUE(server.got() == up) << server.got().size() << " of " << up.size();
}

}  // namespace
}  // namespace talvora::protocol::test
