// Points at which a test harness can make a computer misbehave on purpose. A computer that
// people run has none: every hook then leaves the protocol as it is. (What its sessions do is
// watched apart from this, through a SessionObserver.)
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "protocol/codec.h"

namespace talvora::protocol {

class FaultHooks {
 public:
  virtual ~FaultHooks() = default;

  // A viewer was paired: text may be sent ahead of `accept`; false ends the exchange right
  // after `accept`, before the computer's share.
  virtual bool beforeAccept(const std::function<void(const nlohmann::ordered_json&)>& sendText) {
    (void)sendText;
    return true;
  }
  // The confirmation tag about to go out in `pake_ok`.
  virtual void confirming(Bytes& tag) { (void)tag; }
  // A message about to be sealed: whether it is sealed one counter value past its turn, so
  // that it arrives out of order. Then the sealed message about to be sent.
  virtual bool skipCounter() { return false; }
  virtual void sealed(Bytes& message) { (void)message; }

  // An upload's `begin`: a reply that refuses it instead of going on.
  virtual std::optional<nlohmann::ordered_json> refuseUpload() { return std::nullopt; }
  // Whether an accepted upload is left without `ready`, as when nobody has answered yet.
  virtual bool holdUpload() { return false; }

  struct DownloadFaults {
    bool noName = false;    // `begin` without the file's name
    bool endEarly = false;  // `end` after the first piece, short of the announced size
    bool hold = false;      // nothing more after the first window, until cancelled
  };
  virtual DownloadFaults download() { return {}; }

  // A JSON message of an open session about to be handled; throwing here stands for a
  // handler that fails.
  virtual void handling(const nlohmann::json& msg) { (void)msg; }
};

}  // namespace talvora::protocol
