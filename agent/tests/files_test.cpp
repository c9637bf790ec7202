#include "files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "heap_meter.h"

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

// What a download's descriptor reads, or "(none)".
std::string contentOf(std::optional<talvora::protocol::DownloadFile> f) {
  if (!f) return "(none)";
  std::string out(f->size, '\0');
  const ssize_t n = ::pread(f->fd.get(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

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

// A stored name shows what it is: bidirectional controls, blank-looking and invisible
// characters become "_", one each, as control characters do; other letters stay.
TEST(UploadName, NoNameCanPoseAsAnother) {
  auto none = [](const std::string&) { return false; };
  const std::pair<std::string, std::string> cases[] = {
      {"\u202Egnp.exe", "_gnp.exe"},                            // right-to-left override
      {"a\u2066b\u2069\u200E\u200F\u061C.txt", "a_b____.txt"},  // isolates and marks
      {"Fatura-2024.pdf\u2003\u2003\u2003.exe", "Fatura-2024.pdf___.exe"},  // em spaces
      {"x\u00A0\u3164\u115F\u2800\u202F\u3000y", "x______y"},               // blank-looking
      {"in\u200Bvisi\u2060ble\uFEFF\u00AD.txt", "in_visi_ble__.txt"},       // zero width
      {"tag\U000E0041\uFE0F.txt", "tag__.txt"},                             // tag, selector
      {"csi \u009B.txt", "csi _.txt"},                                      // C1 control
      {"line\u2028break.txt", "line_break.txt"},
      {"caf\xe9.txt", "caf\uFFFD.txt"},  // not UTF-8
      {"Relatório №5 — ação 😀.txt", "Relatório №5 — ação 😀.txt"},
      {"Привет 你好.doc", "Привет 你好.doc"},
  };
  for (const auto& [wanted, got] : cases) EXPECT_EQ(ag::uploadName(wanted, none), got) << wanted;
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
  std::ofstream(t.dir / "outside" / "x") << "outside";
  fs::create_symlink(t.dir / "outside", home / "Documents" / "escape");
  // The place itself may be reached through a link: the person's home often is.
  fs::create_symlink(home, t.dir / "home-link");
  ag::Files files(t.dir / "home-link");
  const fs::path link = t.dir / "home-link";
  EXPECT_EQ(files.list(link.string())["action"], "list");
  EXPECT_EQ(files.list((link / "Documents" / "inner").string())["action"], "list");
  EXPECT_EQ(files.list((link / "Documents" / "escape").string())["action"], "error");
  EXPECT_FALSE(files.openDownload((link / "Documents" / "escape" / "x").string()));
  // The same folder on its own path is under the root, where no link was taken.
  EXPECT_EQ(files.list((t.dir / "outside").string())["action"], "list");
  EXPECT_TRUE(files.openDownload((t.dir / "outside" / "x").string()));
  // A prefix of a name is not a folder.
  EXPECT_EQ(files.list((t.dir / "home-linked").string())["action"], "error");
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
  EXPECT_EQ(contentOf(files.openDownload((home / "Documents" / "a.txt").string())), "1");
  EXPECT_FALSE(files.openDownload((home / "Documents" / "a-link.txt").string()));
  EXPECT_FALSE(files.openDownload((home / "Documents" / "etc-link" / "passwd").string()));
  EXPECT_FALSE(files.openDownload((home / "Documents").string()));  // a folder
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

  auto cafe = files.openDownload(pathOf["caf" + fffd + ".txt"]);
  ASSERT_TRUE(cafe);
  EXPECT_EQ(cafe->name, "caf\xe9.txt");
  EXPECT_EQ(contentOf(std::move(cafe)), "latin");
  auto inner = files.list(pathOf["m" + fffd + "sica"]);
  ASSERT_EQ(inner["action"], "list") << inner.dump();
  EXPECT_EQ(inner["path"], pathOf["m" + fffd + "sica"]);
  ASSERT_EQ(inner["entries"].size(), 1u);
  EXPECT_EQ(contentOf(files.openDownload(inner["entries"][0]["path"])), "inside");

  EXPECT_FALSE(files.openDownload(pathOf["x" + fffd]));
  EXPECT_FALSE(files.openDownload((docs / ("nothing" + fffd)).string()));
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

TEST(Listing, AHugeFolderIsReadWithoutHoldingWhatIsNotShown) {
  TempHome t;
  const fs::path big = t.dir / "Documents";
  fs::create_directories(big);
  const std::size_t count = 20000, cap = 50;
  for (std::size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(count - i);
    n.insert(0, 8 - n.size(), '0');
    ::close(::open((big / ("a file with a name of some length " + n)).c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  fs::create_directories(big / "zz-folder");
  ag::Files files(t.dir, {}, cap);
  nlohmann::ordered_json listing;
  std::size_t peak = 0;
  {
    talvora::agent::test::HeapMeter meter;
    listing = files.list(big.string());
    peak = meter.peak();
  }
  ASSERT_EQ(listing["action"], "list");
  ASSERT_EQ(listing["entries"].size(), cap);
  EXPECT_EQ(listing["entries"][0]["name"], "zz-folder");  // folders first
  EXPECT_EQ(listing["entries"][1]["name"], "a file with a name of some length 00000001");
  EXPECT_EQ(listing["entries"][cap - 1]["name"], "a file with a name of some length 00000049");
  EXPECT_EQ(listing["omitted"], count + 1 - cap);
  // What 50 entries and their reply need, nowhere near the 20 000 read.
  EXPECT_LT(peak, 256u * 1024) << "bytes held at most while listing";
}

TEST(Downloads, APipeIsRefusedAtOnce) {
  TempHome t;
  fs::create_directories(t.dir / "Documents");
  const fs::path fifo = t.dir / "Documents" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ag::Files files(t.dir);
  // Opened, it would wait for a writer that never comes.
  EXPECT_FALSE(files.openDownload(fifo.string()));
  EXPECT_FALSE(files.openDownload((t.dir / "Documents" / "pipe" / "x").string()));
  EXPECT_EQ(files.list(fifo.string())["action"], "error");
  // Listings leave it out.
  EXPECT_TRUE(files.list((t.dir / "Documents").string())["entries"].empty());
}

namespace {

// Swaps two names of a folder back and forth on a thread of its own, as someone racing the
// agent would, `times` times; then calls `after` until finished.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b, int times, std::function<void()> after = {})
      : thread_([this, a = std::move(a), b = std::move(b), times, after = std::move(after)] {
          for (int i = 0; i < times; ++i)
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
          swapping_ = false;
          while (after && !stop_) after();
        }) {}
  ~Swapper() { finish(); }
  bool swapping() const { return swapping_; }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> swapping_{true}, stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(Downloads, ALinkSwappedIntoThePathIsNeverFollowed) {
  TempHome t;
  const fs::path docs = t.dir / "Documents";
  fs::create_directories(docs / "shared");
  fs::create_directories(t.dir / "secret");
  std::ofstream(docs / "shared" / "a.txt") << "public";
  std::ofstream(t.dir / "secret" / "a.txt") << "secret";
  std::ofstream(t.dir / "secret" / "only-secret.txt") << "secret";
  // "shared" is now the folder, now a link to the secret one, changing all the time.
  fs::create_symlink(t.dir / "secret", docs / "other");
  ag::Files files(t.dir);
  int opened = 0, listed = 0;
  {
    Swapper swapper(docs / "shared", docs / "other", 100000);
    while (swapper.swapping()) {
      auto f = files.openDownload((docs / "shared" / "a.txt").string());
      if (f) {
        ++opened;
        ASSERT_EQ(contentOf(std::move(f)), "public");
      }
      auto l = files.list((docs / "shared").string());
      if (l["action"] == "list") {
        ++listed;
        for (const auto& e : l["entries"]) ASSERT_NE(e["name"], "only-secret.txt");
      }
    }
  }
  // Both were seen in place at times (else the test proved nothing).
  EXPECT_GT(opened + listed, 0);
}

TEST(Downloads, APipeSwappedInNeverBlocksNorIsRead) {
  TempHome t;
  const fs::path docs = t.dir / "Documents";
  fs::create_directories(docs);
  std::ofstream(docs / "data.bin") << "data";
  ASSERT_EQ(::mkfifo((docs / "other").c_str(), 0600), 0);
  ag::Files files(t.dir);
  // Once done swapping, a reader stuck on the pipe is let go (a writer opens and closes it),
  // so that a fault shows as a wrong answer rather than a test that never ends.
  Swapper swapper(docs / "data.bin", docs / "other", 100000, [&] {
    for (const char* n : {"data.bin", "other"}) {
      int w = ::open((docs / n).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
  });
  while (swapper.swapping()) {
    auto f = files.openDownload((docs / "data.bin").string());
    if (!f) continue;
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd.get(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(contentOf(std::move(f)), "data");
  }
  swapper.finish();
}

TEST(Uploads, WrittenThroughTheDescriptorThatMadeTheFile) {
  TempHome t;
  ag::Files files(t.dir);
  const fs::path up = files.uploads();
  std::ofstream(t.dir / "victim") << "keep me";
  // A link waiting under the wanted name is neither followed nor replaced.
  fs::create_directories(up);
  fs::create_symlink(t.dir / "victim", up / "a.txt");
  auto f = files.createUpload("a.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, up / "a (1).txt");
  // The file is swapped for a link to another as soon as it is made: the upload still goes
  // to the file it made, and the other is untouched.
  fs::rename(f->path, t.dir / "moved");
  fs::create_symlink(t.dir / "victim", f->path);
  ASSERT_EQ(::write(f->fd.get(), "upload", 6), 6);
  f.reset();
  std::ifstream victim(t.dir / "victim"), moved(t.dir / "moved");
  std::ostringstream victimBytes, movedBytes;
  victimBytes << victim.rdbuf();
  movedBytes << moved.rdbuf();
  EXPECT_EQ(victimBytes.str(), "keep me");
  EXPECT_EQ(movedBytes.str(), "upload");
  // Every descriptor is close-on-exec.
  auto g = files.createUpload("b.txt");
  ASSERT_TRUE(g);
  EXPECT_TRUE(::fcntl(g->fd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(g->folder.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(files.openDownload(g->path.string())->fd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(Uploads, AFolderForUploadsThatIsALinkIsRefused) {
  TempHome t;
  fs::create_directories(t.dir / "Downloads");
  fs::create_directories(t.dir / "elsewhere");
  fs::create_symlink(t.dir / "elsewhere", t.dir / "Downloads" / "Talvora Remote");
  ag::Files files(t.dir);
  EXPECT_FALSE(files.createUpload("a.txt"));
  EXPECT_TRUE(fs::is_empty(t.dir / "elsewhere"));
}
