// What a computer's sessions report of themselves, for whoever keeps a record of them: the
// simulated computers' log, a fuzz harness's checks. A computer that people run has no
// observer, and its sessions then build no entries at all.
#pragma once

#include <nlohmann/json.hpp>

namespace talvora::protocol {

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // One entry: the session's number (`session`) and an event of its life (`event`, with its
  // details), a channel message it received (`msg`; screen and download acks are left out)
  // or an upload it stored (`file`).
  virtual void observe(nlohmann::json entry) = 0;
};

}  // namespace talvora::protocol
