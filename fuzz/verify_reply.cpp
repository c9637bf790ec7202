// The proxy's token bookkeeping with the rewrite of a confirmed sign-in. Input: a byte
// choosing the path and whether the call carried the token, a byte choosing the status,
// then the service's reply body.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz.h"
#include "host/proxy.h"

using namespace talvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const kPaths[] = {"/api/auth/verify", "/api/auth/logout", "/api/devices",
                                       "/api/auth/login",  "/api/me",          "/api/auth/verify/"};
  static const unsigned kStatuses[] = {200, 401, 403, 500, 204, 201};
  std::string path = kPaths[data[0] % std::size(kPaths)];
  bool tokenSent = data[0] & 0x80;
  Response r;
  r.status = kStatuses[data[1] % std::size(kStatuses)];
  r.body.assign(fuzz::input(data + 2, size - 2));
  const std::string sent = r.body;

  TokenUpdate u = tokenUpdate(path, tokenSent, r);

  if (u.kind == TokenUpdate::Kind::Set) {
    FUZZ_CHECK(path == "/api/auth/verify" && r.status == 200 && !u.token.empty());
    // The page learns the account and never the token.
    auto page = nlohmann::json::parse(r.body, nullptr, false);
    FUZZ_CHECK(page.is_object() && page.size() == 2 && page["email"].is_string() &&
               page["org"].is_string());
    FUZZ_CHECK(!r.body.ends_with("\n"));
  } else {
    FUZZ_CHECK(r.body == sent);
    bool clears = path == "/api/auth/logout" ||
                  (r.status == 401 && tokenSent && !path.starts_with("/api/auth/"));
    FUZZ_CHECK((u.kind == TokenUpdate::Kind::Clear) == clears);
    FUZZ_CHECK(u.token.empty());
  }
  return 0;
}
