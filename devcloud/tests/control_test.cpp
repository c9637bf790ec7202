// The control interface's answers to what it cannot do: which refusal a command gets, from
// the cloud as a whole or from the simulated computer it names.
#include "harness.h"

namespace talvora::devcloud::test {
namespace {

// A directory machine without a simulated computer, as a desktop agent's would be.
const std::string kDesktopMachine = "555666777888";

json desktopMachine() {
  return json{{"machines", json::array({json{{"id", kDesktopMachine}, {"agent", false}}})}};
}

TEST(Control, EachCommandIsAnsweredByTheCloudOrByTheComputerItNames) {
  TestCloud cloud(desktopMachine(), true);
  struct Case {
    json cmd;
    const char* error;  // nullptr: the command succeeds
  } cases[] = {
      {json::array({"info"}), "a command is a JSON object"},
      {json{{"cmd", "nonsense"}}, "unknown command nonsense"},
      {json::object(), "unknown command "},
      // A command for a computer that is not simulated is refused for that, known or not.
      {json{{"cmd", "nonsense"}, {"machine", "999999999999"}},
       "no simulated computer 999999999999"},
      {json{{"cmd", "password"}, {"machine", kDesktopMachine}},
       "no simulated computer 555666777888"},
      // The cloud's own commands take no computer.
      {json{{"cmd", "clock"}, {"machine", "999999999999"}}, nullptr},
      {json{{"cmd", "token"}, {"email", "nobody@example.test"}}, "no such account"},
      {json{{"cmd", "totp"}, {"secret", "!!"}}, "secret is not base32"},
      {json{{"cmd", "addMachine"}, {"id", "12"}}, "a computer ID has 12 digits"},
      // The demo computer's commands check what they are given.
      {json{{"cmd", "password"}}, nullptr},
      {json{{"cmd", "password"}, {"password", "123"}}, "a session password has 8 digits"},
      {json{{"cmd", "send"}}, "message must be an object"},
      {json{{"cmd", "image"}, {"jpeg", "***"}}, "jpeg must be base64"},
      {json{{"cmd", "permission"}, {"permission", "maybe"}}, "unknown permission maybe"},
      {json{{"cmd", "misbehave"}, {"mode", "nope"}}, "unknown mode nope"},
  };
  for (const auto& c : cases) {
    json r = cloud.ctl(c.cmd);
    if (c.error) {
      EXPECT_EQ(r, (json{{"ok", false}, {"error", c.error}})) << c.cmd;
    } else {
      EXPECT_EQ(r["ok"], true) << c.cmd << " " << r;
    }
  }
}

TEST(Control, WithoutADemoComputerAnUnknownCommandNamesTheMissingComputer) {
  TestCloud cloud(desktopMachine(), false);
  EXPECT_EQ(cloud.ctl(json{{"cmd", "nonsense"}}),
            (json{{"ok", false}, {"error", "no simulated computer "}}));
  EXPECT_EQ(cloud.ctl(json{{"cmd", "info"}})["ok"], true);
}

}  // namespace
}  // namespace talvora::devcloud::test
