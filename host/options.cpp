/*
 * Turns the argument list into a ParseResult, driven by one table of flags that also produces the
 * usage text. A single left-to-right pass fills the options, a later occurrence replacing an
 * earlier one, and ends early on help or on the first error. A name added to the table also needs
 * a destination in the parse loop, which picks the field by comparing names and would otherwise
 * store the value in another option's field.
 */
#include "host/options.h"

#include <algorithm>
#include <string_view>

namespace talvora {
namespace {

struct Flag {
  std::string name;
  std::string usage;
  bool isSwitch;
  std::string defaultValue;
};

std::vector<Flag> flags(const std::string& defaultRelay) {
  // Kept sorted by name: the usage message lists them in this order.
  return {
      {"listen", "endereço local", false, "127.0.0.1:0"},
      {"no-browser", "não abrir a janela (testes)", true, ""},
      {"print-url", "mostrar o endereço da janela (testes)", true, ""},
      {"relay", "servidor wss://", false, defaultRelay},
  };
}

// A backslash goes before each quote or backslash, so a"b comes out as "a\"b".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string usageText(const std::string& program, const std::vector<Flag>& fs) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : fs) {
    out += "  -" + f.name;
    if (!f.isSwitch) out += " string";
    out += "\n    \t" + f.usage;
    if (!f.isSwitch && !f.defaultValue.empty()) out += " (default " + quoted(f.defaultValue) + ")";
    out += "\n";
  }
  return out;
}

// The boolean spellings a switch accepts after "=".
bool parseBool(std::string_view v, bool& out) {
  // Matching is exact, so "yes", "tRUE" and the empty value of "-no-browser=" are all refused.
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return out = true, true;
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return out = false, true;
  return false;
}

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& args, const std::string& program,
                         const std::string& defaultRelay) {
  const auto fs = flags(defaultRelay);
  ParseResult r;
  r.options.relay = defaultRelay;
  r.options.listen = "127.0.0.1:0";

  // Returns a copy of r. Options read before the bad argument stay in it, so the caller must test
  // kind before using them.
  auto fail = [&](std::string msg) {
    r.kind = ParseResult::Kind::Error;
    r.error = std::move(msg);
    r.usage = usageText(program, fs);
    return r;
  };

  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing stops
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);

    std::string name = body;
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "-relay=a=b" gives the value "a=b". hasValue tells "-relay=",
    // whose value is empty, from "-relay", whose value is the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = std::find_if(fs.begin(), fs.end(), [&](const Flag& f) { return f.name == name; });
    if (it == fs.end()) {
      if (name == "help" || name == "h") {
        r.kind = ParseResult::Kind::Help;
        r.usage = usageText(program, fs);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (it->isSwitch) {
      // A switch does not take the next argument: in "-no-browser false" it is turned on, and
      // "false" then stops the parsing.
      bool on = true;
      if (hasValue && !parseBool(value, on))
        return fail("invalid boolean value " + quoted(value) + " for -" + name + ": parse error");
      (name == "no-browser" ? r.options.noBrowser : r.options.printUrl) = on;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like: "-listen -relay" sets listen to "-relay".
      value = args[++i];
    }
    (name == "relay" ? r.options.relay : r.options.listen) = value;
  }
  // When every argument was consumed, i equals the size and rest is empty.
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

}  // namespace talvora
