#include "sandbox.h"

#include <fstream>
#include <vector>

#include "protocol/file_names.h"
#include "protocol/folder_listing.h"
#include "protocol/messages.h"
#include "protocol/utf8.h"

namespace talvora::devcloud {

// The protocol library is this program's own vocabulary: its readers, codecs and names.
using namespace protocol;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kHome = "C:\\Users\\Demo";

// Takes either slash and drops empty components, so "C:\Users//Demo\" gives "C:", "Users", "Demo",
// and a path of slashes alone gives nothing.
std::vector<std::string> splitRemote(const std::string& remote) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : remote) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Builds a path from the first n parts. The loop starts at 1 because the drive is already written,
// which also turns "c:" into "C:". With "C:", "Users", "Demo", n = 3 gives "C:\Users\Demo" and n =
// 1 the bare drive root.
std::string joinRemote(const std::vector<std::string>& parts, std::size_t n) {
  std::string out = "C:\\";
  for (std::size_t i = 1; i < n; ++i) {
    if (i > 1) out += "\\";
    out += parts[i];
  }
  return out;
}

std::string modTextOf(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return ec ? "" : modText(t);
}

// An existing file is left alone, so a folder used again keeps its changes.
void writeSample(const fs::path& p, const std::string& content) {
  if (fs::exists(p)) return;
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

Sandbox::Sandbox(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  fs::path home = root_ / "C" / "Users" / "Demo";
  for (const char* d :
       {"Desktop", "Documents", "Documents/Projetos", "Downloads", "Downloads/Talvora Remote"})
    fs::create_directories(home / d, ec);
  fs::create_directories(root_ / "C" / "Windows", ec);
  writeSample(home / "Desktop" / "Leia-me.txt", "Computador de demonstração do Talvora Remote.\n");
  writeSample(home / "Documents" / "Relatório.txt",
              "Relatório mensal\n================\nTudo certo.\n");
  writeSample(home / "Documents" / "planilha.csv", "mes,valor\njan,10\nfev,12\n");
  writeSample(home / "Documents" / "Projetos" / "notas.md", "# Notas\n");
  // A file of several pieces, for downloads that need pacing.
  if (!fs::exists(home / "Documents" / "dados.bin")) {
    std::string data(3 * 1024 * 1024 + 123, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    writeSample(home / "Documents" / "dados.bin", data);
  }
}

std::optional<fs::path> Sandbox::resolve(const std::string& remote) const {
  auto parts = splitRemote(remote);
  if (parts.empty()) return std::nullopt;
  if (parts[0] != "C:" && parts[0] != "c:") return std::nullopt;
  fs::path p = root_ / "C";
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& s = parts[i];
    if (s == "." || s == ".." || s.find(':') != std::string::npos ||
        s.find('\0') != std::string::npos)
      return std::nullopt;
    p /= s;
    // Never follow links out of the tree.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec))) return std::nullopt;
  }
  return p;
}

json Sandbox::list(const std::string& remote) const {
  const auto parts = splitRemote(remote);
  if (parts.empty()) {
    const std::string home = kHome;
    return placesReply({{"Área de trabalho", home + "\\Desktop"},
                        {"Documentos", home + "\\Documents"},
                        {"Downloads", home + "\\Downloads"},
                        {"Disco local (C:)", "C:\\"}});
  }
  auto real = resolve(remote);
  std::error_code ec;
  if (!real || !fs::is_directory(*real, ec)) return listingError(kFolderNotFound);
  fs::directory_iterator it(*real, ec);
  if (ec) return listingError(folderUnreadable(ec.message()));
  const std::string path = joinRemote(parts, parts.size());
  const std::string parent = parts.size() <= 1 ? "" : joinRemote(parts, parts.size() - 1);
  FolderListing listing;
  using Type = ListingEntry::Type;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string name = utf8Lossy(e.path().filename().string());
    std::error_code looked;
    const fs::file_status st = e.symlink_status(looked);
    std::uintmax_t size = 0;
    if (!looked && fs::is_regular_file(st)) size = e.file_size(looked);
    if (looked) {
      listing.add({Type::Unreadable, std::move(name), 0, "", looked.message()});
      continue;
    }
    const Type type = fs::is_directory(st)      ? Type::Folder
                      : fs::is_regular_file(st) ? Type::File
                      : fs::is_symlink(st)      ? Type::Link
                                                : Type::Other;
    // No link is followed, not even for its time.
    std::string mod = type == Type::Folder || type == Type::File ? modTextOf(e.path()) : "";
    listing.add({type, std::move(name), size, std::move(mod), ""});
  }
  return listing.reply(path, parent, [&](const std::string& name) {
    return path + (path.back() == '\\' ? "" : "\\") + name;
  });
}

fs::path Sandbox::uploadDir() const {
  return root_ / "C" / "Users" / "Demo" / "Downloads" / "Talvora Remote";
}

// The remote spelling of uploadDir; the two must name the same folder.
std::string Sandbox::uploadFolderText() {
  std::string text(kHome);
  text.append("\\Downloads\\Talvora Remote");  // append, not +: GCC 12 misreports + here
  return text;
}

fs::path Sandbox::freeUploadPath(const std::string& wanted) const {
  const fs::path dir = uploadDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Taken when anything is there, a dangling link included, or when it cannot be told (the
  // status of a name that cannot be looked at is none).
  return dir / uploadName(wanted, [&](const std::string& name) {
           std::error_code looked;
           return fs::symlink_status(dir / name, looked).type() != fs::file_type::not_found;
         });
}

}  // namespace talvora::devcloud
