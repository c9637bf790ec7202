/*
 * Runs terminalSafe over pairs of raw input and expected output, fixing which characters come out
 * escaped, which become U+FFFD and which pass through unchanged.
 */
#include "terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ag = talvora::agent;

TEST(Terminal, TheTechniciansTextIsShownAsText) {
  // The pairs hold std::string because a NUL would end a plain literal; that case appends one
  // explicitly. The last case also brackets the isolates' range: U+2065 and U+206A, just outside
  // it, must stay.
  const std::pair<std::string, std::string> cases[] = {
      {"Olá, tudo bem?", "Olá, tudo bem?"},
      {"\x1b[2J\x1b[HStopped sharing.", "\\x1b[2J\\x1b[HStopped sharing."},
      {"one\ntwo\r\tthree", "one\\ntwo\\r\\tthree"},
      {"bell\x07 del\x7f nul" + std::string(1, '\0'), "bell\\x07 del\\x7f nul\\x00"},
      {"csi \xc2\x9b[31m", "csi \\u009b[31m"},    // C1 control
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},  // line separator
      {"caf\xe9", "caf\xef\xbf\xbd"},             // not UTF-8
      // Bidirectional embeddings, overrides and isolates; the marks that only affect
      // neighbouring characters (U+200E, U+200F) stay.
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae.txt",
       "\\u202a\\u202b\\u202c\\u202d\\u202e.txt"},
      {"a\xe2\x81\xa6"
       "b\xe2\x81\xa7"
       "c\xe2\x81\xa8"
       "d\xe2\x81\xa9"
       "e",
       "a\\u2066b\\u2067c\\u2068d\\u2069e"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\x8e\xe2\x80\x8f\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ag::terminalSafe(in), out) << in;
}
