// What the agent needs to turn the viewer's input into X events, without a display: physical
// key codes to X key codes, characters to key symbols and where a symbol sits in a keyboard
// mapping, and pointer positions on a monitor.
#pragma once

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

// A keyboard mapping as XGetKeyboardMapping gives it: `perCode` symbols for each key code
// from `minCode` on (0 = no symbol).
struct KeyMapping {
  int minCode = 8, perCode = 0;
  std::vector<std::uint32_t> syms;
  int maxCode() const {
    return perCode ? minCode + static_cast<int>(syms.size()) / perCode - 1 : minCode - 1;
  }
  std::uint32_t at(int code, int level) const;
};

struct KeyStroke {
  int keycode = 0;
  bool shift = false;  // the symbol is on the shifted level
};

// Where `sym` is typed in the first group: unshifted first, then shifted.
std::optional<KeyStroke> findKey(const KeyMapping& m, std::uint32_t sym);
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

// Wheel clicks for a delta in the viewer's units (120 a notch): at least one, at most 10.
int wheelClicks(double delta);

}  // namespace talvora::agent
