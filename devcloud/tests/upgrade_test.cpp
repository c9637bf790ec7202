// The cloud's listeners, plain and TLS, with a client that sends its WebSocket upgrade request
// and its first frame in one write: the frame is the WebSocket's first message, not bytes the
// HTTP reader swallowed.
#include <boost/asio/ssl.hpp>

#include "harness.h"

namespace talvora::devcloud::test {
namespace {

namespace ssl = boost::asio::ssl;

const std::string kMachine = "900800700600";
const std::string kComputerToken = "agent-token-for-tests";

// A masked text frame, as a client sends it.
std::string clientFrame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x81);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

std::string upgradeRequest(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The payload of the first server frame after the 101 answer in `data`, once all of it is there.
std::optional<std::string> firstFrame(const std::string& data) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::size_t at = end + 4;
  if (data.size() < at + 2) return std::nullopt;
  std::size_t len = static_cast<unsigned char>(data[at + 1]) & 0x7F;
  at += 2;
  if (len == 126) {
    if (data.size() < at + 2) return std::nullopt;
    len = (static_cast<std::size_t>(static_cast<unsigned char>(data[at])) << 8) |
          static_cast<unsigned char>(data[at + 1]);
    at += 2;
  }
  if (data.size() < at + len) return std::nullopt;
  return data.substr(at, len);
}

// Writes `bytes` in one call and reads until the first frame has arrived or the line ended;
// `guard` only keeps a failing run from waiting forever.
template <class Stream>
std::string exchange(net::io_context& io, Stream& s, const std::string& bytes) {
  std::string data;
  std::array<char, 4096> buf{};
  bool done = false;
  net::async_write(s, net::buffer(bytes), [&](error_code ec, std::size_t) {
    if (ec) done = true;
  });
  std::function<void()> more = [&] {
    s.async_read_some(net::buffer(buf), [&](error_code ec, std::size_t n) {
      data.append(buf.data(), n);
      if (ec || firstFrame(data)) {
        done = true;
        return;
      }
      more();
    });
  };
  more();
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < guard) io.run_one_until(guard);
  return data;
}

TEST(Upgrade, AFrameInTheRequestsSegmentIsTheFirstMessage) {
  cryptoInit();
  const json viewerJoin{
      {"type", "join"}, {"id", kMachine}, {"accessKey", kAccessKey}, {"token", "forged"}};
  const json computerHello{{"type", "hello"}, {"id", kMachine}, {"token", kComputerToken}};
  struct Case {
    const char* tls;
    const char* target;
    json first;
    const char* answer;  // the type of the relay's reply to that first message
  } cases[] = {
      {"", "/remote/viewer", viewerJoin, "denied"},
      {"", "/remote/agent", computerHello, "ok"},
      {"own", "/remote/viewer", viewerJoin, "denied"},
      {"own", "/remote/agent", computerHello, "ok"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(*c.tls ? "TLS " : "plain ") + c.target;
    net::io_context cloudIo;
    CloudOptions o;
    o.accessKey = kAccessKey;
    o.tls = c.tls;
    o.demo = false;
    // A lost first message would be answered by the join time-out instead.
    o.joinTimeout = 10s;
    o.config = json{
        {"accounts",
         json::array({json{{"email", "tec@example.test"}, {"password", "x"}, {"org", "A"}}})},
        {"machines",
         json::array(
             {json{{"id", kMachine}, {"org", "A"}, {"agent", false}, {"token", kComputerToken}}})}};
    Cloud cloud(cloudIo, o);
    auto started = cloud.start();
    ASSERT_TRUE(started) << started.error();
    json info = cloud.control(json{{"cmd", "info"}});
    const std::string relay = info["relay"];
    const tcp::endpoint ep(
        net::ip::address_v4::loopback(),
        static_cast<unsigned short>(std::stoi(relay.substr(relay.rfind(':') + 1))));
    std::thread t([&] { cloudIo.run_for(90s); });

    const std::string bytes = upgradeRequest(c.target) + clientFrame(c.first.dump());
    net::io_context io;
    std::string data;
    if (*c.tls) {
      ssl::context ctx(ssl::context::tls_client);
      ctx.load_verify_file(info["tls"]["ca"].get<std::string>());
      ctx.set_verify_mode(ssl::verify_peer);
      ssl::stream<tcp::socket> s(io, ctx);
      s.next_layer().connect(ep);
      SSL_set1_host(s.native_handle(), "localhost");
      s.handshake(ssl::stream_base::client);
      data = exchange(io, s, bytes);
    } else {
      tcp::socket s(io);
      s.connect(ep);
      data = exchange(io, s, bytes);
    }
    EXPECT_EQ(data.rfind("HTTP/1.1 101", 0), 0u) << what << ": " << data.substr(0, 80);
    auto frame = firstFrame(data);
    ASSERT_TRUE(frame) << what;
    EXPECT_EQ(json::parse(*frame, nullptr, false)["type"], std::string(c.answer))
        << what << ": " << *frame;

    boost::asio::post(cloudIo, [&] {
      cloud.stop();
      cloudIo.stop();
    });
    t.join();
  }
}

}  // namespace
}  // namespace talvora::devcloud::test
