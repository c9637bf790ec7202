// The viewer's (responder's) half of the exchange that proves the session password: it answers
// the computer's `pake` with its own share and confirmation tag, then takes the computer's
// `pake_ok` and, when its tag proves that the computer knows the password too, yields the
// viewer's side of the sealed channel. The mirror of ComputerSession's part, for whatever
// plays a viewer against a computer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/cpace.h"
#include "protocol/result.h"
#include "protocol/sealed_channel.h"

namespace talvora::protocol {

class ViewerHandshake {
 public:
  // The computer ID and session password the viewer was given; a fresh scalar unless one is
  // given (a fixed one serves the test vectors).
  ViewerHandshake(std::string_view id, std::string_view password, std::optional<Bytes> scalar = {});

  // The computer's `pake` (`sid`, `pub`): the viewer's own `pake` (`pub`, `confirm`) to send.
  // Fails with "handshake inválido" for a sid that is not 16 bytes or a share that is no valid
  // element; the exchange can then not go on.
  Result<nlohmann::ordered_json> answer(const nlohmann::json& pake);
  // The computer's `pake_ok`: the channel once its `confirm` is the tag the computer makes
  // only with the same password; fails before answer(), for another message and for another
  // tag.
  Result<SealedChannel> finish(const nlohmann::json& pakeOk) const;

 private:
  std::string id_, password_;
  Bytes scalar_;
  std::optional<CpaceKeys> keys_;
};

}  // namespace talvora::protocol
