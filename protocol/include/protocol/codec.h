// Byte strings and the encodings, digests and random values the protocol is built from, all
// through libsodium.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string asString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Initialises libsodium and checks that AES-256-GCM is available; false when unusable.
bool cryptoInit();

// Lowercase on output; either case on input, an even number of digits and nothing else.
std::string toHex(ByteView b);
std::optional<Bytes> fromHex(std::string_view s);
// Standard alphabet with padding on output; input tolerates missing padding and white space.
std::string toBase64(ByteView b);
std::optional<Bytes> fromBase64(std::string_view s);

Bytes randomBytes(std::size_t n);
std::string randomHex(std::size_t nbytes);
std::string randomDigits(std::size_t n);
bool constantTimeEqual(ByteView a, ByteView b);

Bytes sha256(ByteView data);
Bytes sha512(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);

}  // namespace talvora::protocol
