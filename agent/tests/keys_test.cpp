#include "keys.h"

#include <gtest/gtest.h>

#include <limits>

namespace ag = talvora::agent;

TEST(KeyCodes, PhysicalCodesGiveEvdevKeycodes) {
  // X key code = Linux input code + 8.
  const std::pair<const char*, int> cases[] = {
      {"Escape", 9},        {"Digit1", 10},        {"Digit0", 19},       {"KeyQ", 24},
      {"KeyA", 38},         {"KeyZ", 52},          {"Space", 65},        {"Enter", 36},
      {"Tab", 23},          {"Backspace", 22},     {"ShiftLeft", 50},    {"ShiftRight", 62},
      {"ControlLeft", 37},  {"ControlRight", 105}, {"AltLeft", 64},      {"AltRight", 108},
      {"MetaLeft", 133},    {"MetaRight", 134},    {"OSLeft", 133},      {"CapsLock", 66},
      {"F1", 67},           {"F10", 76},           {"F11", 95},          {"F12", 96},
      {"F13", 191},         {"ArrowUp", 111},      {"ArrowLeft", 113},   {"ArrowRight", 114},
      {"ArrowDown", 116},   {"Home", 110},         {"End", 115},         {"PageUp", 112},
      {"PageDown", 117},    {"Insert", 118},       {"Delete", 119},      {"NumpadEnter", 104},
      {"Numpad0", 90},      {"NumpadDivide", 106}, {"PrintScreen", 107}, {"Pause", 127},
      {"ContextMenu", 135}, {"IntlBackslash", 94}, {"Backquote", 49},    {"Quote", 48},
      {"BracketLeft", 34},
  };
  for (const auto& [code, keycode] : cases) EXPECT_EQ(ag::keycodeForCode(code), keycode) << code;
}

TEST(KeyCodes, UnknownCodesGiveZero) {
  for (const char* code : {"", "keya", "KeyAA", "Unidentified", "Fn", "F25", "Key"})
    EXPECT_EQ(ag::keycodeForCode(code), 0) << code;
}

TEST(Keysyms, CodePointsGiveSymbols) {
  const std::pair<char32_t, std::uint32_t> cases[] = {
      {U'a', 0x61},           {U'~', 0x7e},           {U' ', 0x20},
      {U'\u00e1', 0xe1},      {U'\u00f1', 0xf1},      {U'\u00a0', 0xa0},
      {U'\u20ac', 0x10020ac}, {U'\u65e5', 0x10065e5}, {U'\U0001F600', 0x101f600},
      {U'\n', 0xff0d},        {U'\r', 0xff0d},        {U'\t', 0xff09},
      {U'\x01', 0},           {U'\x7f', 0},           {U'\u0085', 0},
      {0x110000, 0},
  };
  for (const auto& [cp, sym] : cases)
    EXPECT_EQ(ag::keysymForCodepoint(cp), sym) << static_cast<unsigned>(cp);
}

TEST(Keysyms, Utf8Decoding) {
  EXPECT_EQ(ag::decodeUtf8("ol\xc3\xa1 \xe2\x82\xac \xf0\x9f\x98\x80"), U"olá € 😀");
  // Broken, overlong and surrogate sequences each give one replacement character.
  EXPECT_EQ(ag::decodeUtf8("a\xc3"), U"a\uFFFD");
  EXPECT_EQ(ag::decodeUtf8("\xc0\xaf"), U"\uFFFD\uFFFD");
  EXPECT_EQ(ag::decodeUtf8("\xed\xa0\x80x"), U"\uFFFD\uFFFD\uFFFDx");
}

TEST(Keysyms, Latin1ForTheStringType) {
  EXPECT_EQ(ag::latin1FromUtf8("caf\xc3\xa9 \xc2\xa3 ol\xc3\xa1\n"), "caf\xe9 \xa3 ol\xe1\n");
  // Beyond Latin-1, and bytes that are no UTF-8 (U+FFFD), only a question mark.
  EXPECT_EQ(ag::latin1FromUtf8("\xe2\x82\xac \xf0\x9f\x98\x80 \xff"), "? ? ?");
}

TEST(KeyMapping, FindsUnshiftedBeforeShiftedAndSparesEmptyCodes) {
  ag::KeyMapping m;
  m.minCode = 8;
  // 8: a A, 9: (none), 10: 1 exclam, 11: A (only unshifted), 12: (none)
  m.keys = {{{{'a', 'A'}}}, {}, {{{'1', '!'}}}, {{{'A', 0}}}, {{{0, 0}}}};
  ASSERT_EQ(m.maxCode(), 12);
  auto a = ag::findKey(m, 'a', 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->keycode, 8);
  EXPECT_FALSE(a->shift);
  auto big = ag::findKey(m, 'A', 0);  // the unshifted place wins
  ASSERT_TRUE(big);
  EXPECT_EQ(big->keycode, 11);
  EXPECT_FALSE(big->shift);
  auto bang = ag::findKey(m, '!', 0);
  ASSERT_TRUE(bang);
  EXPECT_EQ(bang->keycode, 10);
  EXPECT_TRUE(bang->shift);
  EXPECT_FALSE(ag::findKey(m, 0x10020ac, 0));
  EXPECT_FALSE(ag::findKey(m, 0, 0));
  EXPECT_EQ(ag::spareKeycodes(m), (std::vector<int>{12, 9}));
  EXPECT_EQ(m.at(7, 0, false), 0u);
  EXPECT_EQ(m.at(13, 0, false), 0u);
  EXPECT_EQ(m.at(9, 0, true), 0u);
}

TEST(KeyMapping, TheActiveGroupDecides) {
  // us,ru: 38 a A / Cyrillic ef; 65 space in one group only; 49 with a third group that
  // clamps, 50 that redirects to the first.
  constexpr std::uint32_t ef = 0x6c6, EF = 0x6e6;
  ag::KeyMapping m;
  m.minCode = 38;
  m.keys.resize(65 - 38 + 1);
  m.keys[0] = {{{'a', 'A'}, {ef, EF}}};
  m.keys[65 - 38] = {{{' ', ' '}}};
  m.keys[49 - 38] = {{{'1', '!'}, {'2', '@'}}, ag::KeyMapping::Beyond::Clamp};
  m.keys[50 - 38] = {{{'3', '#'}, {'4', '$'}}, ag::KeyMapping::Beyond::Redirect, 0};
  const struct {
    std::uint32_t sym;
    int group;
    std::optional<int> code;
    bool shift;
  } cases[] = {
      {'a', 0, 38, false},
      {'A', 0, 38, true},
      {ef, 1, 38, false},
      {EF, 1, 38, true},
      {'a', 1, {}, false},  // Latin is not on the key while the second group
                            // is active
      {ef, 0, {}, false},
      {' ', 1, 65, false},  // a key of one group has it in every group
      {'2', 2, 49, false},  // clamped to its last group
      {'3', 2, 50, false},  // redirected to its first group
      {'a', 2, 38, false},  // wrapped: the third group of two is the first again
      {ef, 2, {}, false},
  };
  for (const auto& c : cases) {
    auto k = ag::findKey(m, c.sym, c.group);
    ASSERT_EQ(k.has_value(), c.code.has_value()) << c.sym << " in group " << c.group;
    if (!k) continue;
    EXPECT_EQ(k->keycode, *c.code) << c.sym << " in group " << c.group;
    EXPECT_EQ(k->shift, c.shift) << c.sym << " in group " << c.group;
  }
  EXPECT_EQ(m.groupOf(39, 0), -1);  // no groups at all
}

TEST(Monitors, PositionsAreOffsetAndClamped) {
  const ag::Monitor second{1920, 0, 1280, 1024};
  const struct {
    double x, y;
    ag::Point want;
  } cases[] = {
      {0, 0, {1920, 0}},          {1279, 1023, {3199, 1023}},
      {1280, 1024, {3199, 1023}},  // one past the edge stays on the last pixel
      {5000, -5, {3199, 0}},      {-1, 2000, {1920, 1023}},
      {10.7, 20.2, {1930, 20}},   {std::numeric_limits<double>::quiet_NaN(), 5, {1920, 5}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ag::onMonitor(second, c.x, c.y), c.want) << c.x << "," << c.y;
  EXPECT_EQ(ag::onMonitor(ag::Monitor{0, 0, 0, 0}, 10, 10), (ag::Point{0, 0}));
}

TEST(Wheel, ClicksPerDelta) {
  // Each on a wheel of its own: whole clicks, rounded, at most ten a step.
  const std::pair<double, int> cases[] = {
      {120, 1}, {-120, -1}, {200, 2},  {-240, -2},  {100, 1},
      {1, 0},   {1200, 10}, {1e9, 10}, {-1e9, -10}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& [delta, clicks] : cases)
    EXPECT_EQ(ag::WheelAxis().clicks(delta), clicks) << delta;
}

TEST(Wheel, SmallStepsAddUpToWhatOneLargeStepScrolls) {
  const struct {
    double step;
    int steps;
    int total;
  } cases[] = {
      {10, 20, 2},    // 100 px of a touchpad in 5 px steps: 200 units, as one notch
      {-10, 20, -2},  //
      {1, 120, 1},    // a click only once a whole one is reached
      {1, 59, 0},     //
      {40, 3, 1},     //
      {200, 6, 10},   // 1200 units
  };
  for (const auto& c : cases) {
    ag::WheelAxis axis;
    int total = 0;
    for (int i = 0; i < c.steps; ++i) total += axis.clicks(c.step);
    EXPECT_EQ(total, c.total) << c.steps << " steps of " << c.step;
  }
  // Back and forth by the same amount ends where it began.
  ag::WheelAxis axis;
  int total = 0;
  for (int i = 0; i < 7; ++i) total += axis.clicks(50);
  for (int i = 0; i < 7; ++i) total += axis.clicks(-50);
  EXPECT_EQ(total, 0);
}
