// Names and paths from the viewer, where they meet the files of a computer: the desktop
// agent's upload names, path cleaning and resolution (agent/src/files.*), and the simulated
// computer's sandbox (devcloud/src/sandbox.*), both over folders made for this process.
// Input: one selector byte, then the text; "$HOME" in the text is replaced by the agent's
// home folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "files.h"
#include "fuzz/fuzz.h"
#include "protocol/utf8.h"
#include "sandbox.h"

using namespace talvora;
namespace fs = std::filesystem;

namespace {

struct Folders {
  fs::path base, home;
  std::unique_ptr<agent::Files> files;
  std::unique_ptr<devcloud::Sandbox> sandbox;

  Folders() {
    std::string tmpl = (fs::temp_directory_path() / "talvora-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(tmpl.data()));
    base = tmpl;
    static fs::path removeAtExit;
    removeAtExit = base;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removeAtExit, ec);
    });
    home = base / "home";
    for (const char* d : {"Desktop", "Documents/inner", "Downloads"})
      fs::create_directories(home / d);
    std::ofstream(home / "Documents" / "a.txt") << "a";
    std::ofstream(home / "Documents" / "caf\xe9.txt") << "latin-1 name";
    std::ofstream(home / "Documents" / "caf\xea.txt") << "another one";
    std::ofstream(home / "Desktop" / "\xff.txt") << "shown as U+FFFD";
    fs::create_directory_symlink("/", home / "Desktop" / "out");
    fs::create_symlink(home / "Documents" / "a.txt", home / "Documents" / "link.txt");
    files = std::make_unique<agent::Files>(home);
    sandbox = std::make_unique<devcloud::Sandbox>(base / "sandbox");
    fs::create_directory_symlink("/", base / "sandbox" / "C" / "out");
  }
};

std::string replaceHome(std::string s, const std::string& home) {
  for (std::size_t at = s.find("$HOME"); at != std::string::npos; at = s.find("$HOME", at))
    s.replace(at, 5, home), at += home.size();
  return s;
}

// A name that can be created in a folder as given, and only there, without a control
// character. Both computers name uploads by the same rule, so the same check holds for both.
bool plainName(const std::string& n) {
  if (n.empty() || n == "." || n == ".." || n.size() > 255) return false;
  for (unsigned char c : n)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  // Nothing in it can make it pose as another name.
  for (std::size_t i = 0; i < n.size();) {
    char32_t cp = 0;
    const std::size_t len = protocol::utf8SequenceAt(n, i, &cp);
    if (len && protocol::posesInName(cp)) return false;
    i += len ? len : 1;
  }
  return true;
}

// The path a descriptor leads to, as the kernel knows it.
fs::path heldPath(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  FUZZ_CHECK(!ec);
  return p;
}

bool under(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folders f;
  if (size < 1) return 0;
  const unsigned sel = data[0];
  const std::string text =
      replaceHome(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), f.home.string());

  switch (sel % 4) {
    case 0: {
      // Upload names: the last component only, never a name reported taken, and valid
      // text stays valid text.
      std::set<std::string> taken;
      const unsigned busy = sel / 4 % 8;
      const std::string name = agent::uploadName(text, [&](const std::string& n) {
        if (taken.size() >= busy) return false;
        taken.insert(n);
        return true;
      });
      FUZZ_CHECK(plainName(name));
      FUZZ_CHECK(!taken.count(name));
      if (protocol::validUtf8(text)) FUZZ_CHECK(protocol::validUtf8(name));
      // The simulated computer's: a free name inside its upload folder.
      const fs::path p = f.sandbox->freeUploadPath(text);
      FUZZ_CHECK(p.parent_path() == f.sandbox->uploadDir());
      FUZZ_CHECK(plainName(p.filename().string()));
      std::error_code ec;
      FUZZ_CHECK(!fs::exists(fs::symlink_status(p, ec)));
      if (protocol::validUtf8(text)) FUZZ_CHECK(protocol::validUtf8(p.filename().string()));
      break;
    }
    case 1: {
      // Cleaning: an absolute path in normal form with nothing that climbs, the same place
      // the text names.
      const auto clean = agent::cleanPath(text);
      if (!clean) break;
      FUZZ_CHECK(clean->is_absolute());
      FUZZ_CHECK(clean->string().find('\0') == std::string::npos);
      for (const auto& part : *clean) FUZZ_CHECK(part != ".." && part != ".");
      std::string normal = fs::path(text).lexically_normal().string();
      // lexically_normal keeps a trailing separator, and "//" for "///".
      while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
      FUZZ_CHECK(clean->string() == normal);
      break;
    }
    case 2: {
      // Opening what the viewer asks for: a regular file reached without a link below its
      // place, held by its descriptor; a listing's every entry leads back to its own file,
      // names that are not UTF-8 included.
      const auto clean = agent::cleanPath(text);
      if (auto file = f.files->openDownload(text)) {
        FUZZ_CHECK(clean.has_value());
        struct stat st {};
        FUZZ_CHECK(fstat(file->fd.get(), &st) == 0 && S_ISREG(st.st_mode));
        FUZZ_CHECK(static_cast<std::uint64_t>(st.st_size) == file->size);
        // Where the descriptor really leads is where the text leads read lexically (a name
        // shown with U+FFFD stands for its real bytes): no link was followed on the way.
        const fs::path real = heldPath(file->fd.get());
        FUZZ_CHECK(real.filename().string() == file->name);
        FUZZ_CHECK(protocol::utf8Lossy(real.string()) == protocol::utf8Lossy(clean->string()));
      }
      if (!clean || !under(f.home, *clean)) break;
      const auto reply = f.files->list(text);
      if (reply["action"] != "list") break;
      for (const auto& e : reply["entries"]) {
        const std::string path = e["path"];
        FUZZ_CHECK(protocol::validUtf8(path));
        // Only a name shown like another one (two names that differ in bytes that are not
        // UTF-8) cannot be told apart.
        int same = 0;
        for (const auto& other : reply["entries"]) same += other["name"] == e["name"];
        if (e["dir"] == true) {
          FUZZ_CHECK(f.files->list(path)["action"] == "list" || same > 1);
          continue;
        }
        const auto file = f.files->openDownload(path);
        if (!file) {
          FUZZ_CHECK(same > 1);
          continue;
        }
        FUZZ_CHECK(protocol::utf8Lossy(file->name) == e["name"]);
      }
      break;
    }
    case 3: {
      // The sandbox: inside its tree, no link on the way, and its listings lead back.
      const fs::path root = f.sandbox->root() / "C";
      if (auto real = f.sandbox->resolve(text)) {
        FUZZ_CHECK(under(root, *real));
        fs::path cur = f.sandbox->root();
        for (auto it = std::next(real->begin(), std::distance(cur.begin(), cur.end()));
             it != real->end(); ++it) {
          FUZZ_CHECK(*it != ".." && *it != ".");
          cur /= *it;
          std::error_code ec;
          FUZZ_CHECK(!fs::is_symlink(fs::symlink_status(cur, ec)));
        }
      }
      const auto reply = f.sandbox->list(text);
      if (reply["action"] != "list") break;
      for (const auto& e : reply["entries"]) {
        const auto real = f.sandbox->resolve(e["path"].get<std::string>());
        FUZZ_CHECK(real && fs::exists(*real));
      }
      break;
    }
  }
  return 0;
}
