/*
 * Checks how text is validated, repaired, converted from Latin-1 and shortened, using byte strings
 * written as escapes so that malformed input can be given exactly. The cuts are compared by byte
 * length, whatever unit the limit is in.
 */
#include "protocol/utf8.h"

#include <gtest/gtest.h>

namespace pr = talvora::protocol;

namespace {

// U+FFFD in UTF-8; the cases below expect one for each rejected byte, so a three-byte surrogate
// becomes three of them.
const std::string kFffd = "\xef\xbf\xbd";

}  // namespace

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"ol\xc3\xa1", true, "ol\xc3\xa1"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"caf\xe9", false, "caf" + kFffd},                           // Latin-1 é
      {"\xc3", false, kFffd},                                      // cut inside a character
      {"\xc0\xaf", false, kFffd + kFffd},                          // overlong '/'
      {"\xed\xa0\x80", false, kFffd + kFffd + kFffd},              // a surrogate
      {"\xf4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"a\x80z", false, "a" + kFffd + "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pr::validUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(pr::utf8Lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(pr::validUtf8(pr::utf8Lossy(c.in))) << c.in;
  }
}

TEST(Utf8, Latin1BecomesTheSameCharacters) {
  EXPECT_EQ(pr::latin1ToUtf8("caf\xe9 \xa3\xff"), "caf\xc3\xa9 \xc2\xa3\xc3\xbf");
  EXPECT_EQ(pr::latin1ToUtf8("plain"), "plain");
}

TEST(Utf8, CutsOnlyAtCharacterBoundaries) {
  const std::string s = "a\xc3\xa1\xe2\x82\xac\xf0\x9f\x98\x80";  // a á € 😀: 1+2+3+4 bytes
  // Pairs of limit and resulting length: at 5 bytes the euro sign, which ends at byte 6, does not
  // fit and the cut falls back to 3.
  const std::pair<std::size_t, std::size_t> bytes[] = {{0, 0}, {1, 1}, {2, 1},   {3, 3},  {5, 3},
                                                       {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (auto [max, len] : bytes) EXPECT_EQ(pr::utf8Cut(s, max).size(), len) << max;
  // In UTF-16 units the emoji counts two.
  const std::pair<std::size_t, std::size_t> units[] = {{1, 1}, {2, 3}, {3, 6}, {4, 6}, {5, 10}};
  for (auto [max, len] : units) EXPECT_EQ(pr::utf16Cut(s, max).size(), len) << max;
  EXPECT_EQ(pr::codePoints(s), 4u);
}
