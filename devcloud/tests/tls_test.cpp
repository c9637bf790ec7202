// TLS on both ends: the cloud serving its own throwaway authority's certificate, and the
// computers' line to the relay, which verifies the relay's certificate and name before it
// sends a byte of its hello (and so of its token).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "certs.h"
#include "harness.h"
#include "protocol/messages.h"
#include "protocol/relay_line.h"

namespace talvora::devcloud::test {
namespace {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

const std::string kMachine = "900800700600";
const std::string kComputerToken = "agent-token-that-must-not-leak";

std::string hello() {
  return json{{"type", "hello"}, {"id", kMachine}, {"token", kComputerToken}}.dump();
}

// Runs a computer's line to `ep` with `tls` until the relay answers its hello, the line
// reports the certificate refused, or the time is up; says which.
std::string runLine(tcp::endpoint ep, const ClientTls& tls) {
  net::io_context io;
  std::string outcome = "no outcome";
  RelayLine::Handlers h;
  h.other = [&](const nlohmann::json& j) {
    outcome = "relay said " + str(j, "type");
    io.stop();
  };
  h.untrusted = [&](const std::string& why) {
    outcome = "untrusted: " + why;
    io.stop();
  };
  h.attempt = [&](bool reached) {
    if (reached) return;
    outcome = "unreachable";
    io.stop();
  };
  auto line = std::make_shared<RelayLine>(io, ep, "/remote/agent", hello(), 20ms, h, tls);
  line->open();
  io.run_for(20s);
  line->shut(true);
  return outcome;
}

// A TLS server that serves one certificate and records what reached it: how many handshakes
// completed or failed, and every byte received after a completed one.
class RecordingTlsServer {
 public:
  explicit RecordingTlsServer(const Pem& identity) : ctx_(ssl::context::tls_server) {
    ctx_.use_certificate_chain(boost::asio::buffer(identity.cert));
    ctx_.use_private_key(boost::asio::buffer(identity.key), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingTlsServer() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  // Waits for the first handshake to end; true when it failed.
  bool handshakeFailed() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return done_; });
    return done_ && failed_;
  }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    ssl::stream<tcp::socket&> secure(s, ctx_);
    secure.handshake(ssl::stream_base::server, ec);
    {
      std::lock_guard lock(mu_);
      done_ = true;
      failed_ = static_cast<bool>(ec);
    }
    cv_.notify_all();
    char buf[4096];
    while (!ec) {
      std::size_t n = secure.read_some(boost::asio::buffer(buf), ec);
      std::lock_guard lock(mu_);
      received_.append(buf, n);
    }
  }

  boost::asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, failed_ = false;
  std::string received_;
};

// A file of the authority's certificate for the life of the test.
struct CaFile {
  explicit CaFile(const Pem& ca)
      : path(std::filesystem::temp_directory_path() /
             ("talvora-relay-ca-" + std::to_string(::getpid()) + ".pem")) {
    std::ofstream(path) << ca.cert;
  }
  ~CaFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
};

ClientTls trusting(const std::filesystem::path& ca, const std::string& host) {
  auto context = clientContext(ca.string());
  EXPECT_TRUE(context) << context.error();
  return ClientTls{context ? *context : nullptr, host};
}

TEST(Tls, ARefusedCertificateEndsTheLineBeforeItsHelloIsSent) {
  const Pem ca = makeAuthority("Test authority"), stranger = makeAuthority("Another authority");
  const CertSpec localhost{.commonName = "localhost", .names = {"localhost", "127.0.0.1"}};
  CertSpec expired = localhost;
  expired.notBefore = -std::chrono::hours(48);
  expired.notAfter = -std::chrono::hours(1);
  struct Case {
    const char* what;
    Pem served;
    const char* why;
  } cases[] = {
      {"another authority", issueCertificate(stranger, localhost),
       "unable to get local issuer certificate"},
      {"expired", issueCertificate(ca, expired), "certificate has expired"},
      {"another name",
       issueCertificate(ca, CertSpec{.commonName = "other.example", .names = {"other.example"}}),
       "hostname mismatch"},
      {"self-signed", stranger, "self-signed certificate"},
  };
  CaFile caFile(ca);
  for (const auto& c : cases) {
    RecordingTlsServer server(c.served);
    EXPECT_EQ(runLine(server.endpoint(), trusting(caFile.path, "localhost")),
              std::string("untrusted: ") + c.why)
        << c.what;
    EXPECT_TRUE(server.handshakeFailed()) << c.what;
    EXPECT_EQ(server.received(), "") << c.what;
  }
}

TEST(Tls, TheCloudServesItsOwnAuthorityAndItsComputersStayOnline) {
  cryptoInit();
  net::io_context io;
  CloudOptions o;
  o.accessKey = kAccessKey;
  o.tls = "own";
  o.config =
      json{{"machines",
            json::array({json{{"id", kMachine}, {"agent", false}, {"token", kComputerToken}}})}};
  Cloud cloud(io, o);
  auto started = cloud.start();
  ASSERT_TRUE(started) << started.error();
  json info = cloud.control(json{{"cmd", "info"}});
  const std::string relay = info["relay"];
  EXPECT_EQ(relay.rfind("wss://localhost:", 0), 0u) << relay;
  EXPECT_EQ(str(info, "api").rfind("https://localhost:", 0), 0u);
  const std::filesystem::path ca = info["tls"]["ca"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(ca));
  EXPECT_EQ(info["tls"]["spki"].get<std::string>().size(), 44u);  // base64 of 32 bytes
  const tcp::endpoint ep(
      boost::asio::ip::address_v4::loopback(),
      static_cast<unsigned short>(std::stoi(relay.substr(relay.rfind(':') + 1))));
  std::thread t([&] { io.run_for(30s); });
  // The certificate names both the host name and the address; a computer line reaches the
  // computer endpoint by either.
  for (const char* host : {"localhost", "127.0.0.1"})
    EXPECT_EQ(runLine(ep, trusting(ca, host)), "relay said ok") << host;
  // The cloud's simulated computers are online (over the cloud's inner listener).
  auto online = [&] {
    auto p = std::make_shared<std::promise<bool>>();
    boost::asio::post(io, [&, p] { p->set_value(cloud.settled()); });
    return p->get_future().get();
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!online() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(online());
  // A plain client on the public port gets no answer: the port speaks TLS only.
  EXPECT_EQ(runLine(ep, ClientTls{}), "unreachable");
  boost::asio::post(io, [&] {
    cloud.stop();
    io.stop();
  });
  t.join();
}

}  // namespace
}  // namespace talvora::devcloud::test
