/*
 * Seals messages with AES-256-GCM, using one key, direction byte and counter for each way. A
 * sealed message is the 8-byte big-endian counter, then the ciphertext of kind byte and payload,
 * then a 16-byte tag. Messages must be opened in the order they were sealed.
 */
#include "protocol/sealed_channel.h"

#include <sodium.h>

namespace talvora::protocol {

namespace {

Bytes nonceFor(std::uint64_t counter) {
  Bytes n(crypto_aead_aes256gcm_NPUBBYTES, 0);
  // The counter fills bytes 4 to 11, high byte first: 258 puts 1 in byte 10 and 2 in byte 11.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

}  // namespace

SealedChannel::SealedChannel(Bytes sealKey, std::uint8_t sealDir, Bytes openKey,
                             std::uint8_t openDir)
    : sealKey_(std::move(sealKey)),
      openKey_(std::move(openKey)),
      sealDir_(sealDir),
      openDir_(openDir) {}

SealedChannel SealedChannel::forAgent(const CpaceKeys& k) {
  return {k.a2v, kDirA2V, k.v2a, kDirV2A};
}
SealedChannel SealedChannel::forViewer(const CpaceKeys& k) {
  return {k.v2a, kDirV2A, k.a2v, kDirA2V};
}

Bytes SealedChannel::seal(std::uint8_t kindByte, ByteView payload) {
  // Each call uses up a number, since repeating a nonce under one key breaks GCM.
  std::uint64_t ctr = outCtr_++;
  Bytes plain;
  plain.reserve(payload.size() + 1);
  plain.push_back(kindByte);
  plain.insert(plain.end(), payload.begin(), payload.end());
  Bytes out(8 + plain.size() + crypto_aead_aes256gcm_ABYTES);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(ctr >> (56 - 8 * i));
  Bytes nonce = nonceFor(ctr);
  unsigned long long clen = 0;
  // The direction byte is authenticated but not sent, so the opener has to supply the same one.
  crypto_aead_aes256gcm_encrypt(out.data() + 8, &clen, plain.data(), plain.size(), &sealDir_, 1,
                                nullptr, nonce.data(), sealKey_.data());
  out.resize(8 + clen);
  return out;
}

Result<Bytes> SealedChannel::open(ByteView message) {
  // 25 is 8 for the counter, 1 for the kind and 16 for the tag; anything shorter would underflow
  // the size of `plain` below.
  if (message.size() < 25) return Result<Bytes>::failure("mensagem inválida");
  std::uint64_t ctr = 0;
  for (int i = 0; i < 8; ++i) ctr = (ctr << 8) | message[i];
  // Replayed, skipped and reordered messages all fail here and leave inCtr_ as it was.
  if (ctr != inCtr_) return Result<Bytes>::failure("mensagem fora de ordem");
  ++inCtr_;
  Bytes plain(message.size() - 8 - crypto_aead_aes256gcm_ABYTES);
  unsigned long long plen = 0;
  Bytes nonce = nonceFor(ctr);
  if (crypto_aead_aes256gcm_decrypt(plain.data(), &plen, nullptr, message.data() + 8,
                                    message.size() - 8, &openDir_, 1, nonce.data(),
                                    openKey_.data()) != 0)
    return Result<Bytes>::failure("mensagem adulterada");
  plain.resize(plen);
  return plain;
}

}  // namespace talvora::protocol
