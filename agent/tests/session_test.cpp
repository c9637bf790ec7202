// The desktop agent's sessions against a viewer that reads nothing: the agent runs on a
// desktop of its own making (large images, a clipboard the test sets) and reaches a whole
// development cloud over loopback; the viewer speaks the protocol itself.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "agent.h"
#include "desktop.h"
#include "files.h"
#include "harness.h"
#include "protocol/computer_session.h"
#include "protocol/messages.h"

namespace talvora::agent {
namespace {

namespace fs = std::filesystem;
using devcloud::test::TestCloud;
using devcloud::test::Viewer;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kId = "135792468013";
const std::string kPw = "86420135";
constexpr std::size_t kImage = 512u << 10;

// A desktop whose every capture is a new image of kImage bytes, and that counts the input it
// is given.
class BigDesktop : public Desktop {
 public:
  std::atomic<int> captures{0}, inputs{0};
  void capture(const CaptureAsk&, std::function<void(Frame)> done) override {
    Frame f;
    f.monitors = {Monitor{0, 0, 1280, 800}};
    f.width = 1280;
    f.height = 800;
    const int n = ++captures;
    f.jpeg = "\xff\xd8" + std::to_string(n);
    f.jpeg.resize(kImage, static_cast<char>(n));
    done(std::move(f));
  }
  void input(nlohmann::json, int) override { ++inputs; }
  void dropInput() override {}
  void releaseAll() override {}
  void setClipboard(std::string) override {}
};

struct AgentSession : ::testing::Test {
  TestCloud cloud{
      json{{"accounts", json::array({json{
                            {"email", "tec@example.test"}, {"password", "x"}, {"org", "Org A"}}})}},
      false};
  fs::path home;
  BigDesktop desktop;
  std::optional<Files> files;
  protocol::net::io_context io;
  std::shared_ptr<DesktopAgent> agent;
  std::thread thread;
  std::unique_ptr<Viewer> viewer;

  // Runs `f` on the agent's thread and gives its result.
  template <class F>
  auto onAgent(F f) {
    std::promise<decltype(f())> p;
    protocol::net::post(io, [&] { p.set_value(f()); });
    return p.get_future().get();
  }
  void SetUp() override {
    home = fs::temp_directory_path() /
           ("talvora-session-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home);
    files.emplace(home);
    json added = cloud.ctl(
        {{"cmd", "addMachine"},
         {"computer", {{"id", kId}, {"name", "PC"}, {"agent", false}, {"org", "Org A"}}}});
    AgentOptions opt;
    opt.id = kId;
    opt.token = added["computer"]["token"];
    opt.password = kPw;
    opt.permission = "approve";
    // No least gap between images: an image may follow each ack at once, without a timer.
    opt.fps = 2000;
    agent = std::make_shared<DesktopAgent>(
        io, tcp::endpoint(protocol::net::ip::make_address("127.0.0.1"), cloud.port),
        "/remote/agent", opt, desktop, *files);
    protocol::net::post(io, [this] { agent->start(); });
    thread = std::thread([this] {
      auto guard = protocol::net::make_work_guard(io);
      io.run();
    });
    cloud.waitOnline(kId);
  }
  void TearDown() override {
    viewer.reset();
    onAgent([this] {
      for (auto& s : agent->sessionsAs<protocol::ComputerSession>()) s->abort();
      agent->goOffline(true);
      return 0;
    });
    io.stop();
    thread.join();
    agent.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::size_t queued() {
    return onAgent([this] {
      std::size_t n = 0;
      for (auto& s : agent->sessionsAs<protocol::ComputerSession>()) n += s->queuedBytes();
      return n;
    });
  }
  Viewer& open() {
    viewer = std::make_unique<Viewer>(cloud, kId, kPw, cloud.token("tec@example.test"));
    EXPECT_EQ(viewer->handshake()["type"], "pake_ok");
    EXPECT_EQ(viewer->nextJson("screen")["type"], "screen");
    return *viewer;
  }
  // Every message sent before this one has been handled once the desktop has its input.
  void handled(Viewer& v) {
    const int before = desktop.inputs;
    v.send({{"type", "input"}, {"action", "move"}, {"x", 1}, {"y", 1}});
    auto until = std::chrono::steady_clock::now() + 20s;
    while (desktop.inputs == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(desktop.inputs, before) << "the agent did not get to the input";
  }
};

TEST_F(AgentSession, AcksOfAViewerThatReadsNothingMakeNoMoreThanOneWaitingImage) {
  auto& v = open();
  // Far more images than the relay and the sockets between hold, if each ack made one; each
  // ack is handled before the next is sent.
  for (int i = 0; i < 300; ++i) {
    v.send({{"type", "ack"}});
    handled(v);
  }
  EXPECT_LE(queued(), kImage + (64u << 10));
  // Once the viewer reads again, images go on at its acks.
  int images = 0;
  while (images < 60) {
    auto m = v.next(10s);
    ASSERT_TRUE(m) << "the images stopped after " << images;
    if (m->first != protocol::kind::kFrame) continue;
    ++images;
    v.send({{"type", "ack"}});
  }
}

TEST_F(AgentSession, ListingsWaitForRoomAndEveryRequestIsAnsweredInItsTurn) {
  const fs::path folder = home / "Muitos";
  fs::create_directories(folder);
  for (int i = 0; i < 1000; ++i)
    std::ofstream(folder / ("relatorio-mensal-do-departamento-" + std::to_string(i) + ".pdf"));
  auto& v = open();
  const int requests = 300;
  for (int i = 0; i < requests; ++i)
    v.send({{"type", "fs"}, {"action", "list"}, {"text", folder.string()}});
  handled(v);
  const std::size_t waiting = queued();
  // Read everything: one reply per request, in order, each the listing or the refusal.
  std::size_t largest = 0;
  int listings = 0, refusals = 0;
  while (listings + refusals < requests) {
    auto m = v.next(10s);
    ASSERT_TRUE(m) << "replies stopped after " << listings + refusals;
    if (m->first == protocol::kind::kFrame) v.send({{"type", "ack"}});
    if (m->first != protocol::kind::kJson) continue;
    json j = json::parse(m->second);
    if (j["type"] != "fs") continue;
    if (j["action"] == "error") {
      EXPECT_EQ(j["error"],
                "O computador remoto ainda está enviando listagens anteriores. Tente de novo em "
                "instantes.");
      ++refusals;
    } else {
      EXPECT_EQ(j["entries"].size(), 1000u);
      largest = std::max(largest, m->second.size());
      ++listings;
    }
  }
  EXPECT_GT(listings, 0);
  EXPECT_LE(waiting, protocol::kHighMark + largest + kImage + (64u << 10));
}

TEST_F(AgentSession, TheDesktopsClipboardWaitsForRoomAndTheLatestWins) {
  auto& v = open();
  std::string last;
  for (int i = 0; i < 100; ++i) {
    std::string text(1u << 20, static_cast<char>('a' + i % 26));
    text += std::to_string(i);
    if (i == 99) last = text;
    onAgent([&] {
      agent->onDesktopClipboard(text);
      return 0;
    });
  }
  EXPECT_LE(queued(), protocol::kHighMark + (2u << 20));
  std::string got;
  while (got != last) {
    auto m = v.next(10s);
    ASSERT_TRUE(m) << "the latest clipboard never came";
    if (m->first == protocol::kind::kFrame) v.send({{"type", "ack"}});
    if (m->first != protocol::kind::kJson) continue;
    json j = json::parse(m->second);
    if (j["type"] == "clipboard") got = j["text"];
  }
}

}  // namespace
}  // namespace talvora::agent
