// What a 1080p frame of the realistic office screen costs as a JPEG image (quality 40 and 75)
// and as a VP9 or VP8 frame: encode time and bytes while typing (a line of the document
// changes) and while scrolling, and the key frame's and a still screen's refinement's cost.
// Prints medians over several rounds and the load average. Run through bench/video-encode.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "protocol/video_encoder.h"
#include "scene.h"

namespace dc = talvora::devcloud;
namespace pr = talvora::protocol;

namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 30;

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The screen at frame `i` of a motion: typing adds a word-sized mark to a line of the
// document, scrolling moves the document by 4 rows (120 rows a second at 30 frames/s).
std::vector<std::uint8_t> picture(const dc::Scene& scene, bool scrolling, int i) {
  dc::SceneState st;
  st.clock = "10:42";
  st.scroll = scrolling ? i * 4 : 0;
  st.dialogX = kW - 520;
  st.dialogY = 140;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
  scene.paint(rgb.data(), st);
  if (!scrolling)
    for (int c = 0; c <= i; ++c)
      for (int y = 300; y < 309; ++y)
        for (int x = 120 + c * 7; x < 125 + c * 7; ++x) {
          std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * kW + x) * 3];
          p[0] = p[1] = p[2] = 20;
        }
  return rgb;
}

struct Cost {
  std::vector<double> ms, bytes;
};

void jpegRound(tjhandle tj, const std::vector<std::vector<std::uint8_t>>& pics, int quality,
               Cost& out) {
  for (const auto& rgb : pics) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const auto t = std::chrono::steady_clock::now();
    if (tjCompress2(tj, rgb.data(), kW, 0, kH, TJPF_RGB, &buf, &size, TJSAMP_420, quality,
                    TJFLAG_FASTDCT) != 0) {
      std::fprintf(stderr, "jpeg failed\n");
      std::exit(1);
    }
    out.ms.push_back(msSince(t));
    out.bytes.push_back(static_cast<double>(size));
    tjFree(buf);
  }
}

struct VideoCost {
  Cost convert, inter, key, sharp;
};

void videoRound(pr::Codec codec, int threads, const std::vector<std::vector<std::uint8_t>>& pics,
                VideoCost& out) {
  auto enc = pr::VideoEncoder::create(
      {.codec = codec, .width = kW, .height = kH, .kbps = 3000, .threads = threads});
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().c_str());
    std::exit(1);
  }
  pr::I420Image img, last;
  std::int64_t pts = 0;
  for (std::size_t i = 0; i < pics.size(); ++i, pts += 33) {
    auto t = std::chrono::steady_clock::now();
    pr::i420FromRgb24(pics[i].data(), kW * 3, kW, kH, img);
    out.convert.ms.push_back(msSince(t));
    pr::ActiveMap map;
    if (i) map = pr::changedBlocks(last, img);
    t = std::chrono::steady_clock::now();
    auto f = (*enc)->encode(img, pts, {.active = i ? &map : nullptr});
    const double ms = msSince(t);
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().c_str());
      std::exit(1);
    }
    Cost& c = i == 0 ? out.key : out.inter;
    c.ms.push_back(ms);
    c.bytes.push_back(static_cast<double>(f->data.size()));
    std::swap(last, img);
  }
  // The screen stops: one refinement of the last picture.
  const auto t = std::chrono::steady_clock::now();
  auto f = (*enc)->encode(last, pts + 200, {.sharp = true});
  out.sharp.ms.push_back(msSince(t));
  out.sharp.bytes.push_back(f ? static_cast<double>(f->data.size()) : 0);
}

void row(const char* what, const Cost& c) {
  std::printf("  %-34s %8.1f ms %9.0f bytes\n", what, median(c.ms), median(c.bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto scene = dc::Scene::forSize(kW, kH);
  std::printf("1920x1080 realistic screen, %d frames per motion, %d rounds; load before: %s\n",
              kFrames, rounds, load().c_str());
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  for (bool scrolling : {false, true}) {
    std::vector<std::vector<std::uint8_t>> pics;
    for (int i = 0; i < kFrames; ++i) pics.push_back(picture(*scene, scrolling, i));
    std::printf("%s:\n", scrolling ? "scrolling" : "typing");
    Cost q40, q75;
    VideoCost vp9, vp9two, vp9four, vp8;
    for (int r = 0; r < rounds; ++r) {
      jpegRound(tj.get(), pics, 40, q40);
      jpegRound(tj.get(), pics, 75, q75);
      videoRound(pr::Codec::Vp9, 1, pics, vp9);
      videoRound(pr::Codec::Vp9, 2, pics, vp9two);
      videoRound(pr::Codec::Vp9, 4, pics, vp9four);
      videoRound(pr::Codec::Vp8, 1, pics, vp8);
    }
    row("JPEG q40 (a whole image)", q40);
    row("JPEG q75 (a whole image)", q75);
    row("RGB to I420", vp9.convert);
    for (auto [name, c] : {std::pair{"VP9", &vp9}, std::pair{"VP9 (2 threads)", &vp9two},
                           std::pair{"VP9 (4 threads)", &vp9four}, std::pair{"VP8", &vp8}}) {
      std::printf("  %s at 3000 kbit/s:\n", name);
      row("  frame", c->inter);
      row("  key frame", c->key);
      row("  refinement of the still screen", c->sharp);
    }
  }
  std::printf("load after: %s\n", load().c_str());
  return 0;
}
