/*
 * Turns bytes into hex or base64 text and back, draws random values, and hashes and compares byte
 * strings, all through libsodium. The decoders answer nullopt for malformed text instead of a
 * partial result. cryptoInit() has to succeed before the rest is used, since it initialises the
 * library.
 */
#include "protocol/codec.h"

#include <sodium.h>

namespace talvora::protocol {

namespace {

// Characters the base64 decoder skips wherever they stand, so wrapped or indented text still
// decodes.
constexpr const char* kSpace = " \t\r\n\f";

std::optional<Bytes> base64Variant(std::string_view s, int variant) {
  // Three bytes for each full group of four characters, plus three for a partial last group: 6
  // unpadded characters get room for 6 bytes and need 4.
  Bytes out(s.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // A null end pointer makes anything after the encoding (and its padding) an error.
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), kSpace, &len, nullptr,
                        variant) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

// sodium_init() returns 1 when the library was already initialised, so repeated calls still
// succeed. AES-256-GCM in libsodium needs processor support, and without it the answer is false.
bool cryptoInit() { return sodium_init() >= 0 && crypto_aead_aes256gcm_is_available() == 1; }

std::string toHex(ByteView b) {
  // One character more than the digits, because libsodium writes a terminating NUL, which
  // pop_back() removes.
  std::string out(b.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
  out.pop_back();
  return out;
}

std::optional<Bytes> fromHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out(s.size() / 2);
  std::size_t len = 0;
  if (sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, nullptr) != 0 ||
      len != out.size())
    return std::nullopt;
  return out;
}

std::string toBase64(ByteView b) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length from this macro already counts the terminating NUL dropped below.
  std::string out(sodium_base64_ENCODED_LEN(b.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), variant);
  out.pop_back();
  return out;
}

std::optional<Bytes> fromBase64(std::string_view s) {
  // Padding is tried first and its absence second: "TQ==" decodes here, "TQ" on the next line.
  if (auto padded = base64Variant(s, sodium_base64_VARIANT_ORIGINAL)) return padded;
  return base64Variant(s, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  randombytes_buf(out.data(), n);
  return out;
}

std::string randomHex(std::size_t nbytes) { return toHex(randomBytes(nbytes)); }

std::string randomDigits(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(static_cast<char>('0' + randombytes_uniform(10)));
  return out;
}

// Only the length check can end early; the time sodium_memcmp takes does not tell where the
// contents differ.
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
  // The init/update/final form accepts a key of any length, whereas the one-shot call expects a
  // fixed size.
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

}  // namespace talvora::protocol
