#include "protocol/utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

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

// A page's JSON.stringify writes a lone surrogate as an escape, which the JSON parser refuses:
// such text is read with U+FFFD in its place, pairs and everything else as they are.
TEST(Utf8, JsonTextIsMadeWellFormedForTheParser) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: taken as it is
  };
  const Case cases[] = {
      {R"({"name":"a.txt"})", std::nullopt},
      {R"({"name":"\ud83d\ude00.txt"})", std::nullopt},  // a pair
      {R"({"name":"\u00e9\n\"\\"})", std::nullopt},
      {R"({"name":"\\ud800"})", std::nullopt},  // an escaped backslash, then letters
      {R"({"name":"\ud800.txt"})", R"({"name":"\ufffd.txt"})"},
      {R"({"name":"\uDFFF"})", R"({"name":"\ufffd"})"},
      {R"({"name":"\ud800\ud800\udc00"})", R"({"name":"\ufffd\ud800\udc00"})"},
      {R"({"name":"x\ud800"})", R"({"name":"x\ufffd"})"},
      {R"({"a":"\udc00","b":"\ud800"})", R"({"a":"\ufffd","b":"\ufffd"})"},
      {"{\"name\":\"caf\xe9\"}", "{\"name\":\"caf" + kFffd + "\"}"},
      {"{\"name\":\"\\\xa3\"}", "{\"name\":\"\\" + kFffd + "\"}"},  // after a backslash
      {R"({"name":"\ud80)", std::nullopt},  // cut short: the parser refuses it
  };
  for (const auto& c : cases) {
    const auto got = pr::jsonWellFormed(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    if (!got) continue;
    EXPECT_TRUE(pr::validUtf8(*got)) << c.in;
    // What the parser refused for a surrogate alone it takes now.
    if (c.in.find("\\u") != std::string::npos) {
      EXPECT_TRUE(nlohmann::json::parse(*got, nullptr, false).is_object()) << c.in;
    }
  }
  const auto j = nlohmann::json::parse(*pr::jsonWellFormed(R"({"name":"\ud800.txt"})"));
  EXPECT_EQ(j["name"], kFffd + ".txt");
}
