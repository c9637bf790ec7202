// Sessions with the simulated computer, driven by a viewer written from the protocol and by
// the control interface.
#include <filesystem>
#include <fstream>

#include "harness.h"

namespace talvora::devcloud::test {
namespace {

const std::string kId = "246813579024";
const std::string kPw = "13572468";

json cloudConfig(json machine = json::object()) {
  json m{{"id", kId}, {"name", "PC-TESTE"}, {"password", kPw}, {"org", "Org A"}, {"fps", 60}};
  m.update(machine);
  return json{
      {"accounts",
       json::array({json{{"email", "tec@example.test"}, {"password", "x"}, {"org", "Org A"}}})},
      {"machines", json::array({m})}};
}

struct Session {
  TestCloud cloud;
  std::unique_ptr<Viewer> viewer;
  json screen;
  explicit Session(json machine = json::object()) : cloud(cloudConfig(std::move(machine)), false) {
    cloud.waitOnline(kId);
  }
  Viewer& connect(const std::string& password = kPw) {
    viewer = std::make_unique<Viewer>(cloud, kId, password, cloud.token("tec@example.test"));
    return *viewer;
  }
  // Connects and goes through to the first `screen` message.
  Viewer& open() {
    auto& v = connect();
    json ok = v.handshake();
    EXPECT_EQ(ok["type"], "pake_ok") << ok;
    EXPECT_TRUE(v.computerProven);
    screen = v.nextJson("screen");
    EXPECT_EQ(screen["type"], "screen");
    return v;
  }
  json received(std::size_t since = 0) {
    return cloud.ctl({{"cmd", "received"}, {"machine", kId}, {"since", since}});
  }
  // Waits until the computer's log holds an entry matching `pred`.
  json waitReceived(std::function<bool(const json&)> pred) {
    json found;
    cloud.waitFor(json{{"cmd", "received"}, {"machine", kId}}, [&](const json& r) {
      for (auto& e : r["items"])
        if (pred(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
};

// Waits until the computer has been asked for `count` listings (and so has handled them).
void cloudWaitAsked(Session& s, int count) {
  s.cloud.waitFor(
      json{{"cmd", "received"}, {"machine", kId}},
      [&](const json& r) {
        int n = 0;
        for (auto& e : r["items"])
          if (e.contains("msg") && e["msg"]["type"] == "fs") ++n;
        return n >= count;
      },
      60000ms);  // the limit only ends a failing run: a busy machine takes its time
}

TEST(SimComputer, OpensWithScreenAndPacesImagesByAck) {
  Session s;
  auto& v = s.open();
  EXPECT_EQ(
      s.screen,
      json::parse(
          R"({"type":"screen","width":1280,"height":720,"platform":"windows","caps":["file","clipboard","download","monitors","chat","video"],"monitors":2,"monitor":0,"codecs":["vp9","vp8"]})"));
  // Its sealed messages start at counter 0 (the screen opened, so they did).
  auto img = v.next();
  ASSERT_TRUE(img);
  ASSERT_EQ(img->first, kind::kFrame);
  EXPECT_EQ(img->second.substr(0, 2), "\xff\xd8");
  // Without an ack no further image comes.
  EXPECT_FALSE(v.next(400ms).has_value());
  EXPECT_TRUE(v.ws.timedOut());
}

TEST(SimComputer, AStillScreenEndsSharpAndStaysSharpAsItsClockTurns) {
  // The flat desktop shows seconds: its clock turns while the screen stands still.
  Session s(json{{"monitors", {{640, 360}}}});
  auto& v = s.open();
  const json images{{"cmd", "images"}, {"machine", kId}};
  // Every image acknowledged as it comes, until the clock has turned twice after the sharp
  // image of the still screen.
  json got;
  for (int sharp = 0; sharp < 3;) {
    auto img = v.next(5000ms);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->first, kind::kFrame);
    v.send(json{{"type", "ack"}});
    got = s.cloud.ctl(images)["items"];
    sharp = 0;
    for (const auto& i : got) sharp += i["quality"] == 85;
  }
  // The first image; then the sharp one once the screen has been still (a clock that turned
  // before that goes at the first one's quality); then the clock's, sharp as well: a turned
  // clock is no change that would blur the screen again.
  EXPECT_EQ(got[0]["quality"], 75);
  EXPECT_EQ(got[0]["changed"], true);
  bool sharpSeen = false;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["changed"], false) << got;
    if (sharpSeen) {
      EXPECT_EQ(got[i]["quality"], 85) << got;
    }
    sharpSeen = sharpSeen || got[i]["quality"] == 85;
  }
  EXPECT_LE(got.size(), 5u) << got;
}

TEST(SimComputer, AppliesAndReportsInput) {
  Session s;
  auto& v = s.open();
  v.nextJson("none", 300ms);  // take the first images
  v.send({{"type", "input"}, {"action", "move"}, {"x", 100}, {"y", 50}, {"key", "left"}});
  v.send({{"type", "input"}, {"action", "down"}, {"x", 5000}, {"y", -3}, {"key", "right"}});
  v.send({{"type", "input"}, {"action", "text"}, {"text", "olá"}});
  v.send({{"type", "input"}, {"action", "keydown"}, {"key", "ControlLeft"}});
  v.send({{"type", "input"}, {"action", "wheel"}, {"x", 1}, {"y", 2}, {"delta", -240}});
  json last = s.waitReceived(
      [](const json& e) { return e.contains("msg") && e["msg"]["action"] == "wheel"; });
  EXPECT_EQ(last["msg"]["delta"], -240);
  json all = s.received();
  std::vector<std::string> actions;
  for (auto& e : all["items"])
    if (e.contains("msg") && e["msg"]["type"] == "input") actions.push_back(e["msg"]["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"move", "down", "text", "keydown", "wheel"}));
  EXPECT_GT(all["acks"].get<int>(), 0);
}

TEST(SimComputer, WrongPasswordIsRefusedAndRepeatedGuessesChangeIt) {
  Session s(json{{"maxFailures", 2}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto& v = s.connect("00000000");
    json r = v.handshake();
    EXPECT_EQ(r["type"], "denied");
    EXPECT_EQ(r["error"], "Senha incorreta.");
    EXPECT_TRUE(v.ws.closedWithin());
    s.cloud.waitOnline(kId);
  }
  std::string now = s.cloud.ctl({{"cmd", "password"}, {"machine", kId}})["password"];
  EXPECT_NE(now, kPw);
  EXPECT_EQ(now.size(), 8u);
  // The old password no longer works; the new one does.
  EXPECT_EQ(s.connect(kPw).handshake()["type"], "denied");
  s.cloud.waitOnline(kId);
  EXPECT_EQ(s.connect(now).handshake()["type"], "pake_ok");
}

TEST(SimComputer, PermissionDenyAskAndDelay) {
  Session s(json{{"permission", "deny"}, {"denyText", "Não autorizado agora."}});
  {
    auto& v = s.connect();
    EXPECT_EQ(v.handshake()["type"], "pake_ok");
    json r = v.ws.readJson();
    EXPECT_EQ(r["type"], "denied");
    EXPECT_EQ(r["error"], "Não autorizado agora.");
  }
  s.cloud.waitOnline(kId);
  s.cloud.ctl({{"cmd", "permission"}, {"machine", kId}, {"permission", "ask"}});
  {
    auto& v = s.connect();
    EXPECT_EQ(v.handshake()["type"], "pake_ok");
    EXPECT_FALSE(v.next(300ms).has_value());  // waiting for the person
    EXPECT_EQ(s.cloud.ctl({{"cmd", "approve"}, {"machine", kId}})["sessions"], 1);
    EXPECT_EQ(v.nextJson("screen")["type"], "screen");
  }
  s.cloud.ctl({{"cmd", "permission"}, {"machine", kId}, {"permission", "delay"}, {"delayMs", 200}});
  {
    auto& v = s.connect();
    EXPECT_EQ(v.handshake()["type"], "pake_ok");
    EXPECT_EQ(v.nextJson("screen")["type"], "screen");
  }
}

// A computer added through the control interface takes the defaults the cloud started with
// for whatever its description leaves out, and its own values where it gives them.
TEST(SimComputer, ComputersAddedAtRunTimeTakeTheDefaults) {
  json config = cloudConfig();
  config["machines"] = json::array();
  config["defaults"] = json{{"permission", "deny"}, {"denyText", "Agora não."}};
  TestCloud cloud(config, false);
  auto add = [&](const std::string& id, json extra) {
    json machine{
        {"id", id}, {"name", "PC-" + id.substr(0, 3)}, {"password", kPw}, {"org", "Org A"}};
    machine.update(extra);
    json r = cloud.ctl({{"cmd", "addMachine"}, {"computer", machine}});
    ASSERT_EQ(r["ok"], true) << r;
    cloud.waitOnline(id);
  };
  add(kId, json::object());
  {
    Viewer v(cloud, kId, kPw, cloud.token("tec@example.test"));
    EXPECT_EQ(v.handshake()["type"], "pake_ok");
    json r = v.ws.readJson();
    EXPECT_EQ(r["type"], "denied");
    EXPECT_EQ(r["error"], "Agora não.");
  }
  const std::string other = "135792468024";
  add(other, json{{"permission", "approve"}});
  Viewer v(cloud, other, kPw, cloud.token("tec@example.test"));
  EXPECT_EQ(v.handshake()["type"], "pake_ok");
  EXPECT_EQ(v.nextJson("screen")["type"], "screen");
}

TEST(SimComputer, Misbehaviours) {
  Session s;
  s.cloud.ctl({{"cmd", "misbehave"}, {"machine", kId}, {"mode", "wrong-tag"}});
  {
    auto& v = s.connect();
    EXPECT_EQ(v.handshake()["type"], "pake_ok");
    EXPECT_FALSE(v.computerProven);
  }
  s.cloud.waitOnline(kId);
  s.cloud.ctl({{"cmd", "misbehave"}, {"machine", kId}, {"mode", "early-pake"}});
  {
    auto& v = s.connect();
    EXPECT_EQ(v.ws.readJson()["type"], "pake");  // before the relay's joined
    EXPECT_EQ(v.ws.readJson()["type"], "joined");
    json pake = v.ws.readJson();
    ASSERT_EQ(pake["type"], "pake");
    EXPECT_EQ(v.answer(pake)["type"], "pake_ok");
    EXPECT_TRUE(v.computerProven);
  }
  for (const char* mode : {"counter-gap", "flip-bit"}) {
    s.cloud.waitOnline(kId);
    auto& v = s.open();
    s.cloud.ctl({{"cmd", "misbehave"}, {"machine", kId}, {"mode", mode}});
    s.cloud.ctl({{"cmd", "chat"}, {"machine", kId}, {"text", "x"}});
    v.nextJson("chat", 2000ms);
    EXPECT_FALSE(v.openError.empty()) << mode;
    if (std::string(mode) == "counter-gap") {
      EXPECT_EQ(v.openError, "mensagem fora de ordem");
    }
  }
  // A tampered message from the viewer ends the session on the computer's side.
  s.cloud.waitOnline(kId);
  auto& v = s.open();
  Bytes bad = v.channel->seal(kind::kJson, asBytes(R"({"type":"ack"})"));
  bad[10] ^= 0x40;
  v.ws.binary(bad);
  s.waitReceived([](const json& e) { return e.value("event", "") == "tampered"; });
  EXPECT_TRUE(v.ws.closedWithin());
}

TEST(SimComputer, ClipboardChatMonitorAndEnd) {
  Session s;
  auto& v = s.open();
  v.send({{"type", "clipboard"}, {"text", "copiado"}});
  v.send({{"type", "chat"}, {"text", "Olá, vou ajudar."}});
  s.waitReceived([](const json& e) { return e.contains("msg") && e["msg"]["type"] == "chat"; });
  EXPECT_EQ(s.received()["clipboard"], "copiado");
  EXPECT_EQ(
      s.cloud.ctl({{"cmd", "clipboard"}, {"machine", kId}, {"text", "do remoto"}})["sessions"], 1);
  EXPECT_EQ(v.nextJson("clipboard")["text"], "do remoto");
  s.cloud.ctl({{"cmd", "chat"}, {"machine", kId}, {"text", "Obrigado!"}});
  EXPECT_EQ(v.nextJson("chat")["text"], "Obrigado!");

  v.send({{"type", "monitor"}, {"monitor", 1}});
  json screen = v.nextJson("screen");
  EXPECT_EQ(screen["monitor"], 1);
  EXPECT_EQ(screen["width"], 1024);
  EXPECT_EQ(screen["height"], 768);
  s.cloud.ctl({{"cmd", "monitor"}, {"machine", kId}, {"monitor", 0}});
  EXPECT_EQ(v.nextJson("screen")["width"], 1280);

  EXPECT_EQ(s.cloud.ctl({{"cmd", "end"}, {"machine", kId}})["sessions"], 1);
  v.nextJson("none", 1000ms);
  EXPECT_EQ(v.lastText["type"], "ended");
}

TEST(SimComputer, FilesUpDownAndListings) {
  Session s;
  auto& v = s.open();
  // Upload: begin, ready, pieces with running acks, end, done with the folder.
  std::string data(1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  v.send(
      {{"type", "file"}, {"action", "begin"}, {"name", "../relatório.bin"}, {"size", data.size()}});
  EXPECT_EQ(v.nextJson("file")["action"], "ready");
  for (std::size_t off = 0; off < data.size(); off += 256 * 1024) {
    v.sendPiece(data.substr(off, 256 * 1024));
    json ack = v.nextJson("file");
    EXPECT_EQ(ack["action"], "ack");
    EXPECT_EQ(ack["size"], std::min(data.size(), off + 256 * 1024));
  }
  v.send({{"type", "file"}, {"action", "end"}});
  json done = v.nextJson("file");
  EXPECT_EQ(done["action"], "done");
  EXPECT_EQ(done["name"], "relatório.bin");
  EXPECT_EQ(done["text"], "C:\\Users\\Demo\\Downloads\\Talvora Remote");
  json stored = s.waitReceived([](const json& e) { return e.contains("file"); })["file"];
  EXPECT_EQ(stored["size"], data.size());
  EXPECT_EQ(stored["sha256"], toHex(sha256(asBytes(data))));

  // A zero-byte file, begin then end at once.
  v.send({{"type", "file"}, {"action", "begin"}, {"name", "vazio.txt"}, {"size", 0}});
  v.send({{"type", "file"}, {"action", "end"}});
  EXPECT_EQ(v.nextJson("file")["action"], "ready");
  EXPECT_EQ(v.nextJson("file")["name"], "vazio.txt");

  // Listings: one reply per request, in order.
  v.send({{"type", "fs"}, {"action", "list"}, {"text", ""}});
  v.send({{"type", "fs"}, {"action", "list"}, {"text", "C:\\Users\\Demo\\..\\..\\Windows"}});
  v.send({{"type", "fs"}, {"action", "list"}, {"text", "C:\\Users\\Demo\\Documents"}});
  json top = v.nextJson("fs");
  EXPECT_EQ(top["path"], "");
  EXPECT_EQ(top["entries"].size(), 4u);
  EXPECT_EQ(v.nextJson("fs")["action"], "error");
  json docs = v.nextJson("fs");
  EXPECT_EQ(docs["parent"], "C:\\Users\\Demo");
  bool sawBin = false;
  for (auto& e : docs["entries"])
    if (e["name"] == "dados.bin") {
      sawBin = true;
      EXPECT_FALSE(e["dir"]);
      EXPECT_EQ(e["path"], "C:\\Users\\Demo\\Documents\\dados.bin");
    }
  EXPECT_TRUE(sawBin);

  // Download of a multi-piece file, paced by the viewer's acks.
  v.send(
      {{"type", "download"}, {"action", "get"}, {"text", "C:\\Users\\Demo\\Documents\\dados.bin"}});
  json begin = v.nextJson("download");
  EXPECT_EQ(begin["action"], "begin");
  std::uint64_t size = begin["size"], got = 0;
  int piecesBeforeAck = 0;
  auto lastPiece = std::chrono::steady_clock::now();
  while (true) {
    auto m = v.next(300ms);
    if (!m || m->first == kind::kFrame) {
      if (m) v.send({{"type", "ack"}});
      // Once the computer has stopped sending for a while, give the acknowledgement held back.
      if (std::chrono::steady_clock::now() - lastPiece > 600ms) {
        ASSERT_GT(piecesBeforeAck, 0) << "the download stalled";
        v.send({{"type", "download"}, {"action", "ack"}, {"size", got}});
        piecesBeforeAck = 0;
        lastPiece = std::chrono::steady_clock::now();
      }
      continue;
    }
    if (m->first == kind::kFile) {
      lastPiece = std::chrono::steady_clock::now();
      got += m->second.size();
      if (++piecesBeforeAck > 4) ADD_FAILURE() << "more than 1 MiB sent without an ack";
      if (got >= 2u << 20) {  // from here on, acknowledge each piece
        v.send({{"type", "download"}, {"action", "ack"}, {"size", got}});
        piecesBeforeAck = 0;
      }
      continue;
    }
    json j = json::parse(m->second);
    if (j["type"] == "download") {
      EXPECT_EQ(j["action"], "end");
      break;
    }
  }
  EXPECT_EQ(got, size);
  v.send({{"type", "download"}, {"action", "get"}, {"text", "C:\\nada.txt"}});
  json err = v.nextJson("download");
  EXPECT_EQ(err["action"], "error");
  EXPECT_TRUE(err["error"].is_string());
}

TEST(SimComputer, OddChannelMessagesAreIgnored) {
  Session s;
  auto& v = s.open();
  v.ws.binary(v.channel->seal(kind::kJson, asBytes("null")));
  v.ws.binary(v.channel->seal(kind::kJson, asBytes("{not json")));
  v.ws.binary(v.channel->seal(7, asBytes("?")));
  v.send({{"type", "nonsense"}, {"action", 5}});
  v.send({{"type", "input"}, {"action", "move"}, {"x", "a"}, {"y", nullptr}});
  v.send({{"type", "input"}, {"action", "wheel"}, {"x", 1e300}, {"y", -1e300}, {"delta", 1e300}});
  v.send({{"type", "monitor"}, {"monitor", 1e300}});
  v.send({{"type", "download"}, {"action", "ack"}, {"size", -1e300}});
  v.send({{"type", "file"}, {"action", "end"}});
  v.sendPiece("stray piece");
  v.send({{"type", "chat"}, {"text", "still here"}});
  s.waitReceived([](const json& e) {
    return e.contains("msg") && e["msg"].value("text", "") == "still here";
  });
}

TEST(SimComputer, AFailingHandlerEndsOnlyItsOwnSession) {
  Session s;
  auto& v = s.open();
  Viewer other(s.cloud, kId, kPw, s.cloud.token("tec@example.test"));
  ASSERT_EQ(other.handshake()["type"], "pake_ok");
  ASSERT_EQ(other.nextJson("screen")["type"], "screen");

  s.cloud.ctl({{"cmd", "misbehave"}, {"machine", kId}, {"mode", "handler-throws"}});
  v.send({{"type", "chat"}, {"text", "boom"}});
  // The error, then the relay's word that the computer's side is gone.
  std::vector<json> texts;
  while (auto m = v.ws.read())
    if (m->text) texts.push_back(m->obj());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(
      texts.front(),
      json::parse(
          R"({"type":"error","error":"O computador remoto encontrou um erro e encerrou a sessão."})"));

  // The other session and the computer go on.
  other.send({{"type", "fs"}, {"action", "list"}, {"text", ""}});
  EXPECT_EQ(other.nextJson("fs")["action"], "list");
  s.cloud.waitOnline(kId);
  auto& again = s.open();
  EXPECT_TRUE(again.computerProven);
}

TEST(SimComputer, AViewerThatNeverProvesIsDroppedAtTheLimit) {
  Session s(json{{"proofLimitMs", 300}});
  auto& proven = s.open();
  // Paired after `proven` had proven: dropped once its own limit is up, so the proven
  // session has outlived the limit by then.
  Viewer silent(s.cloud, kId, kPw, s.cloud.token("tec@example.test"));
  EXPECT_EQ(silent.ws.readJson()["type"], "joined");
  EXPECT_EQ(silent.ws.readJson()["type"], "pake");
  EXPECT_EQ(silent.ws.readJson(), json::parse(R"({"type":"error","error":"Tempo esgotado."})"));
  EXPECT_TRUE(silent.ws.closedWithin());
  s.waitReceived([](const json& e) { return e.value("event", "") == "proof-timeout"; });

  proven.send({{"type", "fs"}, {"action", "list"}, {"text", ""}});
  EXPECT_EQ(proven.nextJson("fs")["action"], "list");
}

TEST(SimComputer, AnOversizedProofIsNotRead) {
  Session s;
  auto& v = s.connect();
  EXPECT_EQ(v.ws.readJson()["type"], "joined");
  EXPECT_EQ(v.ws.readJson()["type"], "pake");
  v.ws.tryText(
      json{{"type", "pake"}, {"pub", "AAAA"}, {"confirm", "BBBB"}, {"pad", std::string(20000, 'x')}}
          .dump());
  // The computer drops the connection without an answer (the relay tells the viewer it
  // ended): the message was never parsed, let alone counted as a wrong proof.
  EXPECT_EQ(v.ws.readJson(), json::parse(R"({"type":"ended"})"));
  EXPECT_TRUE(v.ws.closedWithin());
  s.waitReceived([](const json& e) { return e.value("event", "") == "closed"; });
  const json got = s.received();
  for (const auto& e : got["items"]) EXPECT_NE(e.value("event", ""), "proof-failed") << e;
}

TEST(SimComputer, ADownloadIsReadNoFasterThanTheConnectionTakesIt) {
  Session s;
  auto& v = s.open();
  const std::size_t piece = 256 * 1024, size = 160 * piece;  // 40 MiB
  v.send({{"type", "file"}, {"action", "begin"}, {"name", "grande.bin"}, {"size", size}});
  ASSERT_EQ(v.nextJson("file")["action"], "ready");
  for (std::size_t off = 0; off < size; off += piece) v.sendPiece(std::string(piece, 'z'));
  v.send({{"type", "file"}, {"action", "end"}});
  json done;
  do done = v.nextJson("file", 20000ms);
  while (done.is_object() && done["action"] == "ack");
  ASSERT_EQ(done["action"], "done") << done;

  // Acks far beyond what was sent, and a viewer that reads nothing.
  v.send({{"type", "download"},
          {"action", "get"},
          {"text", "C:\\Users\\Demo\\Downloads\\Talvora Remote\\grande.bin"}});
  for (int i = 0; i < 40; ++i) v.send({{"type", "download"}, {"action", "ack"}, {"size", 1e15}});
  v.send({{"type", "fs"}, {"action", "list"}, {"text", ""}});
  s.waitReceived([](const json& e) { return e.contains("msg") && e["msg"]["type"] == "fs"; });
  // At most the mark, one piece and the small messages around them wait in memory.
  EXPECT_LE(s.received()["queued"].get<std::size_t>(), kHighMark + 2 * piece);
}

TEST(SimComputer, ListingsWaitForRoomAndEveryRequestIsAnsweredInItsTurn) {
  Session s;
  auto& v = s.open();
  // The upload folder, filled with many files behind the computer's back.
  v.send({{"type", "file"}, {"action", "begin"}, {"name", "um.txt"}, {"size", 0}});
  v.send({{"type", "file"}, {"action", "end"}});
  const std::filesystem::path folder = std::filesystem::path(s.waitReceived([](const json& e) {
                                                                return e.contains("file");
                                                              })["file"]["path"]
                                                                 .get<std::string>())
                                           .parent_path();
  for (int i = 0; i < 1000; ++i)
    std::ofstream(folder / ("relatorio-mensal-do-departamento-" + std::to_string(i) + ".pdf"));
  // A viewer that reads nothing asks for it again and again.
  const int requests = 300;
  for (int i = 0; i < requests; ++i)
    v.send({{"type", "fs"},
            {"action", "list"},
            {"text", "C:\\Users\\Demo\\Downloads\\Talvora Remote"}});
  cloudWaitAsked(s, requests);
  const std::size_t waiting = s.received()["queued"];
  // Then reads: one reply per request, in order, each the listing or a refusal.
  std::size_t largest = 0;
  int listings = 0, refusals = 0;
  while (listings + refusals < requests) {
    json j = v.nextJson("fs", 10000ms);
    ASSERT_TRUE(j.is_object()) << "replies stopped after " << listings + refusals;
    if (j["action"] == "error") {
      EXPECT_EQ(j["error"],
                "O computador remoto ainda está enviando listagens anteriores. Tente de novo em "
                "instantes.");
      ++refusals;
    } else {
      EXPECT_EQ(j["entries"].size(), 1001u);
      largest = std::max(largest, j.dump().size());
      ++listings;
    }
  }
  EXPECT_GT(listings, 0);
  // The mark, one listing and an image at most; the sealing adds a few bytes to each.
  EXPECT_LE(waiting, kHighMark + largest + 256 * 1024);
}

}  // namespace
}  // namespace talvora::devcloud::test
