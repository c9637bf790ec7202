// The AES-256-GCM channel that carries everything after the exchange. A sealed message is an
// 8-byte big-endian counter, then the ciphertext of one kind byte and the payload, then the
// 16-byte tag; the nonce is four zero bytes and the counter, the one-byte associated data is
// the direction. Each direction counts from zero and a message opens only in its turn.
#pragma once

#include <cstdint>

#include "protocol/codec.h"
#include "protocol/cpace.h"
#include "protocol/result.h"

namespace talvora::protocol {

// What a sealed message carries, its first plaintext byte.
namespace kind {
inline constexpr std::uint8_t kJson = 1, kFrame = 2, kFile = 3, kVideo = 4;
}
// The associated data of each direction: computer to viewer, viewer to computer.
inline constexpr std::uint8_t kDirA2V = 1, kDirV2A = 2;

// One direction pair of the channel.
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

 private:
  Bytes sealKey_, openKey_;
  std::uint8_t sealDir_, openDir_;
  std::uint64_t outCtr_ = 0, inCtr_ = 0;
};

}  // namespace talvora::protocol
