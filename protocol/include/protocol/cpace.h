// The CPace exchange over ristretto255 that proves the session password: the constants both
// ends share, the steps of either role, and the computer's (initiator's) half.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/result.h"

namespace talvora::protocol {

inline constexpr std::string_view kDsi = "Talvora Remote CPace v1";
inline constexpr std::size_t kSidBytes = 16;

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

// The computer's (initiator's) half of the exchange.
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

}  // namespace talvora::protocol
