#include "sim_computer.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "protocol/computer_session.h"
#include "protocol/cpace.h"
#include "protocol/image_pacing.h"
#include "protocol/messages.h"
#include "protocol/screen_stream.h"
#include "protocol/sealed_channel.h"
#include "protocol/utf8.h"
#include "protocol/video.h"
#include "protocol/video_encoder.h"
#include "protocol/ws_conn.h"

namespace talvora::devcloud {

namespace fs = std::filesystem;
namespace kind = protocol::kind;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using protocol::asString;
using protocol::bounded;
using protocol::nowMs;
using protocol::str;
using protocol::utf8Cut;

namespace {

std::string clockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

void logLine(const std::string& s) { std::cerr << "devcloud: " << s << std::endl; }

// The video encoder's threads: VP9 codes a 1080p frame's tile columns in parallel, about
// half the time of one thread (bench/video-encode).
constexpr int kEncoderThreads = 4;

}  // namespace

// One viewer served by a simulated computer, from the relay's pairing to the end of the
// connection; the exchange, the channel and files are the shared ComputerSession's.
class SimSession : public protocol::ComputerSession {
 public:
  SimSession(std::shared_ptr<SimComputer> agent, std::shared_ptr<protocol::WsConn> conn, int number)
      : ComputerSession(*agent, std::move(conn), number),
        agent_(std::move(agent)),
        frameTimer_(agent_->io()),
        permitTimer_(agent_->io()),
        pacing_(protocol::ImagePacing::Settings{.fixed = agent_->config().quality}),
        stream_(streamSettings(agent_->config())),
        videoTimer_(agent_->io()),
        video_(std::make_shared<VideoWork>()) {}

  // What waits in the connection's write queue, for the control interface.
  std::size_t queuedBytes() const { return conn_->queuedBytes(); }

  void decide(bool approve, const std::string& why) {
    if (phase_ != Phase::Asking) return;
    permitTimer_.cancel();
    if (approve)
      openSession();
    else
      deny(why);
  }

  void switchMonitor(int m) {
    if (phase_ != Phase::Open) return;
    if (m >= 0 && m < static_cast<int>(agent_->config().monitors.size())) monitor_ = m;
    sendScreen();
    lastVersion_ = ~0ull;
    prepared_.reset();
    kickFrame();
  }

  static protocol::ScreenStream::Settings streamSettings(const SimConfig& cfg) {
    protocol::ScreenStream::Settings s;
    s.jpeg.fixed = cfg.quality;
    s.fps = cfg.fps;
    s.videoFps = cfg.fps;
    if (cfg.video) s.codecs = protocol::videoCodecsOffered();
    return s;
  }

  // Shows at once that the desktop started or stopped moving by itself.
  void nudge() { kickFrame(); }

 private:
  // Sessions keep themselves alive through shared pointers of this class.
  std::weak_ptr<SimSession> weak_from_this() {
    return std::static_pointer_cast<SimSession>(ComputerSession::shared_from_this());
  }

  // An image drawn on the painter thread, and what it shows.
  struct Prepared {
    std::uint64_t version;
    int monitor;
    std::string clock;
    int quality;
    std::string jpeg;
  };

  void proven() override {
    const auto& cfg = agent_->config();
    if (cfg.permission == "deny") return deny(cfg.denyText);
    if (cfg.permission == "ask") {
      logLine("computer " + cfg.id +
              ": a technician asks for access (answer with the control command \"approve\" or "
              "\"deny\")");
      event("asking");
      return;
    }
    int delay = cfg.permission == "delay" ? cfg.delayMs : 0;
    if (delay <= 0) return openSession();
    permitTimer_.expires_after(std::chrono::milliseconds(delay));
    permitTimer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto s = weak.lock();
      if (!ec && s && s->phase_ == Phase::Asking) s->openSession();
    });
  }

  void openSession() {
    phase_ = Phase::Open;
    event("open");
    stream_.opened(nowMs());
    sendScreen();
    kickFrame();
  }

  void sendScreen() {
    const auto& cfg = agent_->config();
    auto [w, h] = cfg.monitors[monitor_];
    ComputerSession::sendScreen(
        {w, h, cfg.platform, cfg.caps, cfg.monitors.size(), monitor_,
         cfg.video ? protocol::videoCodecsOffered() : std::vector<std::string>{}});
    stream_.screenSent(nowMs());
  }

  // Images: one at a time, the next only after the viewer's ack, at most `fps` per second.
  // Their quality follows the line (ImagePacing); a still screen gets one more image, sharp,
  // after a moment, and then one when the clock it shows moves. (With a fixed quality, a
  // still screen is sent again once a second.)
  void kickFrame() {
    if (videoOn_) return kickVideo();
    if (phase_ != Phase::Open || awaitingAck_ || painting_ || waitForRoom()) return;
    auto& d = agent_->desktop();
    const std::int64_t now = nowMs(), since = now - lastFrameAt_;
    d.advance(now);
    const std::int64_t gap = 1000 / std::max(1, agent_->config().fps) - since;
    // Otherwise look again when the clock's second turns (at most once a second).
    std::int64_t wait = std::max(1000 - since, 1000 - now % 1000);
    if (d.version() != lastVersion_ || d.animating())
      wait = gap;
    else if (auto due = pacing_.sharpAt())
      wait = std::min(wait, std::max(*due - now, gap));
    const int gen = ++frameGen_;
    frameTimer_.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, wait)));
    frameTimer_.async_wait([weak = weak_from_this(), gen](error_code ec) {
      auto s = weak.lock();
      if (ec || !s || gen != s->frameGen_) return;
      s->sendFrame();
    });
  }

  // Sends the desktop as it is now. The image prepared while the last one travelled goes
  // only when nothing has happened since it was drawn; otherwise the image is drawn now (on
  // the painter thread) and goes when it is ready.
  void sendFrame() {
    if (phase_ != Phase::Open || awaitingAck_ || painting_ || waitForRoom()) return;
    auto& d = agent_->desktop();
    const std::int64_t now = nowMs();
    d.advance(now);
    const bool changed = d.version() != lastVersion_;
    if (!changed && !stillImageDue(now)) return kickFrame();
    const int quality = pacing_.quality(now, changed);
    if (!agent_->imageInstead.empty())
      return transmit(Prepared{d.version(), monitor_, clockText(), quality, agent_->imageInstead},
                      changed);
    std::optional<Prepared> ready = std::exchange(prepared_, std::nullopt);
    if (ready && ready->monitor == monitor_ && ready->version == d.version() &&
        ready->clock == clockText() && (changed || ready->quality == quality))
      return transmit(std::move(*ready), changed);
    painting_ = true;
    paint(Prepared{d.version(), monitor_, clockText(), quality, {}},
          [changed](SimSession& s, Prepared job) {
            s.painting_ = false;
            s.transmit(std::move(job), changed);
          });
  }

  // The next image waits until the last one has left and the connection has room (an ack
  // of an image still here says nothing of the line): roomAgain() goes on.
  bool waitForRoom() {
    waitingRoom_ = imageQueued() || !hasRoom();
    return waitingRoom_;
  }

  void roomAgain() override {
    if (videoOn_) return kickVideo();
    if (std::exchange(waitingRoom_, false)) kickFrame();
  }

  // Whether a still screen is sent again now: with a fixed quality once a second; else when
  // its sharp image is due or the clock it shows has moved.
  bool stillImageDue(std::int64_t now) const {
    if (!pacing_.adapting()) return true;
    if (auto due = pacing_.sharpAt(); due && now >= *due) return true;
    return agent_->desktop().shownClock(clockText()) != agent_->desktop().shownClock(lastClock_);
  }

  void transmit(Prepared job, bool changed) {
    if (phase_ != Phase::Open) return;
    lastFrameAt_ = nowMs();
    if (job.jpeg.empty() || job.monitor != monitor_) return kickFrame();
    lastVersion_ = job.version;
    lastClock_ = job.clock;
    awaitingAck_ = true;
    ++agent_->frames;
    agent_->imageSent(job.quality, job.jpeg.size(), changed);
    pacing_.sent(lastFrameAt_, job.jpeg.size(), job.quality, changed);
    sealImage(job.jpeg);
  }

  // Draws and encodes `job` on the painter thread, then hands it to `done` on the session's
  // thread (unless the session has ended).
  template <class Done>
  void paint(Prepared job, Done done) {
    const auto& cfg = agent_->config();
    auto [w, h] = cfg.monitors[static_cast<std::size_t>(job.monitor)];
    net::post(agent_->painter(),
              [weak = weak_from_this(), &io = agent_->io(), desktop = agent_->desktop(),
               count = static_cast<int>(cfg.monitors.size()), w = w, h = h, job = std::move(job),
               done = std::move(done)]() mutable {
                job.jpeg = asString(desktop.jpeg(job.monitor, count, w, h, job.clock, job.quality));
                net::post(io, [weak, job = std::move(job), done = std::move(done)]() mutable {
                  if (auto s = weak.lock()) done(*s, std::move(job));
                });
              });
  }

  // While an image travels, the desktop after an input is drawn ahead, once per image sent:
  // a desktop that changes all the time would otherwise keep the painter busy with images
  // replaced before they are sent (and one that moves by itself is drawn at the ack).
  void prepareNext() {
    if (preparing_ || preparedForLast_ || phase_ != Phase::Open || agent_->desktop().animating() ||
        !agent_->imageInstead.empty())
      return;
    preparing_ = true;
    preparedForLast_ = true;
    auto& d = agent_->desktop();
    paint(Prepared{d.version(), monitor_, clockText(), pacing_.quality(nowMs(), true), {}},
          [](SimSession& s, Prepared job) {
            s.preparing_ = false;
            if (s.phase_ != Phase::Open || job.jpeg.empty()) return;
            s.prepared_ = std::move(job);
          });
  }

  // ---- the screen as video ----
  // While the viewer takes video, ScreenStream decides when the desktop is drawn and
  // encoded: several frames in flight within what the line delivers in a round trip, the
  // encoder's target following the measured rate, key frames at the start, after `screen` and
  // on request, one refinement of a still screen and then nothing until it changes. The
  // pictures are drawn and encoded on the painter thread, one frame at a time, by the
  // session's one encoder; what changed is found by comparing each picture with the last.

  // What the painter thread keeps between frames: only ever used there.
  struct VideoWork {
    std::unique_ptr<protocol::VideoEncoder> encoder;
    protocol::Codec codec = protocol::Codec::Jpeg;
    protocol::I420Image last, next;
  };
  struct VideoJob {
    std::uint64_t version;
    int monitor, w, h;
    std::string clock;
    protocol::ScreenStream::Decision how;
    std::int64_t at;
    // Out:
    std::string frame, error;
    bool key = false;
  };

  void onVideo(const json& j) {
    if (!agent_->config().video) return;
    auto req = protocol::parseVideoRequest(j);
    if (!req) return;
    const std::int64_t now = nowMs();
    using A = protocol::VideoRequest::Action;
    if (req->action == A::Key) {
      stream_.keyRequested(now);
      return kickFrame();
    }
    if (req->action == A::Stop) return stopVideo();
    const protocol::Codec c = stream_.videoStart(now, req->codecs);
    sendJson(protocol::videoAnswer(c));
    if (c == protocol::Codec::Jpeg) return;
    videoOn_ = true;
    kickVideo();
  }

  // Back to JPEG images, from a full one.
  void stopVideo(bool answer = true) {
    const bool was = videoOn_;
    videoOn_ = false;
    stream_.videoStop(nowMs());
    if (answer && (was || agent_->config().video))
      sendJson(protocol::videoAnswer(protocol::Codec::Jpeg));
    lastVersion_ = ~0ull;
    prepared_.reset();
    videoTimer_.cancel();
    kickFrame();
  }

  void screenAck(std::optional<std::uint32_t> seq) override {
    // A plain ack of the image in flight goes to the JPEG loop; the rest are the video's.
    if (!seq && awaitingAck_) return imageAck();
    ++agent_->acks;
    stream_.acked(nowMs(), seq);
    kickVideo();
  }

  void kickVideo() {
    if (!videoOn_ || phase_ != Phase::Open || encoding_) return;
    const std::int64_t now = nowMs();
    auto& d = agent_->desktop();
    d.advance(now);
    stream_.room(!imageQueued() && hasRoom());
    const auto next = stream_.next(now);
    using W = protocol::ScreenStream::Decision::What;
    if (next.what == W::Wait) {
      const int gen = ++videoGen_;
      videoTimer_.expires_after(
          std::chrono::milliseconds(std::max<std::int64_t>(0, next.at - now)));
      videoTimer_.async_wait([weak = weak_from_this(), gen](error_code ec) {
        auto s = weak.lock();
        if (!ec && s && gen == s->videoGen_) s->kickVideo();
      });
      return;
    }
    if (next.what != W::Capture) return;
    const std::string clock = clockText();
    const bool changed = d.version() != videoVersion_ || d.animating() ||
                         d.shownClock(clock) != d.shownClock(videoClock_);
    auto how = stream_.captured(now, changed);
    if (!how) return kickVideo();
    const auto& cfg = agent_->config();
    auto [w, h] = cfg.monitors[static_cast<std::size_t>(monitor_)];
    encoding_ = true;
    VideoJob job{d.version(), monitor_, w, h, clock, *how, now, {}, {}, false};
    net::post(agent_->painter(),
              [weak = weak_from_this(), &io = agent_->io(), desktop = d, work = video_,
               codec = stream_.codec(), count = static_cast<int>(cfg.monitors.size()),
               job = std::move(job)]() mutable {
                encodeOn(*work, desktop, codec, count, job);
                net::post(io, [weak, job = std::move(job)]() mutable {
                  if (auto s = weak.lock()) s->encoded(std::move(job));
                });
              });
  }

  // On the painter thread.
  static void encodeOn(VideoWork& work, const Desktop& desktop, protocol::Codec codec, int count,
                       VideoJob& job) {
    const std::vector<std::uint8_t> rgb = desktop.rgb(job.monitor, count, job.w, job.h, job.clock);
    if (!protocol::i420FromRgb24(rgb.data(), job.w * 3, job.w, job.h, work.next)) {
      job.error = "cannot convert the picture";
      return;
    }
    bool key = job.how.key;
    if (!work.encoder || work.codec != codec || work.encoder->settings().width != job.w ||
        work.encoder->settings().height != job.h) {
      auto made = protocol::VideoEncoder::create(
          {.codec = codec,
           .width = job.w,
           .height = job.h,
           .kbps = job.how.kbps,
           .threads = kEncoderThreads});
      if (!made) {
        job.error = made.error();
        return;
      }
      work.encoder = std::move(*made);
      work.codec = codec;
      key = true;
    }
    work.encoder->setBitrate(job.how.kbps);
    protocol::ActiveMap changed;
    if (!key && work.last.width() == job.w && work.last.height() == job.h)
      changed = protocol::changedBlocks(work.last, work.next);
    auto f = work.encoder->encode(work.next, job.at,
                                  {.key = key,
                                   .sharp = job.how.sharp,
                                   .active = changed.blocks.empty() ? nullptr : &changed});
    if (!f) {
      job.error = f.error();
      work.encoder.reset();
      return;
    }
    std::swap(work.last, work.next);
    job.frame = std::move(f->data);
    job.key = f->key;
  }

  void encoded(VideoJob job) {
    encoding_ = false;
    if (phase_ != Phase::Open || !videoOn_) return kickFrame();
    if (!job.error.empty()) {
      agent_->log("computer " + agent_->config().id + ": video fails (" + job.error +
                  "); back to JPEG images");
      return stopVideo();
    }
    // A frame of another monitor: a key frame of this one follows (`screen` asked for it).
    if (job.monitor != monitor_ || job.frame.empty()) return kickVideo();
    const std::int64_t now = nowMs();
    videoVersion_ = job.version;
    videoClock_ = job.clock;
    ++agent_->frames;
    agent_->imageSent(0, job.frame.size(), !job.how.sharp);
    const std::uint32_t seq = stream_.sentVideo(now, job.frame.size(), job.key);
    protocol::VideoHeader header{job.key, seq, static_cast<std::uint16_t>(job.w),
                                 static_cast<std::uint16_t>(job.h)};
    sealVideo(header, job.frame, [weak = weak_from_this()](std::uint32_t written) {
      if (auto s = weak.lock()) s->stream_.written(nowMs(), written);
    });
    kickVideo();
  }

  void imageAck() override {
    ++agent_->acks;
    awaitingAck_ = false;
    preparedForLast_ = false;
    pacing_.acked(nowMs());
    kickFrame();
  }

  void onOther(const json& j, const std::string& type, const std::string& action) override {
    const auto& cfg = agent_->config();
    if (type == "input") {
      onInput(j, action);
    } else if (type == "clipboard" && j.contains("text") && j["text"].is_string()) {
      agent_->clipboard = j["text"].get<std::string>();
    } else if (type == "chat" && j.contains("text") && j["text"].is_string()) {
      logLine("computer " + cfg.id + ": chat from the technician: " +
              std::string(utf8Cut(j["text"].get<std::string>(), 200)));
    } else if (type == "monitor") {
      switchMonitor(bounded(j, "monitor", -1, 1000));
    } else if (type == "video") {
      onVideo(j);
    }
  }

  void onInput(const json& j, const std::string& action) {
    auto [w, h] = agent_->config().monitors[monitor_];
    int x = bounded(j, "x", 0, w - 1);
    int y = bounded(j, "y", 0, h - 1);
    auto& d = agent_->desktop();
    if (action == "move") d.pointer(x, y);
    if (action == "down" || action == "up") d.button(str(j, "key"), action == "down", x, y);
    if (action == "wheel") d.wheel(0, bounded(j, "delta", -100000, 100000));
    if (action == "hwheel") d.wheel(bounded(j, "delta", -100000, 100000), 0);
    if (action == "keydown" || action == "keyup") d.key(str(j, "key"), action == "keydown");
    if (action == "text") d.text(str(j, "text"));
    // Show the change soon rather than at the idle pace.
    if (videoOn_) {
      stream_.changeLikely(nowMs());
      kickVideo();
    } else if (awaitingAck_)
      prepareNext();
    else
      kickFrame();
  }

  void closed(Phase) override {
    frameTimer_.cancel();
    permitTimer_.cancel();
    videoTimer_.cancel();
  }

  std::shared_ptr<SimComputer> agent_;
  int monitor_ = 0;
  bool awaitingAck_ = false;
  std::int64_t lastFrameAt_ = 0;
  std::uint64_t lastVersion_ = ~0ull;
  std::string lastClock_;  // the clock of the last image sent
  int frameGen_ = 0;
  net::steady_timer frameTimer_, permitTimer_;
  std::optional<Prepared> prepared_;  // drawn ahead while the last image travelled
  bool preparing_ = false, preparedForLast_ = false, painting_ = false, waitingRoom_ = false;
  protocol::ImagePacing pacing_;
  // The video.
  protocol::ScreenStream stream_;
  net::steady_timer videoTimer_;
  std::shared_ptr<VideoWork> video_;
  bool videoOn_ = false, encoding_ = false;
  int videoGen_ = 0;
  std::uint64_t videoVersion_ = ~0ull;
  std::string videoClock_;
};

SimComputer::SimComputer(net::io_context& io, tcp::endpoint relay, std::string agentPath,
                         SimConfig cfg)
    : Computer(
          io,
          Line{relay, std::move(agentPath), cfg.id, cfg.agentToken, std::chrono::milliseconds(300)},
          cfg.password, cfg.maxFailures),
      cfg_(std::move(cfg)),
      sandbox_(cfg_.sandbox) {
  desktop_.setLabel(cfg_.name.empty() ? cfg_.id : cfg_.name);
  desktop_.setRealistic(cfg_.realistic);
  setFaults(this);
  setProofLimit(std::chrono::milliseconds(cfg_.proofLimitMs));
}

net::thread_pool& SimComputer::painter() {
  if (!painter_) painter_ = std::make_unique<net::thread_pool>(1);
  return *painter_;
}

void SimComputer::stop() {
  goOffline(true);
  for (auto& s : sessionsAs<SimSession>()) s->abort();
}

void SimComputer::setOnline(bool online) {
  if (online)
    goOnline();
  else
    goOffline(true);
}

std::shared_ptr<protocol::ComputerSession> SimComputer::admit(
    const std::string&, const std::shared_ptr<protocol::WsConn>& conn, int number) {
  return std::make_shared<SimSession>(std::static_pointer_cast<SimComputer>(shared_from_this()),
                                      conn, number);
}

void SimComputer::observe(json entry) {
  log_.push_back(std::move(entry));
  if (log_.size() > 20000) {
    log_.pop_front();
    ++logBase_;
  }
}

json SimComputer::received(std::size_t since) const {
  std::size_t queued = 0;
  for (const auto& s : sessionsAs<SimSession>()) queued += s->queuedBytes();
  json items = json::array();
  for (std::size_t i = std::max(since, logBase_); i < logBase_ + log_.size(); ++i)
    items.push_back(log_[i - logBase_]);
  return json{{"items", items},   {"next", logBase_ + log_.size()}, {"acks", acks},
              {"frames", frames}, {"clipboard", clipboard},         {"sessions", sessionCount()},
              {"queued", queued}, {"password", sessionPassword()}};
}

int SimComputer::sendJson(const json& msg) {
  int n = 0;
  ojson o = ojson::parse(msg.dump());
  for (auto& s : sessionsAs<SimSession>())
    if (s->opened()) {
      s->sendJson(o);
      ++n;
    }
  return n;
}

int SimComputer::switchMonitor(int monitor) {
  int n = 0;
  for (auto& s : sessionsAs<SimSession>())
    if (s->opened()) {
      s->switchMonitor(monitor);
      ++n;
    }
  return n;
}

int SimComputer::animate(bool on) {
  desktop_.animate(on, nowMs());
  int n = 0;
  for (auto& s : sessionsAs<SimSession>())
    if (s->opened()) {
      s->nudge();
      ++n;
    }
  return n;
}

void SimComputer::imageSent(int quality, std::size_t bytes, bool changed) {
  images_.push_back(json{{"quality", quality}, {"bytes", bytes}, {"changed", changed}});
  if (images_.size() > 5000) {
    images_.pop_front();
    ++imagesBase_;
  }
}

json SimComputer::images(std::size_t since) const {
  json items = json::array();
  for (std::size_t i = std::max(since, imagesBase_); i < imagesBase_ + images_.size(); ++i)
    items.push_back(images_[i - imagesBase_]);
  return json{{"items", items}, {"next", imagesBase_ + images_.size()}};
}

int SimComputer::endSharing() {
  int n = 0;
  for (auto& s : sessionsAs<SimSession>()) {
    s->endSharing();
    ++n;
  }
  return n;
}

int SimComputer::decide(bool approve, const std::string& text) {
  int n = 0;
  for (auto& s : sessionsAs<SimSession>())
    if (s->asking()) {
      s->decide(approve, text);
      ++n;
    }
  return n;
}

void SimComputer::log(const std::string& line) { logLine(line); }

void SimComputer::wrongProof(int failures, int limit) {
  logLine("computer " + cfg_.id + ": wrong session password proof (" + std::to_string(failures) +
          " of " + std::to_string(limit) + ")");
}

void SimComputer::passwordChanged() {
  logLine("computer " + cfg_.id + ": too many wrong passwords; the new session password is " +
          sessionPassword());
  observe(json{{"event", "new-password"}, {"password", sessionPassword()}});
}

// ---- misbehaviours ----

bool SimComputer::beforeAccept(const std::function<void(const ojson&)>& sendText) {
  const bool early = take("early-pake"), earlyOnly = take("early-pake-only");
  if (early || earlyOnly) {
    // A share sent before the relay's `joined`, which a viewer must ignore.
    protocol::CpaceInitiator stray(computerId(), sessionPassword());
    sendText(ojson{{"type", "pake"},
                   {"sid", protocol::toBase64(stray.sid())},
                   {"pub", protocol::toBase64(stray.share())}});
  }
  return !earlyOnly;
}

void SimComputer::confirming(protocol::Bytes& tag) {
  if (take("wrong-tag")) tag[0] ^= 0x01;
}

void SimComputer::sealing(protocol::SealedChannel& channel) {
  if (take("counter-gap")) channel.skipCounter();
}

void SimComputer::sealed(protocol::Bytes& message) {
  if (take("flip-bit")) message[8] ^= 0x04;
}

std::optional<ojson> SimComputer::refuseUpload() {
  if (take("file-refuse"))
    return ojson{{"type", "file"}, {"action", "error"}, {"error", "O usuário recusou o arquivo."}};
  if (take("file-refuse-silent")) return ojson{{"type", "file"}, {"action", "error"}};
  return std::nullopt;
}

void SimComputer::handling(const json&) {
  if (take("handler-throws")) throw std::runtime_error("a handler failed on purpose");
}

protocol::FaultHooks::DownloadFaults SimComputer::download() {
  DownloadFaults f;
  f.noName = take("download-noname");
  f.endEarly = take("download-early-end");
  f.hold = take("download-hold");
  return f;
}

}  // namespace talvora::devcloud
