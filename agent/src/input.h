// The technician's input on the display through XTest: pointer, buttons and wheels at the
// chosen monitor's position, keys by physical code, and text through the current keymap, with
// a free key code borrowed for characters the layout lacks. Everything here runs on the
// display's thread.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keys.h"

namespace talvora::agent {

// Our copy of the display's keyboard mapping (XKB's, with every group), read when first needed
// after a change, and the key codes we gave symbols of our own to type what the layout lacks.
class Keymap {
 public:
  explicit Keymap(Display* dpy) : dpy_(dpy) {}

  // The mapping as the display has it now (read again after a change).
  const KeyMapping& current();
  // The key that types `sym` while `group` is active: where the mapping has it, else a spare
  // key code that is given the symbol (in every group); nothing when no code is spare. Reads
  // what current() read.
  std::optional<KeyStroke> keyFor(std::uint32_t sym, int group);
  // The display's mapping changed: read it again before the next use.
  void invalidate() { valid_ = false; }
  // Takes our symbols off the borrowed key codes again.
  void restoreBorrowed();

 private:
  void load();
  bool loadXkb();
  std::optional<KeyStroke> borrow(std::uint32_t sym);

  Display* dpy_;
  KeyMapping mapping_;
  bool valid_ = false;
  std::vector<int> spares_;
  std::size_t nextSpare_ = 0;  // borrowing goes round the spares
  std::set<int> borrowed_;
};

class Input {
 public:
  // Whether the display has XTest, asked once at start-up (logged when it has not).
  static bool probe(Display* dpy);

  Input(Display* dpy, int screen, bool xtest)
      : dpy_(dpy), screen_(screen), xtest_(xtest), keymap_(dpy) {}

  // Without XTest every input is ignored; callers check first so that they ask the display
  // for nothing either.
  bool available() const { return xtest_; }
  // Performs one `input` message on monitor `m`.
  void perform(const nlohmann::json& msg, const Monitor& m);
  // Releases every key and button pressed through perform() and restores borrowed key codes.
  void releaseAll();
  // A MappingNotify event: Xlib's cached keymap and ours are out of date.
  void mappingChanged(XMappingEvent& ev);

 private:
  void key(int code, bool down);
  void typeText(const std::string& text);

  Display* dpy_;
  int screen_;
  bool xtest_;
  // Pressed through perform(), to let go of when the session ends.
  std::set<int> heldKeys_;
  std::set<unsigned> heldButtons_;
  Keymap keymap_;
  bool warnedCodes_ = false;
};

}  // namespace talvora::agent
