// Cryptographic building blocks of the development cloud: encodings, random values, the
// CPace exchange over ristretto255 (both roles), the sealed message channel and TOTP.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace talvora::devcloud {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string asString(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Initialises libsodium and checks that AES-256-GCM is available; false when unusable.
bool cryptoInit();

std::string toHex(ByteView b);
std::optional<Bytes> fromHex(std::string_view s);
// Standard alphabet with padding on output; input tolerates missing padding and white space.
std::string toBase64(ByteView b);
std::optional<Bytes> fromBase64(std::string_view s);
// RFC 4648 base32 without padding (the form authenticator apps take).
std::string toBase32(ByteView b);
std::optional<Bytes> fromBase32(std::string_view s);

Bytes randomBytes(std::size_t n);
std::string randomHex(std::size_t nbytes);
std::string randomDigits(std::size_t n);
bool constantTimeEqual(ByteView a, ByteView b);

Bytes sha256(ByteView data);
Bytes sha512(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
Bytes sha1(ByteView data);
Bytes hmacSha1(ByteView key, ByteView data);

// RFC 6238 TOTP: SHA-1, 6 digits, 30-second steps.
std::string totpCode(ByteView secret, std::int64_t unixTime);
// Accepts the code of the current step and of one step either side.
bool totpCheck(ByteView secret, std::string_view code, std::int64_t unixTime);

// ---- CPace over ristretto255 ----

inline constexpr std::string_view kDsi = "Talvora Remote CPace v1";

namespace kind {
inline constexpr std::uint8_t kJson = 1, kFrame = 2, kFile = 3;
}
inline constexpr std::uint8_t kDirA2V = 1, kDirV2A = 2;

// The generator derived from the computer ID, the session password and the 16-byte sid.
Bytes cpaceGenerator(std::string_view id, std::string_view password, ByteView sid);
// A secret scalar: 64 random bytes reduced modulo the group order, never zero.
Bytes cpaceScalar();
// Encoding of element × scalar; fails for an invalid element or an identity result.
Result<Bytes> cpaceMultiply(ByteView element, ByteView scalar);
// A share received from the other side must be a canonical encoding other than the identity.
bool cpaceValidShare(ByteView share);

struct CpaceKeys {
  Bytes transcript, shared, isk, a2v, v2a, confirmA, confirmV, agentTag, viewerTag;
};
// Everything both ends derive once the shared element is known.
CpaceKeys cpaceDerive(ByteView sid, ByteView agentShare, ByteView viewerShare, ByteView shared);

// The agent's (initiator's) half of the exchange.
class CpaceInitiator {
 public:
  // Draws sid and scalar unless given (fixed values serve the test vectors).
  CpaceInitiator(std::string_view id, std::string_view password, std::optional<Bytes> sid = {},
                 std::optional<Bytes> scalar = {});
  const Bytes& sid() const { return sid_; }
  const Bytes& share() const { return share_; }
  const Bytes& generator() const { return generator_; }
  // Checks the viewer's reply; on success yields the keys (whose agentTag goes in pake_ok).
  Result<CpaceKeys> finish(ByteView viewerShare, ByteView viewerTag) const;

 private:
  Bytes sid_, scalar_, generator_, share_;
};

// One direction pair of the AES-256-GCM channel.
class SealedChannel {
 public:
  SealedChannel(Bytes sealKey, std::uint8_t sealDir, Bytes openKey, std::uint8_t openDir);
  static SealedChannel forAgent(const CpaceKeys& k);
  static SealedChannel forViewer(const CpaceKeys& k);
  Bytes seal(std::uint8_t kind, ByteView payload);
  // Yields the kind byte followed by the payload.
  Result<Bytes> open(ByteView message);
  std::uint64_t outCounter() const { return outCtr_; }
  std::uint64_t inCounter() const { return inCtr_; }
  // Skips one outbound counter value (used to simulate a lost or reordered message).
  void skipCounter() { ++outCtr_; }

 private:
  Bytes sealKey_, openKey_;
  std::uint8_t sealDir_, openDir_;
  std::uint64_t outCtr_ = 0, inCtr_ = 0;
};

}  // namespace talvora::devcloud
