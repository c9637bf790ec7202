// Relay throughput: 256 KiB binary messages from a viewer to a computer through the relay,
// against the same messages over a direct WebSocket connection, measured in the same run.
// Prints the medians and their ratio. With --tls, also through a relay on TLS (wss://, both
// ends verifying nothing but the cipher's cost), against the plain relay of the same run.
#include <pthread.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "cloud.h"
#include "protocol/codec.h"
#include "protocol/cpace.h"
#include "protocol/sealed_channel.h"
#include "protocol/tls_stream.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace dc = talvora::devcloud;
using nlohmann::json;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFrame = 256 * 1024;
const std::string kKey(64, 'b');

namespace ssl = boost::asio::ssl;
// The product's own TLS stream, as the desktop agent and the simulated computers use it.
using TlsWs = websocket::stream<talvora::protocol::TlsStreamOver<tcp::socket>>;

// A blocking WebSocket client, plain or (given a context) over TLS with the relay's
// certificate verified against the context's authority.
struct Client {
  boost::asio::io_context io;
  std::unique_ptr<websocket::stream<tcp::socket>> plain;
  std::unique_ptr<TlsWs> secure;
  Client(unsigned short port, const std::string& target, ssl::context* tls = nullptr) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    s.set_option(tcp::no_delay(true));
    if (tls) {
      secure = std::make_unique<TlsWs>(std::move(s), *tls);
      SSL* h = secure->next_layer().native_handle();
      SSL_set_verify(h, SSL_VERIFY_PEER, nullptr);
      SSL_set1_host(h, "localhost");
      SSL_set_tlsext_host_name(h, "localhost");
      secure->next_layer().handshake(ssl::stream_base::client);
    } else {
      plain = std::make_unique<websocket::stream<tcp::socket>>(std::move(s));
    }
    with([&](auto& ws) {
      // As the computers' connection is set up: whole messages, masked 64 KiB at a time.
      ws.auto_fragment(false);
      ws.write_buffer_bytes(64 * 1024);
      ws.read_message_max(64u << 20);
      ws.handshake("localhost", target);
    });
  }
  template <class F>
  void with(F&& f) {
    if (secure)
      f(*secure);
    else
      f(*plain);
  }
  void write(const std::string& data) {
    with([&](auto& ws) { ws.write(boost::asio::buffer(data)); });
  }
  void read(beast::flat_buffer& b) {
    with([&](auto& ws) { ws.read(b); });
  }
  std::string readText() {
    beast::flat_buffer b;
    read(b);
    return beast::buffers_to_string(b.data());
  }
};

// Sends `count` frames from `sender` and reads them on `reader`; yields MiB/s.
template <class Read>
double pump(Client& sender, Read&& readOne, int count) {
  std::string payload(kFrame, '\x5a');
  auto t0 = Clock::now();
  std::thread writer([&] {
    sender.with([&](auto& ws) {
      ws.binary(true);
      for (int i = 0; i < count; ++i) ws.write(boost::asio::buffer(payload));
    });
  });
  for (int i = 0; i < count; ++i) readOne();
  auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  return count * (kFrame / 1048576.0) / secs;
}

// CPU time a thread has used, in milliseconds.
double threadCpuMs(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Throughput through the relay, and the relay's own CPU per forwarded MiB: the cost of
// forwarding itself, apart from the two clients that share this machine's cores with it.
struct RelayRun {
  double mibps = 0, cpuMsPerMiB = 0;
};

RelayRun throughRelay(unsigned short port, dc::Cloud& app, boost::asio::io_context& cloudIo,
                      std::thread& cloudThread, int count, ssl::context* tls = nullptr) {
  Client computer(port, "/remote/agent", tls);
  computer.write(json{{"type", "hello"}, {"id", "111111111111"}, {"token", "bench"}}.dump());
  computer.readText();  // ok
  std::promise<std::string> tokenPromise;
  boost::asio::post(cloudIo, [&] {
    tokenPromise.set_value(app.control({{"cmd", "token"}, {"email", "b@example.test"}})["token"]);
  });
  std::string token = tokenPromise.get_future().get();
  Client viewer(port, "/remote/viewer", tls);
  viewer.write(
      json{{"type", "join"}, {"id", "111111111111"}, {"accessKey", kKey}, {"token", token}}.dump());
  computer.readText();  // viewer
  computer.write(R"({"type":"accept"})");
  viewer.readText();  // joined
  beast::flat_buffer b;
  const double cpu0 = threadCpuMs(cloudThread);
  RelayRun r;
  r.mibps = pump(
      viewer,
      [&] {
        computer.read(b);
        b.consume(b.size());
      },
      count);
  r.cpuMsPerMiB = (threadCpuMs(cloudThread) - cpu0) / (count * (kFrame / 1048576.0));
  viewer.with([](auto& ws) { ws.close(websocket::close_code::normal); });
  return r;
}

double direct(int count) {
  boost::asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  unsigned short port = acc.local_endpoint().port();
  std::unique_ptr<websocket::stream<tcp::socket>> server;
  std::thread accepter([&] {
    tcp::socket s = acc.accept();
    s.set_option(tcp::no_delay(true));
    server = std::make_unique<websocket::stream<tcp::socket>>(std::move(s));
    server->read_message_max(64u << 20);
    server->accept();
  });
  Client viewer(port, "/direct");
  accepter.join();
  beast::flat_buffer b;
  double r = pump(
      viewer,
      [&] {
        server->read(b);
        b.consume(b.size());
      },
      count);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// A whole cloud on its own thread, plain or on TLS with its own authority.
struct BenchCloud {
  boost::asio::io_context io{1};
  std::unique_ptr<dc::Cloud> app;
  unsigned short port = 0;
  std::string ca;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::thread thread;

  explicit BenchCloud(bool tls) {
    dc::CloudOptions opt;
    opt.accessKey = kKey;
    opt.demo = false;
    if (tls) opt.tls = "own";
    opt.config = json{
        {"accounts",
         json::array({json{{"email", "b@example.test"}, {"password", "x"}, {"org", "B"}}})},
        {"machines",
         json::array(
             {json{{"id", "111111111111"}, {"org", "B"}, {"agent", false}, {"token", "bench"}}})}};
    app = std::make_unique<dc::Cloud>(io, opt);
    auto started = app->start();
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::exit(1);
    }
    std::string relay = (*started)["relay"];
    port = static_cast<unsigned short>(std::stoi(relay.substr(relay.rfind(':') + 1)));
    if (tls) ca = (*started)["tls"]["ca"];
    guard.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
  ~BenchCloud() {
    boost::asio::post(io, [this] { app->stop(); });
    guard.reset();
    io.run_for(std::chrono::milliseconds(100));
    io.stop();
    thread.join();
    app.reset();
  }
};

int main(int argc, char** argv) {
  bool tls = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tls")
      tls = true;
    else
      args.emplace_back(argv[i]);
  }
  int count = args.size() > 0 ? std::atoi(args[0].c_str()) : 1000;
  int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 5;
  double loads[3] = {0, 0, 0};
  if (getloadavg(loads, 3) != 3) loads[0] = loads[1] = loads[2] = -1;
  const double load = loads[0];
  std::printf("load average at start: %.2f %.2f %.2f (2 cores)\n", loads[0], loads[1], loads[2]);
  if (!talvora::protocol::cryptoInit()) return 1;
  std::vector<double> viaRelay, viaDirect, viaTls, cpuRelay, cpuTls;
  {
    BenchCloud cloud(false);
    std::unique_ptr<BenchCloud> secure;
    std::unique_ptr<ssl::context> trust;
    if (tls) {
      secure = std::make_unique<BenchCloud>(true);
      trust = std::make_unique<ssl::context>(ssl::context::tls_client);
      trust->load_verify_file(secure->ca);
    }
    for (int r = 0; r < rounds; ++r) {
      viaDirect.push_back(direct(count));
      RelayRun plain = throughRelay(cloud.port, *cloud.app, cloud.io, cloud.thread, count);
      viaRelay.push_back(plain.mibps);
      cpuRelay.push_back(plain.cpuMsPerMiB);
      std::printf("round %d: direct %.0f MiB/s, relay %.0f MiB/s (relay CPU %.3f ms/MiB)", r + 1,
                  viaDirect.back(), plain.mibps, plain.cpuMsPerMiB);
      if (tls) {
        RelayRun secured = throughRelay(secure->port, *secure->app, secure->io, secure->thread,
                                        count, trust.get());
        viaTls.push_back(secured.mibps);
        cpuTls.push_back(secured.cpuMsPerMiB);
        std::printf(", relay on TLS %.0f MiB/s (relay CPU %.3f ms/MiB)", secured.mibps,
                    secured.cpuMsPerMiB);
      }
      std::printf("\n");
    }
  }
  double d = median(viaDirect), rl = median(viaRelay);
  std::printf(
      "256 KiB frames, %d per run, %d runs: direct median %.0f MiB/s, relay median %.0f MiB/s\n",
      count, rounds, d, rl);
  const char* loaded = "not a result: the machine was loaded";
  double ratio = rl / d;
  std::printf("ratio relay/direct: %.2fx [goal >= 0.90x: %s]\n", ratio,
              load > 1       ? loaded
              : ratio >= 0.9 ? "met"
                             : "NOT met");
  if (tls) {
    double t = median(viaTls);
    double tlsRatio = t / rl;
    std::printf(
        "relay on TLS median %.0f MiB/s; end to end, TLS/plain relay: %.2fx (the clients'\n"
        "  encryption and decryption share the two cores with the relay)\n",
        t, tlsRatio);
    // The relay's forwarding capacity: MiB it forwards per second of its own CPU.
    double capPlain = 1000 / median(cpuRelay), capTls = 1000 / median(cpuTls);
    double capRatio = capTls / capPlain;
    std::printf(
        "relay forwarding capacity (MiB per CPU second of the relay's thread): plain %.0f, TLS "
        "%.0f; ratio TLS/plain: %.2fx [goal >= 0.80x: %s]\n",
        capPlain, capTls, capRatio,
        load > 1          ? loaded
        : capRatio >= 0.8 ? "met"
                          : "NOT met");
  }
  std::fflush(stdout);
  std::_Exit(0);
}
