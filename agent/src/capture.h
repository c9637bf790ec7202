// Reading the screen: the monitors as RandR reports them, the pixels of one of them through
// MIT-SHM (XGetImage where shared memory is not available), what changed since the last
// capture (by 16 x 16 blocks), and their JPEG encoding with libjpeg-turbo or their I420
// picture for the video encoder. Everything here runs on the display's thread.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <turbojpeg.h>

#include <memory>
#include <string>
#include <vector>

#include "blocks.h"
#include "display.h"
#include "keys.h"

namespace talvora::agent {

// Encodes X images as JPEG; the compressor is made at the first image and kept.
class JpegEncoder {
 public:
  JpegEncoder() = default;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder();

  // The JPEG of `img` at `quality` (1 to 100); empty when it cannot be encoded.
  std::string encode(XImage* img, int quality);

 private:
  tjhandle tj_ = nullptr;
  bool warnedFormat_ = false;
};

// An image in a shared memory segment attached to the X server, which XShmGetImage fills
// without the pixels crossing the socket. It never moves: the image points at `info_`.
class ShmImage {
 public:
  // An image of `width` x `height` in the screen's default visual; nullptr when the system or
  // the X server refuses the segment.
  static std::unique_ptr<ShmImage> create(Display* dpy, int screen, int width, int height);
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage();

  XImage* image() const { return image_; }

 private:
  explicit ShmImage(Display* dpy) : dpy_(dpy) {}

  Display* dpy_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;  // set only once attached
};

class ScreenCapture {
 public:
  // What the display offers for capturing, asked once at start-up (what is missing is logged).
  struct Support {
    bool randr15 = false;  // RandR 1.5 monitors; without it the whole screen is one monitor
    bool shm = false;      // MIT-SHM
  };
  static Support probe(Display* dpy);

  // Tries shared memory on the first monitor: when that fails, the screen is read with
  // XGetImage for good.
  ScreenCapture(Display* dpy, int screen, Window root, Support support);

  // Captures monitor `ask.monitor` (clamped to the list) and encodes it as JPEG, or converts
  // it to I420, unless it is unchanged since the previous capture (`ask.force`: anyway).
  Frame capture(const CaptureAsk& ask);

  // Monitor `index` (clamped) of the list the last capture saw; before any capture, of the
  // list as the display reports it now.
  const Monitor& monitor(int index);

 private:
  std::vector<Monitor> queryMonitors();
  // Makes the shared memory image fit `m`, anew when the size changed.
  bool shmFor(const Monitor& m);

  Display* dpy_;
  int screen_;
  Window root_;
  bool randr15_;
  bool shmOk_;
  std::vector<Monitor> monitors_;
  std::unique_ptr<ShmImage> shm_;
  // The previous capture, to send nothing new for a screen that did not change, and to
  // convert and encode only what did.
  BlockDiff diff_;
  int prevMonitor_ = -1;
  Monitor prevGeom_;
  // The screen as I420, kept up to date band by band; stale after captures for JPEG.
  protocol::I420Image picture_;
  bool pictureStale_ = true;
  JpegEncoder jpeg_;
};

}  // namespace talvora::agent
