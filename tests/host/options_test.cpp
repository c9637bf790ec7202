#include "host/options.h"

#include <gtest/gtest.h>

namespace talvora {
namespace {

// Passed to the parser as its default and also written out inside the expected usage text, so the
// two must change together.
const std::string kDefaultRelay = "wss://relay.example/remote";

// Rows fill these fields by position, so their order matters. The initial values are what parsing
// no arguments must give.
struct OptionCase {
  std::vector<std::string> args;
  ParseResult::Kind kind;
  std::string relay = kDefaultRelay;
  // Port 0 asks the system to pick a free port.
  std::string listen = "127.0.0.1:0";
  bool noBrowser = false;
  bool printUrl = false;
  std::string error = "";
  // How many arguments remain unparsed once option parsing stops.
  size_t rest = 0;
};

TEST(Options, ParsesLikeTheCommandLineConvention) {
  using K = ParseResult::Kind;
  const OptionCase cases[] = {
      {{}, K::Ok},
      {{"-relay", "ws://127.0.0.1:9/x"}, K::Ok, "ws://127.0.0.1:9/x"},
      {{"--relay=wss://a/b"}, K::Ok, "wss://a/b"},
      {{"-relay="}, K::Ok, ""},
      {{"-listen", "127.0.0.1:8080", "-no-browser"}, K::Ok, kDefaultRelay, "127.0.0.1:8080", true},
      {{"--no-browser=true", "-print-url"}, K::Ok, kDefaultRelay, "127.0.0.1:0", true, true},
      {{"-no-browser=false"}, K::Ok},
      {{"-print-url=1"}, K::Ok, kDefaultRelay, "127.0.0.1:0", false, true},
      // A value is whatever follows, even when it looks like an option.
      {{"-relay", "-listen"}, K::Ok, "-listen"},
      // Parsing stops at the first argument that is not an option.
      {{"-no-browser", "extra", "-print-url"},
       K::Ok,
       kDefaultRelay,
       "127.0.0.1:0",
       true,
       false,
       "",
       2},
      {{"-", "-print-url"}, K::Ok, kDefaultRelay, "127.0.0.1:0", false, false, "", 2},
      {{"--", "-print-url"}, K::Ok, kDefaultRelay, "127.0.0.1:0", false, false, "", 1},
      {{"-h"}, K::Help},
      {{"--help"}, K::Help},
      {{"-verbose"},
       K::Error,
       kDefaultRelay,
       "127.0.0.1:0",
       false,
       false,
       "flag provided but not defined: -verbose"},
      {{"-relay"},
       K::Error,
       kDefaultRelay,
       "127.0.0.1:0",
       false,
       false,
       "flag needs an argument: -relay"},
      {{"-no-browser=yes"},
       K::Error,
       kDefaultRelay,
       "127.0.0.1:0",
       false,
       false,
       "invalid boolean value \"yes\" for -no-browser: parse error"},
      {{"---relay=x"},
       K::Error,
       kDefaultRelay,
       "127.0.0.1:0",
       false,
       false,
       "bad flag syntax: ---relay=x"},
      {{"-=x"}, K::Error, kDefaultRelay, "127.0.0.1:0", false, false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    ParseResult r = parseOptions(c.args, "tech", kDefaultRelay);
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == K::Error) {
      EXPECT_EQ(r.error, c.error);
      continue;
    }
    if (c.kind == K::Help) continue;
    EXPECT_EQ(r.options.relay, c.relay);
    EXPECT_EQ(r.options.listen, c.listen);
    EXPECT_EQ(r.options.noBrowser, c.noBrowser);
    EXPECT_EQ(r.options.printUrl, c.printUrl);
    EXPECT_EQ(r.rest.size(), c.rest);
  }
}

TEST(Options, UsageListsTheFourOptionsWithTheirTexts) {
  ParseResult r = parseOptions({"-help"}, "tech", kDefaultRelay);
  ASSERT_EQ(r.kind, ParseResult::Kind::Help);
  // Options appear in alphabetical order, and the two that take a string also show their defaults.
  // The program name and the relay default are the ones given to the call.
  EXPECT_EQ(r.usage,
            "Usage of tech:\n"
            "  -listen string\n    \tendereço local (default \"127.0.0.1:0\")\n"
            "  -no-browser\n    \tnão abrir a janela (testes)\n"
            "  -print-url\n    \tmostrar o endereço da janela (testes)\n"
            "  -relay string\n    \tservidor wss:// (default \"wss://relay.example/remote\")\n");
  // An error carries the same usage message after its own line.
  EXPECT_EQ(parseOptions({"-x"}, "tech", kDefaultRelay).usage, r.usage);
}

}  // namespace
}  // namespace talvora
