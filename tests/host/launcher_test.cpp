#include "host/launcher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace talvora {
namespace {

struct FakeSystem {
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  std::set<std::string> onPath;
  std::set<std::string> unstartable;
  std::vector<std::pair<std::string, std::vector<std::string>>> started;

  LauncherOps ops() {
    return {
        .getEnv = [this](const char* n) { return env.contains(n) ? env[n] : std::string(); },
        .fileExists = [this](const std::string& p) { return files.contains(p); },
        .findOnPath =
            [this](const std::string& n) {
              return onPath.contains(n) ? "/usr/bin/" + n : std::string();
            },
        .systemProgram = [](const std::string& n) { return "C:\\Windows\\System32\\" + n; },
        .start =
            [this](const std::string& p, const std::vector<std::string>& a) {
              started.emplace_back(p, a);
              return !unstartable.contains(p);
            },
    };
  }
};

const std::string kUrl = "http://127.0.0.1:5000/#k=abc";
// Always the system folder's own copy, never one found by a search.
const std::string kRundll32 = "C:\\Windows\\System32\\rundll32.exe";
const std::vector<std::string> kAppArgs = {"--app=" + kUrl, "--window-size=1060,700",
                                           "--no-first-run"};

TEST(Launcher, WindowsPrefersEdgeInTheUsualPlacesThenTheDefaultBrowser) {
  const std::string x86 = "C:\\Program Files (x86)", pf = "C:\\Program Files",
                    local = "C:\\Users\\t\\AppData\\Local";
  const std::string edge = "\\Microsoft\\Edge\\Application\\msedge.exe";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    std::set<std::string> unstartable;
    std::vector<std::string> expectStarted;  // programs, in order
  };
  const Case cases[] = {
      {"64-bit, usual place",
       {{"ProgramFiles(x86)", x86}, {"ProgramFiles", pf}, {"LocalAppData", local}},
       {x86 + edge, pf + edge},
       {},
       {x86 + edge}},
      {"32-bit, no x86 variable",
       {{"ProgramFiles", pf}, {"LocalAppData", local}},
       {pf + edge},
       {},
       {pf + edge}},
      {"per-user install",
       {{"ProgramFiles(x86)", x86}, {"ProgramFiles", pf}, {"LocalAppData", local}},
       {local + edge},
       {},
       {local + edge}},
      {"unstartable edge counts as absent",
       {{"ProgramFiles(x86)", x86}, {"ProgramFiles", pf}},
       {x86 + edge, pf + edge},
       {x86 + edge},
       {x86 + edge, pf + edge}},
      {"no edge at all",
       {{"ProgramFiles(x86)", x86}, {"ProgramFiles", pf}, {"LocalAppData", local}},
       {},
       {},
       {kRundll32}},
      {"nothing set", {}, {}, {}, {kRundll32}},
      {"every edge fails",
       {{"ProgramFiles", pf}},
       {pf + edge},
       {pf + edge, kRundll32},
       {pf + edge, kRundll32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys{
        .env = c.env, .files = c.files, .onPath = {}, .unstartable = c.unstartable, .started = {}};
    openWindow(kUrl, sys.ops(), LauncherFlavour::Windows);
    ASSERT_EQ(sys.started.size(), c.expectStarted.size());
    for (size_t i = 0; i < sys.started.size(); ++i) {
      EXPECT_EQ(sys.started[i].first, c.expectStarted[i]);
      if (sys.started[i].first == kRundll32)
        EXPECT_EQ(sys.started[i].second,
                  (std::vector<std::string>{"url.dll,FileProtocolHandler", kUrl}));
      else
        EXPECT_EQ(sys.started[i].second, kAppArgs);
    }
  }
}

TEST(Launcher, PosixPrefersEdgeThenChromiumThenTheDefaultOpener) {
  FakeSystem both{.env = {},
                  .files = {},
                  .onPath = {"microsoft-edge", "chromium"},
                  .unstartable = {},
                  .started = {}};
  openWindow(kUrl, both.ops(), LauncherFlavour::Posix);
  ASSERT_EQ(both.started.size(), 1u);
  EXPECT_EQ(both.started[0].first, "/usr/bin/microsoft-edge");
  EXPECT_EQ(both.started[0].second, kAppArgs);

  FakeSystem chrome{
      .env = {}, .files = {}, .onPath = {"google-chrome"}, .unstartable = {}, .started = {}};
  openWindow(kUrl, chrome.ops(), LauncherFlavour::Posix);
  ASSERT_EQ(chrome.started.size(), 1u);
  EXPECT_EQ(chrome.started[0].first, "/usr/bin/google-chrome");

  FakeSystem none;
  openWindow(kUrl, none.ops(), LauncherFlavour::Posix);
  ASSERT_EQ(none.started.size(), 1u);
  EXPECT_EQ(none.started[0].first, "xdg-open");
  EXPECT_EQ(none.started[0].second, std::vector<std::string>{kUrl});
}

}  // namespace
}  // namespace talvora
