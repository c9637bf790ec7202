#include "host/web_front.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "host/proxy.h"
#include "host/router.h"
#include "host/wire.h"

namespace talvora {
namespace {

constexpr char kPolicy[] =
    "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' blob: data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";

// The page of a session window (a name of the built-in tree).
constexpr std::string_view kSessionPage = "session.html";

// Splits "host:port" ("[v6]:port" for IPv6) the way network addresses are written; a
// value without a port does not split.
bool splitHostPort(std::string_view hostport, std::string_view& host) {
  // The last colon separates the port. "[::1]:80" gives "::1"; "[::1]" alone is cut at a colon
  // inside the brackets, leaving "[:", which fails the closing bracket test below.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos || h.find(']') != std::string_view::npos) {
    return false;  // too many colons: an IPv6 address needs its brackets
  }
  if (hostport.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  host = h;
  return true;
}

// The two headers of every reply that passed the host guard.
Response secured(Response r) {
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Content-Security-Policy", kPolicy);
  return r;
}

Response noContent() {
  Response r;
  r.status = 204;
  return r;
}

}  // namespace

WebFront::WebFront(WebFrontConfig config) : c_(std::move(config)) {
  if (!c_.files) return;
  for (const auto& [name, f] : c_.files->all()) {
    Response r;
    r.set("Content-Type", f.contentType);
    r.set("Cache-Control", "no-store");
    // A session window gets a browsing context group, and so a renderer process, of its own:
    // whatever one remote computer does to its window cannot take the console or another
    // session down with it. The console's page keeps the default policy, so the session
    // page's navigation out of the console's blank pop-up always swaps groups.
    if (name == kSessionPage) r.set("Cross-Origin-Opener-Policy", "same-origin");
    r.staticBody = f.data.data() ? f.data : std::string_view("", 0);
    replies_.emplace(&f, wire::prepare(secured(std::move(r))));
  }
}

bool WebFront::hostAllowed(const Request& request) {
  // A request with no Host, or with several, is refused, so no choice between conflicting values
  // arises.
  if (request.hosts.size() != 1) return false;
  std::string_view host;
  if (!splitHostPort(request.hosts.front(), host)) return false;
  return host == "127.0.0.1" || host == "localhost";
}

bool WebFront::keyMatches(std::string_view given, std::string_view key) {
  // The length is no secret (the key's is fixed); the bytes are compared in constant time.
  return given.size() == key.size() &&
         (key.empty() || sodium_memcmp(given.data(), key.data(), key.size()) == 0);
}

void WebFront::handle(Request request, Done done) const {
  if (!hostAllowed(request)) return done(plainError(403, "Acesso local apenas"));

  // From here on every reply carries the two security headers (secured, or prepared with them).
  Routed routed = routeRequest(request.method, request.target);
  switch (routed.kind) {
    case Routed::Kind::BadRequest:
      return done(secured(plainError(400, "400 Bad Request")));
    case Routed::Kind::Redirect: {
      Response r;
      r.status = 301;
      r.set("Location", routed.location);
      return done(secured(std::move(r)));
    }
    case Routed::Kind::MethodNotAllowed: {
      Response r = plainError(405, "Method Not Allowed");
      r.set("Allow", routed.allow);
      return done(secured(std::move(r)));
    }
    case Routed::Kind::Handle:
      break;
  }

  if (routed.guarded) {
    if (!keyMatches(request.localKey.value_or(""), c_.app->key))
      return done(secured(plainError(403, "Acesso negado")));
    c_.app->touch();
  }

  switch (routed.route) {
    case Route::Static:
      return done(staticFile(routed.path));
    case Route::Api:
      if (!c_.api) return done(secured(serviceNoReply()));
      return c_.api(std::move(request),
                    [done = std::move(done)](Response r) { done(secured(std::move(r))); });
    case Route::Config:
      return done(secured(config()));
    case Route::Session:
      return done(secured(session()));
    case Route::Ping:
      return done(secured(noContent()));
    case Route::Exit: {
      Response r = noContent();
      // Fired once the reply is out, so the caller always sees its 204.
      r.afterWrite = [&app = *c_.app] { app.quit.fire(); };
      return done(secured(std::move(r)));
    }
  }
}

Response WebFront::staticFile(const std::string& path) const {
  const StaticFiles::File* f = c_.files ? c_.files->lookup(path) : nullptr;
  if (!f) return secured(plainError(404, "404 page not found"));
  // at() finds the entry because the constructor prepared a reply for each file that lookup() can
  // return.
  return Response::of(replies_.at(f));
}

Response WebFront::config() const {
  App& app = *c_.app;
  std::lock_guard lock(app.mu);
  return writeJSON(
      {{"relay", app.relay}, {"signedIn", !app.token.empty()}, {"version", c_.version}});
}

Response WebFront::session() const {
  App& app = *c_.app;
  std::lock_guard lock(app.mu);
  if (app.token.empty()) return plainError(401, "Entre com sua conta.");
  return writeJSON({{"accessKey", c_.accessKey}, {"relay", app.relay}, {"token", app.token}});
}

}  // namespace talvora
