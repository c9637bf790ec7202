#include "input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

namespace {

// The level a key of type `type` is at with the modifiers `mods`, as XKB's type map says.
int levelOf(const XkbKeyTypeRec& type, unsigned mods) {
  mods &= type.mods.mask;
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& e = type.map[i];
    if (e.active && e.mods.mask == mods) return e.level;
  }
  return 0;
}

}  // namespace

// Every group of every key, with the symbols of the plain and the Shift level of each.
bool Keymap::loadXkb() {
  struct Free {
    void operator()(XkbDescPtr p) const { XkbFreeKeyboard(p, 0, True); }
  };
  std::unique_ptr<XkbDescRec, Free> xkb(
      XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
  if (!xkb || !xkb->map) return false;
  mapping_.minCode = xkb->min_key_code;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    KeyMapping::Key key;
    const auto kc = static_cast<KeyCode>(code);
    const int groups = XkbKeyNumGroups(xkb.get(), kc);
    const unsigned info = XkbKeyGroupInfo(xkb.get(), kc);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange:
        key.beyond = KeyMapping::Beyond::Clamp;
        break;
      case XkbRedirectIntoRange:
        key.beyond = KeyMapping::Beyond::Redirect;
        key.redirect = XkbOutOfRangeGroupNumber(info);
        break;
      default:
        break;
    }
    for (int g = 0; g < groups; ++g) {
      const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb.get(), kc, g);
      std::array<std::uint32_t, 2> syms{};
      for (int shift = 0; shift < 2; ++shift) {
        const int level = levelOf(type, shift ? ShiftMask : 0);
        if (level < type.num_levels)
          syms[static_cast<std::size_t>(shift)] =
              static_cast<std::uint32_t>(XkbKeySymEntry(xkb.get(), kc, level, g));
      }
      key.groups.push_back(syms);
    }
    mapping_.keys.push_back(std::move(key));
  }
  return true;
}

void Keymap::load() {
  mapping_ = KeyMapping{};
  if (!loadXkb()) {
    // A server without XKB has one group: the first two symbols of each key.
    mapping_ = KeyMapping{};
    int minCode = 8, maxCode = 255, per = 0;
    XDisplayKeycodes(dpy_, &minCode, &maxCode);
    struct Free {
      void operator()(KeySym* p) const { XFree(p); }
    };
    std::unique_ptr<KeySym, Free> syms(
        XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per));
    mapping_.minCode = minCode;
    for (int code = minCode; syms && code <= maxCode; ++code) {
      const KeySym* k = syms.get() + static_cast<std::size_t>(code - minCode) * per;
      KeyMapping::Key key;
      if (per > 0 && (k[0] || (per > 1 && k[1])))
        key.groups.push_back({static_cast<std::uint32_t>(k[0]),
                              static_cast<std::uint32_t>(per > 1 && k[1] ? k[1] : k[0])});
      mapping_.keys.push_back(std::move(key));
    }
  }
  // Borrowed codes hold symbols of ours; they stay candidates for the next borrowing.
  spares_ = spareKeycodes(mapping_);
  for (int code : borrowed_)
    if (std::find(spares_.begin(), spares_.end(), code) == spares_.end()) spares_.push_back(code);
  valid_ = true;
}

std::optional<KeyStroke> Keymap::keyFor(std::uint32_t sym, int group) {
  auto k = findKey(mapping_, sym, group);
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
  // is not. With one group, the key types it whatever group is active.
  if (code >= mapping_.minCode && code <= mapping_.maxCode())
    mapping_.keys[static_cast<std::size_t>(code - mapping_.minCode)] = {{{sym, sym}}};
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
  // The keyboard's state now: its active group picks the symbols, and Lock (CapsLock, be it
  // the person's or one the technician pressed) would turn the text's case around. A change
  // of layout the server made before answering is read first.
  XkbStateRec state{};
  const bool xkb = XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success;
  for (XEvent ev; XCheckTypedEvent(dpy_, MappingNotify, &ev);) mappingChanged(ev.xmapping);
  const int group = xkb ? state.group : 0;
  const bool locked = xkb && (state.locked_mods & LockMask);
  // Lock is let go for the text and put back after it, so that the text arrives as typed
  // and the desktop's CapsLock is as it was.
  if (locked) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, 0);
  const KeyMapping& mapping = keymap_.current();
  const int shiftCode = XKeysymToKeycode(dpy_, XK_Shift_L);
  std::vector<int> shiftsHeld;
  for (int code : heldKeys_) {
    const std::uint32_t ks = mapping.at(code, group, false);
    if (ks == XK_Shift_L || ks == XK_Shift_R) shiftsHeld.push_back(code);
  }
  for (char32_t cp : decodeUtf8(text)) {
    std::uint32_t sym = keysymForCodepoint(cp);
    if (!sym) continue;
    auto k = keymap_.keyFor(sym, group);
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
  if (locked) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, LockMask);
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
    // Whole clicks: the session has added up the viewer's steps (WheelAxis).
    const double delta = num(j, "delta");
    const int clicks = std::isfinite(delta)
                           ? static_cast<int>(std::clamp(std::round(delta / 120.0), -10.0, 10.0))
                           : 0;
    if (clicks == 0) return;
    moveTo();
    // Buttons 4 and 5 roll up and down, 6 and 7 left and right.
    unsigned button = action == "wheel" ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 7 : 6);
    for (int i = std::abs(clicks); i > 0; --i) click(button);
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
