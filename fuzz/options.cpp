// The command-line parser. Input: the arguments, cut at NUL bytes.
#include "host/options.h"

#include <string>
#include <vector>

#include "fuzz/fuzz.h"

using namespace talvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  // For no bytes, fields() would still return one empty field, so the size test is what lets an
  // empty argument list reach the parser. A lone NUL gives two empty arguments.
  if (size > 0)
    for (auto f : fuzz::fields(fuzz::input(data, size), '\0')) args.emplace_back(f);
  const std::string relay = "wss://relay.invalid/remote";
  ParseResult r = parseOptions(args, "talvora-remote", relay);
  switch (r.kind) {
    case ParseResult::Kind::Ok:
      FUZZ_CHECK(r.error.empty());
      // The parser may consume arguments but must not add any to what it leaves over.
      FUZZ_CHECK(r.rest.size() <= args.size());
      break;
    case ParseResult::Kind::Help:
      FUZZ_CHECK(r.usage.find("servidor wss://") != std::string::npos);
      break;
    case ParseResult::Kind::Error:
      FUZZ_CHECK(!r.error.empty());
      FUZZ_CHECK(r.usage.find("servidor wss://") != std::string::npos);
      break;
  }
  // The same arguments always give the same outcome.
  ParseResult again = parseOptions(args, "talvora-remote", relay);
  // A mismatch means the result depends on more than the arguments passed, such as state kept from
  // the first call or a field left unset.
  FUZZ_CHECK(again.kind == r.kind && again.error == r.error &&
             again.options.relay == r.options.relay && again.options.listen == r.options.listen &&
             again.options.noBrowser == r.options.noBrowser &&
             again.options.printUrl == r.options.printUrl);
  return 0;
}
