// The clipboard's INCR transfers against a real X server (an Xvfb of the test's own), the
// owner and a requestor on two connections of this one thread, the owner's clock a
// simulated one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

// After gtest: Xlib's macros would clash with its names.
#include "clipboard.h"

namespace talvora::agent {

void logLine(const std::string& s) { std::cerr << "clipboard: " << s << std::endl; }

namespace {

using namespace std::chrono_literals;

// Xvfb on a display number it picks itself (-displayfd); none when it is not installed.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (access("/usr/bin/Xvfb", X_OK) != 0 || pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "64x64x24", "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The owner serving a text too large for one request, and a requestor pasting it.
struct Transfer {
  Display* owner;
  Display* req;
  std::chrono::steady_clock::time_point now{};
  std::optional<Clipboard> clipboard;
  Window win;
  Atom prop, incr;

  explicit Transfer(const std::string& display)
      : owner(XOpenDisplay(display.c_str())), req(XOpenDisplay(display.c_str())) {
    const ClipboardAtoms atoms = ClipboardAtoms::intern(owner);
    clipboard.emplace(owner, SelectionWindow(owner, DefaultRootWindow(owner)), atoms, std::nullopt,
                      [this] { return now; });
    win = XCreateSimpleWindow(req, DefaultRootWindow(req), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(req, win, PropertyChangeMask);
    prop = XInternAtom(req, "PASTE", False);
    incr = XInternAtom(req, "INCR", False);
  }
  ~Transfer() {
    clipboard.reset();
    XCloseDisplay(req);
    XCloseDisplay(owner);
  }

  // Everything the requestor asked has reached the owner, which has handled it, and what the
  // owner did in turn has reached the requestor.
  void settle() {
    XSync(req, False);
    XSync(owner, False);
    while (XPending(owner)) {
      XEvent ev;
      XNextEvent(owner, &ev);
      clipboard->handle(ev);
    }
    XSync(owner, False);
    XSync(req, False);
  }
  // The requestor's property: its type and length; deleted when `del`.
  std::pair<Atom, unsigned long> property(bool del) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(req, win, prop, 0, 0x7fffffff, del ? True : False, AnyPropertyType, &type,
                       &format, &count, &after, &data);
    if (data) XFree(data);
    return {type, count};
  }
};

TEST(Clipboard, ARequestorThatStopsTakingPiecesIsLeftAloneAfterAWhile) {
  Xvfb x;
  if (x.name().empty()) GTEST_SKIP() << "Xvfb is not installed";
  struct Case {
    const char* what;
    std::chrono::seconds idle;  // from the requestor's last step to its next deletion
    bool nextPiece;
  };
  const Case cases[] = {
      {"a slow requestor", 29s, true},
      {"one that gave up", 31s, false},
  };
  for (const auto& c : cases) {
    Transfer t(x.name());
    // Beyond the 16 MiB one request carries with BIG-REQUESTS.
    t.clipboard->set(std::string(20u << 20, 'a'));
    t.settle();
    XConvertSelection(t.req, XInternAtom(t.req, "CLIPBOARD", False),
                      XInternAtom(t.req, "UTF8_STRING", False), t.prop, t.win, CurrentTime);
    t.settle();
    ASSERT_EQ(t.property(true).first, t.incr) << c.what;
    t.settle();
    EXPECT_GT(t.property(false).second, 0u) << c.what << ": the first piece";
    // The piece stays where it is for a while; then the property is deleted.
    t.now += c.idle;
    XDeleteProperty(t.req, t.win, t.prop);
    t.settle();
    const auto after = t.property(false);
    if (c.nextPiece)
      EXPECT_GT(after.second, 0u) << c.what;
    else
      EXPECT_EQ(after.first, static_cast<Atom>(None)) << c.what << ": " << after.second << " bytes";
  }
}

}  // namespace
}  // namespace talvora::agent
