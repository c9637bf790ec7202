/*
 * Keeps the state of a simulated screen and paints it in software. The input methods change the
 * pointer, click, wheel and text fields and raise version_, which tells callers that a picture is
 * stale; the drawing methods are const and only read that state. jpeg() compresses what rgb()
 * returns, and rgb() either builds the flat picture on a Canvas or hands over to realisticRgb()
 * and its Scene. On the Canvas later shapes cover earlier ones, so the order of drawing calls
 * matters.
 */
#include "desktop.h"

#include <turbojpeg.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string_view>

#include "font5x7.h"
#include "scene.h"

namespace talvora::devcloud {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// An RGB picture with three bytes per pixel and no padding between rows, black at first. Every
// shape ends in set(), which clips, so callers may pass coordinates outside the picture.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<std::size_t>(w) * h * 3) {}
  int w() const { return w_; }
  int h() const { return h_; }
  const std::uint8_t* data() const { return px_.data(); }
  std::vector<std::uint8_t> take() { return std::move(px_); }

  void set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    auto* p = &px_[(static_cast<std::size_t>(y) * w_ + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  void rect(int x, int y, int w, int h, Rgb c) {
    int x0 = std::max(0, x), y0 = std::max(0, y), x1 = std::min(w_, x + w),
        y1 = std::min(h_, y + h);
    for (int j = y0; j < y1; ++j)
      for (int i = x0; i < x1; ++i) set(i, j, c);
  }
  void frame(int x, int y, int w, int h, int t, Rgb c) {
    rect(x, y, w, t, c);
    rect(x, y + h - t, w, t, c);
    rect(x, y, t, h, c);
    rect(x + w - t, y, t, h, c);
  }
  // Compares squared distances, which avoids a square root: with r = 14 and t = 3 it paints the
  // offsets whose i² + j² lies between 121 and 196.
  void ring(int cx, int cy, int r, int t, Rgb c) {
    for (int j = -r; j <= r; ++j)
      for (int i = -r; i <= r; ++i) {
        int d = i * i + j * j;
        if (d <= r * r && d >= (r - t) * (r - t)) set(cx + i, cy + j, c);
      }
  }
  // Text in the 5 × 7 font at `scale`; letters are shown in capitals, others as a box.
  int text(int x, int y, const std::string& s, int scale, Rgb c) {
    for (unsigned char ch : s) {
      if (ch >= 0x80 && ch < 0xC0) continue;  // UTF-8 continuation bytes
      const Glyph* g = glyphOf(static_cast<char>(ch));
      for (int col = 0; col < 5; ++col) {
        // Bit 0 is the top row. Without a glyph a hollow box appears: 0x7F fills all seven rows of
        // the outer columns, 0x41 only the top and bottom rows of the inner three.
        std::uint8_t bits = g ? g->cols[col] : (col == 0 || col == 4 ? 0x7F : 0x41);
        for (int row = 0; row < 7; ++row)
          if (bits & (1 << row)) rect(x + col * scale, y + row * scale, scale, scale, c);
      }
      x += 6 * scale;
    }
    return x;
  }

 private:
  int w_, h_;
  std::vector<std::uint8_t> px_;
};

constexpr Rgb kWhite{255, 255, 255}, kInk{30, 30, 40}, kTitle{60, 70, 110}, kPanel{245, 245, 248},
    kBar{24, 26, 34}, kAccent{122, 92, 255};

// Encodes packed RGB as JPEG (4:2:0, the fast transform); empty when it fails.
std::vector<std::uint8_t> encode(const std::uint8_t* rgb, int w, int h, int quality) {
  // The library allocates the output because out starts null, so tjFree must release it on both
  // paths. The pitch of 0 means tightly packed rows.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (!tj || tjCompress2(tj.get(), rgb, w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, quality,
                         TJFLAG_FASTDCT) != 0) {
    if (out) tjFree(out);
    return {};
  }
  std::vector<std::uint8_t> jpg(out, out + size);
  tjFree(out);
  return jpg;
}

}  // namespace

std::string localClock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// advance() runs first, under the old flag, so time already run is counted; resetting advancedAt_
// then leaves pauses out. On at 1000, off at 3000, on at 10000 and advanced to 10500 gives animMs_
// = 2500.
void Desktop::animate(bool on, std::int64_t nowMs) {
  advance(nowMs);
  animating_ = on;
  advancedAt_ = nowMs;
  ++version_;
}

void Desktop::advance(std::int64_t nowMs) {
  if (!animating_ || nowMs <= advancedAt_) return;
  animMs_ += nowMs - advancedAt_;
  advancedAt_ = nowMs;
  ++version_;
}

std::vector<std::uint8_t> Desktop::realisticRgb(int w, int h, const std::string& clock) const {
  auto scene = Scene::forSize(w, h);
  SceneState st;
  // The wheel scrolls the document too: a notch (100) is 25 rows.
  st.scroll = Scene::scrollAt(animMs_) + scroll_ / 4;
  scene->dialogAt(animMs_, st.dialogX, st.dialogY);
  st.clickX = clickX_;
  st.clickY = clickY_;
  st.pointerX = px_;
  st.pointerY = py_;
  st.clock = shownClock(clock);
  // The last line of what was typed: only printable ASCII is drawn (the font has no more),
  // the rest as '?'.
  for (unsigned char c : std::string_view(typed_).substr(typed_.rfind('\n') + 1)) {
    // With no newline in typed_, rfind yields npos and npos + 1 wraps to 0, so the loop covers the
    // whole text.
    if (c >= 0x80 && c < 0xC0) continue;  // UTF-8 continuation bytes
    st.typed += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  scene->paint(rgb.data(), st);
  return rgb;
}

void Desktop::pointer(int x, int y) {
  px_ = x;
  py_ = y;
  ++version_;
}

// pointer() also raises version_ here. A release moves the pointer but keeps the click fields, so
// the ring stays where the button was last pressed.
void Desktop::button(const std::string& key, bool down, int x, int y) {
  pointer(x, y);
  if (down) {
    clickX_ = x;
    clickY_ = y;
    clickKey_ = key;
  }
  lastKey_ = "mouse " + key + (down ? " down" : " up");
}

void Desktop::wheel(int dx, int dy) {
  scroll_ += dy;
  hscroll_ += dx;
  ++version_;
}

void Desktop::key(const std::string& code, bool down) {
  lastKey_ = code.substr(0, 32) + (down ? " down" : " up");
  // Acts on the press only. For "aé" (61 C3 A9) n starts at 2, steps back from A9 to C3, and the
  // resize leaves "a".
  if (down && code == "Backspace" && !typed_.empty()) {
    // Remove one UTF-8 character.
    std::size_t n = typed_.size() - 1;
    while (n > 0 && (static_cast<unsigned char>(typed_[n]) & 0xC0) == 0x80) --n;
    typed_.resize(n);
  }
  if (down && code == "Enter") typed_ += '\n';
  ++version_;
}

void Desktop::text(const std::string& utf8) {
  typed_ += utf8;
  if (typed_.size() > 4000) typed_.erase(0, typed_.size() - 4000);
  ++version_;
}

std::vector<std::uint8_t> Desktop::jpeg(int index, int count, int w, int h,
                                        const std::string& clock, int quality) const {
  const std::vector<std::uint8_t> px = rgb(index, count, w, h, clock);
  return encode(px.data(), w, h, quality);
}

std::vector<std::uint8_t> Desktop::rgb(int index, int count, int w, int h,
                                       const std::string& clock) const {
  if (realistic_) return realisticRgb(w, h, clock);
  Canvas c(w, h);
  // Background: a gradient that differs per monitor.
  for (int y = 0; y < h; ++y) {
    // Green is 60 on monitor 0 and 90 on the others. Red stays below 100 and blue below 200, so
    // the casts lose nothing.
    Rgb row{static_cast<std::uint8_t>(40 + 60 * y / h), static_cast<std::uint8_t>(index ? 90 : 60),
            static_cast<std::uint8_t>(120 + 80 * y / h)};
    for (int x = 0; x < w; ++x) c.set(x, y, row);
  }
  // Task bar with the name, the monitor and the clock.
  c.rect(0, h - 40, w, 40, kBar);
  c.rect(8, h - 32, 24, 24, kAccent);
  c.text(44, h - 27, label_, 2, kWhite);
  std::string mon = "MONITOR " + std::to_string(index + 1) + "/" + std::to_string(count) + "  " +
                    std::to_string(w) + "X" + std::to_string(h);
  c.text(w / 2 - static_cast<int>(mon.size()) * 6, h - 27, mon, 2, kWhite);
  c.text(w - 12 - 8 * 12, h - 27, clock, 2, kWhite);

  // A notepad window with the typed text.
  int nx = 40, ny = 40, nw = std::min(720, w - 80), nh = std::min(300, h - 200);
  c.rect(nx, ny, nw, 28, kTitle);
  c.text(nx + 10, ny + 7, "Bloco de notas", 2, kWhite);
  c.rect(nx, ny + 28, nw, nh - 28, kPanel);
  {
    int cols = std::max(1, (nw - 20) / 12), rows = std::max(1, (nh - 44) / 18);
    std::vector<std::string> lines(1);
    for (char ch : typed_) {
      // A newline opens a line but is not stored. One that follows an exactly full line opens just
      // one, so wrapping adds no blank line; 60 characters in 58 columns give lines of 58 and 2.
      if (ch == '\n' || static_cast<int>(lines.back().size()) >= cols) lines.emplace_back();
      if (ch != '\n') lines.back() += ch;
    }
    int first = std::max(0, static_cast<int>(lines.size()) - rows);
    for (int i = first; i < static_cast<int>(lines.size()); ++i)
      c.text(nx + 10, ny + 38 + (i - first) * 18,
             lines[i] + (i + 1 == static_cast<int>(lines.size()) ? "_" : ""), 2, kInk);
  }

  // A status panel with the latest input.
  int sx = nx, sy = ny + nh + 20;
  // On a low screen nh is h - 200, so this panel ends at 40 + nh + 20 + 96 = h - 44, just above
  // the task bar at h - 40.
  c.rect(sx, sy, nw, 96, kPanel);
  c.text(sx + 10, sy + 10, "MOUSE " + std::to_string(px_) + "," + std::to_string(py_), 2, kInk);
  c.text(sx + 10, sy + 30,
         "CLIQUE " + (clickKey_.empty() ? std::string("-")
                                        : clickKey_ + " " + std::to_string(clickX_) + "," +
                                              std::to_string(clickY_)),
         2, kInk);
  c.text(sx + 10, sy + 50, "RODA " + std::to_string(scroll_) + " / " + std::to_string(hscroll_), 2,
         kInk);
  c.text(sx + 10, sy + 70, "TECLA " + (lastKey_.empty() ? std::string("-") : lastKey_), 2, kInk);

  // A scrolling list that follows the wheel.
  int lx = nx + nw + 20, lw = w - lx - 40;
  // Narrow screens have no room for the list: at w = 800 the window is 720 wide and lw comes to
  // -20.
  if (lw > 120) {
    c.rect(lx, ny, lw, nh, kPanel);
    int offset = -scroll_ / 40;
    for (int i = 0; i < nh / 20 - 1; ++i)
      c.text(lx + 10, ny + 10 + i * 20, "ITEM " + std::to_string(i + offset), 2, kInk);
  }

  // Coordinates start at -1, so neither ring nor pointer appears before the first input. Both come
  // last to lie on top of the windows.
  if (clickX_ >= 0)
    c.ring(clickX_, clickY_, 14, 3, clickKey_ == "right" ? Rgb{230, 60, 60} : kAccent);
  if (px_ >= 0) {
    // Arrow pointer.
    for (int j = 0; j < 18; ++j)
      for (int i = 0; i <= j / 2 + 1; ++i)
        c.set(px_ + i, py_ + j, (i == 0 || i == j / 2 + 1 || j == 17) ? kInk : kWhite);
  }

  return c.take();
}

}  // namespace talvora::devcloud
