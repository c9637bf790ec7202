/*
 * Turns a session password known to two ends into a pair of encrypted message streams, with the
 * encodings, hashes and one-time codes needed around it. CpaceInitiator hashes the password into a
 * group element, offers its share and accepts the viewer's share only together with a matching
 * tag. The CpaceKeys that result feed a SealedChannel, whose counters tie each message to its
 * place in the stream. cryptoInit must succeed before anything that calls libsodium is used.
 */
#include "crypto.h"

#include <sodium.h>

#include <cstring>

namespace talvora::devcloud {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Builds the 12-byte GCM nonce from four zero bytes and the big-endian counter: 258 puts 1 and 2
// in the last two bytes. GCM breaks when a nonce repeats under one key, so each direction needs a
// key of its own.
Bytes nonceFor(std::uint64_t counter) {
  Bytes n(crypto_aead_aes256gcm_NPUBBYTES, 0);
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

Bytes labelKey(ByteView isk, std::string_view label) {
  Bytes in(isk.begin(), isk.end());
  in.insert(in.end(), label.begin(), label.end());
  return sha256(in);
}

}  // namespace

// sodium_init returns 1 when it has already run, so a repeated call still succeeds. It must come
// before the availability test, which relies on its hardware detection.
bool cryptoInit() { return sodium_init() >= 0 && crypto_aead_aes256gcm_is_available() == 1; }

std::string toHex(ByteView b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::optional<Bytes> fromHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string toBase64(ByteView b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kB64[(v >> k) & 63]);
  }
  // One or two bytes are left over. They go to the top of a 24-bit group and '=' stands for the
  // missing characters: the single byte 0x4D gives 19 and 16, written "TQ==".
  if (std::size_t rest = b.size() - i; rest) {
    std::uint32_t v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> fromBase64(std::string_view s) {
  std::string clean;
  std::size_t pad = 0;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad || b64Value(c) < 0) return std::nullopt;  // data after padding, or a foreign character
    clean.push_back(c);
  }
  // A remainder of one character holds only 6 bits and can't make a byte. Padding may be absent,
  // but when present it must complete a group of four: "TQ" and "TQ==" pass, "TQ=" does not.
  if (clean.size() % 4 == 1 || pad > 2) return std::nullopt;
  if (pad && (clean.size() + pad) % 4) return std::nullopt;
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : clean) {
    acc = (acc << 6) | static_cast<std::uint32_t>(b64Value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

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
    // strchr also finds the terminating zero of kB32, which would count as value 32, so a zero
    // character is refused separately.
    if (!p || !c) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(p - kB32);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  randombytes_buf(out.data(), n);
  return out;
}

std::string randomHex(std::size_t nbytes) { return toHex(randomBytes(nbytes)); }

std::string randomDigits(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + randombytes_uniform(10)));
  return out;
}

// Unequal lengths return at once; for equal lengths the time doesn't depend on where the contents
// differ. Two empty inputs are equal, so a caller that uses empty for "not set" must test for that
// itself, as Directory::login does.
bool constantTimeEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

Bytes sha256(ByteView data) {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Bytes sha512(ByteView data) {
  Bytes out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// SHA-1 is needed only for TOTP, which authenticator apps compute with it.
Bytes sha1(ByteView data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  Bytes msg(data.begin(), data.end());
  std::uint64_t bitLen = static_cast<std::uint64_t>(data.size()) * 8;
  // Padding is 0x80, zeros up to 56 modulo 64, then the bit length in 8 big-endian bytes, which
  // fills whole blocks. A 3-byte message gets 52 zeros and makes one block; a 56-byte message has
  // no room for the length and makes two.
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
  std::uint64_t step = static_cast<std::uint64_t>(unixTime < 0 ? 0 : unixTime) / 30;
  std::uint8_t msg[8];
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<std::uint8_t>(step >> (56 - 8 * i));
  Bytes mac = hmacSha1(secret, ByteView(msg, 8));
  // The low 4 bits of the last byte choose where to read, at most 15, so the read ends by index 18
  // of the 20-byte MAC. Clearing the top bit keeps the number below 2^31, and leading zeros
  // restore six digits: 42 becomes "000042".
  int off = mac[19] & 0x0f;
  std::uint32_t bin = ((mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  std::string code = std::to_string(bin % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

bool totpCheck(ByteView secret, std::string_view code, std::int64_t unixTime) {
  if (code.size() != 6) return false;
  bool ok = false;
  // The |= tries all three steps without stopping at a match, so the time taken doesn't show which
  // one fitted. At time 1000 the codes of steps 32, 33 and 34 pass.
  for (int d = -1; d <= 1; ++d) ok |= constantTimeEqual(asBytes(totpCode(secret, unixTime + 30 * d)), asBytes(code));
  return ok;
}

// ---- CPace ----

Bytes cpaceGenerator(std::string_view id, std::string_view password, ByteView sid) {
  // The zero bytes keep the fields apart: without them id "ab" with password "c" would hash like
  // "a" with "bc". Both ends must build the same bytes, or their tags won't match.
  Bytes in(kDsi.begin(), kDsi.end());
  in.push_back(0);
  in.insert(in.end(), id.begin(), id.end());
  in.push_back(0);
  in.insert(in.end(), password.begin(), password.end());
  in.push_back(0);
  in.insert(in.end(), sid.begin(), sid.end());
  Bytes h = sha512(in);
  Bytes g(crypto_core_ristretto255_BYTES);
  crypto_core_ristretto255_from_hash(g.data(), h.data());
  sodium_memzero(h.data(), h.size());
  return g;
}

Bytes cpaceScalar() {
  Bytes s(crypto_core_ristretto255_SCALARBYTES);
  do {
    Bytes wide = randomBytes(crypto_core_ristretto255_NONREDUCEDSCALARBYTES);
    crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
  } while (sodium_is_zero(s.data(), s.size()));
  return s;
}

// The size is tested first because libsodium reads 32 bytes from a bare pointer. All zeros are a
// valid encoding of the identity, which the point check alone would let through.
bool cpaceValidShare(ByteView share) {
  return share.size() == crypto_core_ristretto255_BYTES && !sodium_is_zero(share.data(), share.size()) &&
         crypto_core_ristretto255_is_valid_point(share.data()) == 1;
}

Result<Bytes> cpaceMultiply(ByteView element, ByteView scalar) {
  if (element.size() != crypto_core_ristretto255_BYTES || scalar.size() != crypto_core_ristretto255_SCALARBYTES)
    return Result<Bytes>::failure("handshake inválido");
  Bytes out(crypto_core_ristretto255_BYTES);
  // Fails for an invalid encoding and for an identity result.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0)
    return Result<Bytes>::failure("handshake inválido");
  return out;
}

// The agent's share goes first whichever end computes this, so callers must pass the shares by
// role, not as own and other. The transcript enters isk and both tags, so a sid or share altered
// on the way shows up as a tag mismatch.
CpaceKeys cpaceDerive(ByteView sid, ByteView agentShare, ByteView viewerShare, ByteView shared) {
  CpaceKeys k;
  k.transcript.assign(kDsi.begin(), kDsi.end());
  k.transcript.insert(k.transcript.end(), sid.begin(), sid.end());
  k.transcript.insert(k.transcript.end(), agentShare.begin(), agentShare.end());
  k.transcript.insert(k.transcript.end(), viewerShare.begin(), viewerShare.end());
  k.shared.assign(shared.begin(), shared.end());
  Bytes in{'I', 'S', 'K'};
  in.insert(in.end(), k.transcript.begin(), k.transcript.end());
  in.insert(in.end(), shared.begin(), shared.end());
  k.isk = sha512(in);
  k.a2v = labelKey(k.isk, "a2v");
  k.v2a = labelKey(k.isk, "v2a");
  k.confirmA = labelKey(k.isk, "confirm-a");
  k.confirmV = labelKey(k.isk, "confirm-v");
  k.agentTag = hmacSha256(k.confirmA, k.transcript);
  k.viewerTag = hmacSha256(k.confirmV, k.transcript);
  return k;
}

CpaceInitiator::CpaceInitiator(std::string_view id, std::string_view password, std::optional<Bytes> sid,
                               std::optional<Bytes> scalar)
    : sid_(sid ? std::move(*sid) : randomBytes(16)), scalar_(scalar ? std::move(*scalar) : cpaceScalar()) {
  generator_ = cpaceGenerator(id, password, sid_);
  auto share = cpaceMultiply(generator_, scalar_);
  // The generator comes from the hash-to-group map and the scalar is non-zero, so the
  // product is never the identity (the group has prime order).
  share_ = share ? *share : Bytes(32, 0);
}

// Multiplies the viewer's share by the own scalar, then recomputes the tag the viewer should have
// sent. A viewer that started from another password reaches a different shared element and so a
// different tag; keys are returned only after the tags match.
Result<CpaceKeys> CpaceInitiator::finish(ByteView viewerShare, ByteView viewerTag) const {
  if (!cpaceValidShare(viewerShare)) return Result<CpaceKeys>::failure("invalid share");
  auto shared = cpaceMultiply(viewerShare, scalar_);
  if (!shared) return Result<CpaceKeys>::failure("invalid share");
  CpaceKeys k = cpaceDerive(sid_, share_, viewerShare, *shared);
  if (!constantTimeEqual(k.viewerTag, viewerTag)) return Result<CpaceKeys>::failure("wrong password proof");
  return k;
}

SealedChannel::SealedChannel(Bytes sealKey, std::uint8_t sealDir, Bytes openKey, std::uint8_t openDir)
    : sealKey_(std::move(sealKey)), openKey_(std::move(openKey)), sealDir_(sealDir), openDir_(openDir) {}

// The two factories mirror each other, so what one end seals with a2v the other opens with a2v.
// Two ends built by the same factory couldn't read each other.
SealedChannel SealedChannel::forAgent(const CpaceKeys& k) { return {k.a2v, kDirA2V, k.v2a, kDirV2A}; }
SealedChannel SealedChannel::forViewer(const CpaceKeys& k) { return {k.v2a, kDirV2A, k.a2v, kDirA2V}; }

Bytes SealedChannel::seal(std::uint8_t kindByte, ByteView payload) {
  std::uint64_t ctr = outCtr_++;
  Bytes plain;
  plain.reserve(payload.size() + 1);
  plain.push_back(kindByte);
  plain.insert(plain.end(), payload.begin(), payload.end());
  // Laid out as the 8-byte counter, the encrypted kind byte and payload, and a 16-byte tag: a
  // 10-byte payload gives 8 + 11 + 16 = 35 bytes. The direction byte is authenticated but not
  // sent, so the receiver must supply the same value.
  Bytes out(8 + plain.size() + crypto_aead_aes256gcm_ABYTES);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(ctr >> (56 - 8 * i));
  Bytes nonce = nonceFor(ctr);
  unsigned long long clen = 0;
  crypto_aead_aes256gcm_encrypt(out.data() + 8, &clen, plain.data(), plain.size(), &sealDir_, 1, nullptr,
                                nonce.data(), sealKey_.data());
  out.resize(8 + clen);
  return out;
}

Result<Bytes> SealedChannel::open(ByteView message) {
  // The smallest sealed message is counter 8, kind byte 1 and tag 16. The test also keeps the size
  // subtraction below from wrapping round.
  if (message.size() < 25) return Result<Bytes>::failure("mensagem inválida");
  std::uint64_t ctr = 0;
  for (int i = 0; i < 8; ++i) ctr = (ctr << 8) | message[i];
  // Only the very next counter is accepted, so a repeated or reordered message fails. After a gap
  // inCtr_ stays put and the sender's later messages fail too, which is the effect of skipCounter.
  if (ctr != inCtr_) return Result<Bytes>::failure("mensagem fora de ordem");
  // Advanced before decryption, so a message that fails there still uses up its number and the
  // next in sequence can be opened.
  ++inCtr_;
  Bytes plain(message.size() - 8 - crypto_aead_aes256gcm_ABYTES);
  unsigned long long plen = 0;
  Bytes nonce = nonceFor(ctr);
  if (crypto_aead_aes256gcm_decrypt(plain.data(), &plen, nullptr, message.data() + 8, message.size() - 8, &openDir_,
                                    1, nonce.data(), openKey_.data()) != 0)
    return Result<Bytes>::failure("mensagem adulterada");
  plain.resize(plen);
  return plain;
}

}  // namespace talvora::devcloud
