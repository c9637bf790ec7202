// The simulated computer's files: what its listings show of names and folders it did not
// make itself, and the names its uploads are given.
#include "sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>

#include "protocol/folder_listing.h"

namespace talvora::devcloud {
namespace {

namespace fs = std::filesystem;
using protocol::FolderListing;

// A sandbox in a folder of the test's own, removed at the end.
struct TempSandbox {
  fs::path dir;
  std::optional<Sandbox> sandbox;
  TempSandbox() {
    std::string tmpl = (fs::temp_directory_path() / "devcloud-sandbox-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    sandbox.emplace(dir / "root");
  }
  ~TempSandbox() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path docs() const { return dir / "root" / "C" / "Users" / "Demo" / "Documents"; }
};

const std::string kDocs = "C:\\Users\\Demo\\Documents";

TEST(Sandbox, ListsNamesThatAreNotTextAsText) {
  TempSandbox t;
  fs::create_directory(t.docs() / "Latin");
  std::ofstream(t.docs() / "Latin" / "caf\xe9.txt") << "latin-1 name";
  const auto reply = t.sandbox->list(kDocs + "\\Latin");
  ASSERT_EQ(reply["action"], "list");
  ASSERT_EQ(reply["entries"].size(), 1u);
  EXPECT_EQ(reply["entries"][0]["name"], "caf\uFFFD.txt");
  EXPECT_EQ(reply["entries"][0]["path"], kDocs + "\\Latin\\caf\uFFFD.txt");
  EXPECT_NO_THROW((void)reply.dump());
}

TEST(Sandbox, AHugeFolderIsShownInPart) {
  TempSandbox t;
  const fs::path big = t.docs() / "Big";
  fs::create_directory(big);
  const std::size_t files = FolderListing::kMaxEntries + 3;
  for (std::size_t i = 0; i < files; ++i) std::ofstream(big / ("f" + std::to_string(100000 + i)));
  const auto reply = t.sandbox->list(kDocs + "\\Big");
  ASSERT_EQ(reply["entries"].size(), FolderListing::kMaxEntries);
  EXPECT_EQ(reply["omitted"], 3u);
  EXPECT_EQ(reply["entries"][0]["name"], "f100000");
}

// A folder whose path is so long that its entries' paths pass the system's limit: the folder
// itself is read, yet none of its entries can be looked at by its path.
TEST(Sandbox, AnEntryThatCannotBeLookedAtIsShownWithWhy) {
  TempSandbox t;
  fs::path deep = t.docs();
  std::string remote = kDocs;
  const std::string part(100, 'd');
  while (deep.string().size() + part.size() + 1 <= 4000) {
    deep /= part;
    remote += "\\" + part;
  }
  fs::create_directories(deep);
  const std::string name(PATH_MAX + 4 - deep.string().size(), 'n');
  const int dir = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::close(dir);
  const auto reply = t.sandbox->list(remote);
  ASSERT_EQ(reply["action"], "list") << reply.dump();
  ASSERT_EQ(reply["entries"].size(), 1u);
  const auto& e = reply["entries"][0];
  EXPECT_EQ(e["name"], name);
  EXPECT_EQ(e["dir"], false);
  EXPECT_EQ(e["size"], 0u);
  EXPECT_EQ(e["error"], std::error_code(ENAMETOOLONG, std::generic_category()).message());
}

TEST(Sandbox, UploadsGetAFreeSafeNameInTheirFolder) {
  TempSandbox t;
  const fs::path up = t.sandbox->uploadDir();
  fs::create_directories(up);
  std::ofstream(up / "a.txt") << "there";
  fs::create_symlink(t.dir / "nowhere", up / "b.txt");  // a dangling link takes its name
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "a (1).txt"},
      {"b.txt", "b (1).txt"},
      {"..\\..\\x:y?.txt", "x_y_.txt"},
      {"report. ", "report"},
  };
  for (const auto& [wanted, stored] : cases)
    EXPECT_EQ(t.sandbox->freeUploadPath(wanted), up / stored) << wanted;
}

}  // namespace
}  // namespace talvora::devcloud
