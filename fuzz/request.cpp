// Raw bytes from a connection through the HTTP request parser (the server's parser with
// its limits) and the web front's whole handling, in process: host guard, router, key
// guard, static files and the local operations; the account API answers at once. Several
// requests may follow one another, as on a kept-alive connection.
#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "embedded_tree.h"
#include "fuzz/fuzz.h"
#include "host/app.h"
#include "host/server.h"
#include "host/static_files.h"
#include "host/web_front.h"
#include "host/wire.h"

using namespace talvora;
namespace http = boost::beast::http;

namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

struct Host {
  App app;
  StaticFiles files{embedded::files()};
  WebFront front;
  wire::Limits limits;

  Host() : front(makeFront()) {
    ServerOptions server;  // the limits the server reads requests with
    limits = {server.headerLimit, server.bodyLimit};
  }
  WebFrontConfig makeFront() {
    app.relay = "ws://127.0.0.1:9/remote";
    app.key = kKey;
    app.lastUI = App::Clock::now();
    return WebFrontConfig{
        .app = &app,
        .files = &files,
        .accessKey = std::string(64, 'a'),
        .version = "0.8.5",
        .api =
            [](Request, Done done) {
              done(writeJSON({{"ok", true}}));
            },
    };
  }
};

bool headerSafe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// Every reply is well formed and carries what every reply of the local host carries.
void checkReply(const Response& r, bool passedHostGuard) {
  FUZZ_CHECK(r.status >= 200 && r.status <= 599);
  for (const auto& [name, value] : r.headerList())
    FUZZ_CHECK(headerSafe(name) && headerSafe(value));
  const std::string* nosniff = r.header("X-Content-Type-Options");
  FUZZ_CHECK(nosniff && *nosniff == "nosniff");
  if (passedHostGuard) FUZZ_CHECK(r.header("Content-Security-Policy"));
  const std::string* type = r.header("Content-Type");
  if (r.status >= 400 && type && type->starts_with("text/plain"))
    FUZZ_CHECK(r.bodyView().ends_with("\n"));
  if (r.status == 301) FUZZ_CHECK(r.header("Location"));
}

// The refusal the server writes for an unreadable request: a whole plain-text reply.
void checkRefusal(const std::string& reply) {
  if (reply.empty()) return;
  FUZZ_CHECK(reply.starts_with("HTTP/1.1 4"));
  FUZZ_CHECK(reply.find("\r\nX-Content-Type-Options: nosniff\r\n") != std::string::npos);
  FUZZ_CHECK(reply.find("\r\nConnection: close\r\n") != std::string::npos);
  FUZZ_CHECK(reply.ends_with("\n") && !reply.ends_with("\r\n\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  std::string_view rest = fuzz::input(data, size);
  for (int n = 0; n < 16 && !rest.empty(); ++n) {
    wire::Parser parser;
    wire::limit(parser, host.limits);
    boost::system::error_code ec;
    while (!parser.is_done()) {
      std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (!ec && used == 0) ec = http::error::need_more;  // nothing left to read
      if (ec == http::error::need_more) {
        if (used > 0 && !rest.empty()) {
          ec = {};
          continue;
        }
        parser.put_eof(ec);  // the client stopped sending
        if (!ec) break;
      }
      if (ec) {
        checkRefusal(wire::refusal(ec, parser.is_header_done()));
        return 0;
      }
    }
    if (!parser.is_done()) return 0;

    auto msg = parser.release();
    bool keepAlive = msg.keep_alive();
    Request req = wire::toRequest(msg);
    bool passes = WebFront::hostAllowed(req);
    int answers = 0;
    Response res;
    host.front.handle(std::move(req), [&](Response r) {
      ++answers;
      res = std::move(r);
    });
    FUZZ_CHECK(answers == 1);
    checkReply(res, passes);
    std::string head = wire::head(res, !keepAlive);
    FUZZ_CHECK(head.ends_with("\r\n\r\n") && head.find("\r\n\r\n") == head.size() - 4);
    if (res.afterWrite) res.afterWrite();
    if (!keepAlive) break;
  }
  return 0;
}
