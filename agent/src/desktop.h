// What a session does on the person's desktop: capture a monitor, perform input, set the
// clipboard, and let go of what input holds down. The X display (display.h) is the desktop
// people share; the sessions know only this, so they also run against a desktop of another
// kind, one without a display server included.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keys.h"
#include "protocol/video_encoder.h"

namespace talvora::agent {

// What a session asks of one capture.
struct CaptureAsk {
  int monitor = 0;
  bool force = false;  // encode (JPEG) or convert (video) even when nothing changed
  int quality = 75;    // JPEG
  bool video = false;  // the screen as an I420 picture for the video encoder, not as JPEG
};

struct Frame {
  std::vector<Monitor> monitors;  // as the display reports them now
  int monitor = 0;                // the one captured (clamped to the list)
  int width = 0, height = 0;
  bool unchanged = false;  // the same pixels as the previous capture of this monitor
  std::string jpeg;        // empty when unchanged, for video, or when the capture failed
  // Video: the screen, and its 16 x 16 blocks that changed since the previous capture of this
  // monitor (all of them when the size or the monitor changed); none when unchanged (unless
  // forced) or when the capture failed.
  std::shared_ptr<const protocol::I420Image> picture;
  protocol::ActiveMap changed;
  std::string error;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Captures monitor `ask.monitor` and encodes it as JPEG, or converts it to I420 for video,
  // unless it is unchanged (`ask.force`: anyway); `done` may run on another thread.
  virtual void capture(const CaptureAsk& ask, std::function<void(Frame)> done) = 0;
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
