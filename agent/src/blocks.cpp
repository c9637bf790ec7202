#include "blocks.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>

namespace talvora::agent {

std::size_t BlockDiff::compare(const std::uint8_t* data, int width, int height, int stride) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  auto src = [&](int y) {
    return data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
  };
  auto ref = [&](int y) { return prev_.data() + static_cast<std::size_t>(y) * rowBytes; };
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    rowBytes_ = rowBytes;
    cols_ = (width + kBlock - 1) / kBlock;
    rows_ = (height + kBlock - 1) / kBlock;
    prev_.resize(rowBytes * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) std::memcpy(ref(y), src(y), rowBytes);
    map_.assign(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_), 1);
    bands_.assign(static_cast<std::size_t>(rows_), 1);
    return map_.size();
  }
  std::size_t changed = 0;
  const bool packed = static_cast<std::size_t>(stride) == rowBytes;
  for (int band = 0; band < rows_; ++band) {
    const int y0 = band * kBlock, h = std::min(kBlock, height - y0);
    std::uint8_t* marks =
        map_.data() + static_cast<std::size_t>(band) * static_cast<std::size_t>(cols_);
    // Most of a screen stays the same from one capture to the next: a whole band at once.
    bool same = true;
    if (packed) {
      same = std::memcmp(src(y0), ref(y0), rowBytes * static_cast<std::size_t>(h)) == 0;
    } else {
      for (int y = y0; y < y0 + h && same; ++y) same = std::memcmp(src(y), ref(y), rowBytes) == 0;
    }
    bands_[static_cast<std::size_t>(band)] = same ? 0 : 1;
    if (same) {
      std::memset(marks, 0, static_cast<std::size_t>(cols_));
      continue;
    }
    for (int c = 0; c < cols_; ++c) {
      const std::size_t x0 = static_cast<std::size_t>(c) * kBlock * 4;
      const std::size_t w = static_cast<std::size_t>(std::min(kBlock, width - c * kBlock)) * 4;
      bool differs = false;
      for (int y = y0; y < y0 + h && !differs; ++y)
        differs = std::memcmp(src(y) + x0, ref(y) + x0, w) != 0;
      marks[c] = differs ? 1 : 0;
      changed += differs;
    }
    for (int y = y0; y < y0 + h; ++y) std::memcpy(ref(y), src(y), rowBytes);
  }
  return changed;
}

void toI420(const std::uint8_t* data, int width, int height, int stride, const BlockDiff& diff,
            bool all, protocol::I420Image& out) {
  if (out.width() != width || out.height() != height) {
    out = protocol::I420Image(width, height);
    all = true;
  }
  const int cw = out.strideUV();
  auto convert = [&](int y0, int h) {
    // libyuv's "ARGB" is a 32-bit word A,R,G,B from the high byte down: in memory on a
    // little-endian machine the bytes B, G, R, A, the X server's order. y0 is even, so the
    // chroma rows of one run never share a source row with another's.
    libyuv::ARGBToI420(
        data + static_cast<std::size_t>(y0) * static_cast<std::size_t>(stride), stride,
        out.y() + static_cast<std::size_t>(y0) * static_cast<std::size_t>(width), width,
        out.u() + static_cast<std::size_t>(y0 / 2) * static_cast<std::size_t>(cw), cw,
        out.v() + static_cast<std::size_t>(y0 / 2) * static_cast<std::size_t>(cw), cw, width, h);
  };
  if (all || diff.rows() != (height + kBlock - 1) / kBlock) return convert(0, height);
  // Runs of changed bands in one call each.
  for (int band = 0; band < diff.rows();) {
    if (!diff.bandChanged(band)) {
      ++band;
      continue;
    }
    int end = band;
    while (end < diff.rows() && diff.bandChanged(end)) ++end;
    const int y0 = band * kBlock;
    convert(y0, std::min(height, end * kBlock) - y0);
    band = end;
  }
}

}  // namespace talvora::agent
