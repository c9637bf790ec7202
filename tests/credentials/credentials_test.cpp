/*
 * Checks how the sign-in token is kept on disk: saved under a key of the user's own, loaded back,
 * replaced and deleted. The functions under test take no folder, so the fixture steers them
 * through XDG_CONFIG_HOME and HOME, and a test moves to another folder by setting these again.
 * Loading reports every failure as an empty token, which means signed out. The variables and the
 * working folder belong to the whole process, so these tests cannot run side by side in one.
 */
#include "host/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "../support/file_text.h"

namespace talvora {
namespace {

namespace fs = std::filesystem;

using test::readFile;
using test::writeFile;

unsigned modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // st_mode also holds the file type; the mask leaves the permission bits.
  return st.st_mode & 0777;
}

// Each test gets configuration folders of its own under a fresh temporary folder.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs at the same time out of each other's folders.
    root = fs::temp_directory_path() /
           ("talvora-cred-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a folder under the same process id.
    fs::remove_all(root);
    // Only the home folder is made. The config folder is left out so that tests can see whether
    // the code creates it.
    fs::create_directories(root / "home");
    useConfig(root / "config");
    ::setenv("HOME", (root / "home").c_str(), 1);
  }
  void TearDown() override {
    // A test may have moved into a folder under root; staying there would leave the process in a
    // deleted working folder.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);
  }
  // The key lies in the configuration folder, so switching folders also serves to act as another
  // user.
  void useConfig(const fs::path& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
  fs::path file(const fs::path& config) const { return config / "Talvora Remote" / "tecnico.bin"; }

  fs::path root;
};

constexpr char kToken[] = "tok-3f9a1c0de5b7a2e4f6081b3c5d7e9f1a";

TEST_F(Credentials, FirstStartIsSignedOutAndCreatesNothing) {
  EXPECT_EQ(loadToken(), "");
  // Loading must not create even the folder or a key.
  EXPECT_FALSE(fs::exists(root / "config"));
}

TEST_F(Credentials, SavedTokenLoadsBackAndIsNeverInTheClear) {
  saveToken(kToken);
  fs::path f = file(root / "config");
  EXPECT_EQ(tokenPath(), f.string());
  ASSERT_TRUE(fs::exists(f));
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_EQ(modeOf(f.parent_path()), 0700u);
  // Goes through the whole folder, so the key file is held to the same rule as the token file:
  // nothing for group or others.
  for (const auto& entry : fs::directory_iterator(f.parent_path())) {
    EXPECT_EQ(readFile(entry.path()).find(kToken), std::string::npos) << entry.path();
    EXPECT_EQ(modeOf(entry.path()) & 077, 0u) << entry.path();
  }
  EXPECT_EQ(loadToken(), kToken);

  // Saving again replaces the whole content.
  saveToken("second");
  EXPECT_EQ(loadToken(), "second");
  EXPECT_EQ(readFile(f).find(kToken), std::string::npos);
}

TEST_F(Credentials, UnreadableFilesGiveASignedOutStartAndStayInPlace) {
  // A file written by another user: protected under that user's own key.
  useConfig(root / "other-user");
  saveToken(kToken);
  const std::string foreign = readFile(file(root / "other-user"));
  useConfig(root / "config");
  saveToken("mine");  // this user has a key of its own too

  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  std::string random(200, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string damaged = readFile(file(root / "config"));
  // One flipped bit leaves the size as it was, so the damage has to be found from the content.
  damaged[damaged.size() / 2] ^= 1;

  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {{"another user's file", foreign},
                        {"damaged file", damaged},
                        {"empty file", ""},
                        {"random bytes", random}};
  for (const auto& c : cases) {
    writeFile(file(root / "config"), c.content);
    EXPECT_EQ(loadToken(), "") << c.what;
    // Loading must leave a file it cannot open byte for byte as it was.
    EXPECT_EQ(readFile(file(root / "config")), c.content) << c.what;
  }

  // The next confirmed sign-in replaces it.
  saveToken(kToken);
  EXPECT_EQ(loadToken(), kToken);
}

TEST_F(Credentials, AFileWithoutAnyKeyOfThisUserDoesNotOpen) {
  useConfig(root / "other-user");
  saveToken(kToken);
  const std::string foreign = readFile(file(root / "other-user"));
  useConfig(root / "config");
  // Made by hand, because no token was saved here: a save would also have created a key, and this
  // test needs a folder without one.
  fs::create_directories(file(root / "config").parent_path());
  writeFile(file(root / "config"), foreign);
  EXPECT_EQ(loadToken(), "");
  EXPECT_EQ(readFile(file(root / "config")), foreign);
}

TEST_F(Credentials, AKeyOthersCanReadIsNotTrusted) {
  saveToken(kToken);
  fs::path key = root / "config" / "Talvora Remote" / "user.key";
  ASSERT_TRUE(fs::exists(key));
  // Read access for the group is enough to refuse the key. Once it is taken away the token loads
  // again, so the refusal changed neither file.
  fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(loadToken(), "");
  fs::permissions(key, fs::perms::group_read, fs::perm_options::remove);
  EXPECT_EQ(loadToken(), kToken);
}

TEST_F(Credentials, DeleteRemovesTheFileAndIsQuietWithoutOne) {
  deleteToken();  // nothing there: nothing happens, nothing is created
  EXPECT_FALSE(fs::exists(root / "config"));

  saveToken(kToken);
  deleteToken();
  EXPECT_FALSE(fs::exists(file(root / "config")));
  EXPECT_TRUE(fs::exists(file(root / "config").parent_path()));
  EXPECT_EQ(loadToken(), "");
  // This time the folder exists and only the file is missing, unlike the first call.
  deleteToken();
}

TEST_F(Credentials, ConfigurationFolderFallsBackToHomeThenTheWorkingFolder) {
  ::unsetenv("XDG_CONFIG_HOME");
  saveToken(kToken);
  EXPECT_TRUE(fs::exists(file(root / "home" / ".config")));
  EXPECT_EQ(loadToken(), kToken);

  ::unsetenv("HOME");
  fs::create_directories(root / "cwd");
  fs::current_path(root / "cwd");
  // With neither variable set the path is relative, so it follows the working folder. The next
  // SetUp sets both variables again.
  EXPECT_EQ(tokenPath(), "Talvora Remote/tecnico.bin");
  saveToken("relative");
  EXPECT_TRUE(fs::exists(root / "cwd" / "Talvora Remote" / "tecnico.bin"));
  EXPECT_EQ(loadToken(), "relative");
}

}  // namespace
}  // namespace talvora
