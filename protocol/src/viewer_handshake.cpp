/*
 * Runs the viewer's half of a CPace password exchange: answer() turns the agent's share into the
 * viewer's own share and proof and stores the derived keys, which finish() needs to check the
 * agent's proof and build the sealed channel.
 */
#include "protocol/viewer_handshake.h"

#include "protocol/messages.h"

namespace talvora::protocol {

namespace {

constexpr const char* kInvalid = "handshake inválido";

}  // namespace

ViewerHandshake::ViewerHandshake(std::string_view id, std::string_view password,
                                 std::optional<Bytes> scalar)
    : id_(id), password_(password), scalar_(scalar ? std::move(*scalar) : cpaceScalar()) {}

Result<nlohmann::ordered_json> ViewerHandshake::answer(const nlohmann::json& pake) {
  using Answer = Result<nlohmann::ordered_json>;
  const std::optional<Bytes> sid = fromBase64(str(pake, "sid"));
  const std::optional<Bytes> agentShare = fromBase64(str(pake, "pub"));
  // Checked before the scalar touches the agent's share; failing here leaves keys_ as it was.
  if (!sid || sid->size() != kSidBytes || !agentShare || !cpaceValidShare(*agentShare))
    return Answer::failure(kInvalid);
  // The generator depends on the password, so differing passwords give differing keys, which show
  // up only when tags are compared.
  const Result<Bytes> share = cpaceMultiply(cpaceGenerator(id_, password_, *sid), scalar_);
  const Result<Bytes> shared = cpaceMultiply(*agentShare, scalar_);
  if (!share || !shared) return Answer::failure(kInvalid);
  keys_ = cpaceDerive(*sid, *agentShare, *share, *shared);
  return nlohmann::ordered_json{
      {"type", "pake"}, {"pub", toBase64(*share)}, {"confirm", toBase64(keys_->viewerTag)}};
}

Result<SealedChannel> ViewerHandshake::finish(const nlohmann::json& pakeOk) const {
  // A "denied" reply, or a call before answer() has succeeded, stops here.
  if (!keys_ || str(pakeOk, "type") != "pake_ok") return Result<SealedChannel>::failure(kInvalid);
  const std::optional<Bytes> tag = fromBase64(str(pakeOk, "confirm"));
  if (!tag || !constantTimeEqual(*tag, keys_->agentTag))
    return Result<SealedChannel>::failure("wrong password proof");
  return SealedChannel::forViewer(*keys_);
}

}  // namespace talvora::protocol
