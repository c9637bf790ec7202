#include "files.h"

#include <algorithm>

#include "protocol/messages.h"
#include "protocol/utf8.h"

namespace talvora::agent {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using talvora::protocol::modText;
using talvora::protocol::utf8Lossy;
using talvora::protocol::validUtf8;

std::string uploadName(const std::string& wanted,
                       const std::function<bool(const std::string&)>& taken) {
  std::string name;
  for (char c : wanted) {
    if (c == '/' || c == '\\') {
      name.clear();
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    name += c;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // Room for the number within the usual 255-byte limit of a name, cut at a character start.
  if (name.size() > 200) {
    std::size_t cut = name.size() - 200;
    while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) ++cut;
    name = name.substr(cut);
  }
  // After the cut: what is left of a long name may be nothing, "." or "..".
  if (name.empty() || name == "." || name == "..") name = "arquivo";
  if (!taken(name)) return name;
  fs::path p(name);
  std::string stem = p.stem().string(), ext = p.extension().string();
  for (int i = 1;; ++i) {
    std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
    if (!taken(candidate)) return candidate;
  }
}

std::optional<fs::path> cleanPath(const std::string& text) {
  if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos) return std::nullopt;
  fs::path out("/");
  for (const auto& part : fs::path(text).relative_path()) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (out == "/") return std::nullopt;
      out = out.parent_path();
      continue;
    }
    out /= s;
  }
  return out;
}

namespace {

// Whether `root` is `p` or one of its ancestors, component by component.
bool contains(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// The real path behind a path as listings show it. A name that is not UTF-8 is shown with
// U+FFFD in place of its stray bytes, so a component that does not exist as it reads leads to
// the one entry of its folder that is shown that way (none when two are).
std::optional<fs::path> realPath(const fs::path& shown) {
  fs::path cur("/");
  for (const auto& part : shown.relative_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(cur / part, ec))) {
      cur /= part;
      continue;
    }
    const std::string want = part.string();
    if (want.find("\xef\xbf\xbd") == std::string::npos) return std::nullopt;
    std::optional<fs::path> match;
    for (fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (validUtf8(name) || utf8Lossy(name) != want) continue;
      if (match) return std::nullopt;
      match = it->path();
    }
    if (!match) return std::nullopt;
    cur = *match;
  }
  return cur;
}

ojson fsError(const std::string& why) {
  return ojson{{"type", "fs"}, {"action", "error"}, {"error", why}};
}

}  // namespace

bool reachableWithoutLinks(const fs::path& p, const std::vector<fs::path>& roots) {
  const fs::path* best = nullptr;
  for (const auto& r : roots)
    if (contains(r, p) &&
        (!best || std::distance(r.begin(), r.end()) > std::distance(best->begin(), best->end())))
      best = &r;
  if (!best) return false;
  fs::path cur = *best;
  auto q = p.begin();
  for (auto r = best->begin(); r != best->end(); ++r)
    if (!r->empty()) ++q;
  for (; q != p.end(); ++q) {
    if (q->empty()) continue;
    cur /= *q;
    std::error_code ec;
    auto st = fs::symlink_status(cur, ec);
    if (ec || fs::is_symlink(st)) return false;
  }
  return true;
}

Files::Files(fs::path home, fs::path uploads)
    : home_(std::move(home)), uploads_(std::move(uploads)) {
  if (uploads_.empty()) uploads_ = home_ / "Downloads" / "Talvora Remote";
}

std::vector<fs::path> Files::roots() const {
  return {home_, home_ / "Downloads", home_ / "Documents", home_ / "Desktop", "/"};
}

ojson Files::list(const std::string& text) const {
  auto entry = [](std::string name, std::string path, bool dir, std::uintmax_t size,
                  std::string mod) {
    return ojson{{"name", std::move(name)},
                 {"path", std::move(path)},
                 {"dir", dir},
                 {"size", size},
                 {"mod", mod}};
  };
  if (text.empty()) {
    ojson entries = ojson::array();
    const std::pair<const char*, fs::path> places[] = {{"Pasta pessoal", home_},
                                                       {"Área de trabalho", home_ / "Desktop"},
                                                       {"Documentos", home_ / "Documents"},
                                                       {"Downloads", home_ / "Downloads"},
                                                       {"Sistema de arquivos (/)", "/"}};
    for (const auto& [label, p] : places) {
      std::error_code ec;
      if (fs::is_directory(p, ec)) entries.push_back(entry(label, p.string(), true, 0, ""));
    }
    return ojson{
        {"type", "fs"}, {"action", "list"}, {"path", ""}, {"parent", ""}, {"entries", entries}};
  }
  auto p = cleanPath(text);
  auto real = p ? realPath(*p) : std::nullopt;
  if (!real || !reachableWithoutLinks(*real, roots())) return fsError("Pasta não encontrada.");
  std::error_code ec;
  if (!fs::is_directory(*real, ec)) return fsError("Pasta não encontrada.");
  fs::directory_iterator it(*real, ec);
  if (ec) return fsError("Não foi possível ler a pasta: " + ec.message() + ".");
  std::vector<ojson> dirs, files;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& e = *it;
    // Shown as text, and found again from that text by realPath().
    std::string name = utf8Lossy(e.path().filename().string());
    std::string full = (*p / name).string();
    std::error_code ec2;
    auto st = e.symlink_status(ec2);
    if (!ec2 && fs::is_symlink(st)) continue;  // links are not followed
    if (!ec2 && fs::is_directory(st)) {
      auto t = fs::last_write_time(e.path(), ec2);
      dirs.push_back(entry(name, full, true, 0, ec2 ? "" : modText(t)));
      continue;
    }
    if (!ec2 && !fs::is_regular_file(st)) continue;  // devices, sockets, pipes
    std::uintmax_t size = ec2 ? 0 : fs::file_size(e.path(), ec2);
    auto t = fs::last_write_time(e.path(), ec2);
    ojson f = entry(name, full, false, ec2 ? 0 : size, ec2 ? "" : modText(t));
    // An entry that cannot be read is still shown, with what went wrong.
    if (ec2) f["error"] = ec2.message();
    files.push_back(std::move(f));
  }
  auto byName = [](const ojson& a, const ojson& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  };
  std::sort(dirs.begin(), dirs.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  // A huge folder is shown in part, folders first, so that its reply stays well within what
  // the relay carries; `omitted` counts the rest.
  ojson entries = ojson::array();
  std::size_t omitted = 0;
  for (auto* group : {&dirs, &files})
    for (auto& e : *group) {
      if (entries.size() < kMaxListing)
        entries.push_back(std::move(e));
      else
        ++omitted;
    }
  std::string parent = *p == "/" ? "" : p->parent_path().string();
  ojson reply{{"type", "fs"},
              {"action", "list"},
              {"path", p->string()},
              {"parent", parent},
              {"entries", entries}};
  if (omitted) reply["omitted"] = omitted;
  return reply;
}

std::optional<fs::path> Files::resolve(const std::string& text) const {
  auto p = cleanPath(text);
  auto real = p ? realPath(*p) : std::nullopt;
  if (!real || !reachableWithoutLinks(*real, roots())) return std::nullopt;
  return real;
}

}  // namespace talvora::agent
