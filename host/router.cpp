#include "host/router.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

namespace talvora {
namespace {

struct Pattern {
  std::string_view method;
  std::string_view path;  // ending in "/" takes the subtree
  Route route;
  bool guarded;
};

// Order does not matter, since the longest matching path wins. "/" takes every cleaned path, so a
// GET or HEAD always finds a route: GET "/local/ping", having no pattern of its own, goes to
// Static.
constexpr std::array<Pattern, 9> kRoutes{{
    {"GET", "/", Route::Static, false},
    {"GET", "/api/", Route::Api, true},
    {"POST", "/api/", Route::Api, true},
    {"PATCH", "/api/", Route::Api, true},
    {"DELETE", "/api/", Route::Api, true},
    {"GET", "/local/config", Route::Config, true},
    {"POST", "/local/session", Route::Session, true},
    {"POST", "/local/ping", Route::Ping, true},
    {"POST", "/local/exit", Route::Exit, true},
}};

bool takes(const Pattern& p, std::string_view path) {
  if (p.path.back() == '/') return path.starts_with(p.path);
  return path == p.path;
}

bool exact(const Pattern& p, std::string_view path) { return p.path == path; }

// The most specific pattern of `method` that takes `path` (HEAD falls back to GET).
const Pattern* match(std::string_view method, std::string_view path) {
  const Pattern* best = nullptr;
  auto scan = [&](std::string_view m) {
    for (const auto& p : kRoutes)
      if (p.method == m && takes(p, path) && (!best || p.path.size() > best->path.size()))
        best = &p;
  };
  scan(method);
  if (!best && method == "HEAD") scan("GET");
  return best;
}

// True when cleaning would leave the path as it is: it starts with "/" and has no empty
// (but a trailing), "." or ".." segment.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  for (;;) {
    std::size_t j = path.find('/', i);
    std::string_view seg =
        path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    if (seg.empty()) return false;
    i = j + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  if (alreadyClean(path)) return std::string(path);
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root is dropped, so the result cannot climb above "/".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  // Kept because a trailing slash matters to matching: "/a/../b//c/" becomes "/b/c/", while
  // "/a/b/.." becomes "/a".
  if (path.back() == '/') out += '/';
  return out;
}

Routed routeRequest(std::string_view method, std::string_view target) {
  Routed r;
  if (target.empty() || target.front() != '/') {
    r.kind = Routed::Kind::BadRequest;
    return r;
  }
  std::string_view rawPath = target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    query = target.substr(q);  // "?..." as sent
  }
  auto decoded = percentDecode(rawPath);
  if (!decoded) {
    r.kind = Routed::Kind::BadRequest;
    return r;
  }
  std::string path = cleanPath(*decoded);

  const Pattern* found = match(method, path);
  // "/api" and the like: redirect to the subtree when that is an exact route for the method.
  if ((!found || !exact(*found, path)) && path.back() != '/') {
    if (const Pattern* withSlash = match(method, path + "/");
        withSlash && exact(*withSlash, path + "/")) {
      r.kind = Routed::Kind::Redirect;
      r.location = escapePath(path + "/") + std::string(query);
      return r;
    }
  }
  if (path != *decoded) {
    r.kind = Routed::Kind::Redirect;
    r.location = escapePath(path) + std::string(query);
    return r;
  }
  if (!found) {
    std::set<std::string_view> methods;
    for (const auto& p : kRoutes)
      if (takes(p, path)) methods.insert(p.method);
    if (methods.contains("GET")) methods.insert("HEAD");
    r.kind = Routed::Kind::MethodNotAllowed;
    for (auto m : methods) {
      if (!r.allow.empty()) r.allow += ", ";
      r.allow += m;
    }
    return r;
  }
  r.kind = Routed::Kind::Handle;
  r.route = found->route;
  r.guarded = found->guarded;
  r.path = std::move(path);
  return r;
}

}  // namespace talvora
