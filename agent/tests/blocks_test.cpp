// The capture's comparison by 16 x 16 blocks and its I420 conversion of B, G, R, X pixels.
#include "blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace talvora::agent {
namespace {

// A B, G, R, X image with `pad` bytes after each row, as an X server may lay one out.
struct Image {
  int width, height, stride;
  std::vector<std::uint8_t> bytes;
  Image(int w, int h, int pad = 0)
      : width(w), height(h), stride(w * 4 + pad), bytes(static_cast<std::size_t>(stride) * h) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) set(x, y, static_cast<std::uint8_t>(x * 7 + y), 0x40, 0x80);
  }
  void set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p =
        &bytes[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0xff;
  }
  std::size_t compare(BlockDiff& d) const { return d.compare(bytes.data(), width, height, stride); }
};

std::vector<std::uint8_t> marked(const BlockDiff& d) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < d.map().size(); ++i)
    if (d.map()[i]) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

TEST(BlockDiff, AFirstImageAndANewSizeMarkEveryBlockAndAnUnchangedOneNone) {
  BlockDiff d;
  Image a(40, 20);  // 3 x 2 blocks, the last column and row partial
  EXPECT_EQ(a.compare(d), 6u);
  EXPECT_EQ(d.columns(), 3);
  EXPECT_EQ(d.rows(), 2);
  EXPECT_EQ(a.compare(d), 0u);
  EXPECT_EQ(marked(d), std::vector<std::uint8_t>{});
  EXPECT_FALSE(d.bandChanged(0) || d.bandChanged(1));
  Image b(48, 20);
  EXPECT_EQ(b.compare(d), 6u);
  d.reset();
  EXPECT_EQ(b.compare(d), 6u);
}

TEST(BlockDiff, OnePixelMarksItsBlockAlone) {
  struct Case {
    int x, y, pad;
    std::uint8_t block;  // index row by row in a 3 x 2 grid
  };
  const Case cases[] = {
      {0, 0, 0, 0},  {15, 15, 0, 0}, {16, 0, 0, 1},   {39, 0, 0, 2},
      {0, 16, 0, 3}, {39, 19, 0, 5}, {20, 17, 12, 4}, {39, 19, 12, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pixel " << c.x << "," << c.y << " pad " << c.pad);
    BlockDiff d;
    Image img(40, 20, c.pad);
    img.compare(d);
    img.set(c.x, c.y, 1, 2, 3);
    EXPECT_EQ(img.compare(d), 1u);
    EXPECT_EQ(marked(d), std::vector<std::uint8_t>{c.block});
    EXPECT_TRUE(d.bandChanged(c.block / 3));
    EXPECT_FALSE(d.bandChanged(1 - c.block / 3));
    // The change is the reference now: compared again, nothing.
    EXPECT_EQ(img.compare(d), 0u);
  }
}

TEST(BlockDiff, TheMapIsWhatTheEncoderTakes) {
  BlockDiff d;
  Image img(40, 20);
  img.compare(d);
  img.set(17, 3, 9, 9, 9);
  img.set(38, 18, 9, 9, 9);
  img.compare(d);
  const protocol::ActiveMap m = d.activeMap();
  EXPECT_EQ(m.cols, 3);
  EXPECT_EQ(m.rows, 2);
  EXPECT_EQ(m.blocks, (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 1}));
}

// BT.601 studio range, as libyuv converts.
int lumaOf(int r, int g, int b) { return (66 * r + 129 * g + 25 * b + 128) / 256 + 16; }

TEST(ToI420, TheBytesAreReadAsBlueGreenRed) {
  struct Colour {
    std::uint8_t r, g, b;
    int u, v;  // roughly
  };
  // Pure red and pure blue tell the byte order: read the other way round, U and V swap.
  const Colour colours[] = {{255, 0, 0, 90, 240}, {0, 0, 255, 240, 110}, {0, 255, 0, 54, 34}};
  for (const Colour& c : colours) {
    SCOPED_TRACE(::testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    Image img(34, 35, 8);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) img.set(x, y, c.r, c.g, c.b);
    BlockDiff d;
    img.compare(d);
    protocol::I420Image out;
    toI420(img.bytes.data(), img.width, img.height, img.stride, d, false, out);
    ASSERT_EQ(out.width(), 34);
    ASSERT_EQ(out.height(), 35);
    EXPECT_NEAR(out.y()[0], lumaOf(c.r, c.g, c.b), 2);
    EXPECT_NEAR(out.y()[34 * 35 - 1], lumaOf(c.r, c.g, c.b), 2);
    EXPECT_NEAR(out.u()[0], c.u, 6);
    EXPECT_NEAR(out.v()[out.strideUV() * 17 + 16], c.v, 6);
  }
}

TEST(ToI420, OnlyTheBandsFoundChangedAreConvertedUnlessAllAreAsked) {
  Image img(34, 48);
  BlockDiff d;
  img.compare(d);
  protocol::I420Image out;
  toI420(img.bytes.data(), img.width, img.height, img.stride, d, false, out);  // new: all
  const std::uint8_t top = out.y()[0], bottom = out.y()[40 * 34 + 5];
  for (int x = 0; x < img.width; ++x) img.set(x, 20, 255, 255, 255);  // the middle band
  img.compare(d);
  img.set(0, 0, 255, 255, 255);  // after the comparison: its band is not converted
  toI420(img.bytes.data(), img.width, img.height, img.stride, d, false, out);
  EXPECT_EQ(out.y()[0], top);
  EXPECT_NEAR(out.y()[20 * 34 + 5], lumaOf(255, 255, 255), 2);
  EXPECT_EQ(out.y()[40 * 34 + 5], bottom);
  toI420(img.bytes.data(), img.width, img.height, img.stride, d, true, out);
  EXPECT_NEAR(out.y()[0], lumaOf(255, 255, 255), 2);
}

}  // namespace
}  // namespace talvora::agent
