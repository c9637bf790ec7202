/*
 * Runs the computer's side of a password-based key exchange over ristretto255, so that both ends
 * get the same keys only if they used the same password. The id, password and sid are hashed to a
 * generator, and the initiator multiplies it by a secret scalar to get the share it sends.
 * finish() multiplies the viewer's share by the same scalar, derives all keys from the result and
 * the transcript, and releases them only once the viewer's tag matches.
 */
#include "protocol/cpace.h"

#include <sodium.h>

namespace talvora::protocol {

namespace {

// Hashes the secret followed by a label, so one isk yields unrelated keys for each direction and
// each confirmation.
Bytes labelKey(ByteView isk, std::string_view label) {
  Bytes in(isk.begin(), isk.end());
  in.insert(in.end(), label.begin(), label.end());
  return sha256(in);
}

}  // namespace

// The zero bytes keep neighbouring fields apart: id "ab" with password "c" hashes differently from
// id "a" with password "bc".
Bytes cpaceGenerator(std::string_view id, std::string_view password, ByteView sid) {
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
  // Reducing a wider random value keeps the scalar close to uniform; zero is drawn again because
  // it would give the identity as the share.
  do {
    Bytes wide = randomBytes(crypto_core_ristretto255_NONREDUCEDSCALARBYTES);
    crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
  } while (sodium_is_zero(s.data(), s.size()));
  return s;
}

namespace {

// RFC 9496 decoding accepts only encodings whose top bit is clear; libsodium before 1.0.19
// ignores that bit, so an element and the same bytes with it set would both decode.
bool canonicalElement(ByteView element) {
  // The size is tested first, since byte 31 and the libsodium check need the full 32 bytes.
  return element.size() == crypto_core_ristretto255_BYTES && (element[31] & 0x80) == 0 &&
         crypto_core_ristretto255_is_valid_point(element.data()) == 1;
}

}  // namespace

// All zeros is the valid encoding of the identity, which would make the product the same for every
// scalar, so it is refused separately.
bool cpaceValidShare(ByteView share) {
  return canonicalElement(share) && !sodium_is_zero(share.data(), share.size());
}

Result<Bytes> cpaceMultiply(ByteView element, ByteView scalar) {
  if (!canonicalElement(element) || scalar.size() != crypto_core_ristretto255_SCALARBYTES)
    return Result<Bytes>::failure("handshake inválido");
  Bytes out(crypto_core_ristretto255_BYTES);
  // Fails for an invalid encoding and for an identity result.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0)
    return Result<Bytes>::failure("handshake inválido");
  return out;
}

CpaceKeys cpaceDerive(ByteView sid, ByteView agentShare, ByteView viewerShare, ByteView shared) {
  CpaceKeys k;
  // Both ends must join these in the same order, agent before viewer whoever computes it, or their
  // keys and tags differ.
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
  // Each tag covers the transcript under its own key, so one side's tag cannot be echoed back as
  // the other's.
  k.agentTag = hmacSha256(k.confirmA, k.transcript);
  k.viewerTag = hmacSha256(k.confirmV, k.transcript);
  return k;
}

CpaceInitiator::CpaceInitiator(std::string_view id, std::string_view password,
                               std::optional<Bytes> sid, std::optional<Bytes> scalar)
    : sid_(sid ? std::move(*sid) : randomBytes(kSidBytes)),
      scalar_(scalar ? std::move(*scalar) : cpaceScalar()) {
  // Needs sid_ already set, as the sid is part of the generator's hash.
  generator_ = cpaceGenerator(id, password, sid_);
  auto share = cpaceMultiply(generator_, scalar_);
  // The generator comes from the hash-to-group map and the scalar is non-zero, so the
  // product is never the identity (the group has prime order).
  share_ = share ? *share : Bytes(32, 0);
}

Result<CpaceKeys> CpaceInitiator::finish(ByteView viewerShare, ByteView viewerTag) const {
  if (!cpaceValidShare(viewerShare)) return Result<CpaceKeys>::failure("invalid share");
  auto shared = cpaceMultiply(viewerShare, scalar_);
  if (!shared) return Result<CpaceKeys>::failure("invalid share");
  CpaceKeys k = cpaceDerive(sid_, share_, viewerShare, *shared);
  // A wrong password surfaces only here, as a different shared element and so a different tag.
  if (!constantTimeEqual(k.viewerTag, viewerTag))
    return Result<CpaceKeys>::failure("wrong password proof");
  return k;
}

}  // namespace talvora::protocol
