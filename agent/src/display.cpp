#include "display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "capture.h"
#include "clipboard.h"
#include "input.h"
#include "protocol/messages.h"
#include "xcommon.h"

namespace talvora::agent {

using json = nlohmann::json;

void logLine(const std::string& s) { std::cerr << "agent: " << s << std::endl; }

namespace {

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

unsigned long xErrorCount() { return gErrors.load(); }

bool noErrorsSince(Display* dpy, unsigned long before) {
  XSync(dpy, False);
  return gErrors.load() == before;
}

struct XDisplay::Impl {
  struct Close {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  std::unique_ptr<Display, Close> conn;
  Display* dpy = nullptr;
  std::function<void(std::string)> gone;
  std::atomic<bool> dead{false};

  // Destroyed in the reverse order: the shared memory is detached and the window destroyed
  // before the connection closes.
  std::unique_ptr<Input> input;
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<ScreenCapture> capture;

  ~Impl() {
    // ~XDisplay leaves an Impl whose connection died alone; should one come here all the same,
    // nothing may be asked of the server any more, not even to free what is ours on it.
    if (dead) {
      (void)capture.release();
      (void)clipboard.release();
      (void)conn.release();
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == MappingNotify) return input->mappingChanged(ev.xmapping);
    clipboard->handle(ev);
  }

  void sendInput(const json& msg, int monitor) {
    // Without XTest nothing is sent, and the monitors are not asked for either.
    if (!input->available()) return;
    input->perform(msg, capture->monitor(monitor));
  }
};

protocol::Result<std::unique_ptr<XDisplay>> XDisplay::open(const std::string& name) {
  XSetErrorHandler(onXError);
  XSetIOErrorHandler(onXIOError);
  auto impl = std::make_unique<Impl>();
  impl->conn.reset(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!impl->conn) {
    const char* env = std::getenv("DISPLAY");
    return protocol::Result<std::unique_ptr<XDisplay>>::failure(
        "cannot open the X display " +
        (name.empty() ? std::string(env ? env : "(DISPLAY is not set)") : name));
  }
  Display* dpy = impl->dpy = impl->conn.get();
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  // Each part asks for the extensions it needs, and logs what the display lacks.
  SelectionWindow win(dpy, root);
  const bool xtest = Input::probe(dpy);
  const std::optional<int> fixesEvent = Clipboard::watchOwner(dpy, win.id());
  const ScreenCapture::Support support = ScreenCapture::probe(dpy);
  const ClipboardAtoms atoms = ClipboardAtoms::intern(dpy);
  impl->capture = std::make_unique<ScreenCapture>(dpy, screen, root, support);
  impl->input = std::make_unique<Input>(dpy, screen, xtest);
  impl->clipboard = std::make_unique<Clipboard>(dpy, std::move(win), atoms, fixesEvent);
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
  impl_->clipboard->onText(cb.clipboard);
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
  // Input still waiting is dropped; the next job lets go of every key and button and
  // restores the key codes we borrowed, then the thread ends.
  {
    std::lock_guard lock(mu_);
    dropInputLocked();
  }
  post(
      [this] {
        impl_->input->releaseAll();
        XSync(impl_->dpy, False);
        stopping_ = true;
      },
      false, true);
  thread_.join();
}

void XDisplay::post(std::function<void()> job, bool input, bool first, bool keep) {
  {
    std::lock_guard lock(mu_);
    if (input) {
      if (queuedInput_ >= kMaxQueuedInput && !keep) {
        if (!warnedFull_) logLine("input comes faster than the display takes it; some was dropped");
        warnedFull_ = true;
        return;
      }
      ++queuedInput_;
    }
    if (first)
      jobs_.push_front({std::move(job), input});
    else
      jobs_.push_back({std::move(job), input});
  }
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

std::size_t XDisplay::dropInputLocked() {
  const std::size_t before = jobs_.size();
  std::erase_if(jobs_, [](const Job& j) { return j.input; });
  queuedInput_ = 0;
  return before - jobs_.size();
}

void XDisplay::dropInput() {
  std::lock_guard lock(mu_);
  dropInputLocked();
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
    // One job at a time, so that input dropped meanwhile is not run from a batch taken
    // before.
    bool ran = false;
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        if (job.input) --queuedInput_;
        if (queuedInput_ == 0) warnedFull_ = false;
      }
      job.run();
      ran = true;
      if (stopping_) break;
      if (XPending(dpy)) break;  // the display's own events are not kept waiting
    }
    if (stopping_) break;
    if (ran) continue;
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

void XDisplay::capture(const CaptureAsk& ask, std::function<void(Frame)> done) {
  post([this, ask, done = std::move(done)] { done(impl_->capture->capture(ask)); });
}

void XDisplay::input(json msg, int monitor) {
  // A release is never dropped: the key or button would stay down.
  const std::string action = protocol::str(msg, "action");
  const bool release = action == "keyup" || action == "up";
  post([this, msg = std::move(msg), monitor] { impl_->sendInput(msg, monitor); }, true, false,
       release);
}

void XDisplay::releaseAll() {
  std::lock_guard lock(mu_);
  dropInputLocked();
  // Ahead of the rest: nothing typed after the end waits behind a capture.
  jobs_.push_front({[this] { impl_->input->releaseAll(); }, false});
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

void XDisplay::setClipboard(std::string text) {
  post([this, text = std::move(text)]() mutable { impl_->clipboard->set(std::move(text)); });
}

}  // namespace talvora::agent
