// A test client for the agent's end-to-end tests: a window covering the whole screen that
// prints every pointer and key event it receives as one JSON object per line on stdout, and
// obeys commands on stdin:
//   fill X Y W H RRGGBB   fills a rectangle (answers {"ev":"filled"} once drawn)
//   animate FPS           redraws a changing pattern FPS times a second (0 stops)
//   scene FPS             shows a realistic office screen (text, a photograph, a dialog),
//                         its document scrolling and dialog moving FPS times a second (0:
//                         still); a click there leaves a marker where it was made
//                         (answers {"ev":"scene"} once drawn)
//   monitors X,Y,W,H ...  defines RandR monitors (the first primary) for as long as it runs
//   warp X Y              moves the pointer itself (answers {"ev":"warped","t":...} first)
//   group N               makes keyboard group N (0 the first layout) the active one
//   lock 0|1              turns the keyboard's Lock (CapsLock) off or on, as the person would
//   paste PROP N          pastes CLIPBOARD as UTF8_STRING into the property PROP of a window
//                         of its own, as a program would; of a text sent in pieces (INCR) it
//                         takes N pieces and leaves the last one unread by the owner, as a
//                         program that gives up would (0: all of them). Answers
//                         {"ev":"paste","incr":...,"bytes":...,"whole":...,"text":...,"late":...}:
//                         "text" the first 64 bytes, "late" the bytes the owner put into PROP
//                         after a paste it had ended (one it completed, or one in one piece),
//                         seen once the owner has answered a later request
//   quit
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "scene.h"

namespace {

// One "fill" command, kept so that it can be painted again. The pixel goes to the server as given,
// with no colour allocation, so RRGGBB relies on a visual laid out that way.
struct Rect {
  int x, y, w, h;
  unsigned long pixel;
};

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// std::endl flushes, so a test reading through a pipe gets each line at once instead of when a
// buffer fills.
void emit(const std::string& line) { std::cout << line << std::endl; }

// Wall-clock milliseconds, to compare with the time a page stamps on an event.
std::string nowField() {
  // The result also closes the JSON object, so it has to be the last field and the caller adds no
  // brace. 2 s and 500000000 ns give ,"t":2500.000}.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  char buf[48];
  std::snprintf(buf, sizeof buf, ",\"t\":%.3f}",
                static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6);
  return buf;
}

// Pastes as a program would (the `paste` command), on a window of its own so that its property
// events stay apart from the probe's.
class Paster {
 public:
  Paster(Display* dpy, Window root)
      : dpy_(dpy), win_(XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0)) {
    XSelectInput(dpy, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(dpy, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy, "UTF8_STRING", False);
    incr_ = XInternAtom(dpy, "INCR", False);
    targets_ = XInternAtom(dpy, "TARGETS", False);
    sync_ = XInternAtom(dpy, "XPROBE_SYNC", False);
  }

  std::string paste(const std::string& name, int pieces) {
    const Atom prop = XInternAtom(dpy_, name.c_str(), False);
    // What is left of an earlier paste matters no more.
    XSync(dpy_, False);
    XEvent ev;
    while (XCheckIfEvent(dpy_, &ev, &Paster::onOurs, reinterpret_cast<XPointer>(this))) {
    }
    XConvertSelection(dpy_, clipboard_, utf8_, prop, win_, CurrentTime);
    if (!next(ev, SelectionNotify, prop)) return "{\"ev\":\"paste\",\"error\":\"no answer\"}";
    if (ev.xselection.property == None) return "{\"ev\":\"paste\",\"error\":\"refused\"}";
    Atom type = None;
    std::string text = take(prop, true, type);
    const bool incr = type == incr_;
    bool whole = !incr;
    std::size_t bytes = incr ? 0 : text.size();
    if (incr) {
      text.clear();
      for (int n = 1;; ++n) {
        if (!next(ev, PropertyNotify, prop)) return "{\"ev\":\"paste\",\"error\":\"no piece\"}";
        const bool last = pieces > 0 && n == pieces;
        std::string piece = take(prop, !last, type);
        if (text.size() < 64) text += piece.substr(0, 64 - text.size());
        bytes += piece.size();
        if (piece.empty()) whole = true;
        if (whole || last) break;
      }
    }
    // Anything the owner puts into the property after an ended paste is there once it has
    // answered a later request: the X server keeps the order of its requests.
    std::size_t late = 0;
    if (whole) {
      XConvertSelection(dpy_, clipboard_, targets_, sync_, win_, CurrentTime);
      if (!next(ev, SelectionNotify, sync_)) return "{\"ev\":\"paste\",\"error\":\"no sync\"}";
      late = take(prop, true, type).size();
    }
    if (text.size() > 64) text.resize(64);
    return std::string("{\"ev\":\"paste\",\"incr\":") + (incr ? "true" : "false") +
           ",\"bytes\":" + std::to_string(bytes) + ",\"whole\":" + (whole ? "true" : "false") +
           ",\"text\":" + quoted(text) + ",\"late\":" + std::to_string(late) + "}";
  }

 private:
  static Bool onOurs(Display*, XEvent* ev, XPointer self) {
    const Window w = reinterpret_cast<Paster*>(self)->win_;
    return (ev->type == SelectionNotify && ev->xselection.requestor == w) ||
           (ev->type == PropertyNotify && ev->xproperty.window == w);
  }

  // The next SelectionNotify for `prop`, or the next new value of `prop`, waited for at most
  // 10 s; other events of our window go by.
  bool next(XEvent& ev, int type, Atom prop) {
    XFlush(dpy_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      while (XCheckIfEvent(dpy_, &ev, &Paster::onOurs, reinterpret_cast<XPointer>(this))) {
        if (type == SelectionNotify && ev.type == SelectionNotify && ev.xselection.target != None &&
            (ev.xselection.property == prop || ev.xselection.property == None))
          return true;
        if (type == PropertyNotify && ev.type == PropertyNotify && ev.xproperty.atom == prop &&
            ev.xproperty.state == PropertyNewValue)
          return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
      XEventsQueued(dpy_, QueuedAfterReading);
    }
  }

  // The property's bytes, deleted when `del` (which asks the owner for the next piece).
  std::string take(Atom prop, bool del, Atom& type) {
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    type = None;
    if (XGetWindowProperty(dpy_, win_, prop, 0, 0x7fffffff, del ? True : False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success)
      return {};
    std::string out;
    if (data && format == 8) out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    XFlush(dpy_);
    return out;
  }

  Display* dpy_;
  Window win_;
  Atom clipboard_, utf8_, incr_, targets_, sync_;
};

}  // namespace

int main() {
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  XSetLocaleModifiers("@im=none");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::cerr << "xprobe: cannot open the display\n";
    return 1;
  }
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  const int W = DisplayWidth(dpy, screen), H = DisplayHeight(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, screen);
  attrs.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                     KeyReleaseMask | ExposureMask | StructureNotifyMask;
  Window win = XCreateWindow(dpy, root, 0, 0, static_cast<unsigned>(W), static_cast<unsigned>(H), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XIM im = XOpenIM(dpy, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          win, XNFocusWindow, win, nullptr)
              : nullptr;
  XMapRaised(dpy, win);

  Paster paster(dpy, root);
  std::vector<Rect> rects;
  int fps = 0, frame = 0;
  auto nextFrame = std::chrono::steady_clock::now();
  auto redraw = [&] {
    for (const auto& r : rects) {
      XSetForeground(dpy, gc, r.pixel);
      XFillRectangle(dpy, win, gc, r.x, r.y, static_cast<unsigned>(r.w),
                     static_cast<unsigned>(r.h));
    }
  };
  // A pattern that changes everywhere each frame, like a video.
  auto animate = [&] {
    const int cell = 40;
    ++frame;
    for (int y = 0; y < H; y += cell)
      for (int x = 0; x < W; x += cell) {
        unsigned v = static_cast<unsigned>(x * 7 + y * 13 + frame * 29);
        XSetForeground(dpy, gc, ((v * 2654435761u) >> 8) & 0xffffff);
        XFillRectangle(dpy, win, gc, x, y, cell, cell);
      }
    XFlush(dpy);
  };

  // The realistic screen: painted in RGB by the scene, sent as a 32-bit image.
  bool sceneMode = false;
  std::int64_t sceneMs = 0;
  talvora::devcloud::SceneState sceneState;
  std::shared_ptr<const talvora::devcloud::Scene> scene;
  std::vector<std::uint8_t> rgb;
  std::vector<char> pixels;
  auto drawScene = [&] {
    if (!scene) {
      scene = talvora::devcloud::Scene::forSize(W, H);
      rgb.resize(static_cast<std::size_t>(W) * H * 3);
      pixels.resize(static_cast<std::size_t>(W) * H * 4);
    }
    sceneState.scroll = talvora::devcloud::Scene::scrollAt(sceneMs);
    scene->dialogAt(sceneMs, sceneState.dialogX, sceneState.dialogY);
    scene->paint(rgb.data(), sceneState);
    for (std::size_t i = 0, n = static_cast<std::size_t>(W) * H; i < n; ++i) {
      pixels[i * 4] = static_cast<char>(rgb[i * 3 + 2]);
      pixels[i * 4 + 1] = static_cast<char>(rgb[i * 3 + 1]);
      pixels[i * 4 + 2] = static_cast<char>(rgb[i * 3]);
      pixels[i * 4 + 3] = 0;
    }
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, pixels.data(),
                               static_cast<unsigned>(W), static_cast<unsigned>(H), 32, 0);
    if (!img) return;
    XPutImage(dpy, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(W), static_cast<unsigned>(H));
    img->data = nullptr;  // the pixels are ours
    XDestroyImage(img);
    XFlush(dpy);
  };

  bool ready = false;
  std::string input;
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ic && XFilterEvent(&ev, None)) continue;
      std::ostringstream o;
      switch (ev.type) {
        case MapNotify:
          if (!ready) {
            XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
            XSync(dpy, False);
            ready = true;
            emit("{\"ev\":\"ready\",\"width\":" + std::to_string(W) +
                 ",\"height\":" + std::to_string(H) + "}");
          }
          break;
        case Expose:
          if (ev.xexpose.count == 0) sceneMode ? drawScene() : redraw();
          break;
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case ButtonPress:
        case ButtonRelease:
          o << "{\"ev\":\"" << (ev.type == ButtonPress ? "press" : "release")
            << "\",\"button\":" << ev.xbutton.button << ",\"x\":" << ev.xbutton.x_root
            << ",\"y\":" << ev.xbutton.y_root << "}";
          emit(o.str());
          if (sceneMode && ev.type == ButtonPress) {
            sceneState.clickX = ev.xbutton.x_root;
            sceneState.clickY = ev.xbutton.y_root;
            drawScene();
          }
          break;
        case MotionNotify:
          o << "{\"ev\":\"motion\",\"x\":" << ev.xmotion.x_root << ",\"y\":" << ev.xmotion.y_root
            << nowField();
          emit(o.str());
          break;
        case KeyPress:
        case KeyRelease: {
          char buf[64] = {0};
          KeySym sym = NoSymbol;
          int n = 0;
          if (ev.type == KeyPress && ic) {
            Status st;
            n = Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf - 1, &sym, &st);
            if (st != XLookupChars && st != XLookupBoth) n = 0;
            if (st == XLookupChars) sym = NoSymbol;
          } else {
            n = XLookupString(&ev.xkey, buf, sizeof buf - 1, &sym, nullptr);
          }
          if (sym == NoSymbol) sym = XLookupKeysym(&ev.xkey, 0);
          const char* name = XKeysymToString(sym);
          o << "{\"ev\":\"" << (ev.type == KeyPress ? "key" : "keyup")
            << "\",\"keycode\":" << ev.xkey.keycode << ",\"keysym\":" << quoted(name ? name : "")
            << ",\"state\":" << ev.xkey.state
            << ",\"text\":" << quoted(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0))
            << "}";
          emit(o.str());
          break;
        }
        default:
          break;
      }
    }
    int timeout = -1;
    if (fps > 0) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextFrame) {
        if (sceneMode) {
          sceneMs += 1000 / fps;
          drawScene();
        } else {
          animate();
        }
        nextFrame = now + std::chrono::microseconds(1000000 / fps);
      }
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     nextFrame - std::chrono::steady_clock::now())
                                     .count());
      if (timeout < 0) timeout = 0;
    }
    XFlush(dpy);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t got = read(0, buf, sizeof buf);
      if (got <= 0) break;
      input.append(buf, static_cast<std::size_t>(got));
      std::size_t nl;
      while ((nl = input.find('\n')) != std::string::npos) {
        std::istringstream cmd(input.substr(0, nl));
        input.erase(0, nl + 1);
        std::string what;
        cmd >> what;
        if (what == "quit") {
          XCloseDisplay(dpy);
          return 0;
        } else if (what == "fill") {
          Rect r{};
          std::string hex;
          cmd >> r.x >> r.y >> r.w >> r.h >> hex;
          r.pixel = std::strtoul(hex.c_str(), nullptr, 16);
          rects.push_back(r);
          redraw();
          XSync(dpy, False);
          emit("{\"ev\":\"filled\"}");
        } else if (what == "monitors") {
          // Monitors live as long as the connection that made them; the first one takes
          // the screen's output so that the automatic monitor gives way.
          XRRScreenResources* res = XRRGetScreenResources(dpy, root);
          std::string spec;
          int count = 0;
          while (cmd >> spec) {
            int x, y, w, h;
            if (std::sscanf(spec.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h) != 4) continue;
            bool first = count == 0 && res && res->noutput > 0;
            XRRMonitorInfo* m = XRRAllocateMonitor(dpy, first ? 1 : 0);
            m->name = XInternAtom(dpy, ("PROBE-" + std::to_string(count)).c_str(), False);
            m->x = x;
            m->y = y;
            m->width = w;
            m->height = h;
            m->mwidth = w / 4;
            m->mheight = h / 4;
            m->primary = count == 0;
            if (first) m->outputs[0] = res->outputs[0];
            XRRSetMonitor(dpy, root, m);
            XRRFreeMonitors(m);
            ++count;
          }
          if (res) XRRFreeScreenResources(res);
          XSync(dpy, False);
          emit("{\"ev\":\"monitors\",\"count\":" + std::to_string(count) + "}");
        } else if (what == "warp") {
          int wx = 0, wy = 0;
          cmd >> wx >> wy;
          std::string t = nowField();
          XWarpPointer(dpy, None, root, 0, 0, 0, 0, wx, wy);
          XFlush(dpy);
          emit("{\"ev\":\"warped\"" + t);
        } else if (what == "group" || what == "lock") {
          unsigned n = 0;
          cmd >> n;
          if (what == "group")
            XkbLockGroup(dpy, XkbUseCoreKbd, n);
          else
            XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, n ? LockMask : 0);
          XkbStateRec st{};
          XkbGetState(dpy, XkbUseCoreKbd, &st);
          emit("{\"ev\":\"" + what + "\",\"group\":" + std::to_string(st.group) +
               ",\"locked\":" + std::to_string(st.locked_mods) + "}");
        } else if (what == "scene") {
          cmd >> fps;
          sceneMode = true;
          drawScene();
          XSync(dpy, False);
          nextFrame = std::chrono::steady_clock::now() +
                      std::chrono::microseconds(fps > 0 ? 1000000 / fps : 0);
          emit("{\"ev\":\"scene\",\"fps\":" + std::to_string(fps) + "}");
        } else if (what == "paste") {
          std::string name;
          int pieces = 0;
          cmd >> name >> pieces;
          emit(paster.paste(name, pieces));
        } else if (what == "animate") {
          sceneMode = false;
          cmd >> fps;
          nextFrame = std::chrono::steady_clock::now();
          emit("{\"ev\":\"animating\",\"fps\":" + std::to_string(fps) + "}");
        }
      }
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
