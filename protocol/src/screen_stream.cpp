#include "protocol/screen_stream.h"

#include <algorithm>
#include <limits>

namespace talvora::protocol {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// The shortest round trip is forgotten after this long, so that a route that got longer is
// followed.
constexpr std::int64_t kRttWindowMs = 10000;
// About half a display frame at 60 Hz: how much later than the shortest round trip a frame's
// ack may come from the viewer's wait for a paint alone.
constexpr double kPaintMarginMs = 8;

}  // namespace

ScreenStream::ScreenStream(Settings s) : s_(std::move(s)), pacing_(s_.jpeg) {
  s_.fps = std::max(1, s_.fps);
  s_.videoFps = std::max(1, s_.videoFps);
  s_.maxInFlight = std::max(1, s_.maxInFlight);
  s_.minKbps = std::max(1, s_.minKbps);
  s_.maxKbps = std::max(s_.minKbps, s_.maxKbps);
  s_.startKbps = std::clamp(s_.startKbps, s_.minKbps, s_.maxKbps);
  s_.refinements = std::max(0, s_.refinements);
  s_.refineAfterMs = std::max(0, s_.refineAfterMs);
  kbps_ = s_.startKbps;
}

// ---- what happens ----

void ScreenStream::opened(std::int64_t) {
  open_ = true;
  fullDue_ = true;
  keyDue_ = mode_ == Mode::Video;
}

void ScreenStream::screenSent(std::int64_t) {
  fullDue_ = true;
  if (mode_ == Mode::Video) keyDue_ = true;
}

void ScreenStream::changeLikely(std::int64_t) { hint_ = true; }

std::optional<ScreenStream::Decision> ScreenStream::captured(std::int64_t now, Change change) {
  if (!capturing_) return std::nullopt;
  capturing_ = false;
  lastCaptureAt_ = now;
  hint_ = false;
  Decision d = asked_;
  // A capture asked for in the other mode (a switch came while it was under way) is judged
  // as a capture of this one.
  if (d.video != (mode_ == Mode::Video)) {
    d.video = mode_ == Mode::Video;
    d.sharp = false;
    d.key = d.video && keyDue_;
    d.kbps = targetKbps();
    d.quality = pacing_.quality(now, true);
  }
  if (d.video && change == Change::Detail) change = Change::Changed;
  capturedChanged_ = change != Change::None;
  // The sharp image of a still screen goes as asked (it was captured to be sent).
  if (!d.video && d.sharp) return d;
  if (change == Change::Detail) {
    d.quality = pacing_.quality(now, false);
    return d;
  }
  if (change == Change::Changed) {
    stillSince_ = -1;
    pollAt_ = -1;
    d.sharp = false;
    return d;
  }
  if (d.video ? d.key || d.sharp : fullDue_ || d.sharp) return d;
  if (stillSince_ < 0) stillSince_ = now;
  if (!d.video && !pacing_.adapting() && lastSentAt_ >= 0 && now - lastSentAt_ >= 1000) {
    d.quality = lastQuality_;
    return d;
  }
  pollAt_ = now + stillPoll(now);
  return std::nullopt;
}

void ScreenStream::cancelled(std::int64_t now) {
  capturing_ = false;
  lastCaptureAt_ = now;
}

void ScreenStream::sentImage(std::int64_t now, std::size_t bytes, int quality, bool changed) {
  capturing_ = false;
  if (inFlight_.empty()) deliveredTime_ = now;
  inFlight_.push_back(
      InFlight{false, 0, bytes, false, now, false, delivered_, deliveredTime_, true});
  pacing_.sent(now, bytes, quality, changed);
  lastSentAt_ = now;
  lastQuality_ = quality;
  fullDue_ = false;
  stillSince_ = -1;
  pollAt_ = -1;
}

std::uint32_t ScreenStream::sentVideo(std::int64_t now, std::size_t bytes, bool key) {
  capturing_ = false;
  const std::uint32_t seq = nextSeq_++;
  const bool appLimited = !lineLimited_;
  lineLimited_ = false;
  if (inFlight_.empty()) deliveredTime_ = now;
  const std::size_t ahead = bytesInFlight();
  inFlight_.push_back(
      InFlight{true, seq, bytes, key, now, false, delivered_, deliveredTime_, appLimited});
  inFlight_.back().bytesAhead = ahead;
  lastSentAt_ = now;
  fullDue_ = false;
  if (key) {
    keyDue_ = false;
    // A key frame's quality is capped: a still screen after it is refined.
    lastChangeSentAt_ = now;
    refinementsLeft_ = s_.refinements;
    stillSince_ = -1;
  } else if (asked_.sharp && !capturedChanged_) {
    refinementsLeft_ = std::max(0, refinementsLeft_ - 1);
  } else {
    lastChangeSentAt_ = now;
    refinementsLeft_ = s_.refinements;
    const double b = static_cast<double>(bytes);
    frameBytes_ = frameBytes_ <= 0 ? b : 0.7 * frameBytes_ + 0.3 * b;
  }
  pollAt_ = -1;
  return seq;
}

void ScreenStream::written(std::int64_t now, std::optional<std::uint32_t> seq) {
  for (std::size_t i = 0; i < inFlight_.size(); ++i) {
    InFlight& f = inFlight_[i];
    if (f.written || f.video != seq.has_value() || (seq && f.seq != *seq)) continue;
    f.written = true;
    if (f.ackHeld) ackOne(now, i);
    return;
  }
}

void ScreenStream::acked(std::int64_t now, std::optional<std::uint32_t> seq) {
  if (!seq) {
    // A plain ack: the oldest image in flight, else the oldest video frame. An image not yet
    // written counts once it is (several such acks as one); a video frame not yet written
    // cannot have been seen.
    for (std::size_t i = 0; i < inFlight_.size(); ++i)
      if (!inFlight_[i].video) {
        if (inFlight_[i].written)
          ackOne(now, i);
        else
          inFlight_[i].ackHeld = true;
        return;
      }
    if (!inFlight_.empty() && inFlight_.front().written) ackOne(now, 0);
    return;
  }
  // Every video frame up to `seq` that the connection has written; the viewer's claim goes no
  // further than that.
  for (std::size_t i = 0; i < inFlight_.size();) {
    const InFlight& f = inFlight_[i];
    if (!f.video) {
      ++i;
      continue;
    }
    if (f.seq > *seq || !f.written) break;
    ackOne(now, i);
  }
}

void ScreenStream::ackOne(std::int64_t now, std::size_t index) {
  const InFlight f = inFlight_[index];
  inFlight_.erase(inFlight_.begin() + static_cast<std::ptrdiff_t>(index));
  if (!f.video) pacing_.acked(now);
  // The delivery rate: the bytes acknowledged since this frame left, over the time since the
  // ack that came before it left (or since it left, when nothing was in flight then).
  delivered_ += static_cast<double>(f.bytes);
  deliveredTime_ = now;
  const double took = static_cast<double>(std::max<std::int64_t>(1, now - f.deliveredTimeAtSend));
  const double sample = (delivered_ - f.deliveredAtSend) / took;
  // A frame that went at the screen's pace (the in-flight bound did not hold it back) shows
  // what the screen asked of the line, not what the line carries: it may only raise the
  // estimate. A faster sample is taken on quickly, a slower one over a few, and only from a
  // frame that came back later than the estimate says it would: a frame held back behind
  // others (or a small one) delivered on time shows only how little was in flight.
  const std::int64_t rtt = std::max<std::int64_t>(1, now - f.sentAt);
  if (rate_ <= 0)
    rate_ = sample;
  else if (sample > rate_)
    rate_ = 0.5 * rate_ + 0.5 * sample;
  else if (!f.appLimited && lineSlower(f, rtt))
    rate_ = 0.7 * rate_ + 0.3 * sample;
  if (minRtt_ <= 0 || rtt <= minRtt_ || now - minRttAt_ > kRttWindowMs) {
    minRtt_ = rtt;
    minRttAt_ = now;
  }
}

// Whether the line took longer for `f` than the estimate says: the shortest round trip plus
// the transfer, at the estimated rate, of the bytes ahead of it and its own, with a margin
// for the viewer's wait for its next paint.
bool ScreenStream::lineSlower(const InFlight& f, std::int64_t rtt) const {
  if (minRtt_ <= 0 || rate_ <= 0) return true;
  const double expected =
      static_cast<double>(minRtt_) + static_cast<double>(f.bytesAhead + f.bytes) / rate_;
  return static_cast<double>(rtt) > expected + kPaintMarginMs;
}

Codec ScreenStream::videoStart(std::int64_t, const std::vector<std::string>& viewerCodecs) {
  if (!offersVideo()) return Codec::Jpeg;
  if (mode_ == Mode::Video) {
    // Asked again: the same codec, from a key frame.
    keyRequested(0);
    return codec_;
  }
  const Codec c = chooseCodec(s_.codecs, viewerCodecs);
  if (c == Codec::Jpeg) return c;
  mode_ = Mode::Video;
  codec_ = c;
  keyDue_ = true;
  refinementsLeft_ = 0;
  pollAt_ = -1;
  return c;
}

void ScreenStream::keyRequested(std::int64_t) {
  if (mode_ != Mode::Video || keyDue_) return;
  // A key frame not yet written answers the request: the viewer asked before it had it. One
  // written may have been decoded before a later frame failed: a new one is due.
  for (const auto& f : inFlight_)
    if (f.video && f.key && !f.written) return;
  keyDue_ = true;
}

void ScreenStream::videoStop(std::int64_t) {
  stopped_ = true;
  if (mode_ != Mode::Video) return;
  mode_ = Mode::Jpeg;
  codec_ = Codec::Jpeg;
  keyDue_ = false;
  fullDue_ = true;
  pollAt_ = -1;
  // The video frames written are not waited for: a viewer that stopped showing video may
  // never acknowledge them. (Those still queued leave first.)
  std::erase_if(inFlight_, [](const InFlight& f) { return f.video && f.written; });
}

// ---- what to do ----

std::size_t ScreenStream::bytesInFlight() const {
  std::size_t n = 0;
  for (const auto& f : inFlight_) n += f.bytes;
  return n;
}

int ScreenStream::targetKbps() const {
  if (rate_ <= 0) return s_.startKbps;
  const double kbps = rate_ * 8 * s_.targetShare;
  return static_cast<int>(
      std::clamp(kbps, static_cast<double>(s_.minKbps), static_cast<double>(s_.maxKbps)));
}

std::int64_t ScreenStream::captureInterval() const {
  const std::int64_t byFps = 1000 / s_.videoFps;
  // Frames of this size at the target leave one every `byBytes` ms.
  const auto byBytes = static_cast<std::int64_t>(frameBytes_ * 8 / std::max(1, kbps_));
  return std::max(byFps, byBytes);
}

std::size_t ScreenStream::expectedFrameBytes() const {
  return static_cast<std::size_t>(frameBytes_);
}

std::int64_t ScreenStream::sharpDue() const {
  const auto due = pacing_.sharpAt();
  if (!due || stillSince_ < 0) return kNever;
  return std::max(*due, stillSince_ + pacing_.settings().quietMs);
}

// A still screen is looked at soon after a change and less often the longer it stays still,
// and when its sharp image or refinement is due.
std::int64_t ScreenStream::stillPoll(std::int64_t now) const {
  const std::int64_t still = stillSince_ < 0 ? 0 : now - stillSince_;
  std::int64_t wait = still < 1000 ? 30 : still < 5000 ? 100 : 200;
  std::int64_t due = kNever;
  if (mode_ == Mode::Jpeg) {
    if (pacing_.sharpAt()) due = sharpDue();
  } else if (refinementsLeft_ > 0 && stillSince_ >= 0) {
    due = std::max(stillSince_, lastSentAt_) + s_.refineAfterMs;
  }
  if (due != kNever) wait = std::clamp<std::int64_t>(due - now, 0, wait);
  return wait;
}

ScreenStream::Decision ScreenStream::next(std::int64_t now) {
  if (!open_ || capturing_ || !room_) return {};
  for (const auto& f : inFlight_)
    if (!f.written) return {};  // the last frame has not left yet
  Decision d = mode_ == Mode::Video ? videoNext(now) : jpegNext(now);
  if (d.what == Decision::What::Capture) {
    capturing_ = true;
    asked_ = d;
  }
  return d;
}

ScreenStream::Decision ScreenStream::jpegNext(std::int64_t now) {
  Decision d;
  // One image at a time (video frames left from before are not waited for).
  for (const auto& f : inFlight_)
    if (!f.video) return d;
  std::int64_t earliest = lastSentAt_ < 0 ? now : lastSentAt_ + 1000 / s_.fps;
  if (!fullDue_ && !hint_ && pollAt_ >= 0) earliest = std::max(earliest, pollAt_);
  if (now < earliest) return Decision{Decision::What::Wait, earliest};
  d.what = Decision::What::Capture;
  d.sharp = !fullDue_ && lastSentAt_ >= 0 && now >= sharpDue();
  d.quality = pacing_.quality(now, !d.sharp);
  return d;
}

ScreenStream::Decision ScreenStream::videoNext(std::int64_t now) {
  Decision d;
  // The target follows the rate in steps, so that the encoder is not set up for every ack.
  const int target = targetKbps();
  if (target > kbps_ * 11 / 10 || target < kbps_ * 9 / 10) kbps_ = target;
  std::int64_t earliest = lastSentAt_ < 0 ? now : lastSentAt_ + captureInterval();
  const bool refine = !keyDue_ && refinementsLeft_ > 0 && stillSince_ >= 0 &&
                      now >= std::max(stillSince_, lastSentAt_) + s_.refineAfterMs;
  if (!keyDue_ && !hint_ && !refine && pollAt_ >= 0) earliest = std::max(earliest, pollAt_);
  // Not yet time for a frame: the frames in flight hold nothing back (and their delivery
  // says what the screen asked of the line, not what the line carries).
  if (now < earliest) return Decision{Decision::What::Wait, earliest};
  if (inFlight_.size() >= static_cast<std::size_t>(s_.maxInFlight)) {
    lineLimited_ = true;
    return d;
  }
  // Bytes in flight: what the line delivers in a round trip, but always one frame.
  if (!inFlight_.empty()) {
    const double bound = rate_ * static_cast<double>(minRtt_);
    if (static_cast<double>(bytesInFlight() + expectedFrameBytes()) > bound) {
      lineLimited_ = true;
      return d;
    }
  }
  d.what = Decision::What::Capture;
  d.video = true;
  d.kbps = kbps_;
  d.key = keyDue_;
  d.sharp = refine;
  return d;
}

}  // namespace talvora::protocol
