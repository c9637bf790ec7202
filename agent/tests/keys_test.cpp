#include "keys.h"

#include <gtest/gtest.h>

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

TEST(KeyMapping, FindsUnshiftedBeforeShiftedAndSparesEmptyCodes) {
  ag::KeyMapping m;
  m.minCode = 8;
  m.perCode = 3;
  // 8: a A, 9: (none), 10: 1 exclam, 11: A (only unshifted), 12: (none)
  m.syms = {'a', 'A', 0, 0, 0, 0, '1', '!', 0, 'A', 0, 0, 0, 0, 0};
  ASSERT_EQ(m.maxCode(), 12);
  auto a = ag::findKey(m, 'a');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->keycode, 8);
  EXPECT_FALSE(a->shift);
  auto big = ag::findKey(m, 'A');  // the unshifted place wins
  ASSERT_TRUE(big);
  EXPECT_EQ(big->keycode, 11);
  EXPECT_FALSE(big->shift);
  auto bang = ag::findKey(m, '!');
  ASSERT_TRUE(bang);
  EXPECT_EQ(bang->keycode, 10);
  EXPECT_TRUE(bang->shift);
  EXPECT_FALSE(ag::findKey(m, 0x10020ac));
  EXPECT_FALSE(ag::findKey(m, 0));
  EXPECT_EQ(ag::spareKeycodes(m), (std::vector<int>{12, 9}));
  EXPECT_EQ(m.at(7, 0), 0u);
  EXPECT_EQ(m.at(13, 0), 0u);
  EXPECT_EQ(m.at(8, 3), 0u);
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
  const std::pair<double, int> cases[] = {{120, 1}, {-120, 1},  {200, 2}, {-240, 2},
                                          {1, 1},   {1200, 10}, {1e9, 10}};
  for (const auto& [delta, clicks] : cases) EXPECT_EQ(ag::wheelClicks(delta), clicks) << delta;
}
