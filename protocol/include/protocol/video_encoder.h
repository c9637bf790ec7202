// A VP9 or VP8 encoder for the screen (libvpx, realtime, tuned for screen content), and the
// conversions of captured pixels to the I420 frames it takes (libyuv).
//
// One encoder per session, used from one thread at a time. Errors come back as values; nothing
// throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/result.h"
#include "protocol/video.h"

namespace talvora::protocol {

// A frame of 8-bit 4:2:0 planes: Y at full size, U and V at half size (rounded up), rows
// packed.
class I420Image {
 public:
  I420Image() = default;
  I420Image(int width, int height);
  int width() const { return w_; }
  int height() const { return h_; }
  int strideY() const { return w_; }
  int strideUV() const { return (w_ + 1) / 2; }
  std::uint8_t* y() { return data_.data(); }
  std::uint8_t* u() { return y() + planeY(); }
  std::uint8_t* v() { return u() + planeUV(); }
  const std::uint8_t* y() const { return data_.data(); }
  const std::uint8_t* u() const { return y() + planeY(); }
  const std::uint8_t* v() const { return u() + planeUV(); }
  bool empty() const { return data_.empty(); }

 private:
  std::size_t planeY() const { return static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_); }
  std::size_t planeUV() const {
    return static_cast<std::size_t>(strideUV()) * static_cast<std::size_t>((h_ + 1) / 2);
  }
  int w_ = 0, h_ = 0;
  std::vector<std::uint8_t> data_;
};

// Converts 32-bit pixels with the bytes B, G, R, X in memory (an X server's ZPixmap on a
// little-endian machine; the fourth byte is ignored) into `out`, which is made `width` ×
// `height`. `stride` is the bytes per source row. False when the sizes make no sense.
bool i420FromBgrx(const std::uint8_t* src, int stride, int width, int height, I420Image& out);
// Converts packed 24-bit pixels with the bytes R, G, B in memory.
bool i420FromRgb24(const std::uint8_t* src, int stride, int width, int height, I420Image& out);

// Which 16 × 16 blocks of a frame changed since the frame encoded before it: one byte per
// block, rows of (width + 15) / 16 blocks, (height + 15) / 16 rows; 1 = changed.
struct ActiveMap {
  int cols = 0, rows = 0;
  std::vector<std::uint8_t> blocks;
  static ActiveMap none(int width, int height);  // every block unchanged
  void mark(int x, int y, int w, int h);         // the blocks under a rectangle of pixels
  bool any() const;
};
// The blocks in which `a` and `b` (of the same size) differ, judged on the Y plane.
ActiveMap changedBlocks(const I420Image& a, const I420Image& b);

class VideoEncoder {
 public:
  struct Settings {
    Codec codec = Codec::Vp9;
    int width = 0, height = 0;
    int kbps = 3000;  // the target, changed by setBitrate
    int fps = 30;     // the expected frame rate, for the rate control's budget per frame
    int threads = 1;
    // A key frame may cost this many percent of the budget of one frame at the target:
    // bounded so that it does not hold the line for long, crisp again after a refinement.
    int keyFramePct = 1200;
    // The highest quantizer (0..63) of a refinement frame of a still screen. 16 makes a
    // 1080p office screen's refinement about 150 KB at 43 dB PSNR (10: 230 KB, 46 dB; 20:
    // 110 KB, 41 dB), after a key frame of 36 dB.
    int sharpQuantizer = 16;
  };

  struct Options {
    bool key = false;    // a key frame
    bool sharp = false;  // a refinement of a still screen: a low quantizer
    // The blocks that changed since the last frame encoded; the others need not be coded
    // and keep the last frame's pixels. Ignored on key frames and refinements.
    const ActiveMap* active = nullptr;
  };

  struct Frame {
    std::string data;  // one frame as libvpx wrote it (a VP9 superframe is one chunk)
    bool key = false;
  };

  // Fails when libvpx cannot make the encoder (size, codec).
  static Result<std::unique_ptr<VideoEncoder>> create(const Settings& s);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Encodes `image` (of the encoder's size) shown at `ptsMs` (a steady clock; a time not after
  // the last frame's is taken as 1 ms after it). A frame of zero bytes (the encoder dropped
  // it) is a success with empty `data`.
  Result<Frame> encode(const I420Image& image, std::int64_t ptsMs, const Options& o);
  Result<Frame> encode(const I420Image& image, std::int64_t ptsMs) {
    return encode(image, ptsMs, {});
  }
  // Changes the target at once, for the next frame.
  bool setBitrate(int kbps);
  int bitrate() const { return s_.kbps; }
  const Settings& settings() const { return s_; }

 private:
  explicit VideoEncoder(const Settings& s);
  struct Impl;
  Settings s_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora::protocol
