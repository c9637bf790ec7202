// The relay with real WebSocket clients on both ends: the test plays the computer through the
// computer endpoint (/agent) and the viewer through /viewer.
#include <random>

#include "harness.h"

namespace talvora::devcloud::test {
namespace {

const std::string kMachine = "900800700600";
const std::string kComputerToken = "agent-token-for-tests";

json relayConfig() {
  return json{
      {"accounts",
       json::array({json{{"email", "tec@example.test"}, {"password", "x"}, {"org", "Org A"}},
                    json{{"email", "out@example.test"}, {"password", "x"}, {"org", "Org B"}}})},
      {"machines",
       json::array(
           {json{{"id", kMachine}, {"org", "Org A"}, {"agent", false}, {"token", kComputerToken}},
            json{{"id", "100200300400"}, {"org", "Org A"}, {"agent", false}}})}};
}

// A computer registered on the relay's computer endpoint.
std::unique_ptr<WsClient> registerComputer(TestCloud& cloud,
                                           const std::string& token = kComputerToken) {
  auto a = std::make_unique<WsClient>(cloud.port, "/remote/agent");
  a->text(json{{"type", "hello"}, {"id", kMachine}, {"token", token}});
  EXPECT_EQ(a->readJson()["type"], "ok");
  return a;
}

struct Paired {
  std::unique_ptr<WsClient> computer, viewer;
};

Paired pair(TestCloud& cloud) {
  Paired p;
  p.computer = registerComputer(cloud);
  p.viewer = std::make_unique<WsClient>(cloud.port, "/remote/viewer");
  p.viewer->text(json{{"type", "join"},
                      {"id", kMachine},
                      {"accessKey", kAccessKey},
                      {"token", cloud.token("tec@example.test")}});
  json hello = p.computer->readJson();
  EXPECT_EQ(hello["type"], "viewer");
  EXPECT_EQ(hello["by"], "tec@example.test");
  p.computer->text(json{{"type", "accept"}});
  EXPECT_EQ(p.viewer->readJson()["type"], "joined");
  return p;
}

TEST(Relay, PairsAndCarriesTheExchangeBothWays) {
  TestCloud cloud(relayConfig(), false);
  auto p = pair(cloud);
  std::string pake = R"({"type":"pake","sid":"AAAA","pub":"BBBB"})";
  p.computer->text(pake);
  auto m = p.viewer->read();
  ASSERT_TRUE(m && m->text);
  EXPECT_EQ(m->data, pake);  // byte for byte
  std::string reply = R"({"type":"pake","pub":"CC","confirm":"DD"})";
  p.viewer->text(reply);
  EXPECT_EQ(p.computer->read()->data, reply);
  // The session shows on the machine record.
  auto devices =
      httpCall(cloud.port, http::verb::get, "/api/devices", "", cloud.token("tec@example.test"));
  for (auto& d : devices.body)
    if (d["id"] == kMachine) {
      EXPECT_TRUE(d["online"]);
      EXPECT_EQ(d["lastBy"], "tec@example.test");
      EXPECT_NE(d["lastAccess"].get<std::string>().substr(0, 4), "0001");
    }
}

TEST(Relay, TenThousandMixedFramesArriveInOrderAndUnchanged) {
  TestCloud cloud(relayConfig(), false);
  auto p = pair(cloud);
  std::vector<Msg> sent;
  std::mt19937 rng(7);
  for (int i = 0; i < 10000; ++i) {
    bool text = rng() % 2;
    std::size_t len = rng() % (i % 100 == 0 ? 300000 : 2000);
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(text ? 'a' + rng() % 26 : rng() % 256);
    sent.push_back({text, data});
  }
  // One thread writes as the viewer while this one reads as the computer.
  std::thread writer([&] {
    for (const auto& m : sent) m.text ? p.viewer->text(m.data) : p.viewer->binary(m.data);
  });
  std::size_t i = 0;
  for (; i < sent.size(); ++i) {
    auto m = p.computer->read(10000ms);
    if (!m) break;
    if (m->text != sent[i].text || m->data != sent[i].data) break;
  }
  writer.join();
  EXPECT_EQ(i, sent.size()) << "first difference at message " << i;

  // And the other way, a smaller batch.
  for (int k = 0; k < 200; ++k) p.computer->binary(std::string(k * 37, static_cast<char>(k)));
  for (int k = 0; k < 200; ++k) {
    auto m = p.viewer->read();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->text);
    EXPECT_EQ(m->data, std::string(k * 37, static_cast<char>(k)));
  }
}

TEST(Relay, RefusesBadJoins) {
  TestCloud cloud(relayConfig(), false);
  auto computer = registerComputer(cloud);
  std::string token = cloud.token("tec@example.test");
  struct Case {
    std::string first;
    const char* type;
    const char* error;
  } cases[] = {
      {"not json", "error", "Pedido inválido."},
      {R"({"type":"hello"})", "error", "Pedido inválido."},
      {json{{"type", "join"}, {"id", kMachine}, {"accessKey", "0"}, {"token", token}}.dump(),
       "error", "Chave de acesso do servidor inválida."},
      {json{{"type", "join"}, {"id", kMachine}, {"accessKey", kAccessKey}, {"token", "forged"}}
           .dump(),
       "denied", "Sessão expirada. Entre novamente no console."},
      {json{{"type", "join"},
            {"id", kMachine},
            {"accessKey", kAccessKey},
            {"token", cloud.token("out@example.test")}}
           .dump(),
       "denied", "Você não tem acesso a este computador."},
      {json{{"type", "join"}, {"id", "123123123123"}, {"accessKey", kAccessKey}, {"token", token}}
           .dump(),
       "error", "Computador não encontrado."},
      {json{{"type", "join"}, {"id", "100200300400"}, {"accessKey", kAccessKey}, {"token", token}}
           .dump(),
       "error", "O computador remoto está offline."},
  };
  for (const auto& c : cases) {
    WsClient v(cloud.port, "/remote/viewer");
    v.text(c.first);
    json r = v.readJson();
    EXPECT_EQ(r["type"], c.type) << c.first;
    EXPECT_EQ(r["error"], c.error) << c.first;
    EXPECT_TRUE(v.closedWithin()) << c.first;
  }
  // A binary first message and a silent viewer are refused too.
  WsClient bin(cloud.port, "/remote/viewer");
  bin.binary(std::string("\x01\x02"));
  EXPECT_EQ(bin.readJson()["type"], "error");
  // The waiting computer was never disturbed and still pairs.
  WsClient v(cloud.port, "/remote/viewer");
  v.text(json{{"type", "join"}, {"id", kMachine}, {"accessKey", kAccessKey}, {"token", token}});
  EXPECT_EQ(computer->readJson()["type"], "viewer");
  // A wrong computer token is refused.
  WsClient intruder(cloud.port, "/remote/agent");
  intruder.text(json{{"type", "hello"}, {"id", kMachine}, {"token", "guess"}});
  EXPECT_EQ(intruder.readJson()["type"], "error");
}

TEST(Relay, ComputerDeniesOrEnds) {
  TestCloud cloud(relayConfig(), false);
  {
    auto p = pair(cloud);
    p.computer->text(R"({"type":"denied","error":"Acesso negado pelo usuário."})");
    json r = p.viewer->readJson();
    EXPECT_EQ(r["type"], "denied");
    EXPECT_EQ(r["error"], "Acesso negado pelo usuário.");
    EXPECT_TRUE(p.viewer->closedWithin());
    EXPECT_TRUE(p.computer->closedWithin());
  }
  {
    auto p = pair(cloud);
    p.computer->text(R"({"type":"end"})");
    EXPECT_EQ(p.viewer->readJson()["type"], "ended");
    EXPECT_TRUE(p.viewer->closedWithin());
  }
}

TEST(Relay, EitherSideDisconnecting) {
  TestCloud cloud(relayConfig(), false);
  {
    auto p = pair(cloud);
    p.computer->drop();
    EXPECT_EQ(p.viewer->readJson()["type"], "ended");
    EXPECT_TRUE(p.viewer->closedWithin());
  }
  {
    auto p = pair(cloud);
    p.viewer->drop();
    EXPECT_TRUE(p.computer->closedWithin());
  }
  {
    // The computer vanishes before accepting: the viewer learns it did not answer.
    auto computer = registerComputer(cloud);
    WsClient v(cloud.port, "/remote/viewer");
    v.text(json{{"type", "join"},
                {"id", kMachine},
                {"accessKey", kAccessKey},
                {"token", cloud.token("tec@example.test")}});
    EXPECT_EQ(computer->readJson()["type"], "viewer");
    computer->close();
    EXPECT_EQ(v.readJson()["type"], "error");
  }
  // The machine goes offline once none of its connections waits.
  cloud.waitFor(json{{"cmd", "info"}}, [](const json& r) {
    for (auto& m : r["machines"])
      if (m["id"] == kMachine) return !m["online"].get<bool>();
    return false;
  });
}

TEST(Relay, HugeAndTruncatedFramesDoNotBringItDown) {
  TestCloud cloud(relayConfig(), false);
  {
    auto p = pair(cloud);
    p.viewer->tryBinary(std::string(40u << 20, 'x'));  // above the relay's message limit
    EXPECT_TRUE(p.computer->closedWithin(10000ms));
  }
  for (std::string raw : {
           // An upgrade followed by half a frame header, and one that announces 2^63 bytes.
           std::string("\x82"),
           std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10),
       }) {
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), cloud.port));
    ws.handshake("127.0.0.1", "/remote/viewer");
    boost::asio::write(ws.next_layer(), boost::asio::buffer(raw));
    ws.next_layer().close();
  }
  auto p = pair(cloud);
  p.viewer->binary(std::string("still working"));
  EXPECT_EQ(p.computer->read()->data, "still working");
}

TEST(Relay, FirstWordsAreShortAndShallow) {
  TestCloud cloud(relayConfig(), false);
  auto computer = registerComputer(cloud);
  const std::string token = cloud.token("tec@example.test");
  json join{{"type", "join"}, {"id", kMachine}, {"accessKey", kAccessKey}, {"token", token}};
  {
    // A join padded beyond a few KiB is not read at all.
    json padded = join;
    padded["pad"] = std::string(20000, 'x');
    WsClient viewer(cloud.port, "/remote/viewer");
    viewer.tryText(padded.dump());  // the relay may drop it before the write is done
    EXPECT_TRUE(viewer.closedWithin());
  }
  {
    // A deep nesting is refused before it is parsed.
    json deep = join;
    std::string nested = std::string(200, '[') + std::string(200, ']');
    std::string text = deep.dump();
    text.insert(text.size() - 1, ",\"pad\":" + nested);
    WsClient viewer(cloud.port, "/remote/viewer");
    viewer.text(text);
    EXPECT_EQ(viewer.readJson(), json::parse(R"({"type":"error","error":"Pedido inválido."})"));
  }
  {
    WsClient hello(cloud.port, "/remote/agent");
    hello.tryText(json{{"type", "hello"},
                       {"id", kMachine},
                       {"token", kComputerToken},
                       {"pad", std::string(20000, 'x')}}
                      .dump());
    EXPECT_TRUE(hello.closedWithin());
  }
  // The waiting computer heard of none of them; once paired, large messages pass as before.
  WsClient viewer(cloud.port, "/remote/viewer");
  viewer.text(join);
  EXPECT_EQ(computer->readJson()["type"], "viewer");
  computer->text(json{{"type", "accept"}});
  EXPECT_EQ(viewer.readJson()["type"], "joined");
  const std::string big(1 << 20, 'b');
  viewer.binary(big);
  auto m = computer->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), big.size());
}

}  // namespace
}  // namespace talvora::devcloud::test
