// The POSIX question box and opener, with stand-in desktop programs on the search path.
#include "platform/dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace talvora::platform {
namespace {

namespace fs = std::filesystem;

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = fs::temp_directory_path() /
          ("talvora-desktop-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(bin);
    fs::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { fs::remove_all(bin); }

  // A program that writes its arguments, one a line, to <name>.args and exits with `status`.
  void fakeProgram(const std::string& name, int status) {
    fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                     << (bin / (name + ".args")).string() << "'\nexit " << status << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string argsOf(const std::string& name) {
    std::ifstream in(bin / (name + ".args"));
    std::ostringstream args;
    args << in.rdbuf();
    return args.str();
  }

  fs::path bin;
};

TEST_F(Desktop, ZenityYesIsYesAndAnythingElseIsNo) {
  fakeProgram("zenity", 0);
  EXPECT_TRUE(askYesNo("Talvora Remote", "A versão 0.9 <b>está</b> disponível."));
  EXPECT_EQ(argsOf("zenity"),
            "--question\n--no-markup\n--title=Talvora Remote\n"
            "--text=A versão 0.9 <b>está</b> disponível.\n");
  fakeProgram("zenity", 1);
  EXPECT_FALSE(askYesNo("Talvora Remote", "?"));
}

TEST_F(Desktop, KdialogServesWhenZenityIsMissing) {
  fakeProgram("kdialog", 0);
  EXPECT_TRUE(askYesNo("Talvora Remote", "texto"));
  EXPECT_EQ(argsOf("kdialog"), "--title\nTalvora Remote\n--yesno\ntexto\n");
}

TEST_F(Desktop, NoBoxMeansNo) {
  fakeProgram("zenity", 0);
  EXPECT_FALSE(askYesNo("Talvora Remote", std::string("a\0b", 3)));  // a NUL in the text
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(askYesNo("Talvora Remote", "texto"));  // no desktop session
  EXPECT_TRUE(argsOf("zenity").empty());
  ::setenv("DISPLAY", ":99", 1);
  fs::remove(bin / "zenity");
  EXPECT_FALSE(askYesNo("Talvora Remote", "texto"));  // no dialog program
}

TEST_F(Desktop, OpenerStartsXdgOpenWithTheAddress) {
  EXPECT_FALSE(openInDefaultBrowser("https://x.example/download/a.exe"));  // none installed
  fakeProgram("xdg-open", 0);
  EXPECT_TRUE(openInDefaultBrowser("https://x.example/download/a.exe"));
  // The opener runs detached; give it a moment to write what it got.
  for (int i = 0; i < 100 && argsOf("xdg-open").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(argsOf("xdg-open"), "https://x.example/download/a.exe\n");
}

}  // namespace
}  // namespace talvora::platform
