/*
 * Checks that parseObject limits the nesting of a message and counts only brackets outside
 * strings.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

namespace pr = talvora::protocol;

TEST(Messages, DeepNestingIsRefusedBeforeParsing) {
  // The outer object is a level too, so kMaxJsonDepth - 1 arrays just reach the limit and one more
  // exceeds it.
  auto nested = [](int depth) {
    return R"({"type":"x","a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(pr::str(pr::parseObject(nested(pr::kMaxJsonDepth - 1)), "type"), "x");
  EXPECT_TRUE(pr::parseObject(nested(pr::kMaxJsonDepth)).is_null());
  EXPECT_TRUE(pr::parseObject(nested(100000)).is_null());
  // Brackets inside strings do not count, escaped quotes included.
  const std::string inText = R"({"type":"x","t":"\")" + std::string(100, '[') + R"("})";
  EXPECT_EQ(pr::str(pr::parseObject(inText), "t"), "\"" + std::string(100, '['));
}
