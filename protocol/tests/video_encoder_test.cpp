#include "protocol/video_encoder.h"

#include <gtest/gtest.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace pr = talvora::protocol;

namespace {

// A screen-like picture: a light page with rows of dark "text" strokes, a coloured block, and
// `line` (when not negative) an extra row of strokes, as typing adds.
std::vector<std::uint8_t> screenRgb(int w, int h, int line = -1, int shift = 0) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      int r = 245, g = 245, b = 240;
      const int row = (y + shift) % 16;
      if (row >= 4 && row < 11 && ((x * 7 + (y + shift) / 16 * 13) % 11) < 5 && x % 97 < 80)
        r = g = b = 30;
      if (line >= 0 && y >= line * 16 + 4 && y < line * 16 + 11 && x % 6 < 3) r = g = b = 10;
      if (x > w * 2 / 3 && y < h / 3) {
        r = 40 + x % 64;
        g = 90;
        b = 160 + y % 64;
      }
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
    }
  return rgb;
}

pr::I420Image i420(const std::vector<std::uint8_t>& rgb, int w, int h) {
  pr::I420Image img;
  EXPECT_TRUE(pr::i420FromRgb24(rgb.data(), w * 3, w, h, img));
  return img;
}

// libvpx's own decoder, the reference for what the viewer would see.
class Decoder {
 public:
  explicit Decoder(pr::Codec c) {
    ok_ = vpx_codec_dec_init(&ctx_, c == pr::Codec::Vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(),
                             nullptr, 0) == VPX_CODEC_OK;
  }
  ~Decoder() {
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  // The decoded Y plane (w × h), or empty when the frame does not decode.
  std::vector<std::uint8_t> decode(const std::string& frame, int w, int h) {
    std::vector<std::uint8_t> out;
    if (!ok_ || vpx_codec_decode(&ctx_, reinterpret_cast<const std::uint8_t*>(frame.data()),
                                 static_cast<unsigned>(frame.size()), nullptr, 0) != VPX_CODEC_OK)
      return out;
    vpx_codec_iter_t it = nullptr;
    vpx_image_t* img = vpx_codec_get_frame(&ctx_, &it);
    if (!img || static_cast<int>(img->d_w) != w || static_cast<int>(img->d_h) != h) return out;
    out.resize(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      std::memcpy(&out[static_cast<std::size_t>(y) * w],
                  img->planes[VPX_PLANE_Y] + y * img->stride[VPX_PLANE_Y],
                  static_cast<std::size_t>(w));
    return out;
  }

 private:
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
};

double psnrY(const std::vector<std::uint8_t>& decoded, const pr::I420Image& src, int x0 = 0,
             int y0 = 0, int w = -1, int h = -1) {
  if (w < 0) w = src.width();
  if (h < 0) h = src.height();
  double se = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      const double d =
          decoded[static_cast<std::size_t>(y) * src.width() + x] - src.y()[y * src.strideY() + x];
      se += d * d;
    }
  const double mse = se / (static_cast<double>(w) * h);
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct CodecCase {
  const char* name;
  pr::Codec codec;
};
const CodecCase kCodecs[] = {{"vp9", pr::Codec::Vp9}, {"vp8", pr::Codec::Vp8}};

}  // namespace

TEST(VideoEncoder, FramesDecodeToTheSourceWithKeyFlagsRight) {
  const int w = 320, h = 240;
  for (const auto& c : kCodecs) {
    SCOPED_TRACE(c.name);
    auto enc = pr::VideoEncoder::create({.codec = c.codec, .width = w, .height = h, .kbps = 1500});
    ASSERT_TRUE(enc) << enc.error();
    Decoder dec(c.codec);
    std::int64_t t = 0;
    for (int i = 0; i < 8; ++i, t += 33) {
      const auto src = i420(screenRgb(w, h, i), w, h);
      // The first frame is a key frame without asking; frame 5 is one because it is asked for.
      auto f = (*enc)->encode(src, t, {.key = i == 5});
      ASSERT_TRUE(f) << f.error();
      ASSERT_FALSE(f->data.empty());
      EXPECT_EQ(f->key, i == 0 || i == 5) << "frame " << i;
      const auto y = dec.decode(f->data, w, h);
      ASSERT_FALSE(y.empty()) << "frame " << i;
      EXPECT_GT(psnrY(y, src), 30) << "frame " << i;
    }
  }
}

TEST(VideoEncoder, RefinementSharpensAStillScreen) {
  const int w = 320, h = 240;
  // A refinement codes the whole picture again: also when the caller's map says that nothing
  // changed since the last frame (which is what a still screen's map says).
  const pr::ActiveMap unchanged = pr::ActiveMap::none(w, h);
  struct MapCase {
    const char* name;
    const pr::ActiveMap* active;
  };
  const MapCase maps[] = {{"no map", nullptr}, {"a map of no changed blocks", &unchanged}};
  for (const auto& c : kCodecs)
    for (const auto& m : maps) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      // A low target and a tight key frame cap: the key frame is coarse.
      auto enc = pr::VideoEncoder::create({.codec = c.codec,
                                           .width = w,
                                           .height = h,
                                           .kbps = 150,
                                           .keyFramePct = 100,
                                           .sharpQuantizer = 8});
      ASSERT_TRUE(enc) << enc.error();
      Decoder dec(c.codec);
      const auto src = i420(screenRgb(w, h), w, h);
      auto key = (*enc)->encode(src, 0);
      ASSERT_TRUE(key) << key.error();
      const double coarse = psnrY(dec.decode(key->data, w, h), src);
      auto sharp = (*enc)->encode(src, 33, {.sharp = true, .active = m.active});
      ASSERT_TRUE(sharp) << sharp.error();
      EXPECT_FALSE(sharp->key);
      const auto y = dec.decode(sharp->data, w, h);
      ASSERT_FALSE(y.empty());
      EXPECT_GT(psnrY(y, src), coarse + 3) << "coarse " << coarse;
      // The refinement does not stay on: a still screen after it costs little.
      auto after = (*enc)->encode(src, 66, {.active = m.active});
      ASSERT_TRUE(after) << after.error();
      EXPECT_LT(after->data.size(), sharp->data.size() / 4);
      EXPECT_FALSE(dec.decode(after->data, w, h).empty());
    }
}

TEST(VideoEncoder, KeyFrameCapBoundsTheKeyFrame) {
  const int w = 640, h = 360;
  for (const auto& c : kCodecs) {
    SCOPED_TRACE(c.name);
    auto keyBytes = [&](int pct) {
      auto enc = pr::VideoEncoder::create(
          {.codec = c.codec, .width = w, .height = h, .kbps = 1000, .keyFramePct = pct});
      EXPECT_TRUE(enc) << enc.error();
      if (!enc) return std::size_t{0};
      auto f = (*enc)->encode(i420(screenRgb(w, h), w, h), 0);
      EXPECT_TRUE(f) << f.error();
      return f ? f->data.size() : 0;
    };
    const std::size_t tight = keyBytes(200), loose = keyBytes(5000);
    // The cap is the rate control's aim, not an exact bound: a tighter one gives a smaller
    // key frame.
    EXPECT_GT(loose, tight * 5 / 4) << "tight " << tight << " loose " << loose;
  }
}

TEST(VideoEncoder, LiveBitrateChangeAndNewKeyFrame) {
  const int w = 640, h = 360;
  for (const auto& c : kCodecs) {
    SCOPED_TRACE(c.name);
    auto enc = pr::VideoEncoder::create({.codec = c.codec, .width = w, .height = h, .kbps = 300});
    ASSERT_TRUE(enc) << enc.error();
    Decoder dec(c.codec);
    std::int64_t t = 0;
    auto scroll = [&](int frames, int from) {
      std::size_t bytes = 0;
      for (int i = 0; i < frames; ++i, t += 33) {
        auto f = (*enc)->encode(i420(screenRgb(w, h, -1, (from + i) * 3), w, h), t);
        EXPECT_TRUE(f) << f.error();
        if (!f) return bytes;
        EXPECT_FALSE(dec.decode(f->data, w, h).empty());
        bytes += f->data.size();
      }
      return bytes;
    };
    scroll(10, 0);
    const std::size_t low = scroll(10, 10);
    ASSERT_TRUE((*enc)->setBitrate(6000));
    EXPECT_EQ((*enc)->bitrate(), 6000);
    scroll(5, 20);
    const std::size_t high = scroll(10, 25);
    EXPECT_GT(high, low * 2) << "low " << low << " high " << high;
    // A key frame asked for mid-stream decodes on its own, to another size than the frames
    // around it.
    auto key = (*enc)->encode(i420(screenRgb(w, h, -1, 0), w, h), t += 33, {.key = true});
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(key->key);
    Decoder fresh(c.codec);
    EXPECT_FALSE(fresh.decode(key->data, w, h).empty());
  }
}

TEST(VideoEncoder, ActiveMapKeepsUnchangedBlocks) {
  const int w = 320, h = 240;
  for (const auto& c : kCodecs) {
    SCOPED_TRACE(c.name);
    auto enc = pr::VideoEncoder::create({.codec = c.codec, .width = w, .height = h, .kbps = 2000});
    ASSERT_TRUE(enc) << enc.error();
    Decoder dec(c.codec);
    const auto before = i420(screenRgb(w, h), w, h);
    auto key = (*enc)->encode(before, 0);
    ASSERT_TRUE(key) << key.error();
    const auto keyY = dec.decode(key->data, w, h);
    ASSERT_FALSE(keyY.empty());
    // The next picture differs everywhere, but only the top band of blocks is marked changed:
    // the rest keeps the key frame's pixels.
    const auto after = i420(screenRgb(w, h, 3, 5), w, h);
    pr::ActiveMap map = pr::ActiveMap::none(w, h);
    map.mark(0, 0, w, 64);
    auto f = (*enc)->encode(after, 33, {.active = &map});
    ASSERT_TRUE(f) << f.error();
    const auto y = dec.decode(f->data, w, h);
    ASSERT_FALSE(y.empty());
    int kept = 0, total = 0;
    for (int yy = 80; yy < h; ++yy)
      for (int x = 0; x < w; ++x, ++total)
        kept +=
            y[static_cast<std::size_t>(yy) * w + x] == keyY[static_cast<std::size_t>(yy) * w + x];
    EXPECT_GT(kept, total * 99 / 100);
    EXPECT_GT(psnrY(y, after, 0, 0, w, 64), 28);
    // Without a map, the same change reaches the whole frame.
    auto g = (*enc)->encode(after, 66);
    ASSERT_TRUE(g) << g.error();
    const auto all = dec.decode(g->data, w, h);
    ASSERT_FALSE(all.empty());
    EXPECT_GT(psnrY(all, after, 0, 80, w, h - 80), 28);
  }
}

TEST(VideoEncoder, ChangedBlocksAndMapMarking) {
  const int w = 100, h = 40;  // 7 × 3 blocks, the last column and row partial
  const auto a = i420(screenRgb(w, h), w, h);
  pr::I420Image b = a;
  EXPECT_FALSE(pr::changedBlocks(a, b).any());
  b.y()[35 * b.strideY() + 99] ^= 0x40;  // the last pixel of the partial corner block
  b.y()[17 * b.strideY() + 16] ^= 0x40;  // the first pixel of block (1, 1)
  const pr::ActiveMap m = pr::changedBlocks(a, b);
  ASSERT_EQ(m.cols, 7);
  ASSERT_EQ(m.rows, 3);
  std::vector<std::uint8_t> want(21, 0);
  want[2 * 7 + 6] = 1;
  want[1 * 7 + 1] = 1;
  EXPECT_EQ(m.blocks, want);

  struct Case {
    const char* name;
    int x, y, w, h;
    std::vector<int> blocks;
  };
  const Case cases[] = {
      {"inside one block", 18, 18, 4, 4, {8}},
      {"across a block edge", 15, 0, 2, 1, {0, 1}},
      {"beyond the right and bottom edges", 90, 30, 50, 50, {12, 13, 19, 20}},
      {"left of the screen", -40, 0, 10, 10, {}},
      {"empty", 10, 10, 0, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pr::ActiveMap map = pr::ActiveMap::none(w, h);
    map.mark(c.x, c.y, c.w, c.h);
    std::vector<std::uint8_t> expect(21, 0);
    for (int i : c.blocks) expect[static_cast<std::size_t>(i)] = 1;
    EXPECT_EQ(map.blocks, expect);
  }
}

TEST(VideoEncoder, ErrorsAreValues) {
  EXPECT_FALSE(pr::VideoEncoder::create({.codec = pr::Codec::Jpeg, .width = 64, .height = 64}));
  EXPECT_FALSE(pr::VideoEncoder::create({.codec = pr::Codec::Vp9, .width = 0, .height = 64}));
  EXPECT_FALSE(pr::VideoEncoder::create({.codec = pr::Codec::Vp8, .width = 64, .height = 20000}));
  auto enc = pr::VideoEncoder::create({.codec = pr::Codec::Vp9, .width = 64, .height = 64});
  ASSERT_TRUE(enc) << enc.error();
  auto wrongSize = (*enc)->encode(pr::I420Image(32, 32), 0);
  EXPECT_FALSE(wrongSize);
  EXPECT_FALSE(wrongSize.error().empty());
  pr::ActiveMap map = pr::ActiveMap::none(32, 32);
  (*enc)->encode(pr::I420Image(64, 64), 0);
  EXPECT_FALSE((*enc)->encode(pr::I420Image(64, 64), 33, {.active = &map}));
  // The converters refuse what makes no sense.
  pr::I420Image out;
  std::vector<std::uint8_t> px(64 * 4 * 2);
  EXPECT_FALSE(pr::i420FromBgrx(px.data(), 64 * 4, 0, 2, out));
  EXPECT_FALSE(pr::i420FromBgrx(px.data(), 10, 64, 2, out));
  EXPECT_FALSE(pr::i420FromRgb24(nullptr, 64 * 3, 64, 2, out));
}

TEST(VideoEncoder, ConvertersReadTheirByteOrders) {
  // One pure red pixel each way: B,G,R,X and R,G,B in memory give the same I420.
  const std::uint8_t bgrx[] = {0, 0, 255, 7, 0, 0, 255, 7, 0, 0, 255, 7, 0, 0, 255, 7};
  const std::uint8_t rgb[] = {255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0};
  pr::I420Image a, b;
  ASSERT_TRUE(pr::i420FromBgrx(bgrx, 8, 2, 2, a));
  ASSERT_TRUE(pr::i420FromRgb24(rgb, 6, 2, 2, b));
  // BT.601 studio range: red is Y 82, U 90, V 240 (within rounding).
  for (const auto* img : {&a, &b}) {
    EXPECT_NEAR(img->y()[0], 82, 2);
    EXPECT_NEAR(img->u()[0], 90, 2);
    EXPECT_NEAR(img->v()[0], 240, 2);
  }
}
