/*
 * Indexes the embedded entries by name once, at construction, and answers lookups from that map.
 * The file bytes are viewed in place, so they must outlive this object, while each content type is
 * worked out once and stored.
 */
#include "host/static_files.h"

#include "platform/platform.h"

namespace talvora {

StaticFiles::StaticFiles(std::span<const embedded::Entry> entries) {
  for (const auto& e : entries) {
    if (!e.path) continue;
    std::string_view data(reinterpret_cast<const char*>(e.begin),
                          static_cast<std::size_t>(e.end - e.begin));
    files_[e.path] = File{data, contentTypeFor(e.path)};
  }
}

const StaticFiles::File* StaticFiles::lookup(std::string_view path) const {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Keys carry no leading slash: "/css/a.css/" is looked up as "css/a.css", and "/" ends up empty
  // and becomes index.html.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto it = files_.find(path.empty() ? std::string_view("index.html") : path);
  return it == files_.end() ? nullptr : &it->second;
}

std::string StaticFiles::contentTypeFor(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder, so "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (auto registered = platform::registeredContentType(ext)) return *registered;
  return "application/octet-stream";
}

}  // namespace talvora
