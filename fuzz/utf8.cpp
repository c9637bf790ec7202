// UTF-8 as the computers read and cut it (protocol/utf8.h), the key planning's decoder, what
// the person's terminal shows of outside text and JSON text made well-formed for the parser.
// Input: two bytes of limit (for the cuts), then the text.
#include "protocol/utf8.h"

#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz.h"
#include "keys.h"
#include "terminal.h"

using namespace talvora;
namespace pr = talvora::protocol;

namespace {

// Whether nlohmann's encoder, which refuses anything but UTF-8, takes the text.
bool jsonTakes(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// Whether `cut` falls between two characters of `s`: no valid sequence starts before it and
// ends after it.
bool atBoundary(std::string_view s, std::size_t cut) {
  for (std::size_t i = 0; i < cut;) {
    const std::size_t n = pr::utf8SequenceAt(s, i);
    if (n && i + n > cut) return false;
    i += n ? n : 1;
  }
  return true;
}

std::size_t utf16Units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = pr::utf8SequenceAt(s, i, &cp);
    units += n && cp >= 0x10000 ? 2 : 1;
    i += n ? n : 1;
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] | (data[1] & 0x0f) << 8;
  const std::string s(reinterpret_cast<const char*>(data) + 2, size - 2);

  // Validity agrees with an encoder that checks on its own, and decoding valid text
  // sequence by sequence gives each sequence back, in shortest form.
  const bool valid = pr::validUtf8(s);
  FUZZ_CHECK(valid == jsonTakes(s));
  std::string again;
  std::size_t points = 0;
  for (std::size_t i = 0; i < s.size(); ++points) {
    char32_t cp = 0;
    const std::size_t n = pr::utf8SequenceAt(s, i, &cp);
    if (!n) {
      FUZZ_CHECK(!valid);
      again += s[i++];
      continue;
    }
    FUZZ_CHECK(cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff));
    std::string one;
    pr::appendUtf8(one, cp);
    FUZZ_CHECK(one == s.substr(i, n));
    again += one;
    i += n;
  }
  FUZZ_CHECK(again == s);
  FUZZ_CHECK(pr::codePoints(s) == points);

  // The lossy form is always valid, leaves valid text as it is, and changes nothing twice.
  const std::string lossy = pr::utf8Lossy(s);
  FUZZ_CHECK(pr::validUtf8(lossy));
  FUZZ_CHECK(pr::codePoints(lossy) == points);
  if (valid) FUZZ_CHECK(lossy == s);
  FUZZ_CHECK(pr::utf8Lossy(lossy) == lossy);

  // The key planning decodes as the reader does, U+FFFD for each stray byte.
  const std::u32string decoded = agent::decodeUtf8(s);
  FUZZ_CHECK(decoded.size() == points);
  std::string encoded;
  for (char32_t cp : decoded) pr::appendUtf8(encoded, cp);
  FUZZ_CHECK(encoded == lossy);

  // Latin-1 becomes valid text with one character per byte, each byte's own value.
  const std::string latin = pr::latin1ToUtf8(s);
  FUZZ_CHECK(pr::validUtf8(latin));
  const std::u32string latinPoints = agent::decodeUtf8(latin);
  FUZZ_CHECK(latinPoints.size() == s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    FUZZ_CHECK(latinPoints[i] == static_cast<unsigned char>(s[i]));

  // A byte cut keeps a start of the text within the limit, never inside a character, and
  // loses at most the three bytes of a character that did not fit.
  const std::string_view cut = pr::utf8Cut(s, limit);
  FUZZ_CHECK(cut.size() <= limit || cut.size() == s.size());
  FUZZ_CHECK(cut.size() <= s.size() && s.compare(0, cut.size(), cut) == 0);
  FUZZ_CHECK(atBoundary(s, cut.size()));
  if (s.size() <= limit) FUZZ_CHECK(cut.size() == s.size());
  if (valid) {
    FUZZ_CHECK(pr::validUtf8(cut));
    FUZZ_CHECK(cut.size() == s.size() || cut.size() + 3 >= limit);
  }

  // A cut in UTF-16 units (the pages' count) keeps as many characters as fit.
  const std::string_view cut16 = pr::utf16Cut(s, limit);
  FUZZ_CHECK(s.compare(0, cut16.size(), cut16) == 0);
  FUZZ_CHECK(utf16Units(cut16) <= limit);
  FUZZ_CHECK(atBoundary(s, cut16.size()));
  if (cut16.size() < s.size()) {
    char32_t cp = 0;
    const std::size_t n = pr::utf8SequenceAt(s, cut16.size(), &cp);
    FUZZ_CHECK(utf16Units(cut16) + (n && cp >= 0x10000 ? 2 : 1) > limit);
  }
  if (valid) FUZZ_CHECK(pr::validUtf8(cut16));

  // The terminal shows valid text with no control character, line or paragraph separator
  // left to act on the screen.
  const std::string shown = agent::terminalSafe(s);
  FUZZ_CHECK(pr::validUtf8(shown));
  for (char32_t cp : agent::decodeUtf8(shown))
    FUZZ_CHECK(cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp <= 0x9f) && cp != 0x2028 &&
               cp != 0x2029);

  // JSON text made well-formed for the parser: valid UTF-8; text the parser takes means the
  // same (it may stop at a NUL, before what was changed); whatever it refuses in the new form
  // it refused before; and a second pass changes nothing.
  const auto wellFormed = pr::jsonWellFormed(s);
  const std::string& w = wellFormed ? *wellFormed : s;
  FUZZ_CHECK(pr::validUtf8(w));
  const nlohmann::json before = nlohmann::json::parse(s, nullptr, false);
  const nlohmann::json now = nlohmann::json::parse(w, nullptr, false);
  if (!before.is_discarded()) FUZZ_CHECK(!now.is_discarded() && now == before);
  if (now.is_discarded()) FUZZ_CHECK(before.is_discarded());
  FUZZ_CHECK(!pr::jsonWellFormed(w));
  return 0;
}
