// What changed on the screen between two captures, by 16 x 16 blocks, and the screen as an
// I420 picture for the video encoder (protocol::I420Image). Both work on 32-bit pixels as the X
// server's ZPixmap gives them on a little-endian machine (bytes B, G, R, X) and need no display, so
// the tests run them on images of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/video_encoder.h"

namespace talvora::agent {

inline constexpr int kBlock = 16;

// The changed blocks of an image against the previous one given. A band of 16 rows that is
// the same as before costs one memcmp; only a band that differs is compared block by block
// and copied. A new size (or reset()) marks every block.
class BlockDiff {
 public:
  // Compares `data` (width x height pixels of 4 bytes, `stride` bytes from one row to the
  // next) with the previous image and keeps it as the next one's reference. Yields the number
  // of changed blocks; map() and bandChanged() tell which.
  std::size_t compare(const std::uint8_t* data, int width, int height, int stride);
  // The next compare() marks every block changed.
  void reset() { width_ = 0; }

  int columns() const { return cols_; }
  int rows() const { return rows_; }
  // One byte per block, row by row: 1 changed, 0 the same.
  const std::vector<std::uint8_t>& map() const { return map_; }
  bool bandChanged(int band) const { return bands_[static_cast<std::size_t>(band)] != 0; }
  // The map as the video encoder takes it.
  protocol::ActiveMap activeMap() const { return {cols_, rows_, map_}; }

 private:
  int width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
  std::size_t rowBytes_ = 0;  // 4 x width: what the reference keeps of a row
  std::vector<std::uint8_t> prev_, map_, bands_;
};

// Converts the bands of 16 rows that `diff` found changed (all of them with `all`) from
// B, G, R, X pixels into `out`, which keeps the rest from the conversions before. `out` is
// made anew, and converted whole, when its size differs.
void toI420(const std::uint8_t* data, int width, int height, int stride, const BlockDiff& diff,
            bool all, protocol::I420Image& out);

}  // namespace talvora::agent
