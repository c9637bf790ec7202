// The computer's cryptography: ristretto255 through libsodium against the published vectors,
// the encodings, and the CPace exchange and sealed channel against the committed vector file.
#include "protocol/cpace.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "protocol/codec.h"
#include "protocol/sealed_channel.h"
#include "protocol/vectors.h"

namespace talvora::protocol {
namespace {

using nlohmann::json;

// The result of fromHex is dereferenced without a check, so pass only well-formed hex of whole
// bytes.
Bytes hex(std::string_view s) { return *fromHex(s); }

class Crypto : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one. The tests call libsodium
  // directly as well as through the protocol code, and the library has to be initialised before
  // either.
  static void SetUpTestSuite() { ASSERT_TRUE(cryptoInit()); }
};

// Multiples 0..15 of the generator (RFC 9496, A.1).
const char* kMultiples[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
    "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
    "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
    "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
    "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
    "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
    "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
    "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
    "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
    "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
    "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
    "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
    "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
    "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
    "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e",
};

// Ties three routes to the same table: libsodium's own base multiplication, the share check, and
// cpaceMultiply applied to the encoded generator.
TEST_F(Crypto, Rfc9496MultiplesOfTheGenerator) {
  for (int i = 0; i < 16; ++i) {
    // Scalars are little-endian, so setting byte 0 alone makes the scalar i. The output starts as
    // 0xff because the expected encoding of 0 is all zeros: a buffer that began as zeros would
    // match even if nothing had been written.
    Bytes s(32, 0), out(32, 0xff);
    s[0] = static_cast<std::uint8_t>(i);
    int rc = crypto_scalarmult_ristretto255_base(out.data(), s.data());
    // libsodium refuses to yield the identity but still writes its encoding.
    EXPECT_EQ(rc, i == 0 ? -1 : 0) << i;
    EXPECT_EQ(toHex(out), kMultiples[i]) << i;
    // The all-zero string is a proper encoding of the identity, yet it must be refused as a share,
    // so i = 0 is the one row that fails here.
    EXPECT_EQ(cpaceValidShare(out), i != 0) << i;
    // Zero would give the identity and one would only give the generator back. From 2 on the
    // product is new: for i = 5, five times the decoded generator must encode as row 5 of the
    // table.
    if (i > 1) {
      Bytes generator = hex(kMultiples[1]);
      auto viaShare = cpaceMultiply(generator, s);
      ASSERT_TRUE(viaShare.ok());
      EXPECT_EQ(toHex(*viaShare), kMultiples[i]);
    }
  }
}

// Each string has to be refused at three levels: by libsodium's decoder, by the share check, and
// by the multiplication itself, so that a caller who skips the share check still gets an error and
// no product.
TEST_F(Crypto, Rfc9496InvalidEncodings) {
  const char* bad[] = {
      // non-canonical field encodings
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // negative field elements
      "0100000000000000000000000000000000000000000000000000000000000000",
      "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20",
      "c34c4e1826e5d403b78e246e88aa051c36ccf0aafebffe137d148a2bf9104562",
      "c940e5a4404157cfb1628b108db051a8d439e1a421394ec4ebccb9ec92a8ac78",
      "47cfc5497c53dc8e61c91d17fd626ffb1c49e2bca94eed052281b510b1117a24",
      "f1c6165d33367351b0da8f6e4511010c68174a03b6581212c71c0e1d026c3c72",
      "87260f7a2f12495118360f02c26a470f450dadf34a413d21042b43b9d93e1309",
      // non-square x^2
      "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",
      "4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f",
      "de6a7b00deadc788eb6b6c8d20c0ae96c2f2019078fa604fee5b87d6e989ad7b",
      "bcab477be20861e01e4a0e295284146a510150d9817763caf1a6f4b422d67042",
      "2a292df7e32cababbd9de088d1d1abec9fc0440f637ed2fba145094dc14bea08",
      "f4a9e534fc0d216c44b218fa0c42d99635a0127ee2e53c712f70609649fdff22",
      "8268436f8c4126196cf64b3c7ddbda90746a378625f9813dd9b8457077256731",
      "2810e5cbc2cc4d4eece54f61c6f69758e289aa7ab440b3cbeaa21995c2f4232b",
      // negative xy
      "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",
      "a45fdc55c76448c049a1ab33f17023edfb2be3581e9c7aade8a6125215e04220",
      "d483fe813c6ba647ebbfd3ec41adca1c6130c2beeee9d9bf065c8d151c5f396e",
      "8a2e1d30050198c65a54483123960ccc38aef6848e1ec8f5f780e8523769ba32",
      "32888462f8b486c68ad7dd9610be5192bbeaf3b443951ac1a8118419d9fa097b",
      "227142501b9d4355ccba290404bde41575b037693cef1f438c47f8fbf35d1165",
      "5c37cc491da847cfeb9281d407efc41e15144c876e0170b499a96a22ed31e01e",
      "445425117cb8c90edcbc7c1cc0e74f747f2c1efa5630a967c64f287792a48a4b",
      // s = -1, which makes y = 0
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // A small nonzero scalar. The group has prime order, so 7 times a valid element other than the
  // identity is never the identity, and a failure below can only come from the encoding.
  Bytes scalar(32, 0);
  scalar[0] = 7;
  for (const char* h : bad) {
    Bytes e = hex(h);
    // libsodium answers 1 for a valid encoding and 0 for an invalid one, unlike its
    // multiplications, where 0 means success.
    EXPECT_EQ(crypto_core_ristretto255_is_valid_point(e.data()), 0) << h;
    EXPECT_FALSE(cpaceValidShare(e)) << h;
    EXPECT_FALSE(cpaceMultiply(e, scalar).ok()) << h;
  }
}

// A valid element with its encoding's top bit set is not canonical, whatever the library
// decoding it makes of the bit.
TEST_F(Crypto, AnElementWithItsTopBitSetIsNoShare) {
  Bytes scalar(32, 0);
  scalar[0] = 7;
  // Two fixed elements and a fresh share. The braced list holds copies, so the share outlives the
  // temporary initiator it came from.
  for (const Bytes& valid : {hex(kMultiples[1]), hex(kMultiples[5]),
                             CpaceInitiator("123456789012", "12345678").share()}) {
    // The unchanged element must pass both calls first, otherwise the refusals below would prove
    // nothing about the bit.
    ASSERT_TRUE(cpaceValidShare(valid));
    ASSERT_TRUE(cpaceMultiply(valid, scalar).ok());
    Bytes high = valid;
    // Byte 31 is the most significant of the little-endian encoding, and field elements stay below
    // 2^255, so a canonical encoding has this bit clear. The generator's last byte, 0x76, becomes
    // 0xf6 here.
    high[31] |= 0x80;
    EXPECT_FALSE(cpaceValidShare(high)) << toHex(high);
    EXPECT_FALSE(cpaceMultiply(high, scalar).ok()) << toHex(high);
  }
}

// The same two steps that give CPace its generator, a SHA-512 digest and then the map from 64
// bytes to an element, checked on published labels.
TEST_F(Crypto, Rfc9496ElementDerivationFrom64Bytes) {
  struct Case {
    const char* label;
    const char* element;
  } cases[] = {
      {"Ristretto is traditionally a short shot of espresso coffee",
       "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
      {"made with the normal amount of ground coffee but extracted with",
       "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b"},
      {"about half the amount of water in the same amount of time",
       "006ccd2a9e6867e6a2c5cea83d3302cc9de128dd2a9a57dd8ee7b9d7ffe02826"},
      {"by using a finer grind.",
       "f8f0c87cf237953c5890aec3998169005dae3eca1fbb04548c635953c817f92a"},
      {"This produces a concentrated shot of coffee per volume.",
       "ae81e7dedf20a497e10c304a765c1767a42d6e06029758d2d7e8ef7cc4c41179"},
      {"Just pulling a normal shot short will produce a weaker shot",
       "e2705652ff9f5e44d3e841bf1c251cf7dddb77d140870d1ab2ed64f1a9ce8628"},
      {"and is not a Ristretto as some believe.",
       "80bd07262511cdde4863f8a7434cef696750681cb9510eea557088f76d9e5065"},
  };
  // The first digest is compared by itself, so that a fault in the hash can be told from a fault
  // in the mapping.
  EXPECT_EQ(toHex(sha512(asBytes(cases[0].label))),
            "5d1be09e3d0c82fc538112490e35701979d99e06ca3e2b5b54bffe8b4dc772c14d98b696a1bbfb5ca32c43"
            "6cc61c1656379030"
            "6c79eaca7705668b47dffe5bb6");
  for (const auto& c : cases) {
    // The map reads all 64 bytes of the digest and writes a 32-byte encoding, hence the size given
    // to e.
    Bytes h = sha512(asBytes(c.label)), e(32);
    crypto_core_ristretto255_from_hash(e.data(), h.data());
    EXPECT_EQ(toHex(e), c.element) << c.label;
  }
}

TEST_F(Crypto, Base64AcceptsMissingPaddingAndSpaceButNotOtherAlphabets) {
  // Sixteen bytes are five groups of three and one byte over. That last byte takes two characters
  // and two padding signs, which the next case leaves out.
  EXPECT_EQ(toBase64(asBytes("any carnal pleas")), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(asString(*fromBase64("YW55IGNhcm5hbCBwbGVhcw")), "any carnal pleas");
  EXPECT_EQ(asString(*fromBase64(" YW55IGNh\ncm5hbCBwbGVhcw== ")), "any carnal pleas");
  // The hyphen and underscore belong to the URL alphabet. Padding in the middle of the text is
  // refused as well, and so is a lone character, whose six bits cannot fill a byte.
  EXPECT_FALSE(fromBase64("ab-_").has_value());
  EXPECT_FALSE(fromBase64("YW55=IGNh").has_value());
  EXPECT_FALSE(fromBase64("Y").has_value());
}

// The responder's computation, written out here from the protocol rather than through the
// initiator's code.
struct Responder {
  Bytes share, tag;
  // The keys as this side derives them, kept whole so that tests can compare them with the agent's
  // and open a channel from them. The tag above is a copy of the viewerTag in here.
  CpaceKeys keys;
};
// Plays the viewer for one exchange. The agent's share must be valid, since both products are
// dereferenced without a check.
Responder respond(const std::string& id, const std::string& pw, const Bytes& sid,
                  const Bytes& agentShare) {
  // A new scalar on each call, so two calls with the same arguments give different shares and
  // tags.
  Bytes s = cpaceScalar();
  Bytes g = cpaceGenerator(id, pw, sid);
  Responder r;
  r.share = *cpaceMultiply(g, s);
  // The agent's share goes before the viewer's, since the order is part of the transcript that
  // both sides hash. The last argument is the shared element: s times the agent's share equals the
  // agent's scalar times r.share, but only if both started from the same generator.
  r.keys = cpaceDerive(sid, agentShare, r.share, *cpaceMultiply(agentShare, s));
  r.tag = r.keys.viewerTag;
  return r;
}

TEST_F(Crypto, ExchangeAgreesOnlyWithTheSamePassword) {
  CpaceInitiator agent("123456789012", "12345678");
  ASSERT_EQ(agent.sid().size(), 16u);
  ASSERT_TRUE(cpaceValidShare(agent.share()));

  auto good = respond("123456789012", "12345678", agent.sid(), agent.share());
  auto keys = agent.finish(good.share, good.tag);
  ASSERT_TRUE(keys.ok()) << keys.error();
  // The tag the agent would send matches the one the responder expects, which confirms the
  // exchange in the other direction too.
  EXPECT_EQ(keys->agentTag, good.keys.agentTag);
  EXPECT_EQ(keys->a2v, good.keys.a2v);

  // A second run of the responder gives another share and tag, and is accepted too.
  auto again = respond("123456789012", "12345678", agent.sid(), agent.share());
  EXPECT_NE(again.share, good.share);
  EXPECT_TRUE(agent.finish(again.share, again.tag).ok());

  // One digit apart is enough: the password goes into the generator, so the two sides reach
  // different shared elements and the viewer's tag does not verify.
  auto wrong = respond("123456789012", "12345679", agent.sid(), agent.share());
  EXPECT_FALSE(agent.finish(wrong.share, wrong.tag).ok());
  EXPECT_NE(wrong.keys.agentTag, keys->agentTag);

  // Thirty-two zero bytes encode the identity. Any scalar times it is the identity again, so a
  // shared element made from it would hold nothing of the password or of the agent's secret.
  Bytes identity(32, 0);
  EXPECT_FALSE(agent.finish(identity, good.tag).ok());
  Bytes otherSid = agent.sid();
  // One flipped bit of the session id gives another generator, which binds an exchange to its
  // session even when id and password repeat.
  otherSid[0] ^= 1;
  EXPECT_NE(cpaceGenerator("123456789012", "12345678", otherSid), agent.generator());
}

TEST_F(Crypto, ChannelCountersDirectionsAndTampering) {
  CpaceInitiator agent("123456789012", "12345678");
  auto r = respond("123456789012", "12345678", agent.sid(), agent.share());
  auto keys = agent.finish(r.share, r.tag);
  ASSERT_TRUE(keys.ok());
  // Each end is built from the keys its own side derived, so the messages open only if both
  // derivations agree.
  SealedChannel a = SealedChannel::forAgent(*keys), v = SealedChannel::forViewer(r.keys);

  Bytes m0 = a.seal(kind::kJson, asBytes("{}"));
  Bytes m1 = a.seal(kind::kFrame, {});
  // The smallest message: 8 bytes of counter, 1 byte of kind and the 16-byte GCM tag around an
  // empty payload.
  EXPECT_EQ(m1.size(), 25u);
  // The counter is big-endian and starts at 0, so the second message carries 1 in the last of its
  // eight bytes.
  EXPECT_EQ(m1[7], 1);
  // Out of order: the expected counter does not move.
  auto early = v.open(m1);
  EXPECT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "mensagem fora de ordem");
  EXPECT_EQ(v.inCounter(), 0u);
  auto first = v.open(m0);
  ASSERT_TRUE(first.ok());
  // What open returns still begins with the kind byte, here 1 for JSON, followed by the payload.
  // The empty frame below therefore opens to one byte, not to none.
  EXPECT_EQ(asString(*first), std::string("\x01{}"));
  auto empty = v.open(m1);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 1u);

  // A damaged tag fails and still consumes the counter.
  Bytes m2 = a.seal(kind::kJson, asBytes("x"));
  m2.back() ^= 1;
  EXPECT_FALSE(v.open(m2).ok());
  // Two messages opened and one damaged make 3. Contrast the early message above, which was
  // refused on its counter and left the count at 0.
  EXPECT_EQ(v.inCounter(), 3u);
  // One byte short of the minimum of 25. Its counter would read 0 where 3 is expected, yet the
  // error is the one for malformed messages, so the length is judged before the order.
  EXPECT_EQ(v.open(Bytes(24, 0)).error(), "mensagem inválida");

  // The viewer's own message does not open on the viewer's side.
  Bytes own = v.seal(kind::kJson, asBytes("{}"));
  // A fresh viewer expects counter 0, which is what this first message of v carries. The refusal
  // therefore comes from the direction and not from the count that v has already reached.
  SealedChannel v2 = SealedChannel::forViewer(r.keys);
  EXPECT_FALSE(v2.open(own).ok());
  // The agent has opened nothing yet, so it also expects 0. Its three sealed messages do not
  // matter, as each direction counts separately.
  EXPECT_TRUE(a.open(own).ok());
}

// The committed vector file: what the generator yields today, and every value recomputed
// from its inputs with libsodium directly.
TEST_F(Crypto, CommittedVectorFile) {
  std::ifstream f(PROTOCOL_VECTORS);
  ASSERT_TRUE(f) << PROTOCOL_VECTORS;
  nlohmann::ordered_json file = nlohmann::ordered_json::parse(f);
  // Objects of an ordered_json compare member by member in sequence, so a changed field order
  // fails here as well as a changed value.
  EXPECT_EQ(file, cpaceVectors()) << "regenerate with talvora-devcloud --write-vectors";

  // A field that is missing or not a string throws here, which fails the test.
  auto b = [&](const char* k) { return hex(file[k].get<std::string>()); };
  std::string id = file["id"], pw = file["password"], dsi = file["dsi"];
  EXPECT_EQ(dsi, "Talvora Remote CPace v1");
  Bytes sid = b("sid_hex");
  ASSERT_EQ(sid.size(), 16u);
  // The separators are char values, because a "\0" literal would append nothing. They keep the
  // fields apart: without them id "12" with password "3" would hash the same as id "1" with
  // password "23".
  std::string input = dsi + '\0' + id + '\0' + pw + '\0' + asString(sid);
  EXPECT_EQ(b("generator_hash_input_hex"), Bytes(input.begin(), input.end()));
  Bytes h = sha512(asBytes(input));
  EXPECT_EQ(b("generator_hash_hex"), h);
  Bytes g(32);
  crypto_core_ristretto255_from_hash(g.data(), h.data());
  EXPECT_EQ(b("generator_hex"), g);

  // A nonzero result means a bad point or an identity product. The check is an EXPECT because an
  // ASSERT returns without a value and would not compile in a lambda that yields Bytes.
  auto mul = [](const Bytes& p, const Bytes& s) {
    Bytes out(32);
    EXPECT_EQ(crypto_scalarmult_ristretto255(out.data(), s.data(), p.data()), 0);
    return out;
  };
  Bytes ya = mul(g, b("agent_scalar_hex")), yv = mul(g, b("viewer_scalar_hex"));
  EXPECT_EQ(b("agent_share_hex"), ya);
  EXPECT_EQ(b("viewer_share_hex"), yv);
  EXPECT_EQ(*fromBase64(file["agent_share_b64"].get<std::string>()), ya);
  Bytes k = mul(yv, b("agent_scalar_hex"));
  // Both ends must reach the same element: the agent's scalar times the viewer's share, and the
  // reverse.
  EXPECT_EQ(k, mul(ya, b("viewer_scalar_hex")));
  EXPECT_EQ(b("shared_element_hex"), k);

  // No separators are needed here, since the parts have fixed lengths: 23 bytes of dsi, 16 of
  // session id and 32 for each share, 103 in all.
  std::string transcript = dsi + asString(sid) + asString(ya) + asString(yv);
  EXPECT_EQ(b("transcript_hex"), Bytes(transcript.begin(), transcript.end()));
  Bytes isk = sha512(asBytes("ISK" + transcript + asString(k)));
  EXPECT_EQ(b("isk_hex"), isk);
  // The first element names std::pair so that the bare braces after it have a type to convert to.
  // The four keys differ only in the label hashed after the isk, and each is a 32-byte SHA-256
  // digest.
  for (auto [field, label] : {std::pair{"key_a2v_hex", "a2v"},
                              {"key_v2a_hex", "v2a"},
                              {"key_confirm_a_hex", "confirm-a"},
                              {"key_confirm_v_hex", "confirm-v"}}) {
    EXPECT_EQ(b(field), sha256(asBytes(asString(isk) + label))) << field;
  }
  Bytes agentTag(32), viewerTag(32);
  crypto_auth_hmacsha256_state st;
  // Each tag is an HMAC-SHA256 of the same transcript under that side's own confirmation key, so
  // one side's tag cannot be sent back as the other's. The init call restarts the shared state for
  // each key.
  for (auto [keyField, out] :
       {std::pair{"key_confirm_a_hex", &agentTag}, {"key_confirm_v_hex", &viewerTag}}) {
    Bytes key = b(keyField);
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(transcript.data()),
                                  transcript.size());
    crypto_auth_hmacsha256_final(&st, out->data());
  }
  EXPECT_EQ(b("agent_tag_hex"), agentTag);
  EXPECT_EQ(b("viewer_tag_hex"), viewerTag);
  EXPECT_EQ(*fromBase64(file["viewer_tag_b64"].get<std::string>()), viewerTag);

  ASSERT_EQ(file["sealed"].size(), 3u);
  for (const auto& s : file["sealed"]) {
    Bytes msg = hex(s["message_hex"].get<std::string>());
    Bytes key = b(s["key"].get<std::string>().c_str());
    std::uint64_t ctr = s["counter"];
    Bytes nonce(12, 0);
    for (int i = 0; i < 8; ++i) {
      // The nonce is four zero bytes and then the counter, big-endian. For counter 1 the shifts
      // from 56 down to 8 give zeros and the last, 0, puts 1 into nonce[11], which must equal
      // msg[7].
      nonce[4 + i] = static_cast<std::uint8_t>(ctr >> (56 - 8 * i));
      EXPECT_EQ(msg[i], nonce[4 + i]);
    }
    unsigned char dir = s["direction_byte"];
    Bytes plain(msg.size());
    unsigned long long n = 0;
    // The direction byte is authenticated but not sent, and the counter in front is skipped
    // because the nonce already covers it. An ASSERT, as the plaintext read below exists only if
    // decryption succeeded.
    ASSERT_EQ(crypto_aead_aes256gcm_decrypt(plain.data(), &n, nullptr, msg.data() + 8,
                                            msg.size() - 8, &dir, 1, nonce.data(), key.data()),
              0);
    // The buffer was sized for the whole message. The plaintext is 24 bytes shorter, without
    // counter and tag.
    plain.resize(n);
    EXPECT_EQ(plain[0], s["kind"].get<int>());
    EXPECT_EQ(std::string(plain.begin() + 1, plain.end()), s["payload_utf8"].get<std::string>());
  }
}

}  // namespace
}  // namespace talvora::protocol
