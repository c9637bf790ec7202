// The route table and its matcher: a pure function from (method, target) to what the web
// front does with the request.
#pragma once

#include <string>
#include <string_view>

#include "host/http.h"  // percentDecode, escapePath: how a target's path is read and written

namespace talvora {

enum class Route { Static, Api, Config, Session, Ping, Exit };

struct Routed {
  enum class Kind { Handle, Redirect, MethodNotAllowed, BadRequest } kind = Kind::Handle;
  Route route = Route::Static;
  bool guarded = false;  // behind the key guard
  std::string path;      // the decoded, clean request path (Handle)
  std::string location;  // Redirect: where to
  std::string allow;     // MethodNotAllowed: the Allow header
};

Routed routeRequest(std::string_view method, std::string_view target);

// Lexical cleaning: repeated "/" fold, "." goes, ".." removes the segment before it (never
// above the root); a trailing "/" is kept. An empty path becomes "/".
std::string cleanPath(std::string_view path);

}  // namespace talvora
