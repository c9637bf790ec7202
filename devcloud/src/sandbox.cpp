#include "sandbox.h"

#include <fstream>
#include <vector>

#include "protocol/messages.h"
#include "protocol/utf8.h"

namespace talvora::devcloud {

// The protocol library is this program's own vocabulary: its readers, codecs and names.
using namespace protocol;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kHome = "C:\\Users\\Demo";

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

void writeSample(const fs::path& p, const std::string& content) {
  if (fs::exists(p)) return;
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

Sandbox::Sandbox(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  fs::path home = root_ / "C" / "Users" / "Demo";
  for (const char* d : {"Desktop", "Documents", "Documents/Projetos", "Downloads", "Downloads/Talvora Remote"})
    fs::create_directories(home / d, ec);
  fs::create_directories(root_ / "C" / "Windows", ec);
  writeSample(home / "Desktop" / "Leia-me.txt", "Computador de demonstração do Talvora Remote.\n");
  writeSample(home / "Documents" / "Relatório.txt", "Relatório mensal\n================\nTudo certo.\n");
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
    if (s == "." || s == ".." || s.find(':') != std::string::npos || s.find('\0') != std::string::npos)
      return std::nullopt;
    p /= s;
    // Never follow links out of the tree.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec))) return std::nullopt;
  }
  return p;
}

json Sandbox::list(const std::string& remote) const {
  auto entry = [](std::string name, std::string path, bool dir, std::uintmax_t size, std::string mod) {
    return json{{"name", std::move(name)}, {"path", std::move(path)}, {"dir", dir}, {"size", size}, {"mod", mod}};
  };
  if (splitRemote(remote).empty()) {
    std::string home = kHome;
    json entries = json::array({
        entry("Área de trabalho", home + "\\Desktop", true, 0, ""),
        entry("Documentos", home + "\\Documents", true, 0, ""),
        entry("Downloads", home + "\\Downloads", true, 0, ""),
        entry("Disco local (C:)", "C:\\", true, 0, ""),
    });
    return json{{"type", "fs"}, {"action", "list"}, {"path", ""}, {"parent", ""}, {"entries", entries}};
  }
  auto real = resolve(remote);
  std::error_code ec;
  if (!real || !fs::is_directory(*real, ec)) return json{{"type", "fs"}, {"action", "error"}, {"error", "Pasta não encontrada."}};
  auto parts = splitRemote(remote);
  std::string path = joinRemote(parts, parts.size());
  std::string parent = parts.size() <= 1 ? "" : joinRemote(parts, parts.size() - 1);
  std::vector<json> dirs, files;
  for (auto it = fs::directory_iterator(*real, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& e = *it;
    std::error_code ec2;
    if (e.is_symlink(ec2)) continue;
    std::string name = e.path().filename().string();
    std::string full = path + (path.back() == '\\' ? "" : "\\") + name;
    if (e.is_directory(ec2))
      dirs.push_back(entry(name, full, true, 0, modTextOf(e.path())));
    else if (e.is_regular_file(ec2))
      files.push_back(entry(name, full, false, e.file_size(ec2), modTextOf(e.path())));
  }
  auto byName = [](const json& a, const json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); };
  std::sort(dirs.begin(), dirs.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  json entries = json::array();
  for (auto& d : dirs) entries.push_back(std::move(d));
  for (auto& f : files) entries.push_back(std::move(f));
  return json{{"type", "fs"}, {"action", "list"}, {"path", path}, {"parent", parent}, {"entries", entries}};
}

fs::path Sandbox::uploadDir() const { return root_ / "C" / "Users" / "Demo" / "Downloads" / "Talvora Remote"; }

std::string Sandbox::uploadFolderText() {
  std::string text(kHome);
  text.append("\\Downloads\\Talvora Remote");  // append, not +: GCC 12 misreports + here
  return text;
}

fs::path Sandbox::freeUploadPath(const std::string& wanted) const {
  // Only the last component of the name, without separators, control characters or the
  // characters that could make it pose as another (protocol::posesInName).
  const std::string text = protocol::utf8Lossy(wanted);
  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = protocol::utf8SequenceAt(text, i, &cp);
    if (cp == '/' || cp == '\\')
      name.clear();
    else if (cp < 0x20 || cp == ':' || cp == '*' || cp == '?' || cp == '"' || cp == '<' ||
             cp == '>' || cp == '|' || cp == 0x7f || protocol::posesInName(cp))
      name += '_';
    else
      name.append(text, i, n);
    i += n;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty() || name == "." || name == "..") name = "arquivo";
  // Cut at a character start, so that the name stays UTF-8 for the reply that carries it.
  if (name.size() > 200) {
    std::size_t cut = name.size() - 200;
    while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) ++cut;
    name = name.substr(cut);
  }
  fs::path dir = uploadDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path stem = fs::path(name).stem(), ext = fs::path(name).extension();
  fs::path p = dir / name;
  for (int i = 1; fs::exists(p, ec) || fs::is_symlink(fs::symlink_status(p, ec)); ++i)
    p = dir / (stem.string() + " (" + std::to_string(i) + ")" + ext.string());
  return p;
}

}  // namespace talvora::devcloud
