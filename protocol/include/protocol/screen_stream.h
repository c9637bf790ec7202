// When a remote computer captures its screen next, and how it sends it: as JPEG images or
// as video. One scheduler for both kinds of computer, pure: no I/O, no threads, times in
// milliseconds on any steady clock given by the caller.
//
// The caller tells it what happens (the session opened, a `screen` went out, a capture found
// the screen changed or not, a frame was sent and then written to the connection, the viewer
// acknowledged, the connection has room or not, the viewer's `video` requests, an encoder
// failure) and asks `next(now)` what to do: capture now (as JPEG at a quality, or as video at
// a bitrate, a key frame or not, a refinement or not), wait until a time, or nothing until the
// next event.
//
// JPEG: one image in flight, the next after the viewer's ack, no more than `fps` a second;
// its quality follows the line (ImagePacing); a still screen is sent once more sharp after
// `quietMs`; with a fixed quality a still screen is sent again once a second; a detail that
// moves on a still screen (a clock) goes at the still screen's quality.
//
// Video: up to `maxInFlight` frames unacknowledged, and no more bytes in flight than the
// measured delivery rate times the shortest round trip (but always one frame), so that a
// click never waits behind a queue of frames. The encoder's target is a share of the
// delivery rate; when the frames are larger than the target allows at the frame rate, the
// screen is captured less often (a frame once encoded is always sent). A key frame starts
// the video, follows every `screen` and answers the viewer's `key` requests (one key frame
// answers all requests made before it). A screen that is still for `refineAfterMs` gets
// `refinements` sharp frames, then nothing until it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "protocol/image_pacing.h"
#include "protocol/video.h"

namespace talvora::protocol {

class ScreenStream {
 public:
  struct Settings {
    ImagePacing::Settings jpeg;
    int fps = 15;  // JPEG images a second at most
    // The codecs offered for video, in order of preference; empty offers none.
    std::vector<std::string> codecs;
    int videoFps = 30;  // video frames a second at most
    int maxInFlight = 4;
    int minKbps = 150, maxKbps = 20000, startKbps = 3000;
    double targetShare = 0.75;  // of the delivery rate, for the encoder's target
    int refineAfterMs = 200;
    int refinements = 1;
  };

  enum class Mode { Jpeg, Video };

  struct Decision {
    enum class What { Nothing, Wait, Capture };
    What what = What::Nothing;
    std::int64_t at = 0;  // Wait: ask again at this time
    // Capture:
    bool video = false;
    int quality = 0;     // JPEG
    int kbps = 0;        // video: the encoder's target
    bool key = false;    // video: a key frame
    bool sharp = false;  // JPEG: the sharp image of a still screen; video: a refinement
  };

  ScreenStream() : ScreenStream(Settings{}) {}
  explicit ScreenStream(Settings s);

  // ---- what happens ----
  // The session opened: the first image goes out at once.
  void opened(std::int64_t now);
  // A `screen` went out (a size or monitor change): the next frame is a full image or a key
  // frame, sent whatever the capture finds.
  void screenSent(std::int64_t now);
  // A hint that the screen changed (input arrived): the next capture need not wait for the
  // polling pace of a still screen.
  void changeLikely(std::int64_t now);
  // The capture asked for by the last Capture decision is done: `changed` tells whether the
  // screen differs from the last frame sent. Yields how to encode and send it (also when
  // unchanged if a full image, a key frame, a refinement or a repeat is due; a refinement
  // asked for becomes an ordinary frame when the screen changed), or none: nothing to send.
  // A capture that failed is `cancelled` instead.
  std::optional<Decision> captured(std::int64_t now, bool changed) {
    return captured(now, changed ? Change::Changed : Change::None);
  }
  // How a capture compares with the last frame sent.
  enum class Change {
    None,     // the same picture
    Changed,  // the screen changed
    // Only a detail that moves by itself (a clock) differs on an otherwise still screen. As
    // JPEG it goes again at the still screen's quality (the sharp one once that is due), and
    // the screen stays still for the quality: a still screen stays sharp as its clock turns,
    // and the caller passes `changed` false for it. As video it is a change like any other.
    Detail,
  };
  std::optional<Decision> captured(std::int64_t now, Change change);
  void cancelled(std::int64_t now);
  // A JPEG image of `bytes` at `quality` went to the connection.
  void sentImage(std::int64_t now, std::size_t bytes, int quality, bool changed);
  // A video frame of `bytes` went to the connection: yields its sequence number.
  std::uint32_t sentVideo(std::int64_t now, std::size_t bytes, bool key);
  // The connection wrote the frame (the viewer may have it from now on): a video frame by its
  // sequence number, a JPEG image with none.
  void written(std::int64_t now, std::optional<std::uint32_t> seq);
  // The viewer's `ack`, with `seq` or plain.
  void acked(std::int64_t now, std::optional<std::uint32_t> seq);
  // Whether the connection takes a large message now.
  void room(bool has) { room_ = has; }

  // The viewer's `video` requests. `start` yields the codec to answer with (JPEG when none in
  // common or none is offered: the session stays on JPEG); after Vp8/Vp9 the caller makes its
  // encoder, answers `{"type":"video","codec":...}`, and the next frame is a key frame.
  Codec videoStart(std::int64_t now, const std::vector<std::string>& viewerCodecs);
  void keyRequested(std::int64_t now);
  // Back to JPEG for the rest of the session (the viewer's `stop`, or the encoder failed):
  // the next image is a full one. The caller answers `{"type":"video","codec":"jpeg"}`.
  void videoStop(std::int64_t now);
  void encoderFailed(std::int64_t now) { videoStop(now); }

  // ---- what to do ----
  Decision next(std::int64_t now);

  // ---- for the caller's records and for tests ----
  Mode mode() const { return mode_; }
  Codec codec() const { return codec_; }
  bool offersVideo() const { return !s_.codecs.empty() && !stopped_; }
  std::size_t framesInFlight() const { return inFlight_.size(); }
  std::size_t bytesInFlight() const;
  // The delivery rate in bytes per millisecond (0 until measured), the shortest round trip
  // seen, the encoder's target and the interval the frames' size allows.
  double deliveryRate() const { return rate_; }
  std::int64_t minRoundTrip() const { return minRtt_; }
  int targetKbps() const;
  std::int64_t captureInterval() const;
  const ImagePacing& pacing() const { return pacing_; }
  const Settings& settings() const { return s_; }

 private:
  struct InFlight {
    bool video;
    std::uint32_t seq;
    std::size_t bytes;
    bool key;
    std::int64_t sentAt;
    bool written = false;
    // The delivery counters when it was sent, for the rate sample of its ack.
    double deliveredAtSend;
    std::int64_t deliveredTimeAtSend;
    bool appLimited;
    bool ackHeld = false;        // a JPEG image acknowledged before it was written
    std::size_t bytesAhead = 0;  // video: the bytes in flight when it was sent
  };

  Decision jpegNext(std::int64_t now);
  Decision videoNext(std::int64_t now);
  std::int64_t sharpDue() const;  // JPEG: when a still screen's sharp image may go
  std::int64_t stillPoll(std::int64_t now) const;
  void ackOne(std::int64_t now, std::size_t index);
  std::size_t expectedFrameBytes() const;
  bool lineSlower(const InFlight& f, std::int64_t rtt) const;

  Settings s_;
  ImagePacing pacing_;
  Mode mode_ = Mode::Jpeg;
  Codec codec_ = Codec::Jpeg;
  bool open_ = false, stopped_ = false, room_ = true;
  bool capturing_ = false;
  Decision asked_;        // the capture under way
  bool fullDue_ = false;  // JPEG: a full image whatever the capture finds
  bool keyDue_ = false;   // video: the next frame is a key frame
  bool hint_ = false;     // a change is likely
  std::int64_t lastSentAt_ = -1, lastCaptureAt_ = -1;
  std::int64_t stillSince_ = -1;  // first unchanged capture since the last change (-1: none)
  bool capturedChanged_ = false;
  std::int64_t pollAt_ = -1;  // the next look at a still screen
  int lastQuality_ = 0;
  // Video.
  std::uint32_t nextSeq_ = 0;
  std::deque<InFlight> inFlight_;
  std::int64_t lastChangeSentAt_ = -1;  // the last video frame of a changed screen
  int refinementsLeft_ = 0;
  double delivered_ = 0;             // bytes acknowledged in all
  std::int64_t deliveredTime_ = -1;  // when the last ack came
  double rate_ = 0;                  // bytes per ms
  std::int64_t minRtt_ = 0, minRttAt_ = 0;
  double frameBytes_ = 0;  // a frame of a changed screen, smoothed
  int kbps_ = 0;           // the target last handed out
  // The in-flight bound held a frame back since the last one went: the next one's delivery
  // measures the line, not the screen's pace.
  bool lineLimited_ = false;
};

}  // namespace talvora::protocol
