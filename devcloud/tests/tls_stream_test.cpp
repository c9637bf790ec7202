// The batching TLS stream against Asio's own ssl::stream as the reference peer: WebSocket
// messages at the edges of a TLS record and of the stream's batch arrive byte for byte in
// both directions, a connection that ends mid-message is an error, and a handshake with a
// peer that speaks no TLS fails instead of waiting.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "certs.h"
#include "harness.h"
#include "protocol/tls_stream.h"
#include "protocol/ws_conn.h"

namespace talvora::devcloud::test {
namespace {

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
  Pem ca = makeAuthority("Stream test authority");
  Pem served =
      issueCertificate(ca, CertSpec{.commonName = "localhost", .names = {"localhost", "127.0.0.1"}});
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
  l.acceptor.async_accept([&ctx, result](error_code ec, tcp::socket sock) {
    if (ec) return result->set_value("accept: " + ec.message());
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

TEST(TlsStream, CarriesEveryMessageSizeToAndFromAsiosTls) {
  Identity id;

  // Asio's TLS client against the batching server.
  {
    Listener l;
    auto ended = batchingEchoServer(l, id.server);
    std::thread t([&] { l.io.run_for(60s); });
    websocket::stream<ssl::stream<tcp::socket>> ws(l.io.get_executor(), id.client);
    beast::get_lowest_layer(ws).connect({boost::asio::ip::address_v4::loopback(), l.port()});
    SSL_set1_host(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("localhost", "/");
    echoAll(ws, "asio client");
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ended.get(), "closed");
    l.io.stop();
    t.join();
  }

  // The batching stream as a blocking client (as the relay benchmark drives it).
  {
    Listener l;
    auto ended = batchingEchoServer(l, id.server);
    std::thread t([&] { l.io.run_for(60s); });
    net::io_context mine;
    websocket::stream<TlsStreamOver<tcp::socket>> ws(tcp::socket(mine), id.client);
    ws.next_layer().next_layer().connect({boost::asio::ip::address_v4::loopback(), l.port()});
    SSL_set1_host(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("localhost", "/");
    echoAll(ws, "blocking batching client");
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ended.get(), "closed");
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
    std::string error;
    ClientTls tls{clientContext("", error), "localhost"};
    tls.context->add_certificate_authority(boost::asio::buffer(id.ca.cert));
    std::vector<std::string> echoes;
    bool closed = false;
    std::shared_ptr<WsConn> conn;
    WsConn::connect(io, {boost::asio::ip::address_v4::loopback(), l.port()}, "/", 64u << 20,
                    tls, [&](std::shared_ptr<WsConn> c, std::string refused) {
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
      EXPECT_TRUE(echoes[i] == pattern(kSizes[i], static_cast<unsigned>(i))) << "size " << kSizes[i];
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

}  // namespace
}  // namespace talvora::devcloud::test
