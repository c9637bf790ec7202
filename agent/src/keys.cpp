/*
 * Turns the viewer's key names, text, pointer positions and wheel deltas into the numbers X input
 * needs, without touching a display. A physical key takes one path: its name is looked up by
 * halves in a sorted table. Text takes another: it is decoded into code points, each becomes a key
 * symbol, and findKey() looks for that symbol in a KeyMapping under the active group. When the
 * search fails, spareKeycodes() has the codes that can be borrowed for the symbol. Only WheelAxis
 * keeps state from call to call.
 */
#include "keys.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "protocol/utf8.h"

namespace talvora::agent {

namespace {

// KeyboardEvent code values and the Linux input event codes of the same physical keys.
struct CodeEntry {
  // Matched whole and with its case: "keya" finds nothing.
  std::string_view name;
  // Without the offset X adds, which keycodeForCode() puts on.
  int evdev;
};

// In byte order of the names, not in number order, so "F10" to "F19" stand before "F2". Two names
// may share a code: "MetaLeft" and "OSLeft" are both 125.
constexpr CodeEntry kCodes[] = {
    {"AltLeft", 56},
    {"AltRight", 100},
    {"ArrowDown", 108},
    {"ArrowLeft", 105},
    {"ArrowRight", 106},
    {"ArrowUp", 103},
    {"AudioVolumeDown", 114},
    {"AudioVolumeMute", 113},
    {"AudioVolumeUp", 115},
    {"Backquote", 41},
    {"Backslash", 43},
    {"Backspace", 14},
    {"BracketLeft", 26},
    {"BracketRight", 27},
    {"BrowserBack", 158},
    {"BrowserFavorites", 156},
    {"BrowserForward", 159},
    {"BrowserHome", 172},
    {"BrowserRefresh", 173},
    {"BrowserSearch", 217},
    {"BrowserStop", 128},
    {"CapsLock", 58},
    {"Comma", 51},
    {"ContextMenu", 127},
    {"ControlLeft", 29},
    {"ControlRight", 97},
    {"Convert", 92},
    {"Copy", 133},
    {"Cut", 137},
    {"Delete", 111},
    {"Digit0", 11},
    {"Digit1", 2},
    {"Digit2", 3},
    {"Digit3", 4},
    {"Digit4", 5},
    {"Digit5", 6},
    {"Digit6", 7},
    {"Digit7", 8},
    {"Digit8", 9},
    {"Digit9", 10},
    {"Eject", 161},
    {"End", 107},
    {"Enter", 28},
    {"Equal", 13},
    {"Escape", 1},
    {"F1", 59},
    {"F10", 68},
    {"F11", 87},
    {"F12", 88},
    {"F13", 183},
    {"F14", 184},
    {"F15", 185},
    {"F16", 186},
    {"F17", 187},
    {"F18", 188},
    {"F19", 189},
    {"F2", 60},
    {"F20", 190},
    {"F21", 191},
    {"F22", 192},
    {"F23", 193},
    {"F24", 194},
    {"F3", 61},
    {"F4", 62},
    {"F5", 63},
    {"F6", 64},
    {"F7", 65},
    {"F8", 66},
    {"F9", 67},
    {"Find", 136},
    {"Help", 138},
    {"Home", 102},
    {"Insert", 110},
    {"IntlBackslash", 86},
    {"IntlRo", 89},
    {"IntlYen", 124},
    {"KanaMode", 93},
    {"KeyA", 30},
    {"KeyB", 48},
    {"KeyC", 46},
    {"KeyD", 32},
    {"KeyE", 18},
    {"KeyF", 33},
    {"KeyG", 34},
    {"KeyH", 35},
    {"KeyI", 23},
    {"KeyJ", 36},
    {"KeyK", 37},
    {"KeyL", 38},
    {"KeyM", 50},
    {"KeyN", 49},
    {"KeyO", 24},
    {"KeyP", 25},
    {"KeyQ", 16},
    {"KeyR", 19},
    {"KeyS", 31},
    {"KeyT", 20},
    {"KeyU", 22},
    {"KeyV", 47},
    {"KeyW", 17},
    {"KeyX", 45},
    {"KeyY", 21},
    {"KeyZ", 44},
    {"Lang1", 122},
    {"Lang2", 123},
    {"LaunchApp1", 157},
    {"LaunchApp2", 140},
    {"LaunchMail", 155},
    {"MediaPlayPause", 164},
    {"MediaSelect", 226},
    {"MediaStop", 166},
    {"MediaTrackNext", 163},
    {"MediaTrackPrevious", 165},
    {"MetaLeft", 125},
    {"MetaRight", 126},
    {"Minus", 12},
    {"NonConvert", 94},
    {"NumLock", 69},
    {"Numpad0", 82},
    {"Numpad1", 79},
    {"Numpad2", 80},
    {"Numpad3", 81},
    {"Numpad4", 75},
    {"Numpad5", 76},
    {"Numpad6", 77},
    {"Numpad7", 71},
    {"Numpad8", 72},
    {"Numpad9", 73},
    {"NumpadAdd", 78},
    {"NumpadComma", 121},
    {"NumpadDecimal", 83},
    {"NumpadDivide", 98},
    {"NumpadEnter", 96},
    {"NumpadEqual", 117},
    {"NumpadMultiply", 55},
    {"NumpadParenLeft", 179},
    {"NumpadParenRight", 180},
    {"NumpadSubtract", 74},
    {"OSLeft", 125},
    {"OSRight", 126},
    {"Open", 134},
    {"PageDown", 109},
    {"PageUp", 104},
    {"Paste", 135},
    {"Pause", 119},
    {"Period", 52},
    {"Power", 116},
    {"PrintScreen", 99},
    {"Props", 130},
    {"Quote", 40},
    {"ScrollLock", 70},
    {"Semicolon", 39},
    {"ShiftLeft", 42},
    {"ShiftRight", 54},
    {"Slash", 53},
    {"Sleep", 142},
    {"Space", 57},
    {"Tab", 15},
    {"Undo", 131},
    {"WakeUp", 143},
};

// Checks each pair of neighbours while compiling. The strict comparison refuses a duplicate name
// as well as a misplaced one.
constexpr bool sortedByName() {
  for (std::size_t i = 1; i < std::size(kCodes); ++i)
    if (!(kCodes[i - 1].name < kCodes[i].name)) return false;
  return true;
}
static_assert(sortedByName(), "the code table is searched by halves and must stay sorted");

}  // namespace

int keycodeForCode(std::string_view code) {
  auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                             [](const CodeEntry& e, std::string_view n) { return e.name < n; });
  // The search gives the first name not below `code`, which may be another one: "KeyAA" lands on
  // "KeyB". Hence the second comparison.
  if (it == std::end(kCodes) || it->name != code) return 0;
  // "KeyA" is 30 in the table and 38 for X.
  return it->evdev + 8;
}

std::uint32_t keysymForCodepoint(char32_t cp) {
  if (cp == '\n' || cp == '\r') return 0xff0d;  // Return
  if (cp == '\t') return 0xff09;                // Tab
  if (cp == '\b') return 0xff08;                // BackSpace
  // 0 makes typeText() skip the character without a log line.
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  // Latin-1 symbols equal their code points: U+00E9 gives 0xe9.
  if (cp <= 0xff) return cp;
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  // U+20AC, the euro sign, gives 0x10020ac.
  return 0x1000000u + cp;
}

std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = protocol::utf8SequenceAt(s, i, &cp);
    // A byte that starts no valid character (broken, overlong, a surrogate) becomes U+FFFD.
    out.push_back(len ? cp : 0xfffd);
    // A broken byte moves the reading on by one, so the loop ends and a valid character right
    // after it is still read: "a", 0xff, "b" gives "a", U+FFFD, "b".
    i += len ? len : 1;
  }
  return out;
}

std::string latin1FromUtf8(std::string_view s) {
  std::string out;
  // Each code point took at least one byte of input and gives one byte here, so this is enough
  // room.
  out.reserve(s.size());
  // Malformed input comes out as "?" too, since U+FFFD is beyond U+00FF.
  for (char32_t cp : decodeUtf8(s)) out += cp <= 0xff ? static_cast<char>(cp) : '?';
  return out;
}

// A key may have fewer groups than the keyboard, so the active group is first tried as it is and
// then brought into the key's own range by the key's rule.
int KeyMapping::groupOf(int code, int group) const {
  if (code < minCode || code > maxCode()) return -1;
  const Key& k = keys[static_cast<std::size_t>(code - minCode)];
  const int n = static_cast<int>(k.groups.size());
  if (n == 0) return -1;
  if (group >= 0 && group < n) return group;
  switch (k.beyond) {
    case Beyond::Clamp:
      return group < 0 ? 0 : n - 1;
    case Beyond::Redirect:
      // A redirect to a group the key lacks falls back to its first.
      return k.redirect >= 0 && k.redirect < n ? k.redirect : 0;
    case Beyond::Wrap:
    default:
      // The second % keeps a negative group in range: with n = 2, group 3 gives 1 and group -1
      // gives 1.
      return ((group % n) + n) % n;
  }
}

// 0 stands for a code outside the mapping, a key without groups and an empty level alike.
std::uint32_t KeyMapping::at(int code, int group, bool shift) const {
  const int g = groupOf(code, group);
  if (g < 0) return 0;
  return keys[static_cast<std::size_t>(code - minCode)]
      .groups[static_cast<std::size_t>(g)][shift ? 1 : 0];
}

std::optional<KeyStroke> findKey(const KeyMapping& m, std::uint32_t sym, int group) {
  // 0 marks an empty level, so searching for it would return a key that types nothing.
  if (sym == 0) return std::nullopt;
  // The plain level of the whole keyboard is searched before any shifted one, so Shift is used
  // only where it is needed. Within a level the lowest key code wins.
  for (bool shift : {false, true})
    for (int code = m.minCode; code <= m.maxCode(); ++code)
      if (m.at(code, group, shift) == sym) return KeyStroke{code, shift};
  return std::nullopt;
}

std::vector<int> spareKeycodes(const KeyMapping& m) {
  std::vector<int> out;
  // From the highest code down, which is the order Keymap::borrow() starts to use them in.
  for (int code = m.maxCode(); code >= m.minCode; --code) {
    // A key without groups stays empty here. One symbol in any group rules the key out, because
    // borrowing replaces what the code types in every group.
    bool empty = true;
    for (const auto& g : m.keys[static_cast<std::size_t>(code - m.minCode)].groups)
      empty = empty && g[0] == 0 && g[1] == 0;
    if (empty) out.push_back(code);
  }
  return out;
}

Point onMonitor(const Monitor& m, double x, double y) {
  auto clampTo = [](double v, int size) {
    if (!(v >= 0)) return 0;  // also NaN
    // The limit is applied before the conversion, so a huge or infinite value never reaches the
    // int. With size 1920, 1919.7 and 5000 both give 1919; a size of 0 counts as 1.
    return static_cast<int>(std::min(std::floor(v), static_cast<double>(std::max(size, 1) - 1)));
  };
  return {m.x + clampTo(x, m.width), m.y + clampTo(y, m.height)};
}

int WheelAxis::clicks(double delta) {
  // A NaN added to rest_ would stay there and spoil every later step.
  if (!std::isfinite(delta)) return 0;
  // A step may be worth ten clicks at most; beyond that nothing is kept either.
  rest_ += std::clamp(delta, -1200.0, 1200.0);
  // Rounded, so that one step of 100 units is a click and the total is never more than half
  // a click away from what was sent.
  const double whole = std::round(rest_ / 120.0);
  // The rest may be negative: a step of 100 gives one click and leaves -20, the next makes 80,
  // gives another and leaves -40. Five such steps, 500 units, give 4 clicks and leave 20. The
  // unlimited `whole` is taken off, so clicks cut by the limit below are not carried over.
  rest_ -= whole * 120.0;
  return static_cast<int>(std::clamp(whole, -10.0, 10.0));
}

}  // namespace talvora::agent
