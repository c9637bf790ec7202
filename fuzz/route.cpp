// The route matcher with path cleaning and percent-decoding. Input: "METHOD\nTARGET" (no
// line feed: a GET of the whole input).
#include "fuzz/fuzz.h"
#include "host/router.h"

using namespace talvora;

namespace {

bool clean(std::string_view p) {
  if (p.empty() || p.front() != '/' || p.find("//") != std::string_view::npos) return false;
  for (auto seg : fuzz::fields(p.substr(1), '/'))
    if (seg == "." || seg == "..") return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::input(data, size);
  std::string_view method = "GET", target = in;
  if (auto nl = in.find('\n'); nl != std::string_view::npos) {
    method = in.substr(0, nl);
    target = in.substr(nl + 1);
  }
  // The HTTP parser delivers no target with a control character or a blank (the route
  // matcher copies the query of a redirect as it came).
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 0;

  std::string cleaned = cleanPath(target);
  FUZZ_CHECK(clean(cleaned));
  FUZZ_CHECK(cleanPath(cleaned) == cleaned);
  if (auto decoded = percentDecode(target)) FUZZ_CHECK(decoded->size() <= target.size());

  Routed r = routeRequest(method, target);
  switch (r.kind) {
    case Routed::Kind::Handle:
      FUZZ_CHECK(clean(r.path) && cleanPath(r.path) == r.path);
      FUZZ_CHECK(r.route == Route::Static || r.guarded);
      break;
    case Routed::Kind::Redirect: {
      // One redirect reaches the clean form.
      FUZZ_CHECK(r.location.find_first_of("\r\n") == std::string::npos);
      Routed again = routeRequest(method, r.location);
      FUZZ_CHECK(again.kind != Routed::Kind::Redirect && again.kind != Routed::Kind::BadRequest);
      break;
    }
    case Routed::Kind::MethodNotAllowed:
      // "GET /" takes every path, and HEAD follows GET.
      FUZZ_CHECK(method != "GET" && method != "HEAD");
      FUZZ_CHECK(r.allow.find("GET, HEAD") != std::string::npos);
      break;
    case Routed::Kind::BadRequest: {
      std::string_view path = target.substr(0, target.find('?'));
      FUZZ_CHECK(target.empty() || target.front() != '/' || !percentDecode(path));
      break;
    }
  }
  return 0;
}
