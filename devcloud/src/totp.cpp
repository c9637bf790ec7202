/*
 * Turns a shared secret and a clock reading into a six-digit code and checks a typed code against
 * it, with its own SHA-1 underneath. The check asks for the codes of three neighbouring time
 * steps; each code is an HMAC over the step number, which hashes twice, cut down to six digits.
 * The base32 pair carries the secret to and from text. No function keeps state between calls.
 */
#include "totp.h"

#include <cstring>

namespace talvora::devcloud {

// The protocol library is this program's own vocabulary: its readers, codecs and names.
using namespace protocol;

namespace {

constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// `bits` counts the low bits of `acc` not yet written; older ones are masked off, so `acc` is
// never cleared. The byte 0x66 gives 01100 (12, M), then its last 110 is filled up to 11000 (24,
// Y).
std::string toBase32(ByteView b) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kB32[(acc >> bits) & 31]);
    }
  }
  if (bits) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  return out;
}

std::optional<Bytes> fromBase32(std::string_view s) {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const char* p = std::strchr(kB32, c);
    // strchr also finds the terminating null, so without the second test a null character would
    // pass as the value 32.
    if (!p || !c) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(p - kB32);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Fewer than 8 left-over bits are dropped unchecked: "MY" holds 10 bits and yields one byte.
  return out;
}

// SHA-1 is needed only for TOTP, which authenticator apps compute with it.
Bytes sha1(ByteView data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  Bytes msg(data.begin(), data.end());
  std::uint64_t bitLen = static_cast<std::uint64_t>(data.size()) * 8;
  // The padding leaves 8 bytes for the length: 3 bytes of data fill one block, 56 already need
  // two.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<std::uint8_t>(bitLen >> (8 * i)));
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (msg[off + 4 * i] << 24) | (msg[off + 4 * i + 1] << 16) | (msg[off + 4 * i + 2] << 8) |
             msg[off + 4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  Bytes out;
  for (auto v : h)
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

Bytes hmacSha1(ByteView key, ByteView data) {
  Bytes k(key.begin(), key.end());
  if (k.size() > 64) k = sha1(k);
  k.resize(64, 0);
  Bytes inner(64), outer(64);
  for (int i = 0; i < 64; ++i) {
    inner[i] = k[i] ^ 0x36;
    outer[i] = k[i] ^ 0x5c;
  }
  inner.insert(inner.end(), data.begin(), data.end());
  Bytes ih = sha1(inner);
  outer.insert(outer.end(), ih.begin(), ih.end());
  return sha1(outer);
}

std::string totpCode(ByteView secret, std::int64_t unixTime) {
  // A negative time counts as step 0, which the check relies on when it looks one step before the
  // epoch.
  std::uint64_t step = static_cast<std::uint64_t>(unixTime < 0 ? 0 : unixTime) / 30;
  std::uint8_t msg[8];
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<std::uint8_t>(step >> (56 - 8 * i));
  Bytes mac = hmacSha1(secret, ByteView(msg, 8));
  // The offset is at most 15, so the four bytes read end at index 18 of 20.
  int off = mac[19] & 0x0f;
  std::uint32_t bin =
      ((mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  std::string code = std::to_string(bin % 1000000);
  // to_string drops leading zeros: 5924 becomes "005924".
  return std::string(6 - code.size(), '0') + code;
}

bool totpCheck(ByteView secret, std::string_view code, std::int64_t unixTime) {
  if (code.size() != 6) return false;
  bool ok = false;
  for (int d = -1; d <= 1; ++d)
    ok |= constantTimeEqual(asBytes(totpCode(secret, unixTime + 30 * d)), asBytes(code));
  return ok;
}

}  // namespace talvora::devcloud
