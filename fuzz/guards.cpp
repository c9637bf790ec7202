// The Host split with the host guard, and the key guard. Input: fields cut at line feeds:
// the given key, then every Host header value.
#include <string>

#include "fuzz/fuzz.h"
#include "host/web_front.h"

using namespace talvora;

namespace {

// The host guard written out as a rule on the one Host value: "127.0.0.1" or
// "localhost", bare or in brackets, then ":" and a port without brackets or colons.
bool expectedAllowed(const std::vector<std::string>& hosts) {
  if (hosts.size() != 1) return false;
  std::string_view v = hosts.front();
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (v.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  std::string_view h = v.substr(0, colon);
  return h == "127.0.0.1" || h == "localhost" || h == "[127.0.0.1]" || h == "[localhost]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::fields(fuzz::input(data, size), '\n');
  std::string_view given = parts.front();
  Request req;
  for (std::size_t i = 1; i < parts.size(); ++i) req.hosts.emplace_back(parts[i]);

  FUZZ_CHECK(WebFront::hostAllowed(req) == expectedAllowed(req.hosts));

  static const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef";
  FUZZ_CHECK(WebFront::keyMatches(given, key) == (given == key));
  if (parts.size() > 1) FUZZ_CHECK(WebFront::keyMatches(given, parts[1]) == (given == parts[1]));
  return 0;
}
