#include "host/router.h"

#include <gtest/gtest.h>

namespace talvora {
namespace {

TEST(Router, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},          {"//", "/"},
      {"/a//b", "/a/b"},  {"/./a", "/a"},      {"/a/../b", "/b"},
      {"/../../x", "/x"}, {"/a/b/..", "/a"},   {"/fonts/", "/fonts/"},
      {"/a/./", "/a/"},   {"/a/b/../", "/a/"}, {"/..", "/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(Router, PercentDecode) {
  EXPECT_EQ(percentDecode("/a%2Fb%41"), "/a/bA");
  // An escape cut short or with a digit that is not hex yields no value at all, not a partly
  // decoded path.
  EXPECT_FALSE(percentDecode("/a%4"));
  EXPECT_FALSE(percentDecode("/a%zz"));
}

// The route and guarded fields are compared only in rows of kind Handle, so other rows leave them
// at their defaults.
struct RouteCase {
  const char* method;
  const char* target;
  Routed::Kind kind;
  Route route = Route::Static;
  bool guarded = false;
  const char* extra = "";  // location for redirects, Allow for 405
};

TEST(Router, Table) {
  using K = Routed::Kind;
  const RouteCase cases[] = {
      {"GET", "/", K::Handle, Route::Static},
      {"GET", "/index.html", K::Handle, Route::Static},
      {"HEAD", "/app.js", K::Handle, Route::Static},
      {"GET", "/local/session", K::Handle, Route::Static},  // not a GET route: a file name
      {"GET", "/local/config", K::Handle, Route::Config, true},
      {"HEAD", "/local/config", K::Handle, Route::Config, true},
      {"POST", "/local/session", K::Handle, Route::Session, true},
      {"POST", "/local/ping", K::Handle, Route::Ping, true},
      {"POST", "/local/exit", K::Handle, Route::Exit, true},
      {"GET", "/api/me", K::Handle, Route::Api, true},
      {"POST", "/api/auth/login", K::Handle, Route::Api, true},
      {"PATCH", "/api/x", K::Handle, Route::Api, true},
      {"DELETE", "/api/", K::Handle, Route::Api, true},
      {"GET", "/api/devices?all=1", K::Handle, Route::Api, true},
      // Subtree redirects and unclean paths.
      {"GET", "/api", K::Redirect, Route::Static, false, "/api/"},
      {"POST", "/api?x=1", K::Redirect, Route::Static, false, "/api/?x=1"},
      {"PATCH", "/api", K::Redirect, Route::Static, false, "/api/"},
      {"DELETE", "/api", K::Redirect, Route::Static, false, "/api/"},
      {"HEAD", "/api", K::Redirect, Route::Static, false, "/api/"},
      {"GET", "/a/../app.js", K::Redirect, Route::Static, false, "/app.js"},
      {"GET", "//app.js?v=2", K::Redirect, Route::Static, false, "/app.js?v=2"},
      {"POST", "/local/./ping", K::Redirect, Route::Static, false, "/local/ping"},
      {"PUT", "/x/../y", K::Redirect, Route::Static, false, "/y"},
      {"GET", "/a%20b/../c d", K::Redirect, Route::Static, false, "/c%20d"},
      // Methods without a route.
      {"POST", "/app.js", K::MethodNotAllowed, Route::Static, false, "GET, HEAD"},
      {"PUT", "/local/session", K::MethodNotAllowed, Route::Static, false, "GET, HEAD, POST"},
      {"OPTIONS", "/", K::MethodNotAllowed, Route::Static, false, "GET, HEAD"},
      {"PUT", "/api/me", K::MethodNotAllowed, Route::Static, false,
       "DELETE, GET, HEAD, PATCH, POST"},
      {"PUT", "/api", K::MethodNotAllowed, Route::Static, false, "GET, HEAD"},
      {"DELETE", "/local/config", K::MethodNotAllowed, Route::Static, false, "GET, HEAD"},
      // Unusable targets.
      {"GET", "*", K::BadRequest},
      {"GET", "http://127.0.0.1/x", K::BadRequest},
      {"GET", "/%zz", K::BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Routed r = routeRequest(c.method, c.target);
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == K::Handle) {
      EXPECT_EQ(r.route, c.route);
      EXPECT_EQ(r.guarded, c.guarded);
    } else if (c.kind == K::Redirect) {
      EXPECT_EQ(r.location, c.extra);
    } else if (c.kind == K::MethodNotAllowed) {
      EXPECT_EQ(r.allow, c.extra);
    }
  }
}

}  // namespace
}  // namespace talvora
