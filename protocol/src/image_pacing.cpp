#include "protocol/image_pacing.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace talvora::protocol {

namespace {

// The size of a JPEG image at a quality relative to its size at quality 75 (libjpeg's scaled
// tables, 4:2:0), measured on an office screen of text and a photograph, every 5 steps from
// 10; the measured sizes of the images sent correct the scale as they come.
constexpr double kRelative[] = {0.35, 0.40, 0.44, 0.50, 0.55, 0.60, 0.64, 0.68, 0.72,
                                0.76, 0.80, 0.86, 0.92, 1.00, 1.11, 1.25, 1.52, 2.03};

double relative(int quality) {
  const double q = std::clamp(quality, 10, 95);
  const double at = (q - 10) / 5;
  const auto i = static_cast<std::size_t>(at);
  if (i + 1 >= std::size(kRelative)) return kRelative[std::size(kRelative) - 1];
  return kRelative[i] + (kRelative[i + 1] - kRelative[i]) * (at - static_cast<double>(i));
}

}  // namespace

ImagePacing::ImagePacing(Settings s) : s_(s) {
  s_.floor = std::clamp(s_.floor, 1, 100);
  s_.top = std::clamp(s_.top, s_.floor, 100);
  s_.sharp = std::clamp(s_.sharp, s_.top, 100);
}

double ImagePacing::expectedBytes(int quality) const { return reference_ * relative(quality); }

int ImagePacing::quality(std::int64_t nowMs, bool changed) const {
  if (!adapting()) return s_.fixed;
  if (lastQuality_ == 0 || reference_ <= 0 || bytesPerMs_ <= 0)
    return lastQuality_ ? lastQuality_ : s_.top;
  if (!changed) {
    if (auto due = sharpAt(); due && nowMs >= *due) return s_.sharp;
    return lastQuality_;
  }
  // The largest quality whose image would be acknowledged within the period: the bytes an
  // image may have are what the last ones achieved per millisecond of their time to `ack`.
  // (An image's time is its round trip plus its transfer, so aiming at the period with the
  // achieved ratio converges to an image per period wherever the line allows one.)
  const double budget = bytesPerMs_ * s_.periodMs;
  int q = s_.floor;
  for (int c = s_.top; c > s_.floor; --c)
    if (expectedBytes(c) <= budget) {
      q = c;
      break;
    }
  return q;
}

std::optional<std::int64_t> ImagePacing::sharpAt() const {
  if (!adapting() || lastQuality_ == 0 || lastQuality_ >= s_.sharp) return std::nullopt;
  return lastChange_ + s_.quietMs;
}

void ImagePacing::sent(std::int64_t atMs, std::size_t bytes, int quality, bool changed) {
  if (changed || lastQuality_ == 0) lastChange_ = atMs;
  sentAt_ = atMs;
  sentBytes_ = bytes;
  sentQuality_ = quality;
  lastQuality_ = quality;
  if (bytes == 0) return;
  // The size scale follows each image sent, smoothed over a few.
  const double ref = static_cast<double>(bytes) / relative(quality);
  reference_ = reference_ <= 0 ? ref : 0.5 * reference_ + 0.5 * ref;
}

void ImagePacing::acked(std::int64_t atMs) {
  if (sentAt_ < 0) return;
  const double took = static_cast<double>(std::max<std::int64_t>(1, atMs - sentAt_));
  sentAt_ = -1;
  const double rate = static_cast<double>(sentBytes_) / took;
  // Smoothed, but a slower image counts at once: a line that slows down is followed within
  // one image, one that speeds up over a few.
  bytesPerMs_ = bytesPerMs_ <= 0 || rate < bytesPerMs_ ? rate : 0.6 * bytesPerMs_ + 0.4 * rate;
}

}  // namespace talvora::protocol
