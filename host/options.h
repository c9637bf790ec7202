// Command-line options: one or two leading dashes, values after "=" or as the next
// argument, switches alone or with a boolean value, parsing stops at the first argument
// that is not an option.
#pragma once

#include <string>
#include <vector>

namespace talvora {

struct Options {
  std::string relay;
  std::string listen;
  bool noBrowser = false;
  bool printUrl = false;
};

struct ParseResult {
  enum class Kind { Ok, Help, Error } kind = Kind::Ok;
  Options options;
  std::string error;              // the parser's error line (Kind::Error)
  std::string usage;              // the usage message (Kind::Help and Kind::Error)
  std::vector<std::string> rest;  // arguments after the last option (ignored by start-up)
};

// Parses the arguments after the program name. `defaultRelay` is the built-in relay URL.
ParseResult parseOptions(const std::vector<std::string>& args, const std::string& program,
                         const std::string& defaultRelay);

}  // namespace talvora
