#include "scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "font5x7.h"

namespace talvora::devcloud {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// An RGB image to draw the layers in.
struct Layer {
  int w, h;
  // Borrowed, not owned: the vector must already hold w × h × 3 bytes and must not be resized
  // while the layer is in use, since `set` and `blend` check coordinates against `w` and `h` only.
  std::vector<std::uint8_t>& px;
  void set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  // Blends `c` over the pixel with coverage `a` (0 to 255).
  void blend(int x, int y, Rgb c, int a) {
    if (x < 0 || y < 0 || x >= w || y >= h || a <= 0) return;
    auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
    // Integer weights that add up to 255, so coverage 255 gives the ink exactly and the result
    // cannot leave the byte range. White ink over black at 127 gives (0 × 128 + 255 × 127) / 255 =
    // 127.
    p[0] = static_cast<std::uint8_t>((p[0] * (255 - a) + c.r * a) / 255);
    p[1] = static_cast<std::uint8_t>((p[1] * (255 - a) + c.g * a) / 255);
    p[2] = static_cast<std::uint8_t>((p[2] * (255 - a) + c.b * a) / 255);
  }
  void rect(int x, int y, int rw, int rh, Rgb c) {
    // The loop bounds are clipped to the layer first, so an oversized rectangle costs nothing
    // outside it, and a zero or negative size draws nothing.
    for (int j = std::max(0, y); j < std::min(h, y + rh); ++j)
      for (int i = std::max(0, x); i < std::min(w, x + rw); ++i) set(i, j, c);
  }
};

// Glyph coverage masks for text of 12 px: capitals 6 × 9 pixels, small letters as small
// capitals 5 × 7 on the same base line, both anti-aliased from the 5 × 7 bitmaps by 4 × 4
// supersampling, 7 pixels apart.
struct Mask {
  int w = 0, h = 0;
  // Rows are packed with a stride of `w`, not 6, so a 5 × 7 letter fills only the first 35 of the
  // 54 entries.
  std::array<std::uint8_t, 6 * 9> a{};
};

Mask makeMask(const Glyph* g, int bw, int bh) {
  Mask m;
  m.w = bw;
  m.h = bh;
  for (int ty = 0; ty < bh; ++ty)
    for (int tx = 0; tx < bw; ++tx) {
      int hits = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          // Samples sit at the centres of a 4 × 4 grid within the target pixel, which keeps the
          // indexes in range. For `bw` 6 the last one is (5 + 3.5 / 4) × 5 / 6 = 4.89, so column
          // 4; for `bh` 9 it is 6.9, so row 6.
          int sx = static_cast<int>((tx + (i + 0.5) / 4.0) * 5.0 / bw);
          int sy = static_cast<int>((ty + (j + 0.5) / 4.0) * 7.0 / bh);
          // Without a glyph the mask becomes a hollow box: the outer columns have all seven rows
          // set, the inner ones only the top and bottom row.
          std::uint8_t bits = g ? g->cols[sx] : (sx == 0 || sx == 4 ? 0x7F : 0x41);
          if (bits & (1 << sy)) ++hits;
        }
      // 16 hits map to 255 and 8 hits to 127.
      m.a[static_cast<std::size_t>(ty * bw + tx)] = static_cast<std::uint8_t>(hits * 255 / 16);
    }
  return m;
}

const Mask& maskOf(char c) {
  static const auto masks = [] {
    std::map<char, Mask> m;
    for (int ch = 32; ch < 127; ++ch) {
      const char glyph = static_cast<char>(ch);
      const bool small = glyph >= 'a' && glyph <= 'z';
      m[glyph] = makeMask(glyphOf(glyph), small ? 5 : 6, small ? 7 : 9);
    }
    return m;
  }();
  auto it = masks.find(c);
  return it != masks.end() ? it->second : masks.at('?');
}

// Text in 12 px letters with its top at `y`; `bold` strikes each letter twice.
int text(Layer& l, int x, int y, const std::string& s, Rgb ink, bool bold = false) {
  for (char c : s) {
    const Mask& m = maskOf(c);
    // Aligns the bottoms: a 9 px capital starts at `y`, a 7 px small letter at `y` + 2.
    const int top = y + 9 - m.h;
    for (int j = 0; j < m.h; ++j)
      for (int i = 0; i < m.w; ++i) {
        int a = m.a[static_cast<std::size_t>(j * m.w + i)];
        l.blend(x + i, top + j, ink, a);
        if (bold) l.blend(x + i + 1, top + j, ink, a);
      }
    // Bold letters are one pixel wider because of the second strike, so they advance by 8. The
    // returned `x` is where the next letter would start.
    x += bold ? 8 : 7;
  }
  return x;
}

// A small deterministic generator, so every screen draws the same scene.
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the top 31 bits, because the low bits of a generator modulo 2^64 repeat after short
    // periods.
    return static_cast<std::uint32_t>(s >> 33);
  }
  // `n` must be above zero; the result runs from 0 to `n` - 1.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

std::string word(Lcg& r) {
  static const char* syll[] = {"ta",  "lo",  "ven", "ra", "mi",  "con", "tra", "de", "sis", "por",
                               "men", "to",  "ca",  "li", "es",  "pe",  "ri",  "nu", "gal", "an",
                               "or",  "qui", "bel", "so", "ter", "ma",  "du",  "fi", "ne",  "vo"};
  std::string w;
  int n = 1 + r.below(3);
  for (int i = 0; i < n; ++i) w += syll[r.below(30)];
  return w;
}

// Value noise with smooth interpolation, summed over octaves (fractal noise), in [0, 1).
float hash(int x, int y, int seed) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u +
                    static_cast<std::uint32_t>(y) * 668265263u +
                    static_cast<std::uint32_t>(seed) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<float>((h ^ (h >> 16)) & 0xffffff) / 16777216.0f;
}

float noise(float x, float y, int seed) {
  int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
  float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
  float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  float a = hash(ix, iy, seed), b = hash(ix + 1, iy, seed), c = hash(ix, iy + 1, seed),
        d = hash(ix + 1, iy + 1, seed);
  return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}

// `octaves` must be at least 1, or the final division is 0 / 0. Each octave has about twice the
// frequency and half the weight of the one before, with its own seed; dividing by the summed
// weights (0.75 for two octaves) brings the result back to the range of `noise`.
float fbm(float x, float y, int seed, int octaves) {
  float sum = 0, amp = 0.5f, norm = 0;
  for (int o = 0; o < octaves; ++o) {
    sum += amp * noise(x, y, seed + o * 17);
    norm += amp;
    x *= 2.03f;
    y *= 2.03f;
    amp *= 0.5f;
  }
  return sum / norm;
}

// Clamping comes before the cast because converting an out-of-range float to a byte is undefined.
std::uint8_t clamp8(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

Rgb mix(Rgb a, Rgb b, float t) {
  return {clamp8(a.r + (b.r - a.r) * t), clamp8(a.g + (b.g - a.g) * t),
          clamp8(a.b + (b.b - a.b) * t)};
}

// A landscape like a photograph: sky with clouds, a mountain ridge, a lake and a meadow full
// of fine detail, with a little grain.
void photo(Layer& l, int x0, int y0, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = static_cast<float>(x) / static_cast<float>(w),
                  v = static_cast<float>(y) / static_cast<float>(h);
      const float ridge = 0.38f + 0.18f * (fbm(u * 3.0f, 0.5f, 7, 6) - 0.5f) * 2.0f;
      const float shore = 0.62f + 0.03f * std::sin(u * 9.0f);
      Rgb c;
      if (v < ridge) {
        float cloud = fbm(u * 6.0f, v * 10.0f, 3, 6);
        c = mix({90, 140, 210}, {200, 220, 240}, v / ridge);
        c = mix(c, {250, 250, 252}, std::clamp((cloud - 0.52f) * 3.0f, 0.0f, 1.0f));
      } else if (v < shore) {
        float rock = fbm(u * 40.0f, v * 40.0f, 11, 6);
        float snow =
            std::clamp((ridge + 0.05f - v) * 20.0f, 0.0f, 1.0f) * (rock > 0.5f ? 1.0f : 0.3f);
        c = mix({70, 80, 95}, {130, 125, 120}, rock);
        c = mix(c, {60, 90, 60}, std::clamp((v - ridge) * 5.0f, 0.0f, 1.0f) * 0.7f);
        c = mix(c, {240, 242, 245}, snow);
      } else if (v < shore + 0.08f) {
        float ripple = fbm(u * 80.0f, v * 8.0f, 19, 4);
        c = mix({40, 80, 120}, {120, 160, 190}, ripple);
      } else {
        float grass = fbm(u * 120.0f, v * 60.0f, 23, 5);
        float patch = fbm(u * 8.0f, v * 6.0f, 29, 4);
        c = mix({60, 110, 40}, {150, 160, 60}, patch);
        c = mix(c, {30, 60, 20}, grass * 0.8f);
        if (hash(x, y, 31) > 0.995f) c = {230, 200, 60};  // flowers
      }
      const float grain = (hash(x, y, 41) - 0.5f) * 14.0f;
      l.set(x0 + x, y0 + y, {clamp8(c.r + grain), clamp8(c.g + grain), clamp8(c.b + grain)});
    }
}

// A window's frame: title bar with its name and buttons, the body in `body`.
void windowFrame(Layer& l, int x, int y, int w, int h, const std::string& title, Rgb body) {
  // The border lies one pixel outside the given rectangle, so a caller that needs it inside a
  // buffer has to leave that margin, as the dialog does.
  l.rect(x - 1, y - 1, w + 2, h + 2, {150, 155, 165});
  l.rect(x, y, w, 30, {236, 238, 242});
  text(l, x + 12, y + 10, title, {40, 40, 50}, true);
  for (int i = 0; i < 3; ++i) l.rect(x + w - 30 - i * 34, y + 10, 12, 10, {110, 115, 125});
  l.rect(x, y + 30, w, h - 30, body);
}

// The document: a title, headings, paragraphs of justified 12 px text and a small table.
void documentPage(Layer& l) {
  Lcg r{12345};
  l.rect(0, 0, l.w, l.h, {255, 255, 255});
  int y = 24;
  const int left = 48, right = l.w - 48;
  int section = 1;
  while (y < l.h - 40) {
    text(l, left, y, std::to_string(section++) + ". " + word(r) + " " + word(r) + " " + word(r),
         {20, 40, 110}, true);
    y += 28;
    const int paragraphs = 2 + r.below(3);
    for (int p = 0; p < paragraphs && y < l.h - 40; ++p) {
      const int lines = 3 + r.below(6);
      for (int li = 0; li < lines && y < l.h - 40; ++li) {
        int x = left + (li == 0 ? 21 : 0);
        for (;;) {
          std::string w = word(r);
          if (r.below(9) == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
          if (r.below(12) == 0) w += ',';
          if (x + static_cast<int>(w.size()) * 7 > right) break;
          x = text(l, x, y, w, {30, 30, 36}) + 5;
          if (li + 1 == lines && x > right - 200) break;
        }
        y += 16;
      }
      y += 10;
    }
    if (r.below(2) == 0 && y < l.h - 120) {
      // A table of figures with ruled lines.
      for (int row = 0; row < 5; ++row) {
        l.rect(left, y - 3, right - left, 1, {190, 190, 200});
        for (int col = 0; col < 4; ++col)
          text(l, left + 8 + col * ((right - left) / 4), y + 1,
               row == 0 ? word(r)
                        : std::to_string(r.below(90000)) + "," + std::to_string(10 + r.below(90)),
               {30, 30, 36}, row == 0);
        y += 18;
      }
      l.rect(left, y - 3, right - left, 1, {190, 190, 200});
      y += 16;
    }
  }
}

// Guards `scenes`. It is held while a scene is drawn, so two callers asking for the same new size
// cannot both draw it; callers for other sizes wait as well.
std::mutex scenesMu;
// Kept for the process's life: a screen has one or two sizes, and drawing the layers anew
// takes a good part of a second.
std::map<std::pair<int, int>, std::shared_ptr<const Scene>> scenes;

}  // namespace

std::shared_ptr<const Scene> Scene::forSize(int w, int h) {
  std::lock_guard lock(scenesMu);
  auto& slot = scenes[{w, h}];
  // `make_shared` cannot reach the private constructor. If drawing throws, the slot stays null and
  // the next call tries again.
  if (!slot) slot.reset(new Scene(w, h));
  return slot;
}

Scene::Scene(int w, int h) : w_(w), h_(h), desk_(static_cast<std::size_t>(w) * h * 3) {
  Layer desk{w, h, desk_};
  for (int y = 0; y < h; ++y) {
    Rgb row = mix({32, 70, 120}, {18, 30, 60}, static_cast<float>(y) / static_cast<float>(h));
    for (int x = 0; x < w; ++x) desk.set(x, y, row);
  }
  const int bar = 40, gap = 24;
  // The document window on the left half.
  const int dx = gap, dy = gap, dw = std::max(200, w * 52 / 100), dh = h - bar - 2 * gap;
  windowFrame(desk, dx, dy, dw, dh, "Relatorio trimestral.odt - Editor", {200, 202, 208});
  desk.rect(dx, dy + 30, dw, 34, {244, 244, 246});
  for (int i = 0; i < 14; ++i)
    desk.rect(dx + 12 + i * 30, dy + 38, 20, 18,
              {static_cast<std::uint8_t>(180 - i * 5), 185, 195});
  viewX_ = dx + 24;
  viewY_ = dy + 64 + 16;
  viewH_ = std::max(1, dh - 64 - 16);
  pageW_ = std::max(100, dw - 48);
  pageH_ = 3200;
  page_.assign(static_cast<std::size_t>(pageW_) * pageH_ * 3, 0);
  Layer page{pageW_, pageH_, page_};
  documentPage(page);

  // The picture viewer and, below it, a file list.
  const int px = dx + dw + gap, pw = w - px - gap;
  if (pw > 100) {
    const int ph = (h - bar - 2 * gap) * 62 / 100;
    windowFrame(desk, px, dy, pw, ph, "IMG_2041.jpg - Fotos", {28, 28, 30});
    photo(desk, px + 10, dy + 40, pw - 20, ph - 50);
    const int fy = dy + ph + gap, fh = h - bar - gap - fy;
    if (fh > 60) {
      windowFrame(desk, px, fy, pw, fh, "Documentos", {255, 255, 255});
      Lcg r{777};
      for (int row = 0; 30 + 10 + row * 20 + 20 < fh; ++row) {
        const int ry = fy + 40 + row * 20;
        if (row % 2) desk.rect(px, ry - 4, pw, 20, {246, 247, 250});
        desk.rect(px + 12, ry - 1, 12, 12, row % 3 ? Rgb{70, 120, 200} : Rgb{210, 150, 40});
        text(desk, px + 32, ry, word(r) + "_" + word(r) + (row % 3 ? ".odt" : ".pdf"),
             {30, 30, 36});
        text(desk, px + pw - 230, ry, std::to_string(1 + r.below(28)) + "/11/2026", {90, 90, 100});
        text(desk, px + pw - 100, ry, std::to_string(10 + r.below(900)) + " KB", {90, 90, 100});
      }
    }
  }
  // The task bar.
  desk.rect(0, h - bar, w, bar, {24, 26, 34});
  desk.rect(8, h - 32, 24, 24, {122, 92, 255});
  for (int i = 0; i < 6; ++i)
    desk.rect(48 + i * 40, h - 32, 24, 24, {static_cast<std::uint8_t>(60 + i * 20), 70, 90});

  // The dialog that moves.
  dialogW_ = std::min(440, w / 3);
  dialogH_ = std::min(280, h / 3);
  dialog_.assign(static_cast<std::size_t>(dialogW_) * dialogH_ * 3, 0);
  Layer dlg{dialogW_, dialogH_, dialog_};
  dlg.rect(0, 0, dialogW_, dialogH_, {120, 125, 135});
  windowFrame(dlg, 1, 1, dialogW_ - 2, dialogH_ - 2, "Propriedades", {248, 248, 250});
  Lcg r{99};
  for (int i = 0; i < 7 && 44 + i * 22 < dialogH_ - 50; ++i) {
    text(dlg, 16, 44 + i * 22, word(r) + ":", {60, 60, 70}, true);
    text(dlg, 140, 44 + i * 22, word(r) + " " + word(r) + " " + std::to_string(r.below(1000)),
         {30, 30, 36});
  }
  dlg.rect(dialogW_ - 200, dialogH_ - 40, 84, 26, {60, 110, 210});
  text(dlg, dialogW_ - 180, dialogH_ - 32, "OK", {255, 255, 255}, true);
  dlg.rect(dialogW_ - 104, dialogH_ - 40, 90, 26, {225, 226, 230});
  text(dlg, dialogW_ - 92, dialogH_ - 32, "Cancelar", {30, 30, 36});
}

void Scene::dialogAt(std::int64_t ms, int& x, int& y) const {
  // An ellipse around the screen's middle, once every 8 s.
  const double t = static_cast<double>(ms % 8000) / 8000.0 * 2 * 3.14159265358979;
  // The swing is 0.4 of the free space to either side of the middle, so the dialog stays within
  // the screen. At 1920 px with a 440 px dialog, `ms` = 0 gives 740 + 592 = 1332.
  x = static_cast<int>((w_ - dialogW_) / 2 + (w_ - dialogW_) * 0.4 * std::cos(t));
  y = static_cast<int>((h_ - 40 - dialogH_) / 2 + (h_ - 40 - dialogH_) * 0.4 * std::sin(t));
}

void Scene::paint(std::uint8_t* rgb, const SceneState& s) const {
  std::memcpy(rgb, desk_.data(), desk_.size());
  const std::size_t stride = static_cast<std::size_t>(w_) * 3;
  // The document's visible rows, wrapping around the page.
  const int rows = std::min(viewH_, h_ - viewY_);
  const int w = std::min(pageW_, w_ - viewX_);
  for (int j = 0; j < rows && w > 0; ++j) {
    int src = ((s.scroll + j) % pageH_ + pageH_) % pageH_;
    std::memcpy(
        rgb + static_cast<std::size_t>(viewY_ + j) * stride + static_cast<std::size_t>(viewX_) * 3,
        &page_[static_cast<std::size_t>(src) * pageW_ * 3], static_cast<std::size_t>(w) * 3);
  }
  // The dialog, clipped to the screen.
  for (int j = 0; j < dialogH_; ++j) {
    const int y = s.dialogY + j;
    if (y < 0 || y >= h_) continue;
    const int x0 = std::max(0, s.dialogX), x1 = std::min(w_, s.dialogX + dialogW_);
    if (x1 <= x0) break;
    std::memcpy(rgb + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 3,
                &dialog_[(static_cast<std::size_t>(j) * dialogW_ +
                          static_cast<std::size_t>(x0 - s.dialogX)) *
                         3],
                static_cast<std::size_t>(x1 - x0) * 3);
  }
  auto set = [&](int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    auto* p = rgb + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  };
  // The clock in the task bar, in 5 × 7 letters at twice their size.
  {
    int x = w_ - 12 - static_cast<int>(s.clock.size()) * 12;
    for (char c : s.clock) {
      const Glyph* g = glyphOf(c);
      for (int col = 0; col < 5 && g; ++col)
        for (int row = 0; row < 7; ++row)
          if (g->cols[col] & (1 << row))
            for (int k = 0; k < 4; ++k)
              set(x + col * 2 + k % 2, h_ - 27 + row * 2 + k / 2, {255, 255, 255});
      x += 12;
    }
  }
  // The line being typed, over the top of the document's view: its end (with a cursor) when
  // it is longer than the view is wide.
  if (!s.typed.empty()) {
    const int lineW = std::min(pageW_, w_ - viewX_), top = viewY_;
    for (int j = 0; j < 16 && top + j < h_; ++j)
      for (int i = 0; i < lineW; ++i) set(viewX_ + i, top + j, {255, 252, 220});
    const int fits = std::max(1, (lineW - 48) / 7);
    std::string line = s.typed + "_";
    if (static_cast<int>(line.size()) > fits)
      line.erase(0, line.size() - static_cast<std::size_t>(fits));
    int x = viewX_ + 24;
    for (char c : line) {
      const Mask& m = maskOf(c);
      const int y0 = top + 3 + 9 - m.h;
      for (int j = 0; j < m.h; ++j)
        for (int i = 0; i < m.w; ++i) {
          const int a = m.a[static_cast<std::size_t>(j * m.w + i)];
          const int px = x + i, py = y0 + j;
          if (a <= 0 || px < 0 || py < 0 || px >= w_ || py >= h_) continue;
          auto* p = rgb + static_cast<std::size_t>(py) * stride + static_cast<std::size_t>(px) * 3;
          for (int k = 0; k < 3; ++k)
            p[k] = static_cast<std::uint8_t>((p[k] * (255 - a) + 30 * a) / 255);
        }
      x += 7;
    }
  }
  // The click marker: a filled disc of 12 px radius.
  if (s.clickX >= 0)
    for (int j = -12; j <= 12; ++j)
      for (int i = -12; i <= 12; ++i)
        if (i * i + j * j <= 144)
          set(s.clickX + i, s.clickY + j, {kMarker[0], kMarker[1], kMarker[2]});
  if (s.pointerX >= 0)
    for (int j = 0; j < 18; ++j)
      for (int i = 0; i <= j / 2 + 1; ++i)
        set(s.pointerX + i, s.pointerY + j,
            (i == 0 || i == j / 2 + 1 || j == 17) ? Rgb{20, 20, 25} : Rgb{255, 255, 255});
}

}  // namespace talvora::devcloud
