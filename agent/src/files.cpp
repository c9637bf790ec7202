#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>

#include "protocol/folder_listing.h"
#include "protocol/messages.h"
#include "protocol/utf8.h"

namespace talvora::agent {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using talvora::protocol::DownloadFile;
using talvora::protocol::FileDescriptor;
using talvora::protocol::modText;
using talvora::protocol::UploadFile;
using talvora::protocol::utf8Lossy;
using talvora::protocol::validUtf8;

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

// Descriptors only, and never one a started program keeps.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

// A stream over the folder `dir` (its own descriptor: `dir` stays open).
Dir readFolder(int dir) {
  int fd = ::openat(dir, ".", kDirFlags);
  if (fd < 0) return nullptr;
  Dir d(::fdopendir(fd));
  if (!d) ::close(fd);
  return d;
}

bool isDotName(const char* n) { return n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])); }

// The real name in folder `dir` of a component as listings show it. A name that is not UTF-8
// is shown with U+FFFD in place of its stray bytes, so a component that does not exist as it
// reads leads to the one entry of its folder that is shown that way (none when two are).
std::optional<std::string> realName(int dir, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dir, shown.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return shown;
  if (errno != ENOENT || shown.find("\xef\xbf\xbd") == std::string::npos) return std::nullopt;
  Dir d = readFolder(dir);
  if (!d) return std::nullopt;
  std::optional<std::string> match;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (validUtf8(name) || utf8Lossy(name) != shown) continue;
    if (match) {
      errno = ENOENT;
      return std::nullopt;
    }
    match = name;
  }
  if (!match) errno = ENOENT;
  return match;
}

std::string modOf(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec);
  return modText(
      std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::seconds>(since)));
}

}  // namespace

Files::Files(fs::path home, fs::path uploads, std::size_t maxListing)
    : home_(std::move(home)), uploads_(std::move(uploads)), maxListing_(maxListing) {
  if (uploads_.empty()) uploads_ = home_ / "Downloads" / "Talvora Remote";
}

std::vector<fs::path> Files::roots() const {
  return {home_, home_ / "Downloads", home_ / "Documents", home_ / "Desktop", "/"};
}

FileDescriptor Files::walk(const fs::path& p, Want want, std::string* name) const {
  // The longest place that holds the path: it is opened as the person has it, links and all;
  // below it, no component may be a link.
  const std::vector<fs::path> places = roots();
  const fs::path* best = nullptr;
  for (const auto& r : places)
    if (contains(r, p) &&
        (!best || std::distance(r.begin(), r.end()) > std::distance(best->begin(), best->end())))
      best = &r;
  if (!best) {
    errno = ENOENT;
    return {};
  }
  FileDescriptor cur(::open(best->c_str(), kDirFlags));
  if (!cur) return {};
  std::vector<std::string> rest;
  auto q = p.begin();
  for (auto r = best->begin(); r != best->end(); ++r)
    if (!r->empty()) ++q;
  for (; q != p.end(); ++q)
    if (!q->empty()) rest.push_back(q->string());
  if (rest.empty()) {
    if (want == Want::RegularFile) {
      errno = EISDIR;
      return {};
    }
    return cur;
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto real = realName(cur.get(), rest[i]);
    if (!real) return {};
    const bool last = i + 1 == rest.size();
    if (last && want == Want::RegularFile) {
      // Looked at first, so that no device is ever opened; looked at again once open, as
      // another file may have taken the name in between. O_NONBLOCK: a pipe that did is
      // opened without waiting for a writer, and then refused.
      struct stat st {};
      if (::fstatat(cur.get(), real->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
      if (!S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return {};
      }
      FileDescriptor f(
          ::openat(cur.get(), real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!f) return {};
      if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return {};
      }
      if (name) *name = *real;
      return f;
    }
    FileDescriptor next(::openat(cur.get(), real->c_str(), kDirFlags | O_NOFOLLOW | O_NONBLOCK));
    if (!next) return {};
    cur = std::move(next);
  }
  return cur;
}

ojson Files::list(const std::string& text) const {
  if (text.empty()) {
    std::vector<protocol::Place> places;
    const std::pair<const char*, fs::path> all[] = {{"Pasta pessoal", home_},
                                                    {"Área de trabalho", home_ / "Desktop"},
                                                    {"Documentos", home_ / "Documents"},
                                                    {"Downloads", home_ / "Downloads"},
                                                    {"Sistema de arquivos (/)", "/"}};
    for (const auto& [label, p] : all) {
      std::error_code ec;
      if (fs::is_directory(p, ec)) places.push_back({label, p.string()});
    }
    return protocol::placesReply(places);
  }
  auto p = cleanPath(text);
  FileDescriptor folder = p ? walk(*p, Want::Folder) : FileDescriptor{};
  if (!folder) return protocol::listingError(protocol::kFolderNotFound);
  Dir d = readFolder(folder.get());
  if (!d) return protocol::listingError(protocol::folderUnreadable(std::strerror(errno)));
  // Only what is shown is kept while reading; an entry the listing would not keep is counted
  // without a look at it when its type is known from the folder itself.
  protocol::FolderListing listing(maxListing_);
  using Type = protocol::ListingEntry::Type;
  while (const dirent* e = ::readdir(d.get())) {
    if (isDotName(e->d_name)) continue;
    if (e->d_type == DT_LNK) continue;  // links are not followed
    // Shown as text, and found again from that text by realName().
    std::string name = utf8Lossy(e->d_name);
    if ((e->d_type == DT_DIR || e->d_type == DT_REG) &&
        !listing.wants(e->d_type == DT_DIR ? Type::Folder : Type::File, name)) {
      listing.omit();
      continue;
    }
    struct stat st {};
    if (::fstatat(folder.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      listing.add({Type::Unreadable, std::move(name), 0, "", std::strerror(errno)});
      continue;
    }
    const Type type = S_ISDIR(st.st_mode)   ? Type::Folder
                      : S_ISREG(st.st_mode) ? Type::File
                      : S_ISLNK(st.st_mode) ? Type::Link
                                            : Type::Other;
    const std::uint64_t size = type == Type::File ? static_cast<std::uint64_t>(st.st_size) : 0;
    listing.add({type, std::move(name), size, modOf(st), ""});
  }
  const std::string parent = *p == "/" ? "" : p->parent_path().string();
  return listing.reply(p->string(), parent,
                       [&](const std::string& name) { return (*p / name).string(); });
}

std::optional<DownloadFile> Files::openDownload(const std::string& text) const {
  auto p = cleanPath(text);
  if (!p) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::string name;
  FileDescriptor fd = walk(*p, Want::RegularFile, &name);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return DownloadFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), name};
}

std::optional<UploadFile> Files::createUpload(const std::string& wanted) const {
  std::error_code ec;
  fs::create_directories(uploads_, ec);
  // The uploads folder as given, except that its own last component, the folder made for
  // uploads, is no link.
  FileDescriptor dir;
  const fs::path leaf = uploads_.filename(), above = uploads_.parent_path();
  if (leaf.empty() || above.empty()) {
    dir = FileDescriptor(::open(uploads_.c_str(), kDirFlags));
  } else {
    FileDescriptor parent(::open(above.c_str(), kDirFlags));
    if (parent) dir = FileDescriptor(::openat(parent.get(), leaf.c_str(), kDirFlags | O_NOFOLLOW));
  }
  if (!dir) return std::nullopt;
  // A free name, taken at once: O_EXCL never replaces a file (nor follows a link) that
  // appeared meanwhile, and the file is written through the descriptor it gives.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = uploadName(wanted, [&](const std::string& n) {
      struct stat st {};
      return ::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    });
    FileDescriptor fd(::openat(dir.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) return UploadFile{std::move(fd), uploads_ / name, std::move(dir)};
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

}  // namespace talvora::agent
