// Text from the technician as the person's terminal shows it: a chat line, a name or a file
// name must never move the cursor, clear the screen or start a line of its own that looks like
// the agent's.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "protocol/utf8.h"

namespace talvora::agent {

// The text with control characters (C0, DEL, C1), line or paragraph separators and the
// bidirectional embeddings, overrides and isolates (which could show the agent's own words
// reordered, or hide text behind them) shown escaped ("\n", "\x1b", "\u2028", "\u202e"), and
// stray bytes as U+FFFD.
inline std::string terminalSafe(std::string_view raw) {
  const std::string text = protocol::utf8Lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = protocol::utf8SequenceAt(text, i, &cp);
    const char* named = cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : cp == '\t' ? "\\t" : nullptr;
    char buf[16];
    if (named) {
      out += named;
    } else if (cp < 0x20 || cp == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
               (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace talvora::agent
