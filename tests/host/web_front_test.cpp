#include "host/web_front.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace talvora {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";

#define FILE_ENTRY(path, text)                                          \
  embedded::Entry {                                                     \
    path, reinterpret_cast<const unsigned char*>(text),                 \
        reinterpret_cast<const unsigned char*>(text) + sizeof(text) - 1 \
  }

const embedded::Entry kTree[] = {
    FILE_ENTRY("index.html", "<p>index</p>"), FILE_ENTRY("session.html", "<p>session</p>"),
    FILE_ENTRY("app.js", "'use strict';"),    FILE_ENTRY("app.css", "body{}"),
    FILE_ENTRY("icon.png", "\x89PNG"),        FILE_ENTRY("fonts/LICENSE.txt", "OFL"),
    FILE_ENTRY("fonts/Inter.woff2", "wOF2"),  FILE_ENTRY("session/secure.js", "// secure"),
    FILE_ENTRY("data.v1/blob", "x"),
};

class WebFrontTest : public ::testing::Test {
 protected:
  WebFrontTest() : files(kTree) {
    app.relay = "ws://127.0.0.1:9000/remote";
    app.key = kKey;
    // An hour in the past, so that a new activity stamp is clearly later and an unchanged value
    // shows that nothing was stamped.
    app.lastUI = App::Clock::now() - std::chrono::hours(1);
  }

  WebFront front(AsyncHandler api = {}) {
    return WebFront({.app = &app,
                     .files = &files,
                     .accessKey = std::string(64, 'a'),
                     .version = "0.8.5",
                     .api = std::move(api)});
  }

  Response call(const WebFront& f, std::string method, std::string target,
                std::optional<std::string> key = kKey,
                std::vector<std::string> hosts = {"127.0.0.1:5000"}) {
    Request req{.method = std::move(method),
                .target = std::move(target),
                .hosts = std::move(hosts),
                .localKey = std::move(key),
                .body = {}};
    std::optional<Response> out;
    f.handle(std::move(req), [&](Response r) { out = std::move(r); });
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : Response{};
  }

  // A missing header becomes a visible text, so a comparison fails readably instead of following a
  // null pointer.
  static std::string header(const Response& r, std::string_view name) {
    auto* h = r.header(name);
    return h ? *h : "<none>";
  }

  App app;
  StaticFiles files;
};

TEST_F(WebFrontTest, HostGuardAdmitsOnlyLoopbackNamesWithAPort) {
  auto f = front();
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"127.0.0.1:5000"}, true},
      {{"localhost:5000"}, true},
      {{"localhost:1"}, true},
      {{"LOCALHOST:5000"}, false},
      {{"[::1]:5000"}, false},
      {{"127.0.0.1"}, false},
      {{"localhost"}, false},
      {{"evil.example:5000"}, false},
      {{""}, false},
      {{}, false},
      {{"127.0.0.1:1", "127.0.0.1:1"}, false},
      {{"127.0.0.1.evil:80"}, false},
      {{"[127.0.0.1]:80"}, true},
  };
  for (const auto& [hosts, ok] : cases) {
    SCOPED_TRACE(hosts.empty() ? "(none)" : hosts.front());
    for (const char* target : {"/", "/local/config", "/nope"}) {
      Response r = call(f, "GET", target, kKey, hosts);
      if (ok) {
        EXPECT_NE(r.status, 403u);
        EXPECT_EQ(header(r, "Content-Security-Policy").substr(0, 19), "default-src 'self';");
      } else {
        EXPECT_EQ(r.status, 403u);
        EXPECT_EQ(r.body, "Acesso local apenas\n");
        EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("Content-Security-Policy"), nullptr);
      }
    }
  }
}

TEST_F(WebFrontTest, KeyGuardComparesTheWholeKeyAndStampsActivity) {
  auto f = front();
  std::string oneWrong = kKey;
  oneWrong[17] = oneWrong[17] == 'a' ? 'b' : 'a';
  const std::optional<std::string> refused[] = {
      std::nullopt, "", oneWrong, kKey + "0", kKey.substr(1), std::string(48, '0')};
  auto before = app.lastUI;
  for (const auto& key : refused) {
    Response r = call(f, "POST", "/local/ping", key);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, "Acesso negado\n");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_NE(r.header("Content-Security-Policy"), nullptr);
  }
  EXPECT_EQ(app.lastUI, before) << "a refused request must not count as activity";

  // Static files pass without the key and do not count as activity either.
  EXPECT_EQ(call(f, "GET", "/app.js", std::nullopt).status, 200u);
  EXPECT_EQ(app.lastUI, before);

  EXPECT_EQ(call(f, "POST", "/local/ping").status, 204u);
  EXPECT_GT(app.lastUI, before);
}

TEST_F(WebFrontTest, StaticFilesWithTypesAndNoStore) {
  auto f = front();
  struct Case {
    const char* target;
    unsigned status;
    const char* type;
    const char* body;
  };
  // A directory is never listed, so /fonts/ is a 404, yet /app.js/ still serves the file. In
  // data.v1/blob the dot belongs to the directory, so the file has no extension and gets the
  // generic type.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "'use strict';"},
      {"/app.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/icon.png", 200, "image/png", "\x89PNG"},
      {"/fonts/LICENSE.txt", 200, "text/plain; charset=utf-8", "OFL"},
      {"/session/secure.js", 200, "text/javascript; charset=utf-8", "// secure"},
      {"/data.v1/blob", 200, "application/octet-stream", "x"},
      {"/app.js/", 200, "text/javascript; charset=utf-8", "'use strict';"},
      {"/fonts/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/session", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/local/session", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = call(f, "GET", c.target, std::nullopt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(r.bodyView(), c.body);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    }
  }
  // The font gets whatever the system registers for .woff2, else the generic type.
  std::string woff = header(call(f, "GET", "/fonts/Inter.woff2", std::nullopt), "Content-Type");
  EXPECT_TRUE(woff == "font/woff2" || woff == "application/octet-stream") << woff;
}

// The session page alone asks for a browsing context group of its own; the console's page
// keeps the default, so opening a session window from it always swaps groups (and processes).
TEST_F(WebFrontTest, OnlyTheSessionPageIsolatesItsOpener) {
  auto f = front();
  const std::pair<const char*, const char*> cases[] = {
      {"/session.html", "same-origin"},
      {"/session.html/", "same-origin"},
      {"/", "<none>"},
      {"/index.html", "<none>"},
      {"/app.js", "<none>"},
      {"/missing.html", "<none>"},
  };
  for (const auto& [target, policy] : cases) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "HEAD"})
      EXPECT_EQ(header(call(f, method, target, std::nullopt), "Cross-Origin-Opener-Policy"),
                policy);
  }
  Response page = call(f, "GET", "/session.html", std::nullopt);
  EXPECT_EQ(page.bodyView(), "<p>session</p>");
  EXPECT_EQ(header(page, "Content-Security-Policy").substr(0, 19), "default-src 'self';");
}

TEST_F(WebFrontTest, RedirectsAndMethodNotAllowed) {
  auto f = front();
  // No key is sent: the redirect is answered before the key would matter.
  Response r = call(f, "GET", "/a/../app.js", std::nullopt);
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(header(r, "Location"), "/app.js");
  EXPECT_NE(r.header("Content-Security-Policy"), nullptr);

  r = call(f, "POST", "/api", kKey);
  EXPECT_EQ(r.status, 301u);
  EXPECT_EQ(header(r, "Location"), "/api/");

  r = call(f, "PUT", "/local/session");
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  EXPECT_EQ(header(r, "Allow"), "GET, HEAD, POST");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(WebFrontTest, ConfigAndSessionFollowTheToken) {
  auto f = front();
  Response r = call(f, "GET", "/local/config");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(
      r.body,
      "{\"relay\":\"ws://127.0.0.1:9000/remote\",\"signedIn\":false,\"version\":\"0.8.5\"}\n");

  r = call(f, "POST", "/local/session");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "Entre com sua conta.\n");

  {
    std::lock_guard lock(app.mu);
    app.token = "tok<en>";
  }
  r = call(f, "GET", "/local/config");
  EXPECT_EQ(nlohmann::json::parse(r.body)["signedIn"], true);
  r = call(f, "POST", "/local/session");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            "{\"accessKey\":\"" + std::string(64, 'a') +
                "\",\"relay\":\"ws://127.0.0.1:9000/remote\",\"token\":\"tok\\u003cen\\u003e\"}\n");
}

TEST_F(WebFrontTest, ExitFiresOnceAfterTheReply) {
  auto f = front();
  // Both replies are made before either follow-up runs, so the second request also meets a quit
  // signal that has not fired.
  Response first = call(f, "POST", "/local/exit");
  Response second = call(f, "POST", "/local/exit");
  EXPECT_EQ(first.status, 204u);
  EXPECT_EQ(second.status, 204u);
  EXPECT_TRUE(first.body.empty());
  EXPECT_FALSE(app.quit.fired()) << "the signal waits until the reply is written";
  // Calling an empty function would throw, so the test stops here if either follow-up is missing.
  ASSERT_TRUE(first.afterWrite && second.afterWrite);
  first.afterWrite();
  EXPECT_TRUE(app.quit.fired());
  second.afterWrite();  // no second effect
  EXPECT_TRUE(app.quit.fired());
  // fire() returns false once the signal has fired, which shows that the earlier calls had already
  // used it up.
  EXPECT_FALSE(app.quit.fire());
}

TEST_F(WebFrontTest, ApiRoutesNeedTheKeyAndAnswerUnreachableWithoutAProxy) {
  auto f = front();
  // Without the key the answer is 403, not 502, so the guard acts before the proxy is considered.
  EXPECT_EQ(call(f, "GET", "/api/me", std::nullopt).status, 403u);
  Response r = call(f, "POST", "/api/auth/login");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "{\"error\":\"Sem conexão com o servidor.\"}\n");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), nullptr);
  EXPECT_NE(r.header("Content-Security-Policy"), nullptr);

  // With a proxy, the request reaches it after both guards, and its reply gets the headers.
  std::string seen;
  // The handler answers with 418, a status that the front's own replies in these tests do not use,
  // so seeing it proves that the proxy's reply came through.
  auto g = front([&](Request req, Done done) {
    seen = req.method + " " + req.target;
    Response res;
    res.status = 418;
    done(std::move(res));
  });
  r = call(g, "DELETE", "/api/x?q=1");
  EXPECT_EQ(seen, "DELETE /api/x?q=1");
  EXPECT_EQ(r.status, 418u);
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
}

TEST(JsonText, EscapesMarkupAndSeparatorsKeepsUtf8AndSortsMembers) {
  nlohmann::json v = {{"z", "a<b>&c"}, {"a", "ação \u2028\u2029 \"q\" \n"}, {"m", true}};
  EXPECT_EQ(jsonText(v),
            "{\"a\":\"ação \\u2028\\u2029 \\\"q\\\" "
            "\\n\",\"m\":true,\"z\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  // Broken UTF-8 becomes the replacement character instead of failing.
  EXPECT_EQ(jsonText(nlohmann::json("a\xff")), "\"a\xEF\xBF\xBD\"\n");
}

}  // namespace
}  // namespace talvora
