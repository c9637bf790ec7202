#include "terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ag = talvora::agent;

TEST(Terminal, TheTechniciansTextIsShownAsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Olá, tudo bem?", "Olá, tudo bem?"},
      {"\x1b[2J\x1b[HStopped sharing.", "\\x1b[2J\\x1b[HStopped sharing."},
      {"one\ntwo\r\tthree", "one\\ntwo\\r\\tthree"},
      {"bell\x07 del\x7f nul" + std::string(1, '\0'), "bell\\x07 del\\x7f nul\\x00"},
      {"csi \xc2\x9b[31m", "csi \\u009b[31m"},    // C1 control
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},  // line separator
      {"caf\xe9", "caf\xef\xbf\xbd"},             // not UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ag::terminalSafe(in), out) << in;
}
