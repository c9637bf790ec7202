#include "protocol/screen_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <string>

namespace pr = talvora::protocol;
using What = pr::ScreenStream::Decision::What;

namespace {

pr::ScreenStream::Settings videoSettings() {
  pr::ScreenStream::Settings s;
  s.codecs = pr::videoCodecsOffered();
  return s;
}

// A stream on a fake clock and an emulated line: a frame is delivered after those before it,
// at `bytesPerMs`, and its ack comes `rttMs` after its last byte.
struct Rig {
  explicit Rig(pr::ScreenStream::Settings s = videoSettings()) : stream(std::move(s)) {}

  pr::ScreenStream stream;
  std::int64_t now = 1000;
  double bytesPerMs = 1250;  // 10 Mbit/s
  std::int64_t rttMs = 40;
  double lineFreeAt = 0;
  double decodeMs = 0, vsyncMs = 0, decodedAt = 0;
  struct Pending {
    std::int64_t at;
    std::optional<std::uint32_t> seq;
  };
  std::deque<Pending> acks;
  // What the stream sent.
  struct Sent {
    std::int64_t at;
    std::size_t bytes;
    bool video, key, sharp;
    int quality, kbps;
    std::uint32_t seq;
  };
  std::vector<Sent> sent;
  std::size_t mostInFlight = 0, mostBytesInFlight = 0;

  // The size of the next frame: a function of the decision.
  std::function<std::size_t(const pr::ScreenStream::Decision&)> size =
      [](const pr::ScreenStream::Decision& d) {
        return d.key ? std::size_t{120000} : d.sharp ? std::size_t{60000} : std::size_t{10000};
      };
  std::function<bool()> changed = [] { return true; };
  // A detail (a clock) moved since the last frame sent, the screen otherwise as it was.
  bool detail = false;

  void openVideo() {
    stream.opened(now);
    ASSERT_EQ(stream.videoStart(now, {"vp9", "vp8"}), pr::Codec::Vp9);
  }

  // One step of the caller's loop: the acks due, then what the stream asks for.
  void step() {
    while (!acks.empty() && acks.front().at <= now) {
      stream.acked(now, acks.front().seq);
      acks.pop_front();
    }
    const auto d = stream.next(now);
    if (d.what != What::Capture) return;
    using Change = pr::ScreenStream::Change;
    const Change c = changed() ? Change::Changed : detail ? Change::Detail : Change::None;
    auto how = stream.captured(now, c);
    if (!how) return;
    detail = false;
    const std::size_t bytes = size(*how);
    std::uint32_t seq = 0;
    if (how->video)
      seq = stream.sentVideo(now, bytes, how->key);
    else
      stream.sentImage(now, bytes, how->quality, !how->sharp && c != Change::Detail);
    sent.push_back({now, bytes, how->video, how->key, how->sharp, how->quality, how->kbps, seq});
    stream.written(now, how->video ? std::optional<std::uint32_t>(seq) : std::nullopt);
    mostInFlight = std::max(mostInFlight, stream.framesInFlight());
    mostBytesInFlight = std::max(mostBytesInFlight, stream.bytesInFlight());
    lineFreeAt =
        std::max(lineFreeAt, static_cast<double>(now)) + static_cast<double>(bytes) / bytesPerMs;
    // The viewer decodes frames one after the other and acknowledges each at the display
    // frame that shows it.
    double shown = lineFreeAt;
    if (decodeMs > 0 || vsyncMs > 0) {
      decodedAt = std::max(decodedAt, lineFreeAt) + decodeMs;
      shown = vsyncMs > 0 ? std::ceil(decodedAt / vsyncMs) * vsyncMs : decodedAt;
    }
    acks.push_back({static_cast<std::int64_t>(shown) + rttMs,
                    how->video ? std::optional<std::uint32_t>(seq) : std::nullopt});
  }
  void run(std::int64_t ms) {
    for (const std::int64_t end = now + ms; now < end; ++now) step();
  }
  std::size_t sentSince(std::int64_t t) const {
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [t](const Sent& s) { return s.at >= t; }));
  }
};

}  // namespace

// ---- JPEG: the behaviour of one image at a time, paced by ImagePacing ----

TEST(ScreenStreamJpeg, OneImageAtATimeAtTheFpsCap) {
  Rig r(pr::ScreenStream::Settings{});
  r.bytesPerMs = 125000;  // loopback
  r.rttMs = 1;
  r.size = [](const pr::ScreenStream::Decision&) { return std::size_t{200000}; };
  r.stream.opened(r.now);
  r.run(2000);
  EXPECT_EQ(r.mostInFlight, 1u);
  // 15 a second at most, none of them video.
  EXPECT_GE(r.sent.size(), 28u);
  EXPECT_LE(r.sent.size(), 31u);
  for (std::size_t i = 1; i < r.sent.size(); ++i) {
    EXPECT_FALSE(r.sent[i].video);
    EXPECT_GE(r.sent[i].at - r.sent[i - 1].at, 1000 / 15);
  }
  EXPECT_EQ(r.sent.back().quality, 75);
}

TEST(ScreenStreamJpeg, StillScreenGetsOneSharpImageThenNothing) {
  Rig r(pr::ScreenStream::Settings{});
  r.stream.opened(r.now);
  // The first capture goes whatever it finds.
  r.changed = [] { return false; };
  r.run(3000);
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_FALSE(r.sent[0].sharp);
  EXPECT_EQ(r.sent[0].quality, 75);
  EXPECT_TRUE(r.sent[1].sharp);
  EXPECT_EQ(r.sent[1].quality, 85);
  // Sharp after the screen was seen still for the quiet time, not before.
  EXPECT_GE(r.sent[1].at - r.sent[0].at, 200);
  EXPECT_LE(r.sent[1].at - r.sent[0].at, 400);
}

TEST(ScreenStreamJpeg, FixedQualityRepeatsAStillScreenOnceASecond) {
  pr::ScreenStream::Settings s;
  s.jpeg.fixed = 60;
  Rig r(s);
  r.stream.opened(r.now);
  r.changed = [] { return false; };
  r.run(5050);
  ASSERT_GE(r.sent.size(), 5u);
  ASSERT_LE(r.sent.size(), 6u);
  for (std::size_t i = 0; i < r.sent.size(); ++i) {
    EXPECT_EQ(r.sent[i].quality, 60);
    if (i) {
      EXPECT_NEAR(static_cast<double>(r.sent[i].at - r.sent[i - 1].at), 1000, 60);
    }
  }
}

TEST(ScreenStreamJpeg, AMovingDetailIsSentAtTheStillQualityAndTheScreenStaysSharp) {
  struct Case {
    const char* name;
    double bytesPerMs;
    std::int64_t rttMs;
    bool sharpFirst;  // the clock turns after the still screen's sharp image, or before it
  };
  // Lines slow enough that a changing screen goes below the sharp quality.
  const Case cases[] = {
      {"after the sharp image: sharp again, and nothing more", 60, 90, true},
      {"right after the change: at the last quality, then the sharp image", 400, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(pr::ScreenStream::Settings{});
    r.bytesPerMs = c.bytesPerMs;
    r.rttMs = c.rttMs;
    r.size = [](const pr::ScreenStream::Decision& d) {
      return static_cast<std::size_t>(d.quality) * 1000;
    };
    r.stream.opened(r.now);
    r.run(3000);
    const int moving = r.sent.back().quality;
    ASSERT_LT(moving, 85);
    r.changed = [] { return false; };
    if (c.sharpFirst) {
      r.run(3000);
      ASSERT_EQ(r.sent.back().quality, 85);
    }
    const std::size_t before = r.sent.size();
    r.detail = true;
    r.run(4000);
    ASSERT_GT(r.sent.size(), before);
    EXPECT_EQ(r.sent[before].quality, c.sharpFirst ? 85 : moving);
    // The screen ends sharp, without a blurred image of the turned clock and another sharp
    // one after it.
    EXPECT_EQ(r.sent.back().quality, 85);
    EXPECT_EQ(r.sent.size() - before, c.sharpFirst ? 1u : 2u);
  }
  // As video the detail is a change: a frame, then its refinement.
  Rig v;
  v.openVideo();
  v.changed = [] { return false; };
  v.run(2000);
  const std::size_t before = v.sent.size();
  v.detail = true;
  v.run(2000);
  ASSERT_EQ(v.sent.size() - before, 2u);
  EXPECT_FALSE(v.sent[before].sharp);
  EXPECT_TRUE(v.sent[before + 1].sharp);
}

TEST(ScreenStreamJpeg, AckOfAnImageNotYetWrittenCountsOnceWritten) {
  pr::ScreenStream st{pr::ScreenStream::Settings{}};
  std::int64_t t = 0;
  st.opened(t);
  ASSERT_EQ(st.next(t).what, What::Capture);
  ASSERT_TRUE(st.captured(t, true));
  st.sentImage(t, 1000, 75, true);
  // Acks of an image still queued here (the viewer cannot have it): nothing moves.
  st.acked(t + 5, std::nullopt);
  st.acked(t + 6, std::nullopt);
  EXPECT_EQ(st.framesInFlight(), 1u);
  EXPECT_EQ(st.next(t + 200).what, What::Nothing);
  // Written: the held ack counts (once), and the next image may go.
  st.written(t + 10, std::nullopt);
  EXPECT_EQ(st.framesInFlight(), 0u);
  EXPECT_EQ(st.next(t + 200).what, What::Capture);
  // A room-less connection holds the next capture.
  pr::ScreenStream full{pr::ScreenStream::Settings{}};
  full.opened(0);
  full.room(false);
  EXPECT_EQ(full.next(0).what, What::Nothing);
  full.room(true);
  EXPECT_EQ(full.next(0).what, What::Capture);
}

TEST(ScreenStreamJpeg, AViewerThatNeverStartsVideoNeverGetsIt) {
  Rig r;  // video offered
  r.stream.opened(r.now);
  r.run(1000);
  ASSERT_FALSE(r.sent.empty());
  for (const auto& s : r.sent) EXPECT_FALSE(s.video);
  EXPECT_EQ(r.mostInFlight, 1u);
  // Key requests and seq acks without video change nothing.
  r.stream.keyRequested(r.now);
  r.stream.acked(r.now, 99u);
  r.run(500);
  for (const auto& s : r.sent) EXPECT_FALSE(s.video);
  // A computer that offers no video answers `start` with JPEG.
  pr::ScreenStream none{pr::ScreenStream::Settings{}};
  none.opened(0);
  EXPECT_EQ(none.videoStart(0, {"vp9"}), pr::Codec::Jpeg);
  EXPECT_EQ(none.mode(), pr::ScreenStream::Mode::Jpeg);
}

// ---- video ----

TEST(ScreenStreamVideo, InFlightBoundedByCountAndByRateTimesRoundTrip) {
  struct Case {
    const char* name;
    double bytesPerMs;
    std::int64_t rttMs;
    std::size_t maxFrames;
  };
  const Case cases[] = {
      {"loopback", 125000, 2, 4},
      {"broadband", 1250, 40, 4},
      {"mobile", 500, 90, 4},
      {"slow and near: about one frame a round trip", 150, 30, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.bytesPerMs = c.bytesPerMs;
    r.rttMs = c.rttMs;
    r.openVideo();
    r.run(1000);  // past the key frame and the first measurements
    r.mostInFlight = r.mostBytesInFlight = 0;
    r.run(4000);
    EXPECT_LE(r.mostInFlight, c.maxFrames);
    // Never more bytes in flight than the line holds in a round trip, but always one frame.
    const double bdp = c.bytesPerMs * static_cast<double>(c.rttMs);
    EXPECT_LE(static_cast<double>(r.mostBytesInFlight), std::max(1.6 * bdp, 10000.0 * 1.01));
    EXPECT_GT(r.sentSince(r.now - 4000), 0u);
  }
}

TEST(ScreenStreamVideo, RateFollowsASlowedLineAndCapturesLessOften) {
  Rig r;
  r.openVideo();
  EXPECT_EQ(r.stream.targetKbps(), 3000);  // before any measurement
  r.run(3000);
  // 10 Mbit/s: the target is a good part of it (the key frame's burst measured the line; the
  // small frames after it do not fill it), frames come at the frame rate.
  EXPECT_GT(r.stream.targetKbps(), 4000);
  EXPECT_LE(r.stream.targetKbps(), 10000);
  EXPECT_GE(r.sentSince(r.now - 1000), 25u);
  // The line slows to 1 Mbit/s: the rate and target come down within a couple of seconds,
  // and 10 KB frames no longer fit 30 times a second: captures thin out to what the target
  // carries (never an encoded frame dropped).
  r.bytesPerMs = 125;
  r.run(4000);
  EXPECT_LT(r.stream.deliveryRate(), 125 * 1.5);
  EXPECT_LT(r.stream.targetKbps(), 1000);
  EXPECT_GT(r.stream.captureInterval(), 1000 / 30);
  const std::size_t perSecond = r.sentSince(r.now - 1000);
  EXPECT_LE(perSecond, 14u);
  EXPECT_GE(perSecond, 5u);
  // What was sent still gets delivered with a bounded queue: the last frame's ack is within
  // a few frames' transfer of its sending.
  EXPECT_LT(r.lineFreeAt - static_cast<double>(r.sent.back().at), 4 * 10000 / 125.0 + 1);
  // The line recovers; so does the target, bounded by its ceiling.
  r.bytesPerMs = 125000;
  r.rttMs = 2;
  r.run(3000);
  EXPECT_GT(r.stream.targetKbps(), 5000);
  EXPECT_LE(r.stream.targetKbps(), 20000);
}

TEST(ScreenStreamVideo, SmallFramesDoNotHoldTheRateLow) {
  // Typing: frames of a few dozen bytes, each alone in flight, whose delivery says nothing of
  // what the line carries. The rate measured before stays, and so does the target when the
  // screen starts moving again.
  struct Case {
    const char* name;
    double bytesPerMs;
    std::int64_t rttMs;
  };
  for (const Case c : {Case{"broadband", 1250, 40}, Case{"mobile", 500, 90}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.bytesPerMs = c.bytesPerMs;
    r.rttMs = c.rttMs;
    r.openVideo();
    r.run(2000);
    const double rate = r.stream.deliveryRate();
    const int target = r.stream.targetKbps();
    ASSERT_GT(rate, c.bytesPerMs / 2);
    r.size = [](const pr::ScreenStream::Decision& d) {
      return d.key ? std::size_t{120000} : std::size_t{40};
    };
    r.run(4000);
    EXPECT_GT(r.stream.deliveryRate(), rate * 0.8);
    EXPECT_GT(r.stream.targetKbps(), target * 8 / 10);
    // Scrolling again: frames at the frame rate, at a target the line carries.
    r.size = [](const pr::ScreenStream::Decision&) { return std::size_t{10000}; };
    r.run(1000);
    EXPECT_GT(r.sent.back().kbps, target * 8 / 10);
    EXPECT_GE(r.sentSince(r.now - 1000), 25u);
  }
}

TEST(ScreenStreamVideo, KeyFramesAtStartAfterScreenAndOnRequestCoalesced) {
  Rig r;
  r.openVideo();
  r.run(500);
  ASSERT_FALSE(r.sent.empty());
  EXPECT_TRUE(r.sent[0].video);
  EXPECT_TRUE(r.sent[0].key);
  EXPECT_EQ(r.sent[0].seq, 0u);
  for (std::size_t i = 1; i < r.sent.size(); ++i) {
    EXPECT_FALSE(r.sent[i].key);
    EXPECT_EQ(r.sent[i].seq, r.sent[i - 1].seq + 1);
  }
  auto keysSince = [&](std::int64_t t) {
    std::size_t n = 0;
    for (const auto& s : r.sent) n += s.at >= t && s.key;
    return n;
  };
  // A `screen`: the next frame is a key frame, whether or not the screen changed.
  r.changed = [] { return false; };
  std::int64_t t = r.now;
  r.stream.screenSent(r.now);
  r.run(200);
  EXPECT_EQ(keysSince(t), 1u);
  // Three requests at once: one key frame.
  r.changed = [] { return true; };
  t = r.now;
  r.stream.keyRequested(r.now);
  r.stream.keyRequested(r.now);
  r.stream.keyRequested(r.now);
  for (int i = 0; i < 60; ++i, ++r.now) {
    r.step();
    if (!r.sent.empty() && r.sent.back().key && r.sent.back().at >= t) break;
  }
  ASSERT_EQ(keysSince(t), 1u);
  r.run(1000);
  EXPECT_EQ(keysSince(t), 1u);
  // Once it is acknowledged, a new request gets a new key frame.
  r.stream.keyRequested(r.now);
  r.run(300);
  EXPECT_EQ(keysSince(t), 2u);
  // Sequence numbers never restart, not at key frames either.
  for (std::size_t i = 1; i < r.sent.size(); ++i)
    if (r.sent[i].video && r.sent[i - 1].video) {
      EXPECT_EQ(r.sent[i].seq, r.sent[i - 1].seq + 1);
    }
}

// A key request is answered by a key frame the viewer cannot have had when it asked (one being
// encoded, or still in the connection's queue); one already written may have been decoded
// before a later frame failed, so the request needs a new key frame.
TEST(ScreenStreamVideo, KeyRequestCoalescedOnlyWithAKeyFrameNotYetWritten) {
  pr::ScreenStream st{videoSettings()};
  std::int64_t t = 0;
  st.opened(t);
  ASSERT_EQ(st.videoStart(t, {"vp9"}), pr::Codec::Vp9);
  // The next frame the stream asks for, sent (and written when `write`): whether it is a key.
  auto send = [&](
                  bool write, std::size_t bytes = 1000,
                  const std::function<void()>& whileEncoding = [] {}) {
    t += 100;
    const auto d = st.next(t);
    EXPECT_EQ(d.what, What::Capture) << "at " << t;
    auto how = st.captured(t, true);
    EXPECT_TRUE(how);
    const bool key = how && how->key;
    whileEncoding();
    const std::uint32_t seq = st.sentVideo(t, bytes, key);
    if (write) st.written(t, seq);
    return std::pair{key, seq};
  };
  // A request while the first key frame is being encoded, and one while it waits in the queue.
  // (It is large and acknowledged quickly: the line takes several frames in flight.)
  auto [key0, seq0] = send(false, 100000, [&] { st.keyRequested(t); });
  EXPECT_TRUE(key0);
  st.keyRequested(t);
  st.written(t, seq0);
  st.acked(t + 10, seq0);
  EXPECT_FALSE(send(true).first) << "answered by the key frame sent";
  // A request while a key frame is written and not yet acknowledged: the viewer may have had
  // it and failed on a frame after it.
  st.keyRequested(t);
  EXPECT_TRUE(send(true).first);
  st.keyRequested(t);
  const auto [key3, seq3] = send(true);
  EXPECT_TRUE(key3) << "asked for after the key frame before it was written";
  st.acked(t, seq3);
  EXPECT_FALSE(send(true).first);
}

TEST(ScreenStreamVideo, StillScreenIsRefinedThenCostsNothing) {
  for (int refinements : {1, 2}) {
    SCOPED_TRACE(refinements);
    auto s = videoSettings();
    s.refinements = refinements;
    Rig r(s);
    r.openVideo();
    r.run(300);  // typing
    r.changed = [] { return false; };
    const std::int64_t still = r.now;
    r.run(5000);
    std::vector<Rig::Sent> after;
    for (const auto& x : r.sent)
      if (x.at >= still) after.push_back(x);
    ASSERT_EQ(after.size(), static_cast<std::size_t>(refinements));
    for (const auto& x : after) {
      EXPECT_TRUE(x.sharp);
      EXPECT_FALSE(x.key);
    }
    EXPECT_GE(after[0].at - still, 200);
    EXPECT_LE(after[0].at - still, 400);
    // A change after that is sent at once, and refined again when it settles.
    r.changed = [] { return true; };
    r.stream.changeLikely(r.now);
    const std::int64_t typed = r.now;
    r.now += 1;
    r.step();
    r.changed = [] { return false; };
    r.run(2000);
    ASSERT_GE(r.sentSince(typed), 2u);
    EXPECT_FALSE(r.sent[r.sent.size() - static_cast<std::size_t>(refinements) - 1].sharp);
    EXPECT_TRUE(r.sent.back().sharp);
  }
}

TEST(ScreenStreamVideo, AcksFromOutsideAcknowledgeOnlyWhatWasWritten) {
  pr::ScreenStream st{videoSettings()};
  std::int64_t t = 0;
  st.opened(t);
  ASSERT_EQ(st.videoStart(t, {"vp8"}), pr::Codec::Vp8);
  auto send = [&](bool write, std::size_t bytes = 1000) {
    auto d = st.next(t);
    EXPECT_EQ(d.what, What::Capture) << "at " << t;
    auto how = st.captured(t, true);
    EXPECT_TRUE(how);
    const std::uint32_t seq = st.sentVideo(t, bytes, how && how->key);
    if (write) st.written(t, seq);
    return seq;
  };
  // A large first frame acknowledged quickly: the line takes several frames in flight.
  EXPECT_EQ(send(true, 100000), 0u);
  // A seq never sent acknowledges what was written, nothing beyond.
  st.acked(t += 10, 1000000u);
  EXPECT_EQ(st.framesInFlight(), 0u);
  t += 100;
  EXPECT_EQ(send(true), 1u);
  t += 100;
  EXPECT_EQ(send(false), 2u);  // still queued here
  // An ack of the queued frame acknowledges frame 1 only.
  st.acked(t, 2u);
  EXPECT_EQ(st.framesInFlight(), 1u);
  // Acks of frames already acknowledged, and the largest seq, change nothing.
  st.acked(t, 0u);
  st.acked(t, 1u);
  st.acked(t, 0xffffffffu);
  EXPECT_EQ(st.framesInFlight(), 1u);
  st.written(t, 2u);
  // A plain ack while video is on: the oldest frame in flight.
  st.acked(t += 5, std::nullopt);
  EXPECT_EQ(st.framesInFlight(), 0u);
  st.acked(t, std::nullopt);  // nothing in flight: nothing happens
  EXPECT_EQ(st.framesInFlight(), 0u);
  // Writes of frames never sent are ignored.
  st.written(t, 77u);
  t += 100;
  EXPECT_EQ(send(true), 3u);
}

TEST(ScreenStreamVideo, StopAndEncoderFailureFallBackToJpeg) {
  struct Case {
    const char* name;
    bool failure;
  };
  for (const Case c : {Case{"stop", false}, Case{"encoder failed", true}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.openVideo();
    r.run(500);
    ASSERT_TRUE(r.sent.back().video);
    if (c.failure)
      r.stream.encoderFailed(r.now);
    else
      r.stream.videoStop(r.now);
    EXPECT_EQ(r.stream.mode(), pr::ScreenStream::Mode::Jpeg);
    // The frames in flight are acknowledged first, then a full image, whatever the capture
    // finds.
    r.changed = [] { return false; };
    const std::int64_t t = r.now;
    r.run(1000);
    ASSERT_GE(r.sentSince(t), 1u);
    const auto first =
        std::find_if(r.sent.begin(), r.sent.end(), [t](const Rig::Sent& s) { return s.at >= t; });
    EXPECT_FALSE(first->video);
    EXPECT_FALSE(first->sharp);
    for (auto it = first; it != r.sent.end(); ++it) EXPECT_FALSE(it->video);
    // For the rest of the session: `start` is answered with JPEG.
    EXPECT_EQ(r.stream.videoStart(r.now, {"vp9"}), pr::Codec::Jpeg);
    EXPECT_FALSE(r.stream.offersVideo());
  }
  // Video frames the viewer never acknowledges (it stopped showing video) do not hold the
  // images back.
  for (const Case c : {Case{"stop", false}, Case{"encoder failed", true}}) {
    SCOPED_TRACE(std::string(c.name) + ", frames never acknowledged");
    pr::ScreenStream st{videoSettings()};
    std::int64_t t = 0;
    st.opened(t);
    ASSERT_EQ(st.videoStart(t, {"vp9"}), pr::Codec::Vp9);
    // A large first frame acknowledged quickly, then two the viewer never acknowledges, the
    // last still in the connection's queue at the switch.
    std::uint32_t queued = 0;
    for (int i = 0; i < 3; ++i, t += 40) {
      ASSERT_EQ(st.next(t).what, What::Capture);
      auto how = st.captured(t, true);
      ASSERT_TRUE(how);
      const std::uint32_t seq = st.sentVideo(t, i == 0 ? 100000 : 1000, how->key);
      queued = seq;
      if (i == 2) break;
      st.written(t, seq);
      if (i == 0) st.acked(t + 10, seq);
    }
    ASSERT_EQ(st.framesInFlight(), 2u);
    if (c.failure)
      st.encoderFailed(t);
    else
      st.videoStop(t);
    t += 100;
    EXPECT_EQ(st.next(t).what, What::Nothing) << "a frame still queued leaves first";
    st.written(t, queued);
    const auto d = st.next(t);
    ASSERT_EQ(d.what, What::Capture);
    EXPECT_FALSE(d.video);
    auto how = st.captured(t, false);
    ASSERT_TRUE(how);
    EXPECT_FALSE(how->video);
    st.sentImage(t, 5000, how->quality, true);
    st.written(t, std::nullopt);
    // One image at a time still: the next one waits for this one's ack.
    t += 100;
    EXPECT_NE(st.next(t).what, What::Capture);
    st.acked(t, std::nullopt);
    EXPECT_NE(st.next(t += 100).what, What::Nothing);
  }
  // A `start` with no codec in common stays on JPEG, and may be tried again.
  pr::ScreenStream st{videoSettings()};
  st.opened(0);
  EXPECT_EQ(st.videoStart(0, {"av1"}), pr::Codec::Jpeg);
  EXPECT_EQ(st.mode(), pr::ScreenStream::Mode::Jpeg);
  EXPECT_EQ(st.videoStart(0, {"vp8", "vp9"}), pr::Codec::Vp9);
}

TEST(ScreenStreamVideo, AViewerThatPaintsAtItsDisplayRateKeepsSeveralFramesInFlight) {
  // Each ack comes at the display frame (60 Hz) after the frame's decode: later than the
  // shortest round trip by up to a display frame, so a frame held back behind another comes
  // back a little late without the line being slower. Frames larger than the target allows
  // (scrolling) keep the line busy: the rate stays near what it carries, several frames
  // travel at once, and frames come far more often than one a round trip.
  struct Case {
    const char* name;
    double bytesPerMs;
    std::int64_t rttMs;
    std::size_t frameBytes, perSecond;
  };
  const Case cases[] = {
      {"broadband", 1250, 40, 25000, 20},
      {"mobile, large frames", 500, 90, 25000, 10},
      {"mobile", 500, 90, 15000, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = videoSettings();
    s.videoFps = 60;
    Rig r(s);
    r.bytesPerMs = c.bytesPerMs;
    r.rttMs = c.rttMs;
    r.decodeMs = 6;
    r.vsyncMs = 1000.0 / 60;
    r.size = [&c](const pr::ScreenStream::Decision& d) {
      return d.key ? std::size_t{150000} : c.frameBytes;
    };
    r.openVideo();
    r.run(2000);
    r.mostInFlight = r.mostBytesInFlight = 0;
    r.run(3000);
    EXPECT_GE(r.sentSince(r.now - 1000), c.perSecond);
    EXPECT_GE(r.mostInFlight, 2u);
    // Still within what the line holds in a round trip with the viewer's paint.
    const double bdp = c.bytesPerMs * (static_cast<double>(c.rttMs) + 6 + 1000.0 / 60);
    EXPECT_LE(static_cast<double>(r.mostBytesInFlight),
              std::max(1.6 * bdp, 1.01 * static_cast<double>(c.frameBytes)));
    EXPECT_GT(r.stream.deliveryRate(), c.bytesPerMs / 2);
  }
}
