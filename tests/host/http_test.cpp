// Percent-encoding of URL paths, as the router reads targets and writes redirects and the
// proxy writes the service's address.
#include "host/http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvora {
namespace {

using namespace std::string_literals;

TEST(PercentDecode, DecodesEscapesOnceAndRefusesBadOnes) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  };
  const Case cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"/a%2Fb%41", "/a/bA"},
      {"%e2%82%AC", "\xE2\x82\xAC"},  // either case of hexadecimal digits
      {"%00x", "\0x"s},
      {"/%25zz", "/%zz"},  // decoded once: the "%" it gives stays
      {"a+b", "a+b"},      // a path's "+" is no space
      // Bad escapes: too short, at the end, or not hexadecimal.
      {"%", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%4", std::nullopt},
      {"/a%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"%g4", std::nullopt},
      {"%%41", std::nullopt},
      {"%-1x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

TEST(EscapePath, EscapesWhatCannotStandInAPath) {
  struct Case {
    std::string in, alsoPlain, out;
  };
  const Case cases[] = {
      {"/a/B-9._~!$&'()*+,;=:@", "", "/a/B-9._~!$&'()*+,;=:@"},
      {"/a b?c#d", "", "/a%20b%3Fc%23d"},
      {"/100%", "", "/100%25"},
      {"\n\x7f\0"s, "", "%0A%7F%00"},
      {"/ação", "", "/a%C3%A7%C3%A3o"},
      {"[\"]<>\\^`{|}", "", "%5B%22%5D%3C%3E%5C%5E%60%7B%7C%7D"},
      // A path that already holds escapes keeps them; everything else is still escaped.
      {"/a%20b c", "%", "/a%20b%20c"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePath(c.in, c.alsoPlain), c.out) << c.in;
}

TEST(EscapePath, EveryByteComesBackThroughPercentDecode) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string escaped = escapePath(all);
  for (char c : escaped)
    EXPECT_TRUE(c > 0x20 && c < 0x7f) << static_cast<int>(static_cast<unsigned char>(c));
  EXPECT_EQ(percentDecode(escaped), all);
}

}  // namespace
}  // namespace talvora
