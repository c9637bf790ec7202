// The simulated computer's desktop: state changed by remote input, drawn as JPEG images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvora::devcloud {

class Desktop {
 public:
  void pointer(int x, int y);
  void button(const std::string& key, bool down, int x, int y);
  void wheel(int dx, int dy);
  void key(const std::string& code, bool down);
  void text(const std::string& utf8);
  void setLabel(std::string label) { label_ = std::move(label); }
  // Changes with every input; images are redrawn when it moves (and for the clock).
  std::uint64_t version() const { return version_; }
  // Draws the monitor `index` of `count`, `w` × `h` pixels, with the local time `clock`.
  std::vector<std::uint8_t> jpeg(int index, int count, int w, int h, const std::string& clock, int quality = 75) const;

 private:
  int px_ = -1, py_ = -1, clickX_ = -1, clickY_ = -1;
  std::string clickKey_, lastKey_;
  int scroll_ = 0, hscroll_ = 0;
  std::string typed_;
  std::string label_;
  std::uint64_t version_ = 0;
};

}  // namespace talvora::devcloud
