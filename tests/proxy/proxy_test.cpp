// The account API proxy in the real web front and server, against a stand-in account
// service on loopback.
#include "host/proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "host/credentials.h"
#include "host/server.h"
#include "host/web_front.h"
#include "support/loopback_client.h"
#include "support/loopback_server.h"
#include "support/tls_cases.h"

namespace talvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::callHost;
using test_support::HttpReply;
using test_support::LoopbackServer;
using test_support::reply;
using test_support::Seen;

// Sends real HTTP requests through HttpServer, WebFront and Proxy to a loopback service, then
// checks both what the page gets back and what the service received. The fixture builds that chain
// in start() and takes it down in stopHost(), which has to run before start() is called again. The
// service answers with whatever function serve() stored last, guarded by answerMu. The sign-in
// token exists twice, in app.token under app.mu and in the file tecnico.bin, so the token tests
// look at both. This constant is the body the page gets, with status 502, when the service gave no
// usable reply.
constexpr char kNoService[] = "{\"error\":\"Sem conexão com o servidor.\"}\n";

// Compresses in a single deflate() call, which works because the output buffer is sized beforehand
// from deflateBound().
std::string gzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window, 32 KiB; adding 16 makes zlib write a gzip wrapper instead of its
  // own, to match Content-Encoding: gzip.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case; total_out is what was really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The local host's web front with the proxy, a stand-in service and a configuration
// folder of its own. The service's answer is set per test.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folder;
    // the remove clears what an earlier run with the same id left.
    config = fs::temp_directory_path() /
             ("talvora-proxy-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(config);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The lock is held while the stored function runs, so serve() cannot replace it halfway
    // through a call.
    upstream = std::make_unique<LoopbackServer>([this](const Seen& s) {
      std::lock_guard lock(answerMu);
      return answer(s);
    });
    start(upstream->relay());
  }

  // Builds the chain from the inside out: the front's lambda uses proxy and the server's uses
  // front, so both must exist before the server takes requests. app is reused, so a token set
  // earlier carries over to the new host.
  void start(const std::string& relay) {
    app.relay = relay;
    app.key = std::string(48, 'k');
    app.lastUI = App::Clock::now();
    proxy = std::make_unique<Proxy>(app, options);
    front = std::make_unique<WebFront>(WebFrontConfig{
        .app = &app,
        .files = nullptr,
        .accessKey = std::string(64, 'a'),
        .version = "0.8.5",
        .api = [this](Request r, Done d) { proxy->handle(std::move(r), std::move(d)); },
    });
    server = std::make_unique<HttpServer>(
        [this](Request r, Done d) { front->handle(std::move(r), std::move(d)); });
    // Port 0 lets the system choose a free port; listen() returns an empty text on success.
    ASSERT_EQ(server->listen("127.0.0.1:0"), "");
    port = std::stoi(server->address().substr(server->address().rfind(':') + 1));
    server->start();
  }

  // Restarts the proxy with other options (the same app record and service).
  void restart(ProxyOptions o) {
    // The old host has to be down before options changes and start() replaces its parts.
    stopHost();
    options = o;
    start(app.relay);
  }

  // Closes the server and the proxy before anything is destroyed, then destroys in the reverse
  // order of start(), since the server's handler reaches front and the front's reaches proxy. The
  // pointers are null afterwards, so a second call does nothing.
  void stopHost() {
    if (server) server->close();
    if (proxy) proxy->close();
    server.reset();
    front.reset();
    proxy.reset();
  }

  void TearDown() override {
    stopHost();
    // Tests that take the service away have already called stop(), so for them this is the second
    // call.
    upstream->stop();
    fs::remove_all(config);
  }

  // Takes effect from the next request that reaches the handler; requests already given an answer,
  // such as a hanging one, keep it.
  void serve(std::function<Answer(const Seen&)> a) {
    std::lock_guard lock(answerMu);
    answer = std::move(a);
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    return callHost(port, app.key, method, target, body, extra);
  }

  // Copies the token under app.mu, because the host's own threads change it while handling calls.
  std::string token() {
    std::lock_guard lock(app.mu);
    return app.token;
  }
  void signIn(const std::string& t) {
    {
      std::lock_guard lock(app.mu);
      app.token = t;
    }
    // A confirmed sign-in leaves the token in the file as well, so this does too; tests can then
    // see whether both copies go or stay.
    saveToken(t);
  }
  // Tells only whether the file exists, not whether its content can be read.
  bool fileThere() const { return fs::exists(config / "Talvora Remote" / "tecnico.bin"); }

  fs::path config;
  // answerMu and answer are declared before upstream and so are destroyed after it, as its handler
  // uses both.
  std::mutex answerMu;
  std::function<Answer(const Seen&)> answer = [](const Seen&) { return reply(200, "{}"); };
  std::unique_ptr<LoopbackServer> upstream;
  App app;
  // Limits the wait for a silent service to 3 seconds; a test that needs it shorter calls
  // restart().
  ProxyOptions options{.timeout = 3s};
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<WebFront> front;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

TEST(ApiBase, SwapsTheSchemeAndDropsTrailingSlashes) {
  EXPECT_EQ(apiBase("wss://relay.example/remote"), "https://relay.example/remote");
  // All trailing slashes go, not just one, while the path before them stays.
  EXPECT_EQ(apiBase("wss://relay.example/remote//"), "https://relay.example/remote");
  EXPECT_EQ(apiBase("ws://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(apiBase("ws://127.0.0.1:8080/"), "http://127.0.0.1:8080");
}

TEST_F(ProxyTest, ForwardsPathMethodAndTokenButNoQueryAndNoPageHeader) {
  serve([](const Seen&) { return reply(200, "[{\"id\":\"123\"}]", "application/json; x=1"); });

  // Sends a query, a header of the page's own and a cookie, none of which may reach the service.
  HttpReply r =
      call("GET", "/api/devices?q=abc&page=2", "", {{"X-Custom", "1"}, {"Cookie", "c=1"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "[{\"id\":\"123\"}]");
  EXPECT_EQ(r.header("Content-Type"), "application/json; x=1");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // Checks only that the header is there, not its value.
  EXPECT_TRUE(r.header("Content-Security-Policy"));

  signIn("tok-1");
  call("DELETE", "/api/devices/123");
  call("PATCH", "/api/devices/123", "{\"name\":\"x\"}");
  call("POST", "/api/auth/login", "{\"email\":\"a\"}");

  auto seen = upstream->seen();
  // Stops here if a call is lacking, since the indexes below rely on all four, in the order they
  // were made.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/devices");
  // The GET had no body and the page named no type, yet the service sees application/json.
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // This call was made before signIn(), so there was no token to send.
  EXPECT_FALSE(seen[0].has("authorization"));
  // The local key is meant for the host alone; callHost() sent it, and it must end there.
  for (const char* h : {"x-custom", "cookie", "x-local-key"}) EXPECT_FALSE(seen[0].has(h)) << h;

  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/api/devices/123");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].body, "{\"name\":\"x\"}");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "{\"email\":\"a\"}");
  EXPECT_EQ(seen[3].header("content-type"), "application/json");
  // The token goes along even to the sign-in path when there is one.
  EXPECT_EQ(seen[3].header("authorization"), "Bearer tok-1");
}

TEST_F(ProxyTest, HeadIsForwardedAsHead) {
  serve([](const Seen&) { return reply(200, "", "application/json"); });
  HttpReply r = call("HEAD", "/api/me");
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(upstream->count(), 1u);
  // Status 200 alone would not tell a HEAD from a GET sent in its place, so the method is read at
  // the service.
  EXPECT_EQ(upstream->seen()[0].method, "HEAD");
}

// A body is forwarded whole or not at all: one byte past 64 KiB is refused with the JSON
// error the page shows, and the service never sees a cut request.
TEST_F(ProxyTest, RequestBodyOver64KiBIsRefusedAndNeverForwarded) {
  std::string big(65537, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  signIn("tok-big");
  HttpReply r = call("POST", "/api/auth/login", big);
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, "{\"error\":\"Pedido grande demais.\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(upstream->count(), 0u);
  EXPECT_EQ(token(), "tok-big");

  big.pop_back();  // exactly the limit goes as it is
  EXPECT_EQ(call("POST", "/api/auth/login", big).status, 200u);
  ASSERT_EQ(upstream->count(), 1u);
  EXPECT_EQ(upstream->seen()[0].body, big);
}

TEST_F(ProxyTest, DecodedPathStaysAPathAndAMalformedOneIsRefused) {
  call("GET", "/api/a%3Fb%23c%20d");  // "?", "#" and a space, escaped by the page
  ASSERT_EQ(upstream->count(), 1u);
  // The decoded path is "/api/a?b#c d". Unless it is escaped again, "?" would start a query and
  // "#" a fragment, and the service would see only "/api/a" as the path.
  EXPECT_EQ(upstream->seen()[0].target, "/api/a%3Fb%23c%20d");

  // "%25zz" decodes to "%zz", which cannot be part of an address.
  HttpReply r = call("GET", "/api/x%25zz");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "pedido inválido\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // Still one, from the first call: the bad path was refused before the service was contacted.
  EXPECT_EQ(upstream->count(), 1u);
}

// Over HTTPS the service's certificate decides: a good one carries the call; any other ends
// it at the handshake, before a byte of the request (and so the bearer token) leaves the
// console, and the page shows the text of a service it cannot reach.
TEST_F(ProxyTest, HttpsCarriesTheCallOnlyToATrustedCertificate) {
  test_support::TlsCases tls;
  signIn("T-secret");
  auto me = [](const Seen&) { return reply(200, R"({"email":"ana@example.com","org":"Acme"})"); };
  // Each refused certificate gets a service of its own, so the host is rebuilt for each address;
  // the token in app stays.
  for (const auto& c : tls.refused) {
    LoopbackServer service(me, c.identity);
    stopHost();
    start(service.relay());
    HttpReply r = call("GET", "/api/me");
    EXPECT_EQ(r.status, 502u) << c.what;
    EXPECT_EQ(r.body, kNoService) << c.what;
    // Waits for the connection to end before reading the counters, so that bytes arriving late
    // cannot be missed.
    EXPECT_TRUE(service.waitForClosed(1, 10s)) << c.what;
    EXPECT_EQ(service.bytesReceived(), 0u) << c.what;
    EXPECT_EQ(service.count(), 0u) << c.what;
    EXPECT_EQ(token(), "T-secret") << c.what;  // an unreachable service says nothing of it
    EXPECT_TRUE(fileThere()) << c.what;
  }
  LoopbackServer service(me, tls.good);
  stopHost();
  start(service.relay());
  HttpReply r = call("GET", "/api/me");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"email":"ana@example.com","org":"Acme"})");
  ASSERT_EQ(service.count(), 1u);
  EXPECT_EQ(service.seen()[0].header("authorization"), "Bearer T-secret");
  // The next call reuses the secure connection.
  EXPECT_EQ(call("GET", "/api/me").status, 200u);
  EXPECT_EQ(service.count(), 2u);
  // Two requests over one handshake show that the connection was kept.
  EXPECT_EQ(service.handshakes(), 1u);
}

// The proxy takes the token out of the reply and builds a new body from email and org, so the
// extra member x is gone too.
TEST_F(ProxyTest, ConfirmedSignInKeepsTheTokenAndGivesThePageOnlyEmailAndOrg) {
  serve([](const Seen&) {
    return reply(200, R"({"token":"T-123","email":"ana@example.com","org":"Acme <&>","x":1})");
  });
  HttpReply r = call("POST", "/api/auth/verify", R"({"ticket":"t","code":"123456"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"email":"ana@example.com","org":"Acme \u003c\u0026\u003e"})");
  EXPECT_EQ(token(), "T-123");
  // Reads the token back from the file, separately from the copy in memory.
  EXPECT_EQ(loadToken(), "T-123");

  HttpReply s = call("POST", "/local/session");
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(s.body)["token"], "T-123");
}

TEST_F(ProxyTest, VerifyReplyMemberNamesCountInAnyCase) {
  serve([](const Seen&) { return reply(200, R"({"Token":"T-9","EMAIL":"b@x","oRg":"O"})"); });
  HttpReply r = call("POST", "/api/auth/verify", "{}");
  // Whatever the case in the reply, the page gets the names in lower case.
  EXPECT_EQ(r.body, R"({"email":"b@x","org":"O"})");
  EXPECT_EQ(token(), "T-9");
  EXPECT_EQ(loadToken(), "T-9");
}

TEST_F(ProxyTest, VerifyRepliesWithoutATokenPassUnchangedAndStoreNothing) {
  struct Case {
    const char* what;
    int status;
    std::string body;
  };
  // Each case breaks one condition for a sign-in: status exactly 200, a JSON body, a non-empty
  // text as token, and text for email.
  const Case cases[] = {
      {"empty token", 200, R"({"token":"","email":"e","org":"o"})"},
      {"missing token", 200, R"({"email":"e","org":"o"})"},
      {"status 201", 201, R"({"token":"T","email":"e","org":"o"})"},
      {"not JSON", 200, "token=T"},
      {"token of another type", 200, R"({"token":42,"email":"e","org":"o"})"},
      {"email of another type", 200, R"({"token":"T","email":true,"org":"o"})"},
  };
  for (const auto& c : cases) {
    serve([&](const Seen&) { return reply(c.status, c.body); });
    HttpReply r = call("POST", "/api/auth/verify", "{}");
    EXPECT_EQ(r.status, static_cast<unsigned>(c.status)) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    // Nothing is reset between cases, so a token stored by one would also fail the later ones.
    EXPECT_EQ(token(), "") << c.what;
    EXPECT_FALSE(fileThere()) << c.what;
  }
}

TEST_F(ProxyTest, SignOutClearsTheTokenWhateverTheStatusButNotWithoutAReply) {
  signIn("tok-2");
  // Even a failed sign-out on the service's side ends the local one, as long as some reply came.
  serve([](const Seen&) { return reply(500, R"({"error":"boom"})"); });
  HttpReply r = call("POST", "/api/auth/logout");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"boom"})");
  EXPECT_EQ(token(), "");
  EXPECT_FALSE(fileThere());

  // With the service gone the sign-out gets no reply: both stay.
  signIn("tok-3");
  upstream->stop();
  r = call("POST", "/api/auth/logout");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, kNoService);
  EXPECT_EQ(token(), "tok-3");
  EXPECT_TRUE(fileThere());
}

// A 401 means the token is no longer accepted only if the call carried one and was not itself a
// sign-in attempt.
TEST_F(ProxyTest, Rejected401ClearsTheTokenOnlyOutsideSignInAndOnlyWhenOneWasSent) {
  serve([](const Seen&) { return reply(401, R"({"error":"no"})"); });

  signIn("tok-4");
  EXPECT_EQ(call("POST", "/api/auth/login", "{}").status, 401u);  // a wrong password
  EXPECT_EQ(token(), "tok-4");
  EXPECT_TRUE(fileThere());

  EXPECT_EQ(call("GET", "/api/me").status, 401u);
  EXPECT_EQ(token(), "");
  EXPECT_FALSE(fileThere());

  // Signed out, with a file that could not be opened at start-up: a 401 changes nothing.
  fs::create_directories(config / "Talvora Remote");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next call.
  std::ofstream(config / "Talvora Remote" / "tecnico.bin") << "unreadable";
  EXPECT_EQ(call("GET", "/api/me").status, 401u);
  EXPECT_TRUE(fileThere());
  EXPECT_FALSE(upstream->seen().back().has("authorization"));
}

TEST_F(ProxyTest, ATokenThatWouldBreakTheHeaderIsNeverSent) {
  signIn("tok\r\nX-Injected: 1");
  HttpReply r = call("GET", "/api/me");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, kNoService);
  // The line break would have started a header of its own; the call ends before the service is
  // contacted.
  EXPECT_EQ(upstream->count(), 0u);
}

TEST_F(ProxyTest, AReplyWithoutContentTypeGivesAnEmptyOne) {
  serve([](const Seen&) { return reply(200, "plain", ""); });
  HttpReply r = call("GET", "/api/me");
  EXPECT_EQ(r.status, 200u);
  // The header is expected to be present and empty, which differs from absent.
  EXPECT_EQ(r.header("Content-Type"), "");
  EXPECT_EQ(r.body, "plain");
}

TEST_F(ProxyTest, AContentTypeWithControlCharactersIsNotPassedOn) {
  for (const char* type : {"text/html\x01", "text/html\x1b[2J", "application/json\x7f"}) {
    serve([type](const Seen&) { return reply(200, "{}", type); });
    HttpReply r = call("GET", "/api/me");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "") << type;
    EXPECT_EQ(r.body, "{}");
  }
}

TEST_F(ProxyTest, CompressedRepliesAreDecoded) {
  std::string json = "[" + std::string(5000, ' ') + "{\"id\":\"1\"}]";
  serve([&](const Seen& s) {
    // The service may compress only if the proxy offered it, so the offer is checked here.
    EXPECT_NE(s.header("accept-encoding").find("gzip"), std::string::npos);
    return reply(200, gzip(json), "application/json", "Content-Encoding: gzip\r\n");
  });
  HttpReply r = call("GET", "/api/devices");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, json);
  // The body is already decoded; with this header left in, a browser would try to decompress plain
  // JSON.
  EXPECT_FALSE(r.header("Content-Encoding"));
}

TEST_F(ProxyTest, NoReplyGives502WithTheJsonError) {
  // A service that never answers: given up after the (shortened) time-out.
  restart({.timeout = 300ms});
  serve([](const Seen&) { return test_support::never(); });
  auto started = std::chrono::steady_clock::now();
  HttpReply r = call("GET", "/api/devices");
  // The bound equals the fixture's usual 3-second limit, so only the shortened one can meet it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The proxy's own error differs here from a forwarded reply, which carries no-store.
  EXPECT_FALSE(r.header("Cache-Control"));
  EXPECT_EQ(r.body, kNoService);

  // A service that is not there at all.
  upstream->stop();
  r = call("GET", "/api/devices");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, kNoService);
}

TEST_F(ProxyTest, AnIncompleteOrOversizedReplyIsNotPassedOnAsIfWhole) {
  signIn("tok-5");
  // Exactly 4 MiB, 4194304 bytes, is the largest reply passed on; one byte more gives 502.
  const std::string max(4 * 1024 * 1024, 'x');

  serve([&](const Seen&) { return reply(200, max, "text/plain"); });
  HttpReply r = call("GET", "/api/big");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.size(), max.size());

  serve([&](const Seen&) { return reply(200, max + "x", "text/plain"); });
  r = call("GET", "/api/big");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, kNoService);

  // Breaks off: half the promised body, then the connection ends.
  serve([](const Seen&) {
    Answer a = reply(401, R"({"error":"expired, and more"})");
    // Removes the last 10 of the JSON's 29 bytes.
    a.body.resize(a.body.size() - 10);
    a.closeAfter = true;
    return a;
  });
  r = call("GET", "/api/me");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, kNoService);
  // A whole 401 to this signed-in call would have cleared the token; one that breaks off does not
  // count as a reply.
  EXPECT_EQ(token(), "tok-5");
}

TEST_F(ProxyTest, HangingCallsDoNotHoldTheHost) {
  serve([](const Seen&) { return test_support::never(); });
  std::vector<std::future<HttpReply>> hanging;
  for (int i = 0; i < 50; ++i)
    hanging.push_back(
        std::async(std::launch::async, [this] { return call("GET", "/api/devices"); }));
  ASSERT_TRUE(upstream->waitForCount(50, 10s));  // all 50 are in flight at the service

  auto started = std::chrono::steady_clock::now();
  HttpReply ping = callHost(port, app.key, "POST", "/local/ping", "", {}, 2s);
  EXPECT_EQ(ping.status, 204u);
  HttpReply configReply = callHost(port, app.key, "GET", "/local/config", "", {}, 2s);
  EXPECT_EQ(configReply.status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // The lock is free too: a sign-in completes while the 50 still hang.
  serve([](const Seen&) { return reply(200, R"({"token":"T-50","email":"e","org":"o"})"); });
  EXPECT_EQ(callHost(port, app.key, "POST", "/api/auth/verify", "{}", {}, 2s).status, 200u);
  EXPECT_EQ(token(), "T-50");

  upstream->stop();  // the hanging calls now fail with 502
  for (auto& f : hanging) EXPECT_EQ(f.get().status, 502u);
}

}  // namespace
}  // namespace talvora
