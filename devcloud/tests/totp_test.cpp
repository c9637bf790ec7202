// Authenticator codes and the base32 form of their secrets.
#include "totp.h"

#include <gtest/gtest.h>

namespace talvora::devcloud {
namespace {

using protocol::asBytes;
using protocol::asString;
using protocol::toHex;

TEST(Totp, Base32AsAuthenticatorAppsTakeIt) {
  // Six bytes are 48 bits, so ten characters of five bits each, with no "=" padding added.
  EXPECT_EQ(toBase32(asBytes("foobar")), "MZXW6YTBOI");
  EXPECT_EQ(asString(*fromBase32("mzxw6ytboi")), "foobar");
}

TEST(Totp, MatchesRfc6238) {
  EXPECT_EQ(toHex(sha1(asBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string secret = "12345678901234567890";
  struct {
    // 64 bits wide because the last case, 20000000000, does not fit in 32.
    std::int64_t t;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (auto c : cases) EXPECT_EQ(totpCode(asBytes(secret), c.t), c.code) << c.t;
  // One step of drift either way, not two.
  EXPECT_TRUE(totpCheck(asBytes(secret), "287082", 59 + 30));
  EXPECT_TRUE(totpCheck(asBytes(secret), "287082", 59 - 30));
  // With 30-second steps, 59 lies in step 1 and 119 in step 3, two apart.
  EXPECT_FALSE(totpCheck(asBytes(secret), "287082", 59 + 60));
  // A correct code cut to five digits must not pass as a prefix.
  EXPECT_FALSE(totpCheck(asBytes(secret), "28708", 59));
}

}  // namespace
}  // namespace talvora::devcloud
