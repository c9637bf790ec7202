#include "capture.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "xcommon.h"

namespace talvora::agent {

JpegEncoder::~JpegEncoder() {
  if (tj_) tjDestroy(tj_);
}

// An empty result means failure. A compressor that could not be made is tried again at the next
// call.
std::string JpegEncoder::encode(XImage* img, int quality) {
  if (!tj_) tj_ = tjInitCompress();
  if (!tj_) return {};
  int pf = -1;
  // The direct path: a pixel 0x00RRGGBB lies in memory as B, G, R, X when the low byte comes
  // first, and as X, R, G, B otherwise, so the image goes to the compressor without a copy.
  if (img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
      img->blue_mask == 0xff)
    pf = img->byte_order == LSBFirst ? TJPF_BGRX : TJPF_XRGB;
  // Declared outside the branch because `src` may point into it until the compression is done.
  std::vector<unsigned char> rgb;
  const unsigned char* src = reinterpret_cast<const unsigned char*>(img->data);
  int pitch = img->bytes_per_line;
  if (pf < 0) {
    // Any other visual: read pixel by pixel through the masks (slow, but right).
    if (!warnedFormat_) logLine("the display's pixel format needs a slow conversion");
    warnedFormat_ = true;
    // Stretches a channel of any width to 0..255. With mask 0xf800 the shift is 11 and max is 31,
    // so a field of 16 gives 16 * 255 / 31 = 131 and 31 gives 255.
    auto channel = [](unsigned long v, unsigned long mask) {
      if (!mask) return 0u;
      int shift = __builtin_ctzl(mask);
      unsigned long max = mask >> shift;
      return static_cast<unsigned>(((v & mask) >> shift) * 255 / max);
    };
    rgb.resize(static_cast<std::size_t>(img->width) * img->height * 3);
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        unsigned char* o = &rgb[(static_cast<std::size_t>(y) * img->width + x) * 3];
        o[0] = static_cast<unsigned char>(channel(p, img->red_mask));
        o[1] = static_cast<unsigned char>(channel(p, img->green_mask));
        o[2] = static_cast<unsigned char>(channel(p, img->blue_mask));
      }
    src = rgb.data();
    pitch = img->width * 3;
    pf = TJPF_RGB;
  }
  // Left null so that the library allocates the buffer, which must then go back through tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj_, src, img->width, pitch, img->height, pf, &out, &size, TJSAMP_420, quality,
                  TJFLAG_FASTDCT) != 0) {
    logLine(std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj_));
    if (out) tjFree(out);
    return {};
  }
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  return jpeg;
}

std::unique_ptr<ShmImage> ShmImage::create(Display* dpy, int screen, int width, int height) {
  // `image_` stays null until the very end, so on every early return the destructor does nothing
  // and each failure branch releases what it has made so far.
  std::unique_ptr<ShmImage> shm(new ShmImage(dpy));
  XShmSegmentInfo& info = shm->info_;
  Visual* visual = DefaultVisual(dpy, screen);
  int depth = DefaultDepth(dpy, screen);
  XImage* img = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!img) return nullptr;
  // The size comes from the image's own row length, which may include padding beyond the width.
  info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height,
                      IPC_CREAT | 0600);
  if (info.shmid < 0) {
    logLine(std::string("shared memory for the capture is not available (") + std::strerror(errno) +
            ")");
    XDestroyImage(img);
    return nullptr;
  }
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  // XShmAttach only queues a request; a refusal by the server arrives later as an X error, so
  // success is judged by the error count.
  unsigned long before = xErrorCount();
  bool ok = info.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &info) &&
            noErrorsSince(dpy, before);
  // Removed now, so the segment goes away with the last detach whatever happens.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (!ok) {
    if (info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    return nullptr;
  }
  shm->image_ = img;
  return shm;
}

ShmImage::~ShmImage() {
  if (!image_) return;
  XShmDetach(dpy_, &info_);
  XDestroyImage(image_);  // frees the XImage, not the segment
  shmdt(info_.shmaddr);
}

ScreenCapture::Support ScreenCapture::probe(Display* dpy) {
  Support s;
  int ev, err, major, minor;
  // The version is asked only when the extension exists. 1.5, 1.6 and 2.0 pass; 1.4 does not.
  if (XRRQueryExtension(dpy, &ev, &err) && XRRQueryVersion(dpy, &major, &minor))
    s.randr15 = major > 1 || (major == 1 && minor >= 5);
  if (!s.randr15) logLine("the display has no RandR 1.5: the whole screen is one monitor");
  Bool pixmaps;
  s.shm = XShmQueryVersion(dpy, &major, &minor, &pixmaps);
  if (!s.shm) logLine("the display has no MIT-SHM: the screen is read the slow way");
  return s;
}

ScreenCapture::ScreenCapture(Display* dpy, int screen, Window root, Support support)
    : dpy_(dpy), screen_(screen), root_(root), randr15_(support.randr15), shmOk_(support.shm) {
  // The list is never empty, so the first entry exists. A successful trial keeps its image for the
  // first capture of that size.
  Monitor first = queryMonitors()[0];
  if (shmOk_ && !shmFor(first)) {
    logLine("shared memory with the X server failed: the screen is read the slow way");
    shmOk_ = false;
  }
}

std::vector<Monitor> ScreenCapture::queryMonitors() {
  Window r;
  int x, y;
  unsigned w = 0, h = 0, bw, depth;
  if (!XGetGeometry(dpy_, root_, &r, &x, &y, &w, &h, &bw, &depth)) {
    w = static_cast<unsigned>(DisplayWidth(dpy_, screen_));
    h = static_cast<unsigned>(DisplayHeight(dpy_, screen_));
  }
  const int W = static_cast<int>(w), H = static_cast<int>(h);
  std::vector<Monitor> out;
  if (randr15_) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(dpy_, root_, True, &n);
    for (int i = 0; m && i < n; ++i) {
      // Only what lies on the screen can be captured.
      int x0 = std::max(0, m[i].x), y0 = std::max(0, m[i].y);
      int x1 = std::min(W, m[i].x + m[i].width), y1 = std::min(H, m[i].y + m[i].height);
      if (x1 - x0 < 1 || y1 - y0 < 1) continue;
      Monitor mon{x0, y0, x1 - x0, y1 - y0};
      // The primary monitor comes first.
      out.push_back(mon);
      if (m[i].primary) std::rotate(out.begin(), out.end() - 1, out.end());
    }
    if (m) XRRFreeMonitors(m);
  }
  if (out.empty()) out.push_back({0, 0, W, H});
  return out;
}

bool ScreenCapture::shmFor(const Monitor& m) {
  if (shm_ && shm_->image()->width == m.width && shm_->image()->height == m.height) return true;
  // The old segment is released before the new one is requested, so two are never held at once.
  // After a failure none is left, and the next call tries again.
  shm_.reset();
  shm_ = ShmImage::create(dpy_, screen_, m.width, m.height);
  return shm_ != nullptr;
}

// The reference points into the stored list, which the next capture replaces, so it must not be
// kept across one.
const Monitor& ScreenCapture::monitor(int index) {
  if (monitors_.empty()) monitors_ = queryMonitors();
  return monitors_[static_cast<std::size_t>(
      std::clamp(index, 0, static_cast<int>(monitors_.size()) - 1))];
}

Frame ScreenCapture::capture(const CaptureAsk& ask) {
  Frame f;
  monitors_ = queryMonitors();
  f.monitors = monitors_;
  f.monitor = std::clamp(ask.monitor, 0, static_cast<int>(monitors_.size()) - 1);
  const Monitor m = monitors_[static_cast<std::size_t>(f.monitor)];
  f.width = m.width;
  f.height = m.height;

  // The shared memory image stays ours; one XGetImage makes is freed when done with.
  struct DestroyImage {
    void operator()(XImage* img) const { XDestroyImage(img); }
  };
  std::unique_ptr<XImage, DestroyImage> owned;
  XImage* img = nullptr;
  if (shmOk_ && shmFor(m)) {
    unsigned long before = xErrorCount();
    if (XShmGetImage(dpy_, root_, shm_->image(), m.x, m.y, AllPlanes) && xErrorCount() == before)
      img = shm_->image();
  }
  if (!img) {
    unsigned long before = xErrorCount();
    owned.reset(XGetImage(dpy_, root_, m.x, m.y, static_cast<unsigned>(m.width),
                          static_cast<unsigned>(m.height), AllPlanes, ZPixmap));
    if (!owned || xErrorCount() != before) {
      f.error = "the screen could not be read";
      return f;
    }
    img = owned.get();
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(img->data);
  const bool bgrx = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 &&
                    img->green_mask == 0xff00 && img->blue_mask == 0xff &&
                    img->byte_order == LSBFirst;
  if (ask.video && !bgrx) {
    f.error = "the display's pixel format cannot be sent as video";
    return f;
  }
  // Another monitor (or one moved) is compared with nothing before.
  if (prevMonitor_ != f.monitor || !(prevGeom_ == m)) {
    diff_.reset();
    pictureStale_ = true;
  }
  prevMonitor_ = f.monitor;
  prevGeom_ = m;
  // Rows of another depth (padded to 32 bits) compare as if of 4-byte pixels: only whether
  // anything changed counts for them.
  const int compareWidth = img->bits_per_pixel == 32 ? img->width : img->bytes_per_line / 4;
  const std::size_t changed = diff_.compare(data, compareWidth, img->height, img->bytes_per_line);
  if (changed == 0 && !ask.force) {
    f.unchanged = true;
    return f;
  }
  if (ask.video) {
    toI420(data, img->width, img->height, img->bytes_per_line, diff_, pictureStale_, picture_);
    pictureStale_ = false;
    f.picture = std::make_shared<const protocol::I420Image>(picture_);
    f.changed = diff_.activeMap();
    if (changed == 0) f.changed = protocol::ActiveMap::none(img->width, img->height);
    return f;
  }
  // The picture misses what changed for this image.
  pictureStale_ = pictureStale_ || changed > 0;
  f.jpeg = jpeg_.encode(img, ask.quality);
  if (f.jpeg.empty()) f.error = "the image could not be encoded";
  return f;
}

}  // namespace talvora::agent
