// What a session does on the person's desktop: capture a monitor, perform input, set the
// clipboard, and let go of what input holds down. The X display (display.h) is the desktop
// people share; the sessions know only this, so they also run against a desktop of another
// kind, one without a display server included.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keys.h"

namespace talvora::agent {

struct Frame {
  std::vector<Monitor> monitors;  // as the display reports them now
  int monitor = 0;                // the one captured (clamped to the list)
  int width = 0, height = 0;
  bool unchanged = false;  // the same pixels as the previous capture of this monitor
  std::string jpeg;        // empty when unchanged or when the capture failed
  std::string error;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Captures monitor `monitor` and encodes it unless it is unchanged (`force`: encode
  // anyway); `done` may run on another thread.
  virtual void capture(int monitor, bool force, int quality, std::function<void(Frame)> done) = 0;
  // Performs one `input` message on the monitor `monitor`.
  virtual void input(nlohmann::json msg, int monitor) = 0;
  // Drops the input still waiting, so that nothing is typed once the person said stop or
  // the session ended.
  virtual void dropInput() = 0;
  // Drops the input still waiting, then releases every key and button pressed through
  // input() and restores borrowed key codes.
  virtual void releaseAll() = 0;
  // Owns the clipboard with `text`.
  virtual void setClipboard(std::string text) = 0;
};

}  // namespace talvora::agent
