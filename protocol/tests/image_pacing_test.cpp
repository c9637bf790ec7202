#include "protocol/image_pacing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pr = talvora::protocol;

namespace {

// A line and a screen: an image at quality q has `size75` × the measured ratio bytes (the
// screen's own curve, a little off the model's), and its `ack` comes a round trip plus its
// transfer after it leaves.
struct Line {
  double rttMs;
  double bytesPerMs;
  double size75 = 360000;
  double bytes(int q) const { return size75 * std::pow(static_cast<double>(q) / 75.0, 1.1); }
  double took(int q) const { return rttMs + bytes(q) / bytesPerMs; }
};

// Sends `images` changing images over `line`; yields the last quality chosen.
int run(pr::ImagePacing& p, const Line& line, int images, std::int64_t& now) {
  int q = 0;
  for (int i = 0; i < images; ++i) {
    q = p.quality(now, true);
    p.sent(now, static_cast<std::size_t>(line.bytes(q)), q, true);
    now += static_cast<std::int64_t>(line.took(q));
    p.acked(now);
  }
  return q;
}

}  // namespace

TEST(ImagePacing, ChangingScreenQualityFollowsTheLine) {
  struct Case {
    const char* name;
    Line line;
    int atLeast, atMost;
  };
  // Mbit/s are 125 bytes per ms.
  const Case cases[] = {
      {"loopback", {1, 125000}, 75, 75},
      {"fast line", {20, 100 * 125.0}, 75, 75},
      {"middle line: an image per period below the top", {20, 30 * 125.0}, 45, 70},
      {"broadband upload: the floor", {40, 10 * 125.0}, 40, 40},
      {"mobile: the floor", {90, 4 * 125.0}, 40, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pr::ImagePacing p;
    std::int64_t now = 1000;
    const int q = run(p, c.line, 30, now);
    EXPECT_GE(q, c.atLeast);
    EXPECT_LE(q, c.atMost);
    // Where the line allows an image per period, the chosen image takes about that.
    if (q > p.settings().floor && q < p.settings().top) {
      EXPECT_LE(c.line.took(q), 1.15 * p.settings().periodMs);
    }
    // Never below the floor, never above the top while changing.
    EXPECT_GE(q, p.settings().floor);
    EXPECT_LE(q, p.settings().top);
  }
}

TEST(ImagePacing, FollowsALineThatSlowsAndRecovers) {
  pr::ImagePacing p;
  std::int64_t now = 0;
  EXPECT_EQ(run(p, {1, 125000}, 10, now), 75);
  // The line slows: the very next image is smaller.
  const int slowFirst = run(p, {40, 10 * 125.0}, 2, now);
  EXPECT_LT(slowFirst, 75);
  EXPECT_EQ(run(p, {40, 10 * 125.0}, 20, now), 40);
  // And it comes back up within a few images.
  EXPECT_EQ(run(p, {1, 125000}, 8, now), 75);
}

TEST(ImagePacing, StillScreenEndsSharpOnce) {
  pr::ImagePacing p;
  std::int64_t now = 0;
  const Line mobile{90, 4 * 125.0};
  ASSERT_EQ(run(p, mobile, 10, now), 40);
  // Still, but not yet for the quiet time: the last quality again (a clock refresh).
  // Due the quiet time after the last image of the changing screen left.
  const std::int64_t lastLeft = now - static_cast<std::int64_t>(mobile.took(40));
  ASSERT_TRUE(p.sharpAt());
  EXPECT_EQ(*p.sharpAt(), lastLeft + p.settings().quietMs);
  EXPECT_EQ(p.quality(*p.sharpAt() - 1, false), 40);
  // Once the quiet time has passed: sharp.
  now = *p.sharpAt();
  const int sharp = p.quality(now, false);
  EXPECT_EQ(sharp, p.settings().sharp);
  EXPECT_GE(sharp, 85);
  p.sent(now, static_cast<std::size_t>(mobile.bytes(sharp)), sharp, false);
  now += static_cast<std::int64_t>(mobile.took(sharp));
  p.acked(now);
  // Sent once: nothing more is due, and a still screen keeps the sharp quality.
  EXPECT_FALSE(p.sharpAt());
  EXPECT_EQ(p.quality(now + 5000, false), sharp);
  // A change brings the line's quality back, and a later stillness a new sharp image.
  EXPECT_EQ(p.quality(now + 6000, true), 40);
  p.sent(now + 6000, static_cast<std::size_t>(mobile.bytes(40)), 40, true);
  ASSERT_TRUE(p.sharpAt());
  EXPECT_EQ(*p.sharpAt(), now + 6000 + p.settings().quietMs);
}

TEST(ImagePacing, FixedQualityDoesNotAdapt) {
  pr::ImagePacing p({.fixed = 70});
  std::int64_t now = 0;
  EXPECT_EQ(run(p, {90, 4 * 125.0}, 10, now), 70);
  EXPECT_EQ(run(p, {1, 125000}, 10, now), 70);
  EXPECT_EQ(p.quality(now + 10000, false), 70);
  EXPECT_FALSE(p.sharpAt());
}

TEST(ImagePacing, FirstImageAtTheTopAndSettingsKeptInOrder) {
  pr::ImagePacing p;
  EXPECT_EQ(p.quality(0, true), 75);
  // A floor above the top lifts the top, and the sharp quality is never below it.
  pr::ImagePacing odd({.floor = 60, .top = 50, .sharp = 40});
  EXPECT_EQ(odd.settings().top, 60);
  EXPECT_EQ(odd.settings().sharp, 60);
}
