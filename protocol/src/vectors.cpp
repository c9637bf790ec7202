/*
 * Builds a JSON record of one complete handshake and three sealed messages, with the intermediate
 * values, so that another implementation can be compared step by step. The agent's side runs
 * through CpaceInitiator and the viewer's through direct calls to the same primitives. All inputs
 * are fixed, so the output is the same on each run.
 */
#include "protocol/vectors.h"

#include <sodium.h>

#include "protocol/cpace.h"
#include "protocol/sealed_channel.h"

namespace talvora::protocol {

namespace {

// A scalar reduced from the SHA-512 of a label, so that the vectors are reproducible.
Bytes fixedScalar(std::string_view label) {
  Bytes wide = sha512(asBytes(label));
  Bytes s(crypto_core_ristretto255_SCALARBYTES);
  // The 64-byte digest stands where cpaceScalar has random bytes, so the reduction is the same.
  crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
  return s;
}

}  // namespace

nlohmann::ordered_json cpaceVectors() {
  using ojson = nlohmann::ordered_json;
  const std::string id = "482915736048", password = "31415926";
  Bytes sid = *fromHex("00112233445566778899aabbccddeeff");
  Bytes agentScalar = fixedScalar("agent scalar"), viewerScalar = fixedScalar("viewer scalar");

  // Repeats the layout built inside cpaceGenerator, which returns only the point. The two must
  // agree byte for byte, or the hash input listed would not lead to the generator listed.
  Bytes hashInput(kDsi.begin(), kDsi.end());
  for (std::string_view part : {std::string_view(id), std::string_view(password)}) {
    hashInput.push_back(0);
    hashInput.insert(hashInput.end(), part.begin(), part.end());
  }
  hashInput.push_back(0);
  hashInput.insert(hashInput.end(), sid.begin(), sid.end());

  // Passing the sid and scalar keeps the constructor from drawing random ones.
  CpaceInitiator agent(id, password, sid, agentScalar);
  // The viewer knows the same id, password and sid, so it would compute this same generator.
  Bytes viewerShare = *cpaceMultiply(agent.generator(), viewerScalar);
  // The viewer's scalar times the agent's share equals the agent's scalar times the viewer's
  // share, so this is also the element finish() would reach.
  Bytes shared = *cpaceMultiply(agent.share(), viewerScalar);
  CpaceKeys k = cpaceDerive(sid, agent.share(), viewerShare, shared);

  // These exact bytes are sealed and also listed as the payload; changing the spacing or key order
  // changes the sealed message.
  const std::string a2vText =
      R"({"type":"screen","width":1280,"height":720,"platform":"windows","caps":["file","chat"],"monitors":1,"monitor":0})";
  const std::string v2aText = R"({"type":"ack"})";
  SealedChannel agentChannel = SealedChannel::forAgent(k),
                viewerChannel = SealedChannel::forViewer(k);
  // The order of the seal calls sets the counters: the agent's channel uses 0 here and 1 for the
  // empty frame, while the viewer's channel counts from its own 0.
  Bytes a2v = agentChannel.seal(kind::kJson, asBytes(a2vText));
  Bytes v2a = viewerChannel.seal(kind::kJson, asBytes(v2aText));
  // An empty payload still carries its kind byte, giving the shortest sealed message: 25 bytes, or
  // 50 hex digits.
  Bytes a2vEmpty = agentChannel.seal(kind::kFrame, {});

  // The ordered type keeps the fields as written. In the sealed entries, "key" holds the name of
  // another field of this object, and the counters are literals that must follow the seal calls
  // above.
  return ojson{
      {"about",
       "CPace over ristretto255 and sealed messages. Byte strings are lowercase hex in *_hex "
       "fields and standard "
       "base64 with padding in *_b64 fields; texts are UTF-8. Scalars are 32-byte little-endian "
       "values below the "
       "group order. The agent is the initiator, the viewer the responder."},
      {"dsi", std::string(kDsi)},
      {"id", id},
      {"password", password},
      {"sid_hex", toHex(sid)},
      {"sid_b64", toBase64(sid)},
      {"agent_scalar_hex", toHex(agentScalar)},
      {"viewer_scalar_hex", toHex(viewerScalar)},
      {"generator_hash_input_hex", toHex(hashInput)},
      {"generator_hash_hex", toHex(sha512(hashInput))},
      {"generator_hex", toHex(agent.generator())},
      {"agent_share_hex", toHex(agent.share())},
      {"agent_share_b64", toBase64(agent.share())},
      {"viewer_share_hex", toHex(viewerShare)},
      {"viewer_share_b64", toBase64(viewerShare)},
      {"shared_element_hex", toHex(shared)},
      {"transcript_hex", toHex(k.transcript)},
      {"isk_hex", toHex(k.isk)},
      {"key_a2v_hex", toHex(k.a2v)},
      {"key_v2a_hex", toHex(k.v2a)},
      {"key_confirm_a_hex", toHex(k.confirmA)},
      {"key_confirm_v_hex", toHex(k.confirmV)},
      {"agent_tag_hex", toHex(k.agentTag)},
      {"agent_tag_b64", toBase64(k.agentTag)},
      {"viewer_tag_hex", toHex(k.viewerTag)},
      {"viewer_tag_b64", toBase64(k.viewerTag)},
      {"sealed", ojson::array({
                     ojson{{"direction", "a2v"},
                           {"direction_byte", kDirA2V},
                           {"key", "key_a2v_hex"},
                           {"counter", 0},
                           {"kind", kind::kJson},
                           {"payload_utf8", a2vText},
                           {"message_hex", toHex(a2v)}},
                     ojson{{"direction", "v2a"},
                           {"direction_byte", kDirV2A},
                           {"key", "key_v2a_hex"},
                           {"counter", 0},
                           {"kind", kind::kJson},
                           {"payload_utf8", v2aText},
                           {"message_hex", toHex(v2a)}},
                     ojson{{"direction", "a2v"},
                           {"direction_byte", kDirA2V},
                           {"key", "key_a2v_hex"},
                           {"counter", 1},
                           {"kind", kind::kFrame},
                           {"payload_utf8", ""},
                           {"message_hex", toHex(a2vEmpty)}},
                 })},
  };
}

}  // namespace talvora::protocol
