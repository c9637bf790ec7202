// UTF-8 as the wire needs it: every text in a JSON message must be valid UTF-8, yet file
// names, the desktop's clipboard and what a person types come as bytes from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::protocol {

// The length of the valid UTF-8 sequence starting at `s[i]` (shortest form, no surrogates,
// at most U+10FFFF), or 0 when none starts there.
inline std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  char32_t v;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    len = 2, v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  if ((len == 3 && (v < 0x800 || (v >= 0xd800 && v <= 0xdfff))) ||
      (len == 4 && (v < 0x10000 || v > 0x10ffff)))
    return 0;
  if (cp) *cp = v;
  return len;
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8SequenceAt(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The text with every byte that is not part of a valid sequence shown as U+FFFD.
inline std::string utf8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8SequenceAt(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// ISO 8859-1 bytes (the X STRING type) as UTF-8: each byte is the code point of that value.
inline std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) appendUtf8(out, c);
  return out;
}

// The longest start of `s` of at most `maxBytes` bytes that does not end inside a character.
inline std::string_view utf8Cut(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  return s.substr(0, cut);
}

// The longest start of `s` of at most `maxUnits` UTF-16 code units (the unit the pages count
// text lengths in), at a character boundary; invalid bytes count as one unit each.
inline std::string_view utf16Cut(std::string_view s, std::size_t maxUnits) {
  std::size_t units = 0, i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = utf8SequenceAt(s, i, &cp);
    const std::size_t u = n && cp >= 0x10000 ? 2 : 1;
    if (!n) n = 1;
    if (units + u > maxUnits) break;
    units += u;
    i += n;
  }
  return s.substr(0, i);
}

// How many code points `s` holds (invalid bytes count one each).
inline std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const std::size_t n = utf8SequenceAt(s, i);
    i += n ? n : 1;
  }
  return count;
}

// Whether a character can make a file name pose as another: bidirectional controls (which show
// "\u202egnp.exe" as "exe.png"), characters that take no room or render as blank space (a
// name padded with em spaces or Hangul fillers hides its real end), separators that break
// the line and C1 controls.
inline bool posesInName(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xa0) || cp == 0xad || cp == 0x34f || cp == 0x61c || cp == 0x115f ||
         cp == 0x1160 || cp == 0x1680 || cp == 0x17b4 || cp == 0x17b5 ||
         (cp >= 0x180b && cp <= 0x180f) || (cp >= 0x2000 && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x2800 ||
         cp == 0x3000 || cp == 0x3164 || (cp >= 0xfe00 && cp <= 0xfe0f) || cp == 0xfeff ||
         cp == 0xffa0 || (cp >= 0xfff0 && cp <= 0xfffb) || (cp >= 0x1bca0 && cp <= 0x1bca3) ||
         (cp >= 0x1d173 && cp <= 0x1d17a) || (cp >= 0xe0000 && cp <= 0xe0fff);
}

// JSON text whose strings hold only well-formed text, for a parser that refuses anything
// else: a "\u" escape of a surrogate that is not one half of a pair becomes "\ufffd", and a
// byte that is not part of a valid UTF-8 sequence becomes U+FFFD. A page's JSON.stringify
// writes a lone surrogate of a string (a Windows file name can hold one) as such an escape.
// Nothing when the text needs neither.
inline std::optional<std::string> jsonWellFormed(std::string_view s) {
  const auto hex4 = [&](std::size_t at, char32_t* v) {
    if (at > s.size() || s.size() - at < 4) return false;
    char32_t x = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      x = x << 4 | static_cast<char32_t>(d);
    }
    *v = x;
    return true;
  };
  std::string out;
  std::size_t copied = 0;  // s[copied, i) still to be copied into out
  const auto replace = [&](std::size_t i, std::size_t n, std::string_view with) {
    if (out.empty()) out.reserve(s.size() + 16);
    out.append(s.substr(copied, i - copied));
    out.append(with);
    copied = i + n;
  };
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceAt(s, i);
      if (!n) replace(i, 1, "\xef\xbf\xbd");
      i += n ? n : 1;
    } else if (c == '"') {
      inString = !inString;
      ++i;
    } else if (c == '\\' && inString && i + 1 < s.size()) {
      char32_t v = 0;
      if (static_cast<unsigned char>(s[i + 1]) >= 0x80) {
        ++i;  // not an escape the parser takes; the byte after it is read as any other
      } else if (s[i + 1] != 'u' || !hex4(i + 2, &v)) {
        i += 2;  // another escape: the parser judges it
      } else if (v >= 0xd800 && v <= 0xdbff) {
        char32_t low = 0;
        if (i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4(i + 8, &low) &&
            low >= 0xdc00 && low <= 0xdfff) {
          i += 12;  // a pair
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (v >= 0xdc00 && v <= 0xdfff) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += 6;
      }
    } else {
      ++i;
    }
  }
  if (copied == 0) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

}  // namespace talvora::protocol
