#include "host/web_front.h"

#include <nlohmann/json.hpp>

#include "host/proxy.h"
#include "host/router.h"

namespace talvora {
namespace {

constexpr char kPolicy[] =
    "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' blob: data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";

// Splits "host:port" ("[v6]:port" for IPv6) the way network addresses are written; a
// value without a port does not split.
bool splitHostPort(std::string_view hostport, std::string_view& host) {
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

}  // namespace

WebFront::WebFront(WebFrontConfig config) : c_(std::move(config)) {}

bool WebFront::hostAllowed(const Request& request) {
  if (request.hosts.size() != 1) return false;
  std::string_view host;
  if (!splitHostPort(request.hosts.front(), host)) return false;
  return host == "127.0.0.1" || host == "localhost";
}

bool WebFront::keyMatches(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    diff = diff | static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

void WebFront::handle(Request request, Done done) const {
  if (!hostAllowed(request)) return done(plainError(403, "Acesso local apenas"));

  // From here on every reply carries the two security headers.
  auto finish = [done = std::move(done)](Response r) {
    r.set("X-Content-Type-Options", "nosniff");
    r.set("Content-Security-Policy", kPolicy);
    done(std::move(r));
  };

  Routed routed = routeRequest(request.method, request.target);
  switch (routed.kind) {
    case Routed::Kind::BadRequest:
      return finish(plainError(400, "400 Bad Request"));
    case Routed::Kind::Redirect: {
      Response r;
      r.status = 301;
      r.set("Location", routed.location);
      return finish(std::move(r));
    }
    case Routed::Kind::MethodNotAllowed: {
      Response r = plainError(405, "Method Not Allowed");
      r.set("Allow", routed.allow);
      return finish(std::move(r));
    }
    case Routed::Kind::Handle:
      break;
  }

  if (routed.guarded) {
    if (!keyMatches(request.localKey.value_or(""), c_.app->key))
      return finish(plainError(403, "Acesso negado"));
    c_.app->touch();
  }

  if (routed.route == Route::Api) {
    if (!c_.api) return finish(serviceNoReply());
    return c_.api(std::move(request), std::move(finish));
  }
  if (routed.route == Route::Static) {
    const StaticFiles::File* f = c_.files ? c_.files->lookup(routed.path) : nullptr;
    if (!f) return finish(plainError(404, "404 page not found"));
    Response r;
    r.set("Content-Type", f->contentType);
    r.set("Cache-Control", "no-store");
    r.staticBody = f->data;
    if (!r.staticBody.data()) r.staticBody = std::string_view("", 0);
    return finish(std::move(r));
  }
  finish(local(routed.route, request));
}

Response WebFront::local(Route route, const Request&) const {
  App& app = *c_.app;
  switch (route) {
    case Route::Config: {
      std::lock_guard lock(app.mu);
      return writeJSON({{"relay", app.relay}, {"signedIn", !app.token.empty()}, {"version", c_.version}});
    }
    case Route::Session: {
      std::lock_guard lock(app.mu);
      if (app.token.empty()) return plainError(401, "Entre com sua conta.");
      return writeJSON({{"accessKey", c_.accessKey}, {"relay", app.relay}, {"token", app.token}});
    }
    case Route::Ping: {
      Response r;
      r.status = 204;
      return r;
    }
    case Route::Exit: {
      Response r;
      r.status = 204;
      // Fired once the reply is out, so the caller always sees its 204.
      r.afterWrite = [&app] { app.quit.fire(); };
      return r;
    }
    default:
      return plainError(500, "Internal Server Error");
  }
}

}  // namespace talvora
