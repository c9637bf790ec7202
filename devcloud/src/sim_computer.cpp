#include "sim_computer.h"

#include <algorithm>
#include <chrono>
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

void logLine(const std::string& s) { std::cerr << "devcloud: " << s << std::endl; }

// The video encoder's threads: VP9 codes a 1080p frame's tile columns in parallel, about
// half the time of one thread (bench/video-encode).
constexpr int kEncoderThreads = 4;

}  // namespace

// One viewer served by a simulated computer, from the relay's pairing to the end of the
// connection; the exchange, the channel and files are the shared ComputerSession's.
class SimSession : public protocol::ComputerSession {
 public:
  SimSession(std::shared_ptr<SimComputer> simComputer, std::shared_ptr<protocol::WsConn> conn,
             int number)
      : ComputerSession(*simComputer, std::move(conn), number),
        simComputer_(std::move(simComputer)),
        frameTimer_(simComputer_->io()),
        permitTimer_(simComputer_->io()),
        stream_(streamSettings(simComputer_->config())),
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
    if (m >= 0 && m < static_cast<int>(simComputer_->config().monitors.size())) monitor_ = m;
    sendScreen();
    lastVersion_ = ~0ull;
    prepared_.reset();
    kick();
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
  void nudge() {
    stream_.changeLikely(nowMs());
    kick();
  }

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
    const auto& cfg = simComputer_->config();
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
    kick();
  }

  void sendScreen() {
    const auto& cfg = simComputer_->config();
    auto [w, h] = cfg.monitors[monitor_];
    ComputerSession::sendScreen(
        {w, h, cfg.platform, cfg.caps, cfg.monitors.size(), monitor_,
         cfg.video ? protocol::videoCodecsOffered() : std::vector<std::string>{}});
    stream_.screenSent(nowMs());
  }

  // ---- the screen ----
  // ScreenStream decides when the desktop is looked at and how it goes: as JPEG images, one
  // at a time, the next after the viewer's ack, at most `fps` a second, at a quality that
  // follows the line, once more sharp when the screen has been still for a moment and again
  // when the clock it shows moves (with a fixed quality, once a second); or, for a viewer
  // that asked, as video frames. Looking costs nothing (the desktop's version tells what
  // changed); what is sent is drawn and encoded on the painter thread, one job at a time.

  void kick() {
    if (phase_ != Phase::Open || busy_) return;
    const std::int64_t now = nowMs();
    auto& d = simComputer_->desktop();
    d.advance(now);
    // The last image has been written once the connection no longer holds it.
    if (std::exchange(imageUnwritten_, false)) {
      if (imageQueued())
        imageUnwritten_ = true;
      else
        stream_.written(now, std::nullopt);
    }
    stream_.room(!imageQueued() && hasRoom());
    const auto next = stream_.next(now);
    using W = protocol::ScreenStream::Decision::What;
    if (next.what == W::Wait) {
      const int gen = ++frameGen_;
      frameTimer_.expires_after(
          std::chrono::milliseconds(std::max<std::int64_t>(0, next.at - now)));
      frameTimer_.async_wait([weak = weak_from_this(), gen](error_code ec) {
        auto s = weak.lock();
        if (!ec && s && gen == s->frameGen_) s->kick();
      });
      return;
    }
    if (next.what != W::Capture) return;
    using Change = protocol::ScreenStream::Change;
    const std::string clock = localClock();
    Change change = Change::None;
    if (d.version() != lastVersion_ || d.animating())
      change = Change::Changed;
    else if (d.shownClock(clock) != d.shownClock(lastClock_))
      change = Change::Detail;
    auto how = stream_.captured(now, change);
    if (!how) return kick();
    if (how->video) return encodeVideo(*how, now, clock);
    sendImage(how->quality, change == Change::Changed, clock);
  }

  // Sends the desktop as it is now as a JPEG image. The image drawn ahead while the last one
  // travelled goes only when nothing has happened since it was drawn; otherwise the image is
  // drawn now and goes when it is ready.
  void sendImage(int quality, bool changed, const std::string& clock) {
    auto& d = simComputer_->desktop();
    if (!simComputer_->imageInstead.empty())
      return transmit(Prepared{d.version(), monitor_, clock, quality, simComputer_->imageInstead},
                      changed);
    std::optional<Prepared> ready = std::exchange(prepared_, std::nullopt);
    if (ready && ready->monitor == monitor_ && ready->version == d.version() &&
        ready->clock == clock && (changed || ready->quality == quality))
      return transmit(std::move(*ready), changed);
    busy_ = true;
    paint(Prepared{d.version(), monitor_, clock, quality, {}},
          [changed](SimSession& s, Prepared job) {
            s.busy_ = false;
            s.transmit(std::move(job), changed);
          });
  }

  void roomAgain() override { kick(); }

  void transmit(Prepared job, bool changed) {
    if (phase_ != Phase::Open) return;
    // Drawn for a monitor no longer shown, or while the viewer turned to video: the stream
    // asks again.
    if (job.jpeg.empty() || job.monitor != monitor_ ||
        stream_.mode() != protocol::ScreenStream::Mode::Jpeg)
      return kick();
    lastVersion_ = job.version;
    lastClock_ = job.clock;
    ++simComputer_->frames;
    simComputer_->imageSent(job.quality, job.jpeg.size(), changed);
    stream_.sentImage(nowMs(), job.jpeg.size(), job.quality, changed);
    imageUnwritten_ = true;
    sealImage(job.jpeg);
    kick();
  }

  // Draws and encodes `job` on the painter thread, then hands it to `done` on the session's
  // thread (unless the session has ended).
  template <class Done>
  void paint(Prepared job, Done done) {
    const auto& cfg = simComputer_->config();
    auto [w, h] = cfg.monitors[static_cast<std::size_t>(job.monitor)];
    net::post(simComputer_->painter(),
              [weak = weak_from_this(), &io = simComputer_->io(), desktop = simComputer_->desktop(),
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
    if (preparing_ || preparedForLast_ || phase_ != Phase::Open ||
        simComputer_->desktop().animating() || !simComputer_->imageInstead.empty())
      return;
    preparing_ = true;
    preparedForLast_ = true;
    auto& d = simComputer_->desktop();
    paint(
        Prepared{d.version(), monitor_, localClock(), stream_.pacing().quality(nowMs(), true), {}},
        [](SimSession& s, Prepared job) {
          s.preparing_ = false;
          if (s.phase_ != Phase::Open || job.jpeg.empty()) return;
          s.prepared_ = std::move(job);
        });
  }

  // ---- the screen as video ----
  // While the viewer takes video, ScreenStream keeps several frames in flight within what the
  // line delivers in a round trip, the encoder's target following the measured rate, key
  // frames at the start, after `screen` and on request, one refinement of a still screen and
  // then nothing until it changes. The pictures are drawn and encoded on the painter thread
  // by the session's one encoder; what changed is found by comparing each picture with the
  // last.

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
    bool drop = false;  // the encoder gives this frame back empty (a misbehaviour)
    // Out:
    std::string frame, error;
    bool key = false;
  };

  void onVideo(const json& j) {
    if (!simComputer_->config().video) return;
    auto req = protocol::parseVideoRequest(j);
    if (!req) return;
    const std::int64_t now = nowMs();
    using A = protocol::VideoRequest::Action;
    if (req->action == A::Key) {
      stream_.keyRequested(now);
      return kick();
    }
    if (req->action == A::Stop) return stopVideo();
    const protocol::Codec c = stream_.videoStart(now, req->codecs);
    sendJson(protocol::videoAnswer(c));
    if (c == protocol::Codec::Jpeg) return;
    prepared_.reset();
    kick();
  }

  // Back to JPEG images, from a full one.
  void stopVideo(bool answer = true) {
    const bool was = stream_.mode() == protocol::ScreenStream::Mode::Video;
    stream_.videoStop(nowMs());
    if (answer && (was || simComputer_->config().video))
      sendJson(protocol::videoAnswer(protocol::Codec::Jpeg));
    lastVersion_ = ~0ull;
    prepared_.reset();
    kick();
  }

  // Every `ack` goes to the stream: a plain one acknowledges the image in flight (or, while
  // video is on, the oldest frame), one with `seq` the video frames up to it.
  void screenAck(std::optional<std::uint32_t> seq) override {
    ++simComputer_->acks;
    preparedForLast_ = false;
    stream_.acked(nowMs(), seq);
    kick();
  }
  void imageAck() override { screenAck(std::nullopt); }

  void encodeVideo(const protocol::ScreenStream::Decision& how, std::int64_t now,
                   const std::string& clock) {
    auto& d = simComputer_->desktop();
    const auto& cfg = simComputer_->config();
    auto [w, h] = cfg.monitors[static_cast<std::size_t>(monitor_)];
    busy_ = true;
    VideoJob job{d.version(), monitor_, w, h, clock, how, now, false, {}, {}, false};
    job.drop = !how.key && !how.sharp && simComputer_->take("video-drop");
    net::post(simComputer_->painter(),
              [weak = weak_from_this(), &io = simComputer_->io(), desktop = d, work = video_,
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
      auto made = protocol::VideoEncoder::create({.codec = codec,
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
    // A key frame and a refinement code the whole picture; another frame only what changed.
    protocol::ActiveMap changed;
    if (!key && !job.how.sharp && work.last.width() == job.w && work.last.height() == job.h)
      changed = protocol::changedBlocks(work.last, work.next);
    auto f = job.drop
                 ? protocol::Result<protocol::VideoEncoder::Frame>(protocol::VideoEncoder::Frame{})
                 : work.encoder->encode(work.next, job.at,
                                        {.key = key,
                                         .sharp = job.how.sharp,
                                         .active = changed.blocks.empty() ? nullptr : &changed});
    if (!f) {
      job.error = f.error();
      work.encoder.reset();
      return;
    }
    // The next change map is taken against the last picture the viewer gets: a frame that
    // came out empty is not sent, so the next one codes everything.
    if (f->data.empty())
      work.last = {};
    else
      std::swap(work.last, work.next);
    job.frame = std::move(f->data);
    job.key = f->key;
  }

  void encoded(VideoJob job) {
    busy_ = false;
    if (phase_ != Phase::Open || stream_.mode() != protocol::ScreenStream::Mode::Video)
      return kick();
    if (!job.error.empty()) {
      simComputer_->log("computer " + simComputer_->config().id + ": video fails (" + job.error +
                        "); back to JPEG images");
      return stopVideo();
    }
    // A frame of another monitor: a key frame of this one follows (`screen` asked for it).
    if (job.monitor != monitor_ || job.frame.empty()) return kick();
    const std::int64_t now = nowMs();
    lastVersion_ = job.version;
    lastClock_ = job.clock;
    ++simComputer_->frames;
    simComputer_->imageSent(0, job.frame.size(), !job.how.sharp);
    const std::uint32_t seq = stream_.sentVideo(now, job.frame.size(), job.key);
    protocol::VideoHeader header{job.key, seq, static_cast<std::uint16_t>(job.w),
                                 static_cast<std::uint16_t>(job.h)};
    // A frame whose body is zeros keeps a valid header but fails to decode: neither VP9's
    // frame marker nor VP8's key frame start code is there.
    if (simComputer_->corruptsVideo()) std::fill(job.frame.begin(), job.frame.end(), '\0');
    sealVideo(header, job.frame, [weak = weak_from_this()](std::uint32_t written) {
      if (auto s = weak.lock()) s->stream_.written(nowMs(), written);
    });
    kick();
  }

  void onOther(const json& j, const std::string& type, const std::string& action) override {
    const auto& cfg = simComputer_->config();
    if (type == "input") {
      onInput(j, action);
    } else if (type == "clipboard" && j.contains("text") && j["text"].is_string()) {
      simComputer_->clipboard = j["text"].get<std::string>();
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
    auto [w, h] = simComputer_->config().monitors[monitor_];
    int x = bounded(j, "x", 0, w - 1);
    int y = bounded(j, "y", 0, h - 1);
    auto& d = simComputer_->desktop();
    if (action == "move") d.pointer(x, y);
    if (action == "down" || action == "up") d.button(str(j, "key"), action == "down", x, y);
    if (action == "wheel") d.wheel(0, bounded(j, "delta", -100000, 100000));
    if (action == "hwheel") d.wheel(bounded(j, "delta", -100000, 100000), 0);
    if (action == "keydown" || action == "keyup") d.key(str(j, "key"), action == "keydown");
    if (action == "text") d.text(str(j, "text"));
    // Show the change soon rather than at the idle pace; while an image travels, the next
    // one is drawn ahead.
    stream_.changeLikely(nowMs());
    if (stream_.mode() == protocol::ScreenStream::Mode::Jpeg && stream_.framesInFlight() > 0)
      prepareNext();
    kick();
  }

  void closed(Phase) override {
    frameTimer_.cancel();
    permitTimer_.cancel();
  }

  std::shared_ptr<SimComputer> simComputer_;
  int monitor_ = 0;
  std::uint64_t lastVersion_ = ~0ull;  // the desktop's version in the last frame sent
  std::string lastClock_;              // the clock in the last frame sent
  int frameGen_ = 0;
  net::steady_timer frameTimer_, permitTimer_;
  std::optional<Prepared> prepared_;  // drawn ahead while the last image travelled
  bool preparing_ = false, preparedForLast_ = false;
  bool busy_ = false;            // an image or frame is being drawn and encoded
  bool imageUnwritten_ = false;  // the last image is still in the connection's queue
  protocol::ScreenStream stream_;
  std::shared_ptr<VideoWork> video_;
};

SimComputer::SimComputer(net::io_context& io, tcp::endpoint relay, std::string computerPath,
                         SimConfig cfg)
    : Computer(io,
               Line{relay, std::move(computerPath), cfg.id, cfg.computerToken,
                    std::chrono::milliseconds(300)},
               cfg.password, cfg.maxFailures),
      cfg_(std::move(cfg)),
      sandbox_(cfg_.sandbox) {
  desktop_.setLabel(cfg_.name.empty() ? cfg_.id : cfg_.name);
  desktop_.setRealistic(cfg_.realistic);
  setFaults(this);
  setObserver(this);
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
