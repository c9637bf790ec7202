// The simulated computer's desktop: state changed by remote input, drawn as JPEG images or
// as RGB pixels for video.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvora::devcloud {

class Scene;

// The local time as the desktops show it: HH:MM:SS.
std::string localClock();

class Desktop {
 public:
  // The flat synthetic desktop (the default) or a realistic office screen (scene.h).
  void setRealistic(bool on) { realistic_ = on; }
  bool realistic() const { return realistic_; }
  // A realistic desktop that changes by itself (its document scrolls, its dialog moves)
  // while animating; `advance` moves it on to `nowMs` (a steady clock).
  void animate(bool on, std::int64_t nowMs);
  bool animating() const { return animating_; }
  void advance(std::int64_t nowMs);

  void pointer(int x, int y);
  void button(const std::string& key, bool down, int x, int y);
  void wheel(int dx, int dy);
  void key(const std::string& code, bool down);
  void text(const std::string& utf8);
  void setLabel(std::string label) { label_ = std::move(label); }
  // Changes with every input; images are redrawn when it moves (and for the clock).
  std::uint64_t version() const { return version_; }
  // The part of the local time `clock` (HH:MM:SS) the desktop shows: a realistic desktop's
  // task bar shows hours and minutes.
  std::string shownClock(const std::string& clock) const {
    return realistic_ ? clock.substr(0, 5) : clock;
  }
  // Draws the monitor `index` of `count`, `w` × `h` pixels, with the local time `clock`.
  std::vector<std::uint8_t> jpeg(int index, int count, int w, int h, const std::string& clock,
                                 int quality = 75) const;
  // The same picture as packed RGB (w × h × 3 bytes, rows packed), for the video encoder.
  std::vector<std::uint8_t> rgb(int index, int count, int w, int h, const std::string& clock) const;

 private:
  std::vector<std::uint8_t> realisticRgb(int w, int h, const std::string& clock) const;

  bool realistic_ = false, animating_ = false;
  std::int64_t animMs_ = 0, advancedAt_ = 0;
  int px_ = -1, py_ = -1, clickX_ = -1, clickY_ = -1;
  std::string clickKey_, lastKey_;
  int scroll_ = 0, hscroll_ = 0;
  std::string typed_;
  std::string label_;
  std::uint64_t version_ = 0;
};

}  // namespace talvora::devcloud
