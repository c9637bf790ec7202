// A session's own contract, on a computer of the test's own: the test plays the relay (the
// computer's standing line connects to it on loopback and is handed a viewer) and the viewer
// (ViewerHandshake, then the sealed channel), and watches the session through its observer.
#include "protocol/computer_session.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "protocol/computer.h"
#include "protocol/fault_hooks.h"
#include "protocol/messages.h"
#include "protocol/sealed_channel.h"
#include "protocol/session_observer.h"
#include "protocol/viewer_handshake.h"
#include "protocol/ws_conn.h"

namespace talvora::protocol {
namespace {

namespace beast = boost::beast;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr char kId[] = "135792468013";
constexpr char kPassword[] = "86420975";

// What a session of the test's computer does once the password is proven: open at once (or,
// when the computer asks first, once the test says so) with a `screen`, and answer a chat
// with the same text.
class TestComputer;

class TestSession : public ComputerSession {
 public:
  TestSession(TestComputer& owner, std::shared_ptr<WsConn> conn, int number);
  void open() {
    phase_ = Phase::Open;
    ScreenInfo screen;
    screen.width = 640;
    screen.height = 480;
    screen.platform = "linux";
    screen.caps = {"chat"};
    sendScreen(screen);
  }

 protected:
  void proven() override;
  void imageAck() override;
  void onOther(const json& j, const std::string& type, const std::string& action) override;
  void closed(Phase was) override;

 private:
  TestComputer& owner_;
};

class TestComputer : public Computer {
 public:
  TestComputer(net::io_context& io, tcp::endpoint relay)
      : Computer(io, Line{relay, "/agent", kId, "agent-token", 20ms}, kPassword, 3) {}

  bool asks = false;          // sessions wait in Asking until the test opens them
  std::vector<json> handled;  // the messages the sessions passed on to the computer
  int acks = 0, wrongProofs = 0;
  std::vector<bool> closedOpen;  // for each closed session, whether it was open

  bool offers(const char*) const override { return false; }
  std::uint64_t maxUpload() const override { return 0; }
  std::string uploadFolderText() const override { return {}; }
  ojson listing(const std::string&) const override { return ojson::object(); }
  void log(const std::string&) override {}

 protected:
  std::shared_ptr<ComputerSession> admit(const std::string&, const std::shared_ptr<WsConn>& conn,
                                         int number) override {
    return std::make_shared<TestSession>(*this, conn, number);
  }
  void wrongProof(int failures, int) override { wrongProofs = failures; }
};

TestSession::TestSession(TestComputer& owner, std::shared_ptr<WsConn> conn, int number)
    : ComputerSession(owner, std::move(conn), number), owner_(owner) {}
void TestSession::proven() {
  if (!owner_.asks) open();
}
void TestSession::imageAck() { ++owner_.acks; }
void TestSession::onOther(const json& j, const std::string& type, const std::string&) {
  owner_.handled.push_back(j);
  if (type == "chat") sendJson(ojson{{"type", "chat"}, {"text", str(j, "text")}});
}
void TestSession::closed(Phase was) { owner_.closedOpen.push_back(was == Phase::Open); }

struct Record : SessionObserver {
  std::vector<json> entries;
  void observe(json entry) override { entries.push_back(std::move(entry)); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : entries)
      if (e.contains("event")) out.push_back(e["event"].get<std::string>());
    return out;
  }
  bool has(const std::string& event) const {
    for (const auto& e : events())
      if (e == event) return true;
    return false;
  }
};

// Faults the test switches on; each is taken once.
struct Faults : FaultHooks {
  bool gap = false, flip = false, wrongTag = false, stopBeforeShare = false, throws = false;
  bool beforeAccept(const std::function<void(const ojson&)>& sendText) override {
    if (!stopBeforeShare) return true;
    sendText(ojson{{"type", "stray"}});
    stopBeforeShare = false;
    return false;
  }
  void confirming(Bytes& tag) override {
    if (std::exchange(wrongTag, false)) tag[0] ^= 0x01;
  }
  bool skipCounter() override { return std::exchange(gap, false); }
  void sealed(Bytes& message) override {
    if (std::exchange(flip, false)) message[8] ^= 0x04;
  }
  void handling(const json&) override {
    if (std::exchange(throws, false)) throw std::runtime_error("a handler failed on purpose");
  }
};

// The relay's end of one connection the computer made, and what came over it after its hello.
struct End {
  std::shared_ptr<WsConn> conn;
  std::deque<std::pair<bool, std::string>> inbox;
  bool hello = false, closed = false;
};

class ComputerSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(cryptoInit()); }

  void SetUp() override {
    acceptNext();
    computer = std::make_shared<TestComputer>(io, acceptor.local_endpoint());
    computer->setObserver(&record);
    computer->setFaults(&faults);
    computer->goOnline();
  }
  void TearDown() override {
    computer->goOffline(true);
    for (const auto& s : computer->sessionsAs<ComputerSession>()) s->abort();
    for (const auto& e : ends) e->conn->abort();
    io.poll();
  }

  // Runs the computer and the test's ends until `done` holds; the limit only stops a test
  // whose event never comes.
  template <class F>
  bool runUntil(F done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(20ms);
    return done();
  }

  // The computer's waiting line, paired by "the relay" with a viewer.
  std::shared_ptr<End> pair() {
    EXPECT_TRUE(runUntil([&] { return !waiting.empty(); })) << "the computer's line";
    if (waiting.empty()) return nullptr;
    auto end = waiting.front();
    waiting.pop_front();
    end->conn->send(true, R"({"type":"viewer","by":"tec@example.test"})");
    return end;
  }
  // The next message from the computer: text as JSON, or binary as it came.
  std::optional<std::pair<bool, std::string>> next(End& end) {
    if (!runUntil([&] { return !end.inbox.empty() || end.closed; }) || end.inbox.empty())
      return std::nullopt;
    auto m = std::move(end.inbox.front());
    end.inbox.pop_front();
    return m;
  }
  json nextText(End& end) {
    auto m = next(end);
    return m && m->first ? json::parse(m->second, nullptr, false) : json();
  }
  // The next sealed message opened: its kind byte and payload, or why it did not open.
  Result<Bytes> nextSealed(End& end, SealedChannel& channel) {
    auto m = next(end);
    if (!m || m->first) return Result<Bytes>::failure("no sealed message");
    return channel.open(asBytes(m->second));
  }
  json nextJson(End& end, SealedChannel& channel) {
    auto plain = nextSealed(end, channel);
    if (!plain || plain->empty() || (*plain)[0] != kind::kJson) return json();
    return json::parse(plain->begin() + 1, plain->end(), nullptr, false);
  }
  void sendSealed(End& end, SealedChannel& channel, const json& msg) {
    end.conn->send(false, asString(channel.seal(kind::kJson, asBytes(msg.dump()))));
  }

  // Pairs a viewer and answers the computer's share with `password`; yields the viewer's
  // end and the computer's last word of the exchange.
  std::pair<std::shared_ptr<End>, json> answerWith(ViewerHandshake& viewer) {
    auto end = pair();
    if (!end) return {};
    EXPECT_EQ(nextText(*end)["type"], "accept");
    auto answer = viewer.answer(nextText(*end));
    EXPECT_TRUE(answer.ok()) << answer.error();
    if (answer) end->conn->send(true, answer->dump());
    return {end, nextText(*end)};
  }
  // A viewer through to the open session's `screen`.
  std::pair<std::shared_ptr<End>, std::optional<SealedChannel>> open() {
    ViewerHandshake viewer(kId, kPassword);
    auto [end, ok] = answerWith(viewer);
    auto channel = viewer.finish(ok);
    EXPECT_TRUE(channel.ok()) << ok.dump();
    if (!end || !channel) return {end, std::nullopt};
    EXPECT_EQ(nextJson(*end, *channel)["type"], "screen");
    return {end, std::move(*channel)};
  }

  void acceptNext() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      struct Upgrade {
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        WsConn::Request req;
      };
      auto up = std::make_shared<Upgrade>(Upgrade{beast::tcp_stream(std::move(socket)), {}, {}});
      beast::http::async_read(up->stream, up->buffer, up->req,
                              [this, up](error_code e, std::size_t) {
                                if (e) return;
                                auto end = std::make_shared<End>();
                                end->conn = WsConn::fromServer(std::move(up->stream), 64u << 20);
                                std::weak_ptr<End> weak = end;
                                end->conn->setHandlers(
                                    [this, weak](bool text, std::string&& data) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      if (std::exchange(self->hello, true))
                                        self->inbox.emplace_back(text, std::move(data));
                                      else
                                        waiting.push_back(self);
                                    },
                                    [weak] {
                                      if (auto self = weak.lock()) self->closed = true;
                                    });
                                end->conn->accept(std::move(up->req));
                                ends.push_back(end);
                              });
      acceptNext();
    });
  }

  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::shared_ptr<End>> ends;
  std::deque<std::shared_ptr<End>> waiting;  // lines that said hello and wait for a viewer
  Record record;
  Faults faults;
  std::shared_ptr<TestComputer> computer;
};

TEST_F(ComputerSessionTest, APairedViewerIsLetInWithThePasswordAndDeniedWithoutIt) {
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "the right password" : "a wrong password");
    record.entries.clear();
    ViewerHandshake viewer(kId, right ? kPassword : "86420976");
    auto [end, reply] = answerWith(viewer);
    ASSERT_TRUE(end);
    if (right) {
      EXPECT_EQ(reply["type"], "pake_ok");
      auto channel = viewer.finish(reply);
      ASSERT_TRUE(channel.ok()) << channel.error();
      const json screen = nextJson(*end, *channel);
      EXPECT_EQ(screen["type"], "screen");
      EXPECT_EQ(screen["width"], 640);
      EXPECT_EQ(computer->wrongProofs, 0);
      EXPECT_EQ(record.events(), (std::vector<std::string>{"paired", "proven"}));
      EXPECT_EQ(record.entries[0]["by"], "tec@example.test");
      end->conn->close();
    } else {
      EXPECT_EQ(reply, json({{"type", "denied"}, {"error", "Senha incorreta."}}));
      EXPECT_FALSE(viewer.finish(reply).ok());
      EXPECT_EQ(computer->wrongProofs, 1);
      EXPECT_TRUE(runUntil([&] { return end->closed; })) << "the computer ends the connection";
    }
    EXPECT_TRUE(runUntil([&] { return computer->sessionCount() == 0; }));
    EXPECT_EQ(computer->closedOpen.back(), right);
    EXPECT_TRUE(record.has(right ? "closed" : "proof-failed"));
  }
}

TEST_F(ComputerSessionTest, AViewerThatNeverProvesIsDroppedAtTheProofLimit) {
  computer->setProofLimit(1ms);
  auto end = pair();
  ASSERT_TRUE(end);
  EXPECT_EQ(nextText(*end)["type"], "accept");
  EXPECT_EQ(nextText(*end)["type"], "pake");
  EXPECT_EQ(nextText(*end), json({{"type", "error"}, {"error", "Tempo esgotado."}}));
  EXPECT_TRUE(runUntil([&] { return computer->sessionCount() == 0; }));
  EXPECT_TRUE(record.has("proof-timeout"));
}

TEST_F(ComputerSessionTest, SealedJsonGoesBothWaysInTurn) {
  auto [end, channel] = open();
  ASSERT_TRUE(end && channel);
  const std::string text = "olá, \xe2\x9c\x93";
  sendSealed(*end, *channel, {{"type", "chat"}, {"text", text}});
  sendSealed(*end, *channel, {{"type", "ack"}});
  EXPECT_EQ(nextJson(*end, *channel), json({{"type", "chat"}, {"text", text}}));
  // The screen was the computer's first sealed message, the chat its second.
  EXPECT_EQ(channel->inCounter(), 2u);
  ASSERT_TRUE(runUntil([&] { return computer->acks == 1; }));
  ASSERT_EQ(computer->handled.size(), 1u);
  EXPECT_EQ(computer->handled[0]["text"], text);
  // The record holds the chat, not the ack.
  std::vector<json> messages;
  for (const auto& e : record.entries)
    if (e.contains("msg")) messages.push_back(e["msg"]);
  EXPECT_EQ(messages, std::vector<json>{computer->handled[0]});
}

TEST_F(ComputerSessionTest, OnlyAnOpenSessionHandlesMessagesOrSendsThem) {
  {
    SCOPED_TRACE("while the computer asks");
    computer->asks = true;
    ViewerHandshake viewer(kId, kPassword);
    auto [end, ok] = answerWith(viewer);
    ASSERT_TRUE(end);
    auto channel = viewer.finish(ok);
    ASSERT_TRUE(channel.ok());
    ASSERT_TRUE(runUntil([&] { return computer->sessionCount() == 1; }));
    auto session = computer->sessionsAs<TestSession>()[0];
    ASSERT_TRUE(session->asking());
    session->sendJson(ojson{{"type", "chat"}, {"text", "not yet"}});
    // Read in order: once the bytes behind it have ended the session, the chat was read and
    // left unhandled.
    sendSealed(*end, *channel, {{"type", "chat"}, {"text", "too early"}});
    end->conn->send(false, "not a sealed message");
    ASSERT_TRUE(runUntil([&] { return record.has("tampered") && end->closed; }));
    EXPECT_TRUE(computer->handled.empty());
    for (const auto& [text, data] : end->inbox) EXPECT_TRUE(text) << "a sealed message came";
    ASSERT_TRUE(runUntil([&] { return computer->sessionCount() == 0; }));
    EXPECT_EQ(computer->closedOpen, std::vector<bool>{false});
    computer->asks = false;
  }
  {
    SCOPED_TRACE("once the viewer has gone");
    auto [end, channel] = open();
    ASSERT_TRUE(end && channel);
    auto session = computer->sessionsAs<TestSession>()[0];
    end->conn->close();
    ASSERT_TRUE(runUntil([&] { return computer->sessionCount() == 0; }));
    EXPECT_EQ(computer->closedOpen.back(), true);
    EXPECT_FALSE(session->active());
    session->sendJson(ojson{{"type", "chat"}, {"text", "too late"}});
    EXPECT_EQ(session->queuedBytes(), 0u);
    EXPECT_TRUE(record.has("closed"));
  }
}

TEST_F(ComputerSessionTest, FaultsReachTheViewerAsItWouldSeeThem) {
  // Faults in the open channel: what the viewer's next open says.
  const struct {
    const char* what;
    bool Faults::*fault;
    const char* error;
  } sealedCases[] = {
      {"a counter gap", &Faults::gap, "mensagem fora de ordem"},
      {"a flipped bit", &Faults::flip, "mensagem adulterada"},
  };
  for (const auto& c : sealedCases) {
    SCOPED_TRACE(c.what);
    auto [end, channel] = open();
    ASSERT_TRUE(end && channel);
    faults.*c.fault = true;
    ASSERT_EQ(computer->sessionCount(), 1u);
    computer->sessionsAs<ComputerSession>()[0]->sendJson(ojson{{"type", "chat"}, {"text", "x"}});
    auto plain = nextSealed(*end, *channel);
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), c.error);
    end->conn->close();
    ASSERT_TRUE(runUntil([&] { return computer->sessionCount() == 0; }));
  }

  {
    SCOPED_TRACE("a wrong tag");
    faults.wrongTag = true;
    ViewerHandshake viewer(kId, kPassword);
    auto [end, ok] = answerWith(viewer);
    ASSERT_TRUE(end);
    EXPECT_EQ(ok["type"], "pake_ok");
    auto channel = viewer.finish(ok);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error(), "wrong password proof");
    end->conn->close();
    ASSERT_TRUE(runUntil([&] { return computer->sessionCount() == 0; }));
  }
  {
    SCOPED_TRACE("text before accept, and no share after it");
    faults.stopBeforeShare = true;
    computer->setProofLimit(1ms);
    auto end = pair();
    ASSERT_TRUE(end);
    EXPECT_EQ(nextText(*end)["type"], "stray");
    EXPECT_EQ(nextText(*end)["type"], "accept");
    EXPECT_EQ(nextText(*end)["error"], "Tempo esgotado.");
    ASSERT_TRUE(runUntil([&] { return computer->sessionCount() == 0; }));
    computer->setProofLimit(45s);
  }
  {
    SCOPED_TRACE("a handler that fails");
    auto [end, channel] = open();
    ASSERT_TRUE(end && channel);
    faults.throws = true;
    sendSealed(*end, *channel, {{"type", "chat"}, {"text", "x"}});
    EXPECT_EQ(nextText(*end),
              json({{"type", "error"},
                    {"error", "O computador remoto encontrou um erro e encerrou a sessão."}}));
    EXPECT_TRUE(runUntil([&] { return end->closed; }));
    EXPECT_TRUE(record.has("failed"));
    EXPECT_TRUE(computer->handled.empty());
    // Closed as what it was when the fault ended it.
    ASSERT_TRUE(runUntil([&] { return computer->sessionCount() == 0; }));
    EXPECT_EQ(computer->closedOpen.back(), true);
  }
}

// Neither an observer nor faults are needed: the sessions of a computer without them run
// the same.
TEST_F(ComputerSessionTest, RunsWithoutObserverOrFaults) {
  computer->setObserver(nullptr);
  computer->setFaults(nullptr);
  auto [end, channel] = open();
  ASSERT_TRUE(end && channel);
  sendSealed(*end, *channel, {{"type", "chat"}, {"text", "x"}});
  EXPECT_EQ(nextJson(*end, *channel)["text"], "x");
  EXPECT_TRUE(record.entries.empty());
}

}  // namespace
}  // namespace talvora::protocol
