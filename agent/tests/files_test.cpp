#include "files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace ag = talvora::agent;
namespace fs = std::filesystem;

namespace {

// A temporary home folder, removed at the end of the test.
struct TempHome {
  fs::path dir;
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "agent-files-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(UploadName, LastComponentAndNumberedWhenTaken) {
  std::set<std::string> taken{"a.txt", "a (1).txt", "notes", "arquivo", ".bashrc"};
  auto inUse = [&](const std::string& n) { return taken.count(n) > 0; };
  const std::pair<const char*, const char*> cases[] = {
      {"b.txt", "b.txt"},
      {"a.txt", "a (2).txt"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"dir/", "arquivo (1)"},
      {"..", "arquivo (1)"},
      {"notes", "notes (1)"},
      {".bashrc", ".bashrc (1)"},
      {"tab\tname.txt", "tab_name.txt"},
      {"archive.tar.gz", "archive.tar.gz"},
  };
  for (const auto& [wanted, got] : cases) EXPECT_EQ(ag::uploadName(wanted, inUse), got) << wanted;
  std::string longName(300, 'x');
  EXPECT_EQ(ag::uploadName(longName, inUse).size(), 200u);
}

TEST(CleanPath, AbsoluteAndLexicallyNormal) {
  const std::pair<const char*, const char*> good[] = {
      {"/", "/"},
      {"/home/u", "/home/u"},
      {"/home/u/", "/home/u"},
      {"//home//u/./x", "/home/u/x"},
      {"/a/b/../c", "/a/c"},
  };
  for (const auto& [in, out] : good) {
    auto p = ag::cleanPath(in);
    ASSERT_TRUE(p) << in;
    EXPECT_EQ(p->string(), out) << in;
  }
  for (const char* bad : {"", "home/u", "./x", "/..", "/a/../..", "C:\\Users"})
    EXPECT_FALSE(ag::cleanPath(bad)) << bad;
  EXPECT_FALSE(ag::cleanPath(std::string("/a\0b", 4)));
}

TEST(Containment, NoLinkIsFollowedBelowThePlace) {
  TempHome t;
  const fs::path home = t.dir / "home";
  fs::create_directories(home / "Documents" / "inner");
  fs::create_directories(t.dir / "outside");
  fs::create_symlink(t.dir / "outside", home / "Documents" / "escape");
  // The place itself may be reached through a link: the person's home often is.
  fs::create_symlink(home, t.dir / "home-link");
  const std::vector<fs::path> roots{t.dir / "home-link", t.dir / "home-link" / "Documents"};
  EXPECT_TRUE(ag::reachableWithoutLinks(t.dir / "home-link", roots));
  EXPECT_TRUE(ag::reachableWithoutLinks(t.dir / "home-link" / "Documents" / "inner", roots));
  EXPECT_FALSE(ag::reachableWithoutLinks(t.dir / "home-link" / "Documents" / "escape", roots));
  EXPECT_FALSE(
      ag::reachableWithoutLinks(t.dir / "home-link" / "Documents" / "escape" / "x", roots));
  EXPECT_FALSE(ag::reachableWithoutLinks(t.dir / "outside", roots));  // under no place
  EXPECT_FALSE(
      ag::reachableWithoutLinks(t.dir / "home-linked", roots));  // a prefix is not a folder
}

TEST(Listing, PlacesFoldersLinksAndErrors) {
  TempHome t;
  const fs::path home = t.dir;
  fs::create_directories(home / "Documents" / "sub");
  fs::create_directories(home / "Downloads");
  std::ofstream(home / "Documents" / "b.txt") << "12345";
  std::ofstream(home / "Documents" / "a.txt") << "1";
  fs::create_symlink("/etc", home / "Documents" / "etc-link");
  fs::create_symlink(home / "Documents" / "a.txt", home / "Documents" / "a-link.txt");
  ag::Files files(home);
  EXPECT_EQ(files.uploads(), home / "Downloads" / "Talvora Remote");

  auto top = files.list("");
  EXPECT_EQ(top["action"], "list");
  std::vector<std::string> paths;
  for (const auto& e : top["entries"]) paths.push_back(e["path"]);
  // Desktop does not exist here and is left out; the root is always there.
  EXPECT_EQ(paths, (std::vector<std::string>{home.string(), (home / "Documents").string(),
                                             (home / "Downloads").string(), "/"}));

  auto docs = files.list((home / "Documents").string() + "/");
  ASSERT_EQ(docs["action"], "list") << docs.dump();
  EXPECT_EQ(docs["path"], (home / "Documents").string());
  EXPECT_EQ(docs["parent"], home.string());
  std::vector<std::string> names;
  for (const auto& e : docs["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.txt", "b.txt"}));  // folders first; no links
  EXPECT_EQ(docs["entries"][2]["size"], 5);
  EXPECT_EQ(docs["entries"][2]["dir"], false);
  EXPECT_EQ(docs["entries"][2]["path"], (home / "Documents" / "b.txt").string());

  EXPECT_EQ(files.list("/")["parent"], "");
  for (std::string bad : {(home / "Documents" / "etc-link").string(), (home / "missing").string(),
                          std::string("relative"), (home / "Documents" / "a.txt").string()}) {
    auto r = files.list(bad);
    EXPECT_EQ(r["action"], "error") << bad;
    EXPECT_EQ(r["error"], "Pasta não encontrada.") << bad;
  }
  EXPECT_TRUE(files.resolve((home / "Documents" / "a.txt").string()));
  EXPECT_FALSE(files.resolve((home / "Documents" / "a-link.txt").string()));
  EXPECT_FALSE(files.resolve((home / "Documents" / "etc-link" / "passwd").string()));
}

TEST(Listing, NamesThatAreNotUtf8AreShownAndLeadBackToTheirBytes) {
  TempHome t;
  const fs::path docs = t.dir / "Documents";
  const fs::path oddDir = docs / "m\xfasica";  // Latin-1 names, as old disks and archives hold
  fs::create_directories(oddDir);
  std::ofstream(docs / "caf\xe9.txt") << "latin";
  std::ofstream(oddDir / "r\xe9sum\xe9.txt") << "inside";
  // Two names that show alike: neither may be taken for the other.
  std::ofstream(docs / "x\xe1") << "1";
  std::ofstream(docs / "x\xe2") << "2";
  ag::Files files(t.dir);

  auto listing = files.list(docs.string());
  ASSERT_EQ(listing["action"], "list");
  EXPECT_NO_THROW(listing.dump());
  std::map<std::string, std::string> pathOf;
  for (const auto& e : listing["entries"]) pathOf[e["name"]] = e["path"];
  const std::string fffd = "\xef\xbf\xbd";
  ASSERT_TRUE(pathOf.count("m" + fffd + "sica"))
      << listing.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  ASSERT_TRUE(pathOf.count("caf" + fffd + ".txt"));

  EXPECT_EQ(files.resolve(pathOf["caf" + fffd + ".txt"]), docs / "caf\xe9.txt");
  auto inner = files.list(pathOf["m" + fffd + "sica"]);
  ASSERT_EQ(inner["action"], "list") << inner.dump();
  EXPECT_EQ(inner["path"], pathOf["m" + fffd + "sica"]);
  ASSERT_EQ(inner["entries"].size(), 1u);
  EXPECT_EQ(files.resolve(inner["entries"][0]["path"]), oddDir / "r\xe9sum\xe9.txt");

  EXPECT_FALSE(files.resolve(pathOf["x" + fffd]));
  EXPECT_FALSE(files.resolve((docs / ("nothing" + fffd)).string()));
}

TEST(Listing, AHugeFolderIsShownInPartFoldersFirst) {
  TempHome t;
  const fs::path big = t.dir / "Documents";
  fs::create_directories(big / "b-dir");
  fs::create_directories(big / "a-dir");
  const std::size_t files = ag::Files::kMaxListing + 3;
  for (std::size_t i = 0; i < files; ++i) std::ofstream(big / ("f" + std::to_string(i)));
  auto listing = ag::Files(t.dir).list(big.string());
  ASSERT_EQ(listing["action"], "list");
  ASSERT_EQ(listing["entries"].size(), ag::Files::kMaxListing);
  EXPECT_EQ(listing["entries"][0]["name"], "a-dir");
  EXPECT_EQ(listing["entries"][1]["name"], "b-dir");
  EXPECT_EQ(listing["omitted"], 5);
  // A folder within the limit says nothing of it.
  EXPECT_FALSE(ag::Files(t.dir).list(t.dir.string()).contains("omitted"));
}
