// The simulated computer's screen as video: what a viewer that asks for it gets, decoded by
// libvpx's own decoder.
#include "protocol/video.h"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "../src/desktop.h"
#include "harness.h"
#include "protocol/video_encoder.h"

namespace talvora::devcloud::test {
namespace {

const std::string kId = "135792468024";
const std::string kPw = "24681357";

json config(json machine = json::object()) {
  json m{{"id", kId},
         {"name", "PC-VIDEO"},
         {"password", kPw},
         {"org", "Org A"},
         {"monitors", {{640, 360}}}};
  m.update(machine);
  return json{
      {"accounts",
       json::array({json{{"email", "tec@example.test"}, {"password", "x"}, {"org", "Org A"}}})},
      {"machines", json::array({m})}};
}

struct Video {
  protocol::VideoHeader header;
  std::string frame;
};

struct Session {
  TestCloud cloud;
  std::unique_ptr<Viewer> viewer;
  json screen;
  std::vector<json> answers;  // the computer's `video` messages
  int images = 0;
  explicit Session(json machine = json::object()) : cloud(config(std::move(machine)), false) {
    cloud.waitOnline(kId);
  }
  Viewer& open() {
    viewer = std::make_unique<Viewer>(cloud, kId, kPw, cloud.token("tec@example.test"));
    json ok = viewer->handshake();
    EXPECT_EQ(ok["type"], "pake_ok") << ok;
    screen = viewer->nextJson("screen");
    return *viewer;
  }
  // The next VIDEO message, acknowledging JPEG images on the way and keeping `video` answers;
  // none within `limit`.
  std::optional<Video> nextVideo(std::chrono::milliseconds limit = 5000ms) {
    while (true) {
      auto m = viewer->next(limit);
      if (!m) return std::nullopt;
      if (m->first == kind::kFrame) {
        ++images;
        viewer->send(json{{"type", "ack"}});
      } else if (m->first == kind::kJson) {
        json j = json::parse(m->second, nullptr, false);
        if (j.is_object() && j["type"] == "video") answers.push_back(j);
      } else if (m->first == kind::kVideo) {
        auto h = protocol::parseVideoHeader(m->second);
        if (!h) return std::nullopt;
        return Video{*h, m->second.substr(protocol::VideoHeader::kSize)};
      }
    }
  }
  // The next JPEG image, acknowledging video frames on the way.
  bool nextImage(std::chrono::milliseconds limit = 5000ms) {
    while (true) {
      auto m = viewer->next(limit);
      if (!m) return false;
      if (m->first == kind::kFrame) return m->second.substr(0, 2) == "\xff\xd8";
      if (m->first == kind::kVideo) {
        auto h = protocol::parseVideoHeader(m->second);
        viewer->send(json{{"type", "ack"}, {"seq", h ? h->seq : 0}});
      } else if (m->first == kind::kJson) {
        json j = json::parse(m->second, nullptr, false);
        if (j.is_object() && j["type"] == "video") answers.push_back(j);
      }
    }
  }
  void start(std::vector<std::string> codecs = {"vp9", "vp8"}) {
    viewer->send(json{{"type", "video"}, {"action", "start"}, {"codecs", codecs}});
  }
  void ack(std::uint32_t seq) { viewer->send(json{{"type", "ack"}, {"seq", seq}}); }
};

class Decoder {
 public:
  explicit Decoder(const std::string& codec) {
    vpx_codec_dec_init(&ctx_, codec == "vp9" ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), nullptr, 0);
  }
  ~Decoder() { vpx_codec_destroy(&ctx_); }
  // The decoded Y plane, or empty.
  std::vector<std::uint8_t> decode(const Video& v) {
    std::vector<std::uint8_t> y;
    if (vpx_codec_decode(&ctx_, reinterpret_cast<const std::uint8_t*>(v.frame.data()),
                         static_cast<unsigned>(v.frame.size()), nullptr, 0) != VPX_CODEC_OK)
      return y;
    vpx_codec_iter_t it = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&ctx_, &it);
    if (!img || img->d_w != v.header.width || img->d_h != v.header.height) return y;
    for (unsigned r = 0; r < img->d_h; ++r)
      y.insert(y.end(), img->planes[0] + r * img->stride[0],
               img->planes[0] + r * img->stride[0] + img->d_w);
    return y;
  }

 private:
  vpx_codec_ctx_t ctx_{};
};

// How close the decoded picture is to the desktop as the computer draws it (the clock may
// have turned a second since: a few pixels).
double psnrToDesktop(const std::vector<std::uint8_t>& y, bool realistic, int w, int h) {
  Desktop d;
  d.setLabel("PC-VIDEO");
  d.setRealistic(realistic);
  const auto rgb = d.rgb(0, 1, w, h, localClock());
  protocol::I420Image img;
  if (!protocol::i420FromRgb24(rgb.data(), w * 3, w, h, img) ||
      y.size() != static_cast<std::size_t>(w) * h)
    return 0;
  double se = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double dlt = static_cast<double>(y[i]) - img.y()[i];
    se += dlt * dlt;
  }
  return se <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(y.size()) / se);
}

}  // namespace

TEST(SimVideo, OffersVideoAndStartsWithAKeyFrameOfTheScene) {
  struct Case {
    const char* name;
    std::vector<std::string> viewer;
    std::string codec;
    bool realistic;
  };
  const Case cases[] = {
      {"vp9 first", {"vp8", "vp9"}, "vp9", true},
      {"vp8 when the viewer has only it", {"vp8"}, "vp8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(json{{"desktop", c.realistic ? "realistic" : "flat"}});
    s.open();
    EXPECT_NE(std::find(s.screen["caps"].begin(), s.screen["caps"].end(), "video"),
              s.screen["caps"].end())
        << s.screen;
    EXPECT_EQ(s.screen["codecs"], json::array({"vp9", "vp8"}));
    s.start(c.viewer);
    auto key = s.nextVideo();
    ASSERT_TRUE(key);
    ASSERT_EQ(s.answers.size(), 1u);
    EXPECT_EQ(s.answers[0], (json{{"type", "video"}, {"codec", c.codec}}));
    EXPECT_TRUE(key->header.key);
    EXPECT_EQ(key->header.seq, 0u);
    EXPECT_EQ(key->header.width, 640);
    EXPECT_EQ(key->header.height, 360);
    Decoder dec(c.codec);
    const auto y = dec.decode(*key);
    ASSERT_FALSE(y.empty());
    EXPECT_GT(psnrToDesktop(y, c.realistic, 640, 360), 25);
  }
}

TEST(SimVideo, KeyRequestsAcksFromOutsideAndStop) {
  Session s(json{{"desktop", "realistic"}, {"fps", 60}});
  auto& v = s.open();
  s.start();
  auto first = s.nextVideo();
  ASSERT_TRUE(first);
  // Acks beyond what was sent, and of frames acknowledged already, change nothing: what was
  // sent still decodes in sequence, and the computer sends on.
  s.ack(1000000);
  s.ack(0);
  s.ack(0);
  Decoder dec("vp9");
  ASSERT_FALSE(dec.decode(*first).empty());
  std::uint32_t last = first->header.seq;
  // Typing makes frames; a key request is answered by a key frame, sequence numbers go on.
  v.send(json{{"type", "input"}, {"action", "text"}, {"text", "abc"}});
  v.send(json{{"type", "video"}, {"action", "key"}});
  v.send(json{{"type", "video"}, {"action", "key"}});
  bool keyed = false;
  for (int i = 0; i < 20 && !keyed; ++i) {
    auto f = s.nextVideo();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.seq, last + 1);
    last = f->header.seq;
    EXPECT_FALSE(dec.decode(*f).empty());
    keyed = f->header.key;
    s.ack(last);
    if (!keyed) v.send(json{{"type", "input"}, {"action", "text"}, {"text", "x"}});
  }
  EXPECT_TRUE(keyed);
  // Requests the computer ignores: an unknown action, a bad codecs field.
  v.send(json{{"type", "video"}, {"action", "pause"}});
  v.send(json{{"type", "video"}, {"action", "start"}, {"codecs", "vp9"}});
  // `stop`: a `jpeg` answer and JPEG images again.
  v.send(json{{"type", "video"}, {"action", "stop"}});
  EXPECT_TRUE(s.nextImage());
  ASSERT_FALSE(s.answers.empty());
  EXPECT_EQ(s.answers.back(), (json{{"type", "video"}, {"codec", "jpeg"}}));
}

TEST(SimVideo, ACorruptFrameKeepsItsHeaderAndAKeyRequestMendsIt) {
  Session s(json{{"desktop", "realistic"}, {"fps", 60}});
  auto& v = s.open();
  s.start();
  auto first = s.nextVideo();
  ASSERT_TRUE(first);
  Decoder dec("vp9");
  ASSERT_FALSE(dec.decode(*first).empty());
  s.ack(first->header.seq);
  ASSERT_EQ(
      s.cloud.ctl(json{{"cmd", "misbehave"}, {"machine", kId}, {"mode", "video-corrupt"}})["ok"],
      true);
  // The next frame: its header continues the sequence at the screen's size, its body does
  // not decode.
  v.send(json{{"type", "input"}, {"action", "text"}, {"text", "abc"}});
  auto bad = s.nextVideo();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->header.seq, first->header.seq + 1);
  EXPECT_EQ(bad->header.width, 640);
  EXPECT_EQ(bad->header.height, 360);
  EXPECT_FALSE(bad->frame.empty());
  Decoder fresh("vp9");
  EXPECT_TRUE(fresh.decode(*bad).empty());
  s.ack(bad->header.seq);
  // The viewer's key request is in the computer's log, and the key frame that answers it
  // decodes on a fresh decoder; only one frame went corrupt.
  const std::size_t from = s.cloud.ctl(json{{"cmd", "received"}, {"machine", kId}})["next"];
  v.send(json{{"type", "video"}, {"action", "key"}});
  s.cloud.waitFor(json{{"cmd", "received"}, {"machine", kId}, {"since", from}}, [](const json& r) {
    for (const auto& i : r["items"])
      if (i.contains("msg") && i["msg"] == json{{"type", "video"}, {"action", "key"}}) return true;
    return false;
  });
  std::uint32_t last = bad->header.seq;
  for (int i = 0; i < 20; ++i) {
    auto f = s.nextVideo();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.seq, last + 1);
    last = f->header.seq;
    s.ack(last);
    if (!f->header.key) continue;
    Decoder after("vp9");
    ASSERT_FALSE(after.decode(*f).empty());
    v.send(json{{"type", "input"}, {"action", "text"}, {"text", "d"}});
    auto next = s.nextVideo();
    ASSERT_TRUE(next);
    EXPECT_FALSE(after.decode(*next).empty());
    return;
  }
  ADD_FAILURE() << "no key frame after the request";
}

TEST(SimVideo, StillScreenStopsAfterItsRefinement) {
  // A full-sized office screen, whose key frame is capped below a crisp picture.
  Session s(json{{"desktop", "realistic"}, {"monitors", {{1920, 1080}}}});
  s.open();
  s.start();
  // The key frame, then its refinement; each acknowledged. The computer's log of what it
  // sent tells when the refinement (a frame of an unchanged screen) has gone.
  auto sent = [&] {
    const json r = s.cloud.ctl(json{{"cmd", "images"}, {"machine", kId}});
    std::size_t frames = 0;
    bool refined = false;
    for (const auto& i : r["items"])
      if (i["quality"] == 0) {
        ++frames;
        refined = refined || !i["changed"].get<bool>();
      }
    return std::pair{frames, refined};
  };
  std::size_t frames = 0;
  Decoder dec("vp9");
  std::vector<double> psnr;
  for (auto [n, refined] = sent(); !refined || frames < n; std::tie(n, refined) = sent()) {
    auto f = s.nextVideo(30000ms);
    ASSERT_TRUE(f);
    ++frames;
    s.ack(f->header.seq);
    ASSERT_LE(frames, 3u);
    psnr.push_back(psnrToDesktop(dec.decode(*f), true, 1920, 1080));
  }
  EXPECT_GE(frames, 2u);
  // The refinement sharpens the whole picture.
  ASSERT_GE(psnr.size(), 2u);
  EXPECT_GT(psnr.back(), psnr.front() + 3) << psnr.front() << " dB, then " << psnr.back();
  // And then nothing while the screen stays still.
  EXPECT_FALSE(s.nextVideo(500ms));
}

// A frame the encoder gives back empty is not sent: the next frame codes what changed since
// the last frame the viewer has, not since the dropped one.
TEST(SimVideo, FrameAfterAnEmptyOneCodesWhatTheViewerHasNotSeen) {
  Session s;  // the flat desktop, which shows typed text
  auto& v = s.open();
  s.start();
  Decoder dec("vp9");
  std::vector<std::uint8_t> before;
  // The key frame and its refinement (and those of the clock's seconds), until a pause.
  while (auto f = s.nextVideo(400ms)) {
    before = dec.decode(*f);
    s.ack(f->header.seq);
  }
  ASSERT_FALSE(before.empty());
  s.cloud.ctl({{"cmd", "misbehave"}, {"machine", kId}, {"mode", "video-drop"}});
  v.send(json{{"type", "input"}, {"action", "text"}, {"text", "Hello there"}});
  auto f = s.nextVideo();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->header.key);
  const auto after = dec.decode(*f);
  ASSERT_EQ(after.size(), before.size());
  // The desktop as the computer draws it with the text typed.
  Desktop d;
  d.setLabel("PC-VIDEO");
  d.text("Hello there");
  protocol::I420Image want;
  const auto rgb = d.rgb(0, 1, 640, 360, localClock());
  ASSERT_TRUE(protocol::i420FromRgb24(rgb.data(), 640 * 3, 640, 360, want));
  // Where the text changed the picture, the frame shows it.
  std::size_t changed = 0, right = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const int was = before[i], now = want.y()[i], got = after[i];
    if (std::abs(now - was) < 40) continue;
    ++changed;
    right += std::abs(got - now) < std::abs(got - was);
  }
  ASSERT_GT(changed, 20u);
  EXPECT_GT(right, changed * 4 / 5) << right << " of " << changed;
}

TEST(SimVideo, MonitorSwitchSendsScreenThenAKeyFrameOfTheNewSize) {
  Session s(json{{"monitors", {{640, 360}, {480, 320}}}});
  auto& v = s.open();
  s.start();
  auto first = s.nextVideo();
  ASSERT_TRUE(first);
  s.ack(first->header.seq);
  v.send(json{{"type", "monitor"}, {"monitor", 1}});
  // Frames of the old size may still come; the first of the new one is a key frame that
  // decodes on its own, and the sequence goes on.
  std::uint32_t last = first->header.seq;
  for (int i = 0; i < 20; ++i) {
    auto f = s.nextVideo();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.seq, last + 1);
    last = f->header.seq;
    s.ack(last);
    if (f->header.width != 480) continue;
    EXPECT_EQ(f->header.height, 320);
    EXPECT_TRUE(f->header.key);
    Decoder dec("vp9");
    EXPECT_FALSE(dec.decode(*f).empty());
    return;
  }
  ADD_FAILURE() << "no frame of the new monitor";
}

TEST(SimVideo, JpegOnlyComputerOffersNoVideo) {
  Session s(json{{"codec", "jpeg"}});
  auto& v = s.open();
  EXPECT_EQ(
      s.screen,
      json::parse(
          R"({"type":"screen","width":640,"height":360,"platform":"windows",)"
          R"("caps":["file","clipboard","download","monitors","chat"],"monitors":1,"monitor":0})"));
  s.start();
  // No answer, no video: images as before, each after its ack.
  EXPECT_TRUE(s.nextImage());
  v.send(json{{"type", "ack"}});
  v.send(json{{"type", "input"}, {"action", "text"}, {"text", "a"}});
  EXPECT_TRUE(s.nextImage());
  EXPECT_TRUE(s.answers.empty());
}

}  // namespace talvora::devcloud::test

namespace talvora::devcloud::test {

// Typing shows on the realistic screen: a line at the top of the document changes with each
// character, Backspace takes one away, and only that line's rows change.
TEST(SimDesktop, TypedTextShowsOnTheRealisticScreen) {
  constexpr int w = 1280, h = 720;
  Desktop d;
  d.setRealistic(true);
  const auto before = d.rgb(0, 1, w, h, "10:42:00");
  d.text("ab");
  const auto ab = d.rgb(0, 1, w, h, "10:42:00");
  d.text("c");
  const auto abc = d.rgb(0, 1, w, h, "10:42:00");
  d.key("Backspace", true);
  const auto back = d.rgb(0, 1, w, h, "10:42:00");
  EXPECT_NE(before, ab);
  EXPECT_NE(ab, abc);
  EXPECT_EQ(ab, back);
  // The rows that differ from the untyped screen: one line's worth, within the screen.
  int first = h, last = -1;
  for (int y = 0; y < h; ++y)
    if (!std::equal(before.begin() + y * w * 3, before.begin() + (y + 1) * w * 3,
                    abc.begin() + y * w * 3)) {
      first = std::min(first, y);
      last = std::max(last, y);
    }
  ASSERT_GE(last, 0);
  EXPECT_LE(last - first, 16);
  // A line longer than the view shows its end; odd bytes are drawn, not trusted.
  d.text(std::string(1000, 'x') + "\x01\xff" + "\xc3\xa9");
  const auto longLine = d.rgb(0, 1, w, h, "10:42:00");
  EXPECT_EQ(longLine.size(), before.size());
}

}  // namespace talvora::devcloud::test
