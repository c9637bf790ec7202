// The desktop agent's sessions against a viewer that reads nothing: the agent runs on a
// desktop of its own making (large images, a clipboard the test sets) and reaches a whole
// development cloud over loopback; the viewer speaks the protocol itself.
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "agent.h"
#include "blocks.h"
#include "desktop.h"
#include "files.h"
#include "harness.h"
#include "protocol/computer_session.h"
#include "protocol/messages.h"
#include "protocol/video.h"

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

template <class D>
struct SessionWith : ::testing::Test {
  TestCloud cloud{
      json{{"accounts", json::array({json{
                            {"email", "tec@example.test"}, {"password", "x"}, {"org", "Org A"}}})}},
      false};
  fs::path home;
  D desktop;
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
  Viewer& open(json* screen = nullptr) {
    viewer = std::make_unique<Viewer>(cloud, kId, kPw, cloud.token("tec@example.test"));
    EXPECT_EQ(viewer->handshake()["type"], "pake_ok");
    json first = viewer->nextJson("screen");
    EXPECT_EQ(first["type"], "screen");
    if (screen) *screen = first;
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

using AgentSession = SessionWith<BigDesktop>;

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

// ---- the screen as video ----

// A desktop that shows a pattern of its own on one or two monitors, the same until the test
// changes it (or at every capture, `changing`), and hands it out as the X desktop does: as
// I420 with the changed blocks for video, as a JPEG stand-in otherwise.
class PatternDesktop : public Desktop {
 public:
  std::atomic<int> captures{0}, inputs{0}, version{0};
  std::atomic<bool> changing{false};
  std::vector<Monitor> monitors{Monitor{0, 0, 320, 192}, Monitor{320, 0, 200, 120}};

  // What monitor `m` shows at `v`, as the I420 the encoder gets.
  static protocol::I420Image picture(const Monitor& m, int v) {
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(m.width) * m.height * 4);
    for (int y = 0; y < m.height; ++y)
      for (int x = 0; x < m.width; ++x) {
        std::uint8_t* p = &bgrx[(static_cast<std::size_t>(y) * m.width + x) * 4];
        // Bars, a gradient and a square that moves with the version: something to code.
        p[0] = static_cast<std::uint8_t>((x / 20) % 2 ? 220 : 30);
        p[1] = static_cast<std::uint8_t>(y * 255 / m.height);
        const bool square =
            x >= (v * 8) % (m.width - 32) && x < (v * 8) % (m.width - 32) + 32 && y >= 40 && y < 72;
        p[2] = static_cast<std::uint8_t>(square ? 250 : x * 255 / m.width);
        p[3] = 0;
      }
    BlockDiff all;
    all.compare(bgrx.data(), m.width, m.height, m.width * 4);
    protocol::I420Image out;
    toI420(bgrx.data(), m.width, m.height, m.width * 4, all, true, out);
    return out;
  }

  void capture(const CaptureAsk& ask, std::function<void(Frame)> done) override {
    Frame f;
    {
      std::lock_guard lock(mu_);
      f.monitors = monitors;
    }
    f.monitor = std::clamp(ask.monitor, 0, static_cast<int>(f.monitors.size()) - 1);
    const Monitor m = f.monitors[static_cast<std::size_t>(f.monitor)];
    f.width = m.width;
    f.height = m.height;
    ++captures;
    const int v = changing ? ++version : version.load();
    const bool changed = v != seen_ || f.monitor != seenMonitor_;
    seen_ = v;
    seenMonitor_ = f.monitor;
    if (!changed && !ask.force) {
      f.unchanged = true;
      return done(std::move(f));
    }
    if (ask.video) {
      f.picture = std::make_shared<const protocol::I420Image>(picture(m, v));
      f.changed = protocol::ActiveMap::none(m.width, m.height);
      for (auto& b : f.changed.blocks) b = changed ? 1 : 0;
    } else {
      f.jpeg = "\xff\xd8 image " + std::to_string(v);
    }
    done(std::move(f));
  }
  void input(nlohmann::json, int) override { ++inputs; }
  void dropInput() override {}
  void releaseAll() override {}
  void setClipboard(std::string) override {}
  void setMonitors(std::vector<Monitor> m) {
    std::lock_guard lock(mu_);
    monitors = std::move(m);
  }

 private:
  std::mutex mu_;
  int seen_ = -1, seenMonitor_ = -1;  // the display thread's own: one capture at a time
};

// One VIDEO message as the viewer reads it.
struct VideoFrame {
  protocol::VideoHeader header;
  std::string data;
};

// Decodes VP9 or VP8 frames with libvpx's own decoder.
class Decoder {
 public:
  explicit Decoder(const std::string& codec) {
    ok_ = vpx_codec_dec_init(&ctx_, codec == "vp8" ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx(),
                             nullptr, 0) == VPX_CODEC_OK;
  }
  ~Decoder() {
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  // The decoded luma plane, packed; empty when the frame does not decode.
  std::vector<std::uint8_t> decode(const std::string& data, int& width, int& height) {
    std::vector<std::uint8_t> y;
    if (!ok_ || vpx_codec_decode(&ctx_, reinterpret_cast<const std::uint8_t*>(data.data()),
                                 static_cast<unsigned>(data.size()), nullptr, 0) != VPX_CODEC_OK)
      return y;
    vpx_codec_iter_t it = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx_, &it)) {
      width = static_cast<int>(img->d_w);
      height = static_cast<int>(img->d_h);
      y.clear();
      for (int r = 0; r < height; ++r) {
        const std::uint8_t* row =
            img->planes[VPX_PLANE_Y] + static_cast<std::ptrdiff_t>(r) * img->stride[VPX_PLANE_Y];
        y.insert(y.end(), row, row + width);
      }
    }
    return y;
  }

 private:
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
};

double psnr(const std::vector<std::uint8_t>& a, const std::uint8_t* b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * double(a[i] - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

struct VideoSession : SessionWith<PatternDesktop> {
  // What the viewer read and has not looked at yet, in order: JSON and VIDEO messages apart.
  std::vector<json> said;
  std::deque<VideoFrame> videos;
  int images = 0, videoCount = 0;

  // Reads one message: JPEG images are acknowledged and counted, the rest kept.
  bool readOne(Viewer& v, std::chrono::milliseconds limit) {
    auto m = v.next(limit);
    if (!m) return false;
    if (m->first == protocol::kind::kFrame) {
      ++images;
      v.send({{"type", "ack"}});
    } else if (m->first == protocol::kind::kJson) {
      said.push_back(json::parse(m->second));
    } else if (m->first == protocol::kind::kVideo) {
      auto h = protocol::parseVideoHeader(m->second);
      EXPECT_TRUE(h) << "a VIDEO message without its header";
      if (!h) return false;
      ++videoCount;
      videos.push_back(VideoFrame{*h, m->second.substr(protocol::VideoHeader::kSize)});
    }
    return true;
  }
  // Ends the session at the agent and forgets what the viewer read, before the next case.
  void endSession() {
    viewer.reset();
    onAgent([this] {
      for (auto& s : agent->sessionsAs<protocol::ComputerSession>()) s->abort();
      return 0;
    });
    said.clear();
    videos.clear();
  }
  // The next VIDEO message, none when none comes within `limit`.
  std::optional<VideoFrame> nextVideo(Viewer& v, std::chrono::milliseconds limit = 10s) {
    while (videos.empty())
      if (!readOne(v, limit)) return std::nullopt;
    VideoFrame f = std::move(videos.front());
    videos.pop_front();
    return f;
  }
  // The next JSON message of `type`; VIDEO messages meanwhile stay for nextVideo() (and are
  // acknowledged at once with `ackAll`).
  json nextSaid(Viewer& v, const std::string& type, bool ackAll = false) {
    for (;;) {
      if (ackAll)
        for (const auto& f : videos) ack(v, f.header.seq);
      for (std::size_t i = 0; i < said.size(); ++i)
        if (said[i]["type"] == type) {
          json j = said[i];
          said.erase(said.begin() + static_cast<std::ptrdiff_t>(i));
          return j;
        }
      if (!readOne(v, 10s)) return json();
    }
  }
  // Everything sent before this is handled once its listing reply is read; yields the VIDEO
  // messages that came meanwhile.
  int handledAll(Viewer& v) {
    const int before = videoCount;
    v.send({{"type", "fs"}, {"action", "list"}, {"text", home.string()}});
    EXPECT_EQ(nextSaid(v, "fs")["type"], "fs");
    return videoCount - before;
  }
  json start(Viewer& v, json codecs = json::array({"vp9", "vp8"})) {
    v.send({{"type", "video"}, {"action", "start"}, {"codecs", codecs}});
    return nextSaid(v, "video");
  }
  void ack(Viewer& v, std::uint32_t seq) { v.send({{"type", "ack"}, {"seq", seq}}); }
};

TEST_F(VideoSession, StartAnswersTheFirstCommonCodecWithAKeyFrameThatDecodesToTheScreen) {
  struct Case {
    json codecs;
    std::string answer;
  };
  const Case cases[] = {{json::array({"vp9", "vp8"}), "vp9"},
                        {json::array({"vp8", "vp9"}), "vp9"},  // the computer's order wins
                        {json::array({"h264", "vp8"}), "vp8"},
                        {json::array({"av1"}), "jpeg"},
                        {json::array(), "jpeg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codecs.dump());
    json screen;
    auto& v = open(&screen);
    EXPECT_EQ(screen["codecs"], json::array({"vp9", "vp8"}));
    EXPECT_NE(std::find(screen["caps"].begin(), screen["caps"].end(), "video"),
              screen["caps"].end());
    EXPECT_EQ(start(v, c.codecs)["codec"], c.answer);
    if (c.answer == "jpeg") {
      // Still JPEG: images go on at the acks, and no VIDEO message comes.
      int video = 0;
      const int before = images;
      desktop.version++;
      for (int i = 0; i < 200 && images == before && video == 0 && !HasFailure(); ++i)
        video += handledAll(v);
      EXPECT_GT(images, before);
      EXPECT_EQ(video, 0);
    } else {
      auto f = nextVideo(v);
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->header.key);
      EXPECT_EQ(f->header.seq, 0u);
      EXPECT_EQ(f->header.width, 320);
      EXPECT_EQ(f->header.height, 192);
      Decoder dec(c.answer);
      int w = 0, h = 0;
      const auto y = dec.decode(f->data, w, h);
      ASSERT_EQ(w, 320);
      ASSERT_EQ(h, 192);
      const auto shown = PatternDesktop::picture(desktop.monitors[0], desktop.version);
      EXPECT_GT(psnr(y, shown.y()), 30.0);
    }
    endSession();
  }
}

TEST_F(VideoSession, KeyFramesFollowAScreenAndAnswerKeyRequestsOneForAFlood) {
  desktop.changing = true;
  auto& v = open();
  ASSERT_EQ(start(v)["codec"], "vp9");
  Decoder dec("vp9");
  std::uint32_t expect = 0;
  auto frame = [&] {
    auto f = nextVideo(v);
    EXPECT_TRUE(f) << "no video frame";
    if (!f) return VideoFrame{};
    EXPECT_EQ(f->header.seq, expect++) << "frames go in sequence, never reset";
    int w = 0, h = 0;
    EXPECT_FALSE(dec.decode(f->data, w, h).empty())
        << "frame " << f->header.seq << " does not decode";
    ack(v, f->header.seq);
    return *f;
  };
  EXPECT_TRUE(frame().header.key);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(frame().header.key);
  // A flood of key requests: the key frame being made answers every request that came before
  // it was written; the requests of the burst that arrive after that (the viewer may have had
  // it and failed on a later frame) are answered by one more. Never a key frame a request.
  for (int i = 0; i < 300; ++i) v.send({{"type", "video"}, {"action", "key"}});
  int keys = 0;
  for (int i = 0; i < 40; ++i) keys += frame().header.key;
  EXPECT_GE(keys, 1);
  EXPECT_LE(keys, 2);
  // Another monitor: `screen` with its size, then a key frame of that size.
  v.send({{"type", "monitor"}, {"monitor", 1}});
  json screen = nextSaid(v, "screen", true);
  EXPECT_EQ(screen["width"], 200);
  // Frames encoded before the switch may still come; the first of the new size is a key frame.
  VideoFrame f;
  for (int i = 0; i < 20 && f.header.width != 200 && !HasFailure(); ++i) f = frame();
  EXPECT_TRUE(f.header.key);
  EXPECT_EQ(f.header.height, 120);
}

TEST_F(VideoSession, StopGoesBackToJpegForGoodAndAViewerThatNeverAsksGetsJpegAlone) {
  desktop.changing = true;
  auto& v = open();
  ASSERT_EQ(start(v)["codec"], "vp9");
  auto f = nextVideo(v);
  ASSERT_TRUE(f);
  ack(v, f->header.seq);
  v.send({{"type", "video"}, {"action", "stop"}});
  EXPECT_EQ(nextSaid(v, "video", true)["codec"], "jpeg");
  // After the answer: images, and no VIDEO message any more, even when asked again.
  v.send({{"type", "video"}, {"action", "start"}, {"codecs", {"vp9"}}});
  // Frames sent before the answer are read before it.
  videos.clear();
  int video = 0;
  const int before = images;
  for (int i = 0; i < 200 && images < before + 5 && !HasFailure(); ++i) video += handledAll(v);
  EXPECT_GE(images, before + 5);
  EXPECT_EQ(video, 0);
  for (const auto& j : said) EXPECT_NE(j["type"], "video") << j.dump();
}

TEST_F(VideoSession, WithJpegOnlyNoVideoIsOfferedAndRequestsAreIgnored) {
  onAgent([this] {
    agent->options().codecs.clear();
    return 0;
  });
  json screen;
  auto& v = open(&screen);
  EXPECT_FALSE(screen.contains("codecs"));
  EXPECT_EQ(std::find(screen["caps"].begin(), screen["caps"].end(), "video"), screen["caps"].end());
  desktop.changing = true;
  v.send({{"type", "video"}, {"action", "start"}, {"codecs", {"vp9", "vp8"}}});
  v.send({{"type", "video"}, {"action", "key"}});
  int video = 0;
  for (int i = 0; i < 200 && images < 3 && !HasFailure(); ++i) video += handledAll(v);
  EXPECT_GE(images, 3);
  EXPECT_EQ(video, 0);
  for (const auto& j : said) EXPECT_NE(j["type"], "video") << j.dump();
}

TEST_F(VideoSession, AnEncoderThatCannotBeMadeSendsJpegAgain) {
  // Larger than VP9 and VP8 take.
  desktop.setMonitors({Monitor{0, 0, 16400, 16}});
  auto& v = open();
  EXPECT_EQ(start(v)["codec"], "vp9");
  EXPECT_EQ(nextSaid(v, "video")["codec"], "jpeg");
  const int before = images;
  desktop.changing = true;
  int video = 0;
  for (int i = 0; i < 200 && images == before && !HasFailure(); ++i) video += handledAll(v);
  EXPECT_GT(images, before);
  EXPECT_EQ(video, 0);
}

TEST_F(VideoSession, WhatAViewerSendsAboutVideoNeitherCrashesNorOpensTheLine) {
  struct Case {
    const char* what;
    std::vector<json> send;
    bool answered;  // a `video` answer comes
    int flight;     // frames that may come unacknowledged after the first
  };
  auto startWith = [](json codecs) {
    return json{{"type", "video"}, {"action", "start"}, {"codecs", codecs}};
  };
  std::vector<json> nine(9, "vp9");
  const Case cases[] = {
      {"start twice", {startWith({"vp9"})}, true, 4},
      {"codecs not a list", {startWith("vp9")}, false, 3},
      {"codecs not strings", {startWith({1, 2})}, false, 3},
      {"too many codecs", {startWith(nine)}, false, 3},
      {"an unknown action", {{{"type", "video"}, {"action", "pause"}}}, false, 3},
      {"acks beyond what was sent",
       {{{"type", "ack"}, {"seq", 4294967295u}},
        {{"type", "ack"}, {"seq", 1e30}},
        {{"type", "ack"}, {"seq", -1}},
        {{"type", "ack"}, {"seq", "7"}},
        {{"type", "ack"}, {"seq", 123456}}},
       // those written before the acks were acknowledged by them, then 4 more
       false,
       3 + 4},
  };
  desktop.changing = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& v = open();
    ASSERT_EQ(start(v)["codec"], "vp9");
    auto first = nextVideo(v);
    ASSERT_TRUE(first);
    for (const auto& m : c.send) v.send(m);
    handledAll(v);
    bool answer = false;
    for (const auto& j : said) answer = answer || j["type"] == "video";
    EXPECT_EQ(answer, c.answered);
    if (c.answered) {
      // The answer is followed by a key frame (the frames before it acknowledged, as a page
      // does with those it drops).
      std::optional<VideoFrame> f;
      ack(v, first->header.seq);
      for (int i = 0; i < 60 && (f = nextVideo(v)) && !f->header.key; ++i) ack(v, f->header.seq);
      ASSERT_TRUE(f && f->header.key) << "no key frame after the answer";
      ack(v, f->header.seq);
    }
    // Without acks, no more than 4 frames travel, whatever the acks before claimed: the rest
    // waits (a viewer that reads on finds the line quiet).
    int unacked = 0;
    while (auto f = nextVideo(v, 1500ms)) ++unacked;
    EXPECT_LE(unacked, c.flight);
    // Acknowledged, it goes on.
    v.send({{"type", "ack"}, {"seq", 4294967295u}});
    EXPECT_TRUE(nextVideo(v));
    endSession();
  }
}

}  // namespace
}  // namespace talvora::agent
