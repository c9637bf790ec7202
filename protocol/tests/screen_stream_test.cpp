#include "protocol/screen_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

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
    auto how = stream.captured(now, changed());
    if (!how) return;
    const std::size_t bytes = size(*how);
    std::uint32_t seq = 0;
    if (how->video)
      seq = stream.sentVideo(now, bytes, how->key);
    else
      stream.sentImage(now, bytes, how->quality, !how->sharp);
    sent.push_back({now, bytes, how->video, how->key, how->sharp, how->quality, how->kbps, seq});
    stream.written(now, how->video ? std::optional<std::uint32_t>(seq) : std::nullopt);
    mostInFlight = std::max(mostInFlight, stream.framesInFlight());
    mostBytesInFlight = std::max(mostBytesInFlight, stream.bytesInFlight());
    lineFreeAt =
        std::max(lineFreeAt, static_cast<double>(now)) + static_cast<double>(bytes) / bytesPerMs;
    acks.push_back({static_cast<std::int64_t>(lineFreeAt) + rttMs,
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
