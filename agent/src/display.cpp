#include "display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>
#include <map>
#include <set>

#include "protocol/messages.h"

namespace talvora::agent {

using json = nlohmann::json;
using protocol::num;
using protocol::str;

namespace {

void logLine(const std::string& s) { std::cerr << "agent: " << s << std::endl; }

// Xlib reports errors through process-wide handlers: they count and describe, never abort.
std::atomic<unsigned long> gErrors{0};
std::atomic<std::function<void(std::string)>*> gGone{nullptr};
std::atomic<bool>* gDead = nullptr;
std::thread::id gDisplayThread;

int onXError(Display* d, XErrorEvent* e) {
  unsigned long n = ++gErrors;
  if (n <= 20 || n % 1000 == 0) {
    char text[256] = {0};
    XGetErrorText(d, e->error_code, text, sizeof text);
    logLine("the X server refused a request (" + std::string(text) + ", request " +
            std::to_string(e->request_code) + "." + std::to_string(e->minor_code) + "); going on");
  }
  return 0;
}

int onXIOError(Display*) {
  logLine("the connection to the X display was lost");
  // Only the display's thread talks to the server once it runs; anywhere else there is
  // nothing left to save.
  if (std::this_thread::get_id() != gDisplayThread) std::_Exit(1);
  if (gDead) gDead->store(true);
  if (auto* gone = gGone.load()) (*gone)("the X display closed");
  // Xlib ends the process when this handler returns; the session ends in order from the
  // other thread instead, so this thread never comes back.
  for (;;) pause();
}


}  // namespace

struct XDisplay::Impl {
  Display* dpy = nullptr;
  int screen = 0;
  Window root = 0, win = 0;
  Callbacks cb;
  std::function<void(std::string)> gone;
  std::atomic<bool> dead{false};

  bool xtest = false, fixes = false, randr15 = false, shmOk = false;
  int fixesEvent = 0;

  // Capture
  XShmSegmentInfo shm{};
  XImage* shmImage = nullptr;
  std::vector<unsigned char> prev;
  int prevMonitor = -1;
  Monitor prevGeom;
  std::vector<Monitor> monitors;
  tjhandle tj = nullptr;
  bool warnedFormat = false;

  // Input
  std::set<int> heldKeys;
  std::set<unsigned> heldButtons;
  KeyMapping mapping;
  bool mappingValid = false;
  std::vector<int> spares;
  std::size_t nextSpare = 0;
  std::set<int> borrowed;
  bool warnedCodes = false;

  // Clipboard
  Atom clipboard = 0, utf8 = 0, targets = 0, textAtom = 0, incr = 0, prop = 0;
  std::string clipText;

  ~Impl() {
    if (!dpy) return;
    if (!dead) {
      dropShm();
      if (win) XDestroyWindow(dpy, win);
      XCloseDisplay(dpy);
    }
    if (tj) tjDestroy(tj);
  }

  // True when no error arrived for the requests made since `before`.
  bool clean(unsigned long before) {
    XSync(dpy, False);
    return gErrors.load() == before;
  }

  std::vector<Monitor> queryMonitors() {
    Window r;
    int x, y;
    unsigned w = 0, h = 0, bw, depth;
    if (!XGetGeometry(dpy, root, &r, &x, &y, &w, &h, &bw, &depth)) {
      w = static_cast<unsigned>(DisplayWidth(dpy, screen));
      h = static_cast<unsigned>(DisplayHeight(dpy, screen));
    }
    const int W = static_cast<int>(w), H = static_cast<int>(h);
    std::vector<Monitor> out;
    if (randr15) {
      int n = 0;
      XRRMonitorInfo* m = XRRGetMonitors(dpy, root, True, &n);
      for (int i = 0; m && i < n; ++i) {
        // Only what lies on the screen can be captured.
        int x0 = std::max(0, m[i].x), y0 = std::max(0, m[i].y);
        int x1 = std::min(W, m[i].x + m[i].width), y1 = std::min(H, m[i].y + m[i].height);
        if (x1 - x0 < 1 || y1 - y0 < 1) continue;
        Monitor mon{x0, y0, x1 - x0, y1 - y0};
        if (m[i].primary)
          out.insert(out.begin(), mon);
        else
          out.push_back(mon);
      }
      if (m) XRRFreeMonitors(m);
    }
    if (out.empty()) out.push_back({0, 0, W, H});
    return out;
  }

  void dropShm() {
    if (!shmImage) return;
    XShmDetach(dpy, &shm);
    XDestroyImage(shmImage);  // frees the XImage, not the segment
    shmdt(shm.shmaddr);
    shmImage = nullptr;
  }

  // A shared memory image of the monitor's size, made anew when the size changes.
  bool shmFor(const Monitor& m) {
    if (shmImage && shmImage->width == m.width && shmImage->height == m.height) return true;
    dropShm();
    Visual* visual = DefaultVisual(dpy, screen);
    int depth = DefaultDepth(dpy, screen);
    XImage* img = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                  static_cast<unsigned>(m.width), static_cast<unsigned>(m.height));
    if (!img) return false;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height,
                       IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      logLine(std::string("shared memory for the capture is not available (") +
              std::strerror(errno) + ")");
      XDestroyImage(img);
      return false;
    }
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    unsigned long before = gErrors.load();
    bool ok = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &shm) && clean(before);
    // Removed now, so the segment goes away with the last detach whatever happens.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!ok) {
      if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      return false;
    }
    shmImage = img;
    return true;
  }

  Frame capture(int monitor, bool force, int quality) {
    Frame f;
    monitors = queryMonitors();
    f.monitors = monitors;
    f.monitor = std::clamp(monitor, 0, static_cast<int>(monitors.size()) - 1);
    const Monitor m = monitors[static_cast<std::size_t>(f.monitor)];
    f.width = m.width;
    f.height = m.height;

    XImage* img = nullptr;
    bool owned = false;
    if (shmOk && shmFor(m)) {
      unsigned long before = gErrors.load();
      if (XShmGetImage(dpy, root, shmImage, m.x, m.y, AllPlanes) && gErrors.load() == before)
        img = shmImage;
    }
    if (!img) {
      unsigned long before = gErrors.load();
      img = XGetImage(dpy, root, m.x, m.y, static_cast<unsigned>(m.width),
                      static_cast<unsigned>(m.height), AllPlanes, ZPixmap);
      if (!img || gErrors.load() != before) {
        if (img) XDestroyImage(img);
        f.error = "the screen could not be read";
        return f;
      }
      owned = true;
    }
    const std::size_t bytes = static_cast<std::size_t>(img->bytes_per_line) * img->height;
    const auto* data = reinterpret_cast<const unsigned char*>(img->data);
    bool same = !force && prevMonitor == f.monitor && prevGeom == m && prev.size() == bytes &&
                std::memcmp(prev.data(), data, bytes) == 0;
    if (same) {
      if (owned) XDestroyImage(img);
      f.unchanged = true;
      return f;
    }
    prev.assign(data, data + bytes);
    prevMonitor = f.monitor;
    prevGeom = m;
    f.jpeg = encode(img, quality);
    if (f.jpeg.empty()) f.error = "the image could not be encoded";
    if (owned) XDestroyImage(img);
    return f;
  }

  std::string encode(XImage* img, int quality) {
    if (!tj) tj = tjInitCompress();
    if (!tj) return {};
    int pf = -1;
    if (img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
        img->blue_mask == 0xff)
      pf = img->byte_order == LSBFirst ? TJPF_BGRX : TJPF_XRGB;
    std::vector<unsigned char> rgb;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(img->data);
    int pitch = img->bytes_per_line;
    if (pf < 0) {
      // Any other visual: read pixel by pixel through the masks (slow, but right).
      if (!warnedFormat) logLine("the display's pixel format needs a slow conversion");
      warnedFormat = true;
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
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, src, img->width, pitch, img->height, pf, &out, &size, TJSAMP_420, quality,
                    TJFLAG_FASTDCT) != 0) {
      logLine(std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj));
      if (out) tjFree(out);
      return {};
    }
    std::string jpeg(reinterpret_cast<char*>(out), size);
    tjFree(out);
    return jpeg;
  }

  // ---- input ----
  void loadMapping() {
    int minCode = 8, maxCode = 255;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    int per = 0;
    KeySym* syms =
        XGetKeyboardMapping(dpy, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
    mapping = KeyMapping{};
    mapping.minCode = minCode;
    if (syms) {
      mapping.perCode = per;
      mapping.syms.assign(syms, syms + static_cast<std::size_t>(maxCode - minCode + 1) * per);
      XFree(syms);
    }
    // Borrowed codes hold symbols of ours; they stay candidates for the next borrowing.
    spares = spareKeycodes(mapping);
    for (int code : borrowed)
      if (std::find(spares.begin(), spares.end(), code) == spares.end()) spares.push_back(code);
    mappingValid = true;
  }

  void key(int code, bool down) {
    XTestFakeKeyEvent(dpy, static_cast<unsigned>(code), down ? True : False, CurrentTime);
  }

  std::optional<KeyStroke> borrow(std::uint32_t sym) {
    if (spares.empty()) return std::nullopt;
    int code = spares[nextSpare++ % spares.size()];
    KeySym syms[2] = {sym, sym};
    unsigned long before = gErrors.load();
    XChangeKeyboardMapping(dpy, code, 2, syms, 1);
    if (!clean(before)) return std::nullopt;
    borrowed.insert(code);
    // Our copy follows, so the symbol is found there next time and what the code held before
    // is not.
    for (int level = 0; level < mapping.perCode; ++level)
      mapping.syms[static_cast<std::size_t>(code - mapping.minCode) * mapping.perCode + level] =
          level < 2 ? sym : 0;
    return KeyStroke{code, false};
  }

  void restoreBorrowed() {
    for (int code : borrowed) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy, code, 1, &none, 1);
    }
    if (!borrowed.empty()) mappingValid = false;
    borrowed.clear();
    XFlush(dpy);
  }

  void typeText(const std::string& text) {
    if (!mappingValid) loadMapping();
    const int shiftCode = XKeysymToKeycode(dpy, XK_Shift_L);
    std::vector<int> shiftsHeld;
    for (int code : heldKeys) {
      KeySym ks = mapping.at(code, 0);
      if (ks == XK_Shift_L || ks == XK_Shift_R) shiftsHeld.push_back(code);
    }
    for (char32_t cp : decodeUtf8(text)) {
      std::uint32_t sym = keysymForCodepoint(cp);
      if (!sym) continue;
      auto k = findKey(mapping, sym);
      if (!k) k = borrow(sym);
      if (!k) {
        logLine("no key can type U+" + std::to_string(static_cast<unsigned>(cp)));
        continue;
      }
      // The shift level as the symbol needs it, whatever Shift the viewer holds.
      if (k->shift && shiftsHeld.empty() && shiftCode) key(shiftCode, true);
      if (!k->shift)
        for (int c : shiftsHeld) key(c, false);
      key(k->keycode, true);
      key(k->keycode, false);
      if (!k->shift)
        for (int c : shiftsHeld) key(c, true);
      if (k->shift && shiftsHeld.empty() && shiftCode) key(shiftCode, false);
    }
  }

  void input(const json& j, int monitor) {
    if (!xtest) return;
    if (monitors.empty()) monitors = queryMonitors();
    const Monitor& m = monitors[static_cast<std::size_t>(
        std::clamp(monitor, 0, static_cast<int>(monitors.size()) - 1))];
    const std::string action = str(j, "action");
    auto moveTo = [&] {
      Point p = onMonitor(m, num(j, "x"), num(j, "y"));
      XTestFakeMotionEvent(dpy, screen, p.x, p.y, CurrentTime);
    };
    auto click = [&](unsigned button) {
      XTestFakeButtonEvent(dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    };
    if (action == "move") {
      moveTo();
    } else if (action == "down" || action == "up") {
      const std::string k = str(j, "key");
      unsigned button = k == "right" ? 3 : k == "middle" ? 2 : 1;
      moveTo();
      bool down = action == "down";
      XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime);
      if (down)
        heldButtons.insert(button);
      else
        heldButtons.erase(button);
    } else if (action == "wheel" || action == "hwheel") {
      double delta = num(j, "delta");
      if (delta == 0) return;
      moveTo();
      // Buttons 4 and 5 roll up and down, 6 and 7 left and right.
      unsigned button = action == "wheel" ? (delta > 0 ? 4 : 5) : (delta > 0 ? 7 : 6);
      for (int i = wheelClicks(delta); i > 0; --i) click(button);
    } else if (action == "keydown" || action == "keyup") {
      int code = keycodeForCode(str(j, "key"));
      if (!code) {
        if (!warnedCodes)
          logLine("a key with an unknown code was ignored (" + str(j, "key").substr(0, 40) + ")");
        warnedCodes = true;
        return;
      }
      bool down = action == "keydown";
      key(code, down);
      if (down)
        heldKeys.insert(code);
      else
        heldKeys.erase(code);
    } else if (action == "text") {
      typeText(str(j, "text"));
    }
    XFlush(dpy);
  }

  void releaseAll() {
    if (xtest) {
      for (int code : heldKeys) key(code, false);
      for (unsigned b : heldButtons) XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    }
    heldKeys.clear();
    heldButtons.clear();
    restoreBorrowed();
  }

  // ---- clipboard ----
  void setClipboard(std::string text) {
    clipText = std::move(text);
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    if (XGetSelectionOwner(dpy, clipboard) != win) logLine("the clipboard could not be taken over");
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Old clients name no property: the target serves as one.
    Atom property = req.property == None ? req.target : req.property;
    reply.property = None;
    if (req.selection == clipboard && req.owner == win) {
      if (req.target == targets) {
        Atom list[] = {targets, utf8, XA_STRING, textAtom};
        XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 4);
        reply.property = property;
      } else if (req.target == utf8 || req.target == XA_STRING || req.target == textAtom) {
        XChangeProperty(dpy, req.requestor, property, req.target == XA_STRING ? XA_STRING : utf8, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(clipText.data()),
                        static_cast<int>(clipText.size()));
        reply.property = property;
      }
    }
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }

  void readClipboard() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, win, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
      return;
    if (type == incr) {
      logLine("the desktop's clipboard text is too large to pass on");
    } else if (data && format == 8 && (type == utf8 || type == XA_STRING)) {
      std::string text(reinterpret_cast<char*>(data), count);
      if (cb.clipboard) cb.clipboard(std::move(text));
    }
    if (data) XFree(data);
  }

  void handle(XEvent& ev) {
    if (ev.type == SelectionRequest) return answer(ev.xselectionrequest);
    if (ev.type == SelectionNotify) {
      if (ev.xselection.selection == clipboard && ev.xselection.property != None) readClipboard();
      return;
    }
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      mappingValid = false;
      return;
    }
    if (fixes && ev.type == fixesEvent + XFixesSelectionNotify) {
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (n.selection == clipboard && n.owner != None && n.owner != win)
        XConvertSelection(dpy, clipboard, utf8, prop, win, n.selection_timestamp);
    }
  }
};

std::unique_ptr<XDisplay> XDisplay::open(const std::string& name, std::string& error) {
  XSetErrorHandler(onXError);
  XSetIOErrorHandler(onXIOError);
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!impl->dpy) {
    const char* env = std::getenv("DISPLAY");
    error = "cannot open the X display " +
            (name.empty() ? std::string(env ? env : "(DISPLAY is not set)") : name);
    return nullptr;
  }
  Display* dpy = impl->dpy;
  impl->screen = DefaultScreen(dpy);
  impl->root = RootWindow(dpy, impl->screen);
  impl->win = XCreateSimpleWindow(dpy, impl->root, -10, -10, 1, 1, 0, 0, 0);
  int ev, err, major, minor;
  impl->xtest = XTestQueryExtension(dpy, &ev, &err, &major, &minor);
  if (!impl->xtest)
    logLine("the display has no XTEST extension: input from the technician is ignored");
  impl->fixes = XFixesQueryExtension(dpy, &impl->fixesEvent, &err);
  if (impl->fixes) {
    XFixesSelectSelectionInput(dpy, impl->win, XInternAtom(dpy, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
  } else {
    logLine("the display has no XFIXES extension: the desktop's clipboard is not passed on");
  }
  if (XRRQueryExtension(dpy, &ev, &err) && XRRQueryVersion(dpy, &major, &minor))
    impl->randr15 = major > 1 || (major == 1 && minor >= 5);
  if (!impl->randr15) logLine("the display has no RandR 1.5: the whole screen is one monitor");
  Bool pixmaps;
  impl->shmOk = XShmQueryVersion(dpy, &major, &minor, &pixmaps);
  if (!impl->shmOk) logLine("the display has no MIT-SHM: the screen is read the slow way");
  impl->clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  impl->utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  impl->targets = XInternAtom(dpy, "TARGETS", False);
  impl->textAtom = XInternAtom(dpy, "TEXT", False);
  impl->incr = XInternAtom(dpy, "INCR", False);
  impl->prop = XInternAtom(dpy, "TALVORA_CLIPBOARD", False);
  // A first capture that fails with shared memory falls back to XGetImage for good.
  Monitor first = impl->queryMonitors()[0];
  if (impl->shmOk && !impl->shmFor(first)) {
    logLine("shared memory with the X server failed: the screen is read the slow way");
    impl->shmOk = false;
  }
  return std::unique_ptr<XDisplay>(new XDisplay(std::move(impl)));
}

XDisplay::XDisplay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

XDisplay::~XDisplay() {
  stop();
  if (impl_->dead) {
    // Its thread is parked in the I/O error handler: leave the connection alone.
    (void)impl_.release();
  }
  impl_.reset();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void XDisplay::start(Callbacks cb) {
  impl_->cb = cb;
  impl_->gone = cb.gone;
  gGone.store(&impl_->gone);
  gDead = &impl_->dead;
  thread_ = std::thread([this] {
    gDisplayThread = std::this_thread::get_id();
    run();
  });
}

void XDisplay::stop() {
  if (!thread_.joinable()) return;
  if (impl_->dead) {
    // Its thread is parked in the I/O error handler for good.
    thread_.detach();
    return;
  }
  // The last job lets go of every key and button, then the thread ends.
  post([this] {
    impl_->releaseAll();
    XSync(impl_->dpy, False);
    stopping_ = true;
  });
  thread_.join();
}

void XDisplay::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

void XDisplay::run() {
  Display* dpy = impl_->dpy;
  const int xfd = ConnectionNumber(dpy);
  while (!stopping_) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      impl_->handle(ev);
    }
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) {
      if (stopping_) break;
      job();
    }
    if (stopping_) break;
    if (!jobs.empty()) continue;
    XFlush(dpy);
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    poll(fds, wake_[0] >= 0 ? 2 : 1, 1000);
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }
}

void XDisplay::capture(int monitor, bool force, int quality, std::function<void(Frame)> done) {
  post([this, monitor, force, quality, done = std::move(done)] {
    done(impl_->capture(monitor, force, quality));
  });
}

void XDisplay::input(json msg, int monitor) {
  post([this, msg = std::move(msg), monitor] { impl_->input(msg, monitor); });
}

void XDisplay::releaseAll() {
  post([this] { impl_->releaseAll(); });
}

void XDisplay::setClipboard(std::string text) {
  post([this, text = std::move(text)]() mutable { impl_->setClipboard(std::move(text)); });
}

}  // namespace talvora::agent
