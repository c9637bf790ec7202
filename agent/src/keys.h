// What the agent needs to turn the viewer's input into X events, without a display: physical
// key codes to X key codes, characters to key symbols and where a symbol sits in a keyboard
// mapping, and pointer positions on a monitor.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::agent {

// The X key code (the evdev code + 8) of a KeyboardEvent `code` value such as "KeyA",
// "ShiftLeft" or "NumpadEnter"; 0 when the code is unknown.
int keycodeForCode(std::string_view code);

// The X key symbol that types one Unicode code point: Latin-1 symbols for U+0020..U+007E and
// U+00A0..U+00FF, Return, Tab and BackSpace for their control characters, 0x1000000 + code
// point for the rest; 0 for other control characters.
std::uint32_t keysymForCodepoint(char32_t cp);

// The code points of a UTF-8 text; a malformed sequence gives U+FFFD.
std::u32string decodeUtf8(std::string_view s);

// A UTF-8 text as ISO 8859-1 bytes, the X STRING type: a character beyond U+00FF becomes "?".
std::string latin1FromUtf8(std::string_view s);

// A keyboard mapping as XKB has it, reduced to what typing text needs: for each key code from
// `minCode` on, its groups (layouts) and in each the symbol typed without modifiers and with
// Shift (0 = no symbol), and how the key picks a group when the active one is beyond its own.
struct KeyMapping {
  enum class Beyond { Wrap, Clamp, Redirect };
  struct Key {
    std::vector<std::array<std::uint32_t, 2>> groups;  // [plain, shifted] per group
    Beyond beyond = Beyond::Wrap;
    int redirect = 0;
  };
  int minCode = 8;
  std::vector<Key> keys;
  int maxCode() const { return minCode + static_cast<int>(keys.size()) - 1; }
  // The group of key `code` while `group` is active, as XKB picks it; -1 for a key without
  // groups.
  int groupOf(int code, int group) const;
  // The symbol key `code` types while `group` is active, with or without Shift.
  std::uint32_t at(int code, int group, bool shift) const;
};

struct KeyStroke {
  int keycode = 0;
  bool shift = false;  // the symbol is on the shifted level
};

// Where `sym` is typed while `group` is active: unshifted first, then shifted.
std::optional<KeyStroke> findKey(const KeyMapping& m, std::uint32_t sym, int group);
// Key codes without any symbol, which may be borrowed to type what the layout lacks.
std::vector<int> spareKeycodes(const KeyMapping& m);

// A monitor in root window coordinates.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Monitor&) const = default;
};

// The root window position of capture pixel (x, y) on `m`, clamped to the monitor.
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
Point onMonitor(const Monitor& m, double x, double y);

// One wheel axis of one session: the viewer's deltas (120 units a click) add up and whole
// clicks come out as they are reached, so that many small steps of a smooth wheel or a
// touchpad scroll as far as one large step.
class WheelAxis {
 public:
  // The clicks that `delta` completes, signed as the delta and at most 10 either way; what is
  // left of a click is kept for the next.
  int clicks(double delta);

 private:
  double rest_ = 0;
};

}  // namespace talvora::agent
