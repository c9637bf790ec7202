// The JPEG quality of a remote computer's next screen image, from how the last images went.
//
// One image travels at a time: the next goes out only at the viewer's `ack` of the last. So
// an image costs the round trip plus its transfer plus the viewer's decoding, all of which
// the time from sending to `ack` measures. While the screen changes, the quality is chosen so
// that an image would take about `periodMs` that way: lower on a slow line, up to `top` on a
// fast one, never below `floor` (12 px text stays readable there). When the screen has been
// still for `quietMs`, one more image at `sharp` quality shows it crisp. A fixed quality
// switches all of this off.
//
// Pure: times are milliseconds on any steady clock, given by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace talvora::protocol {

class ImagePacing {
 public:
  struct Settings {
    int fixed = 0;  // a quality from 1 to 100 keeps every image at it; 0 adapts
    int floor = 40;
    int top = 75;  // the quality of a changing screen on a fast line
    int sharp = 85;
    int periodMs = 100;  // the time from sending to `ack` aimed at while the screen changes
    int quietMs = 200;   // a screen still for this long is sent once more sharp
  };

  ImagePacing() : ImagePacing(Settings{}) {}
  explicit ImagePacing(Settings s);

  // The quality for an image made at `nowMs`: `changed` tells whether the screen changed
  // since the last image sent. A still screen keeps the last image's quality until its sharp
  // image is due, then gets `sharp`.
  int quality(std::int64_t nowMs, bool changed) const;
  // When a still screen's sharp image is due: `quietMs` after the last image of a changed
  // screen, unless an image at `sharp` went since (or the quality is fixed, or nothing went).
  std::optional<std::int64_t> sharpAt() const;

  // An image of `bytes` at `quality`, of a changed screen or not, left at `atMs`.
  void sent(std::int64_t atMs, std::size_t bytes, int quality, bool changed);
  // The viewer's `ack` of the image in flight came at `atMs`.
  void acked(std::int64_t atMs);

  bool adapting() const { return s_.fixed <= 0; }
  const Settings& settings() const { return s_; }
  // The estimated size of an image at `quality`, from the images seen so far (0 before any).
  double expectedBytes(int quality) const;

 private:
  Settings s_;
  int lastQuality_ = 0;
  std::int64_t lastChange_ = 0;
  // The image in flight, and what the acknowledged ones taught.
  std::int64_t sentAt_ = -1;
  std::size_t sentBytes_ = 0;
  int sentQuality_ = 0;
  double reference_ = 0;   // bytes of an image at quality 75, smoothed
  double bytesPerMs_ = 0;  // bytes an image can have per millisecond of its time to `ack`
};

}  // namespace talvora::protocol
