#include "input.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <memory>

#include "protocol/messages.h"
#include "xcommon.h"

namespace talvora::agent {

using protocol::num;
using protocol::str;

const KeyMapping& Keymap::current() {
  if (!valid_) load();
  return mapping_;
}

void Keymap::load() {
  int minCode = 8, maxCode = 255;
  XDisplayKeycodes(dpy_, &minCode, &maxCode);
  int per = 0;
  struct Free {
    void operator()(KeySym* p) const { XFree(p); }
  };
  std::unique_ptr<KeySym, Free> syms(
      XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per));
  mapping_ = KeyMapping{};
  mapping_.minCode = minCode;
  if (syms) {
    mapping_.perCode = per;
    mapping_.syms.assign(syms.get(),
                         syms.get() + static_cast<std::size_t>(maxCode - minCode + 1) * per);
  }
  // Borrowed codes hold symbols of ours; they stay candidates for the next borrowing.
  spares_ = spareKeycodes(mapping_);
  for (int code : borrowed_)
    if (std::find(spares_.begin(), spares_.end(), code) == spares_.end()) spares_.push_back(code);
  valid_ = true;
}

std::optional<KeyStroke> Keymap::keyFor(std::uint32_t sym) {
  auto k = findKey(mapping_, sym);
  if (!k) k = borrow(sym);
  return k;
}

std::optional<KeyStroke> Keymap::borrow(std::uint32_t sym) {
  if (spares_.empty()) return std::nullopt;
  int code = spares_[nextSpare_++ % spares_.size()];
  KeySym syms[2] = {sym, sym};
  unsigned long before = xErrorCount();
  XChangeKeyboardMapping(dpy_, code, 2, syms, 1);
  if (!noErrorsSince(dpy_, before)) return std::nullopt;
  borrowed_.insert(code);
  // Our copy follows, so the symbol is found there next time and what the code held before
  // is not.
  for (int level = 0; level < mapping_.perCode; ++level)
    mapping_.syms[static_cast<std::size_t>(code - mapping_.minCode) * mapping_.perCode + level] =
        level < 2 ? sym : 0;
  return KeyStroke{code, false};
}

void Keymap::restoreBorrowed() {
  for (int code : borrowed_) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy_, code, 1, &none, 1);
  }
  if (!borrowed_.empty()) valid_ = false;
  borrowed_.clear();
  XFlush(dpy_);
}

bool Input::probe(Display* dpy) {
  int ev, err, major, minor;
  bool xtest = XTestQueryExtension(dpy, &ev, &err, &major, &minor);
  if (!xtest) logLine("the display has no XTEST extension: input from the technician is ignored");
  return xtest;
}

void Input::key(int code, bool down) {
  XTestFakeKeyEvent(dpy_, static_cast<unsigned>(code), down ? True : False, CurrentTime);
}

void Input::typeText(const std::string& text) {
  const KeyMapping& mapping = keymap_.current();
  const int shiftCode = XKeysymToKeycode(dpy_, XK_Shift_L);
  std::vector<int> shiftsHeld;
  for (int code : heldKeys_) {
    KeySym ks = mapping.at(code, 0);
    if (ks == XK_Shift_L || ks == XK_Shift_R) shiftsHeld.push_back(code);
  }
  for (char32_t cp : decodeUtf8(text)) {
    std::uint32_t sym = keysymForCodepoint(cp);
    if (!sym) continue;
    auto k = keymap_.keyFor(sym);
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

void Input::perform(const nlohmann::json& j, const Monitor& m) {
  if (!xtest_) return;
  const std::string action = str(j, "action");
  auto moveTo = [&] {
    Point p = onMonitor(m, num(j, "x"), num(j, "y"));
    XTestFakeMotionEvent(dpy_, screen_, p.x, p.y, CurrentTime);
  };
  auto click = [&](unsigned button) {
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  };
  if (action == "move") {
    moveTo();
  } else if (action == "down" || action == "up") {
    const std::string k = str(j, "key");
    unsigned button = k == "right" ? 3 : k == "middle" ? 2 : 1;
    moveTo();
    bool down = action == "down";
    XTestFakeButtonEvent(dpy_, button, down ? True : False, CurrentTime);
    if (down)
      heldButtons_.insert(button);
    else
      heldButtons_.erase(button);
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
      if (!warnedCodes_)
        logLine("a key with an unknown code was ignored (" + str(j, "key").substr(0, 40) + ")");
      warnedCodes_ = true;
      return;
    }
    bool down = action == "keydown";
    key(code, down);
    if (down)
      heldKeys_.insert(code);
    else
      heldKeys_.erase(code);
  } else if (action == "text") {
    typeText(str(j, "text"));
  }
  XFlush(dpy_);
}

void Input::releaseAll() {
  if (xtest_) {
    for (int code : heldKeys_) key(code, false);
    for (unsigned b : heldButtons_) XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
  }
  heldKeys_.clear();
  heldButtons_.clear();
  keymap_.restoreBorrowed();
}

void Input::mappingChanged(XMappingEvent& ev) {
  XRefreshKeyboardMapping(&ev);
  keymap_.invalidate();
}

}  // namespace talvora::agent
