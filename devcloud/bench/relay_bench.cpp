// Relay throughput: 256 KiB binary messages from a viewer to an agent through the relay,
// against the same messages over a direct WebSocket connection, measured in the same run.
// Prints the medians and their ratio.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud.h"
#include "protocol/codec.h"
#include "protocol/cpace.h"
#include "protocol/sealed_channel.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace dc = talvora::devcloud;
using nlohmann::json;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFrame = 256 * 1024;
const std::string kKey(64, 'b');

struct Client {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  Client(unsigned short port, const std::string& target) {
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.auto_fragment(false);
    ws.read_message_max(64u << 20);
    ws.handshake("127.0.0.1", target);
  }
  std::string readText() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

// Sends `count` frames from `sender` and reads them on `reader`; yields MiB/s.
template <class Read>
double pump(Client& sender, Read&& readOne, int count) {
  std::string payload(kFrame, '\x5a');
  auto t0 = Clock::now();
  std::thread writer([&] {
    sender.ws.binary(true);
    for (int i = 0; i < count; ++i) sender.ws.write(boost::asio::buffer(payload));
  });
  for (int i = 0; i < count; ++i) readOne();
  auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  return count * (kFrame / 1048576.0) / secs;
}

double throughRelay(unsigned short port, dc::Cloud& app, boost::asio::io_context& cloudIo, int count) {
  Client agent(port, "/remote/agent");
  agent.ws.write(boost::asio::buffer(json{{"type", "hello"}, {"id", "111111111111"}, {"token", "bench"}}.dump()));
  agent.readText();  // ok
  std::promise<std::string> tokenPromise;
  boost::asio::post(cloudIo, [&] { tokenPromise.set_value(app.control({{"cmd", "token"}, {"email", "b@example.test"}})["token"]); });
  std::string token = tokenPromise.get_future().get();
  Client viewer(port, "/remote/viewer");
  viewer.ws.write(boost::asio::buffer(json{{"type", "join"}, {"id", "111111111111"}, {"accessKey", kKey}, {"token", token}}.dump()));
  agent.readText();  // viewer
  agent.ws.write(boost::asio::buffer(std::string(R"({"type":"accept"})")));
  viewer.readText();  // joined
  beast::flat_buffer b;
  double r = pump(viewer, [&] {
    agent.ws.read(b);
    b.consume(b.size());
  }, count);
  viewer.ws.close(websocket::close_code::normal);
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
  double r = pump(viewer, [&] {
    server->read(b);
    b.consume(b.size());
  }, count);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  double loads[3] = {0, 0, 0};
  if (getloadavg(loads, 3) != 3) loads[0] = loads[1] = loads[2] = -1;
  const double load = loads[0];
  std::printf("load average at start: %.2f %.2f %.2f (2 cores)\n", loads[0], loads[1], loads[2]);
  if (!talvora::protocol::cryptoInit()) return 1;
  boost::asio::io_context cloudIo(1);
  dc::CloudOptions opt;
  opt.accessKey = kKey;
  opt.demo = false;
  opt.config = json{{"accounts", json::array({json{{"email", "b@example.test"}, {"password", "x"}, {"org", "B"}}})},
                    {"machines", json::array({json{{"id", "111111111111"}, {"org", "B"}, {"agent", false}, {"token", "bench"}}})}};
  dc::Cloud app(cloudIo, opt);
  auto started = app.start();
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::string relay = (*started)["relay"];
  auto port = static_cast<unsigned short>(std::stoi(relay.substr(relay.rfind(':') + 1)));
  auto guard = boost::asio::make_work_guard(cloudIo);
  std::thread cloudThread([&] { cloudIo.run(); });

  std::vector<double> viaRelay, viaDirect;
  for (int r = 0; r < rounds; ++r) {
    viaDirect.push_back(direct(count));
    viaRelay.push_back(throughRelay(port, app, cloudIo, count));
    std::printf("round %d: direct %.0f MiB/s, relay %.0f MiB/s\n", r + 1, viaDirect.back(), viaRelay.back());
  }
  double d = median(viaDirect), rl = median(viaRelay);
  std::printf("256 KiB frames, %d per run, %d runs: direct median %.0f MiB/s, relay median %.0f MiB/s\n", count,
              rounds, d, rl);
  double ratio = rl / d;
  std::printf("ratio relay/direct: %.2fx [goal >= 0.90x: %s]\n", ratio,
              load > 1 ? "not a result: the machine was loaded" : ratio >= 0.9 ? "met" : "NOT met");
  boost::asio::post(cloudIo, [&] { app.stop(); });
  guard.reset();
  cloudIo.run_for(std::chrono::milliseconds(100));
  cloudIo.stop();
  cloudThread.join();
  std::fflush(stdout);
  std::_Exit(0);
}
