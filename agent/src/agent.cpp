#include "agent.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <utility>

#include "chat_pacer.h"
#include "encoder_thread.h"
#include "protocol/codec.h"
#include "protocol/computer_session.h"
#include "protocol/messages.h"
#include "protocol/screen_stream.h"
#include "protocol/sealed_channel.h"
#include "protocol/utf8.h"
#include "protocol/ws_conn.h"
#include "terminal.h"

extern char** environ;

namespace talvora::agent {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using protocol::error_code;
using protocol::grouped;
using protocol::nowMs;
using protocol::num;
using protocol::str;
using protocol::WsConn;
namespace kind = protocol::kind;

namespace {

void logLine(const std::string& s) { std::cerr << "agent: " << s << std::endl; }

constexpr const char* kBusy = "Este computador já está em uma sessão.";
constexpr std::size_t kMaxText = 16;

// How often the technician's chat may reach the person (ChatPacer): lines on the terminal,
// and desktop notifications, of which one runs at a time.
constexpr ChatPacer::Limits kChatLines{5, 1000};
constexpr ChatPacer::Limits kChatNotices{2, 5000};
// As long as a page's chat message may be (2000 UTF-16 code units): more is cut.
constexpr std::size_t kChatUnits = 2000;

// Threads of libvpx's own per encode: two keep a scrolling 1080p screen's frame within the
// frame interval on a busy machine.
constexpr int kEncoderThreads = 2;

// A session's video encoder, touched by the encoder thread alone.
struct EncoderSlot {
  std::unique_ptr<protocol::VideoEncoder> encoder;
};

// Runs `done` on `io` once the started program `pid` has ended, reaped. Where SIGCHLD is
// ignored (as the agent has it) the kernel reaps it, and waitpid finds no child any more.
void whenEnded(net::io_context& io, pid_t pid, std::function<void()> done) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
  if (fd >= 0) {
    auto watch = std::make_shared<net::posix::stream_descriptor>(io, fd);
    watch->async_wait(net::posix::stream_descriptor::wait_read,
                      [watch, pid, done = std::move(done)](error_code) {
                        (void)waitpid(pid, nullptr, WNOHANG);
                        done();
                      });
    return;
  }
  // Without pidfd (or gone already): asked again every 100 ms. `done` runs from the loop even
  // then, never before this returns.
  if (waitpid(pid, nullptr, WNOHANG) != 0) {
    net::post(io, std::move(done));
    return;
  }
  auto timer = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(100));
  timer->async_wait([timer, &io, pid, done = std::move(done)](error_code ec) mutable {
    if (!ec) whenEnded(io, pid, std::move(done));
  });
}

// Shows a chat message on the desktop too, when notify-send is installed: true when it was
// started, and then `ended` runs on `io` once it has ended.
bool notifyDesktop(net::io_context& io, const std::string& text, std::function<void()> ended) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  bool found = false;
  std::string dirs = path;
  for (std::size_t start = 0; start <= dirs.size() && !found;) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/notify-send";
    found = access(candidate.c_str(), X_OK) == 0;
    start = end + 1;
  }
  if (!found) return false;
  // "--": a message that starts with "-" is text, not an option.
  const char* argv[] = {"notify-send", "--", "Talvora Remote", text.c_str(), nullptr};
  // It inherits the standard streams only: never the relay's sockets, the display's
  // connection or a file being sent.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  const int failed =
      posix_spawnp(&pid, "notify-send", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) {
    logLine("notify-send could not be started");
    return false;
  }
  whenEnded(io, pid, std::move(ended));
  return true;
}

}  // namespace

std::optional<RelayAddress> parseRelayUrl(const std::string& url) {
  RelayAddress a;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    a.secure = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  a.path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!a.path.empty() && a.path.back() == '/') a.path.pop_back();
  auto colon = authority.rfind(':');
  if (colon == std::string::npos ||
      (authority.find(']') != std::string::npos && colon < authority.find(']'))) {
    a.host = authority;
    a.port = a.secure ? "443" : "80";
  } else {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  }
  if (a.host.size() > 1 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty() || a.port.empty() ||
      a.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  // Without TLS the token and everything else would cross the network in the clear.
  if (!a.secure && a.host != "127.0.0.1") return std::nullopt;
  return a;
}

// One viewer, from the relay's pairing to the end of its connection. The exchange, the
// channel and files are the shared ComputerSession's; this adds the person's permission, the
// real screen, input, clipboard, chat and monitors.
class DesktopSession : public protocol::ComputerSession {
 public:
  DesktopSession(std::shared_ptr<DesktopAgent> agent, std::shared_ptr<WsConn> conn, int number,
                 std::string by)
      : ComputerSession(*agent, std::move(conn), number),
        agent_(std::move(agent)),
        by_(terminalSafe(by)),
        stream_(streamSettings(agent_->options())),
        frameTimer_(agent_->io()),
        linesTimer_(agent_->io()),
        noticesTimer_(agent_->io()) {}

  void decide(bool approve) {
    if (phase_ != Phase::Asking) return;
    if (approve) return openSession();
    agent_->say("Access refused.");
    deny("A pessoa no computador remoto recusou o acesso.");
  }

 private:
  std::weak_ptr<DesktopSession> self() {
    return std::static_pointer_cast<DesktopSession>(shared_from_this());
  }

  void proven() override {
    // Two technicians who both know the password: the first one the person sees wins, and
    // the person is never asked about two at once.
    if (agent_->askingOrOpen(this)) return deny(kBusy);
    if (agent_->options().permission == "approve") return openSession();
    agent_->say("The technician " + by_ + " asks to see and control this computer. Allow? [y/N]");
  }

  void openSession() {
    // Whatever an earlier viewer sent is not typed for this one.
    agent_->display().dropInput();
    phase_ = Phase::Open;
    event("open");
    agent_->say("Sharing this screen with " + by_ +
                ". Type a message to chat, or \"stop\" to end.");
    // The first capture tells the size; `screen` goes out before its image.
    stream_.opened(nowMs());
    pump();
  }

  static protocol::ScreenStream::Settings streamSettings(const AgentOptions& opt) {
    protocol::ScreenStream::Settings s;
    s.jpeg = protocol::ImagePacing::Settings{.fixed = opt.quality, .top = 70};
    s.fps = opt.fps;
    s.videoFps = opt.fps;
    s.codecs = opt.codecs;
    return s;
  }

  void sendScreen() {
    if (monitors_.empty()) return;  // nothing captured yet: the first capture announces it
    const auto& mon = monitors_[static_cast<std::size_t>(monitor_)];
    ComputerSession::sendScreen(
        {mon.width,
         mon.height,
         "linux",
         {"file", "clipboard", "download", "monitors", "chat"},
         monitors_.size(),
         monitor_,
         stream_.offersVideo() ? agent_->options().codecs : std::vector<std::string>{}});
    announced_ = true;
    // The next frame is a full image or a key frame of this screen; a frame encoded before
    // is not sent.
    stream_.screenSent(nowMs());
    ++videoGen_;
    lastJpeg_.clear();
    lastPicture_.reset();
  }

  // ---- the screen ----
  // The ScreenStream decides when the screen is captured and how it goes: as JPEG images,
  // one at a time at the viewer's acks, at the quality the line allows; or, once the viewer
  // asked for video, as frames of a VP9 or VP8 stream, a few in flight, at the bitrate the
  // line allows. An unchanged screen sends nothing new, only once more sharp (a refinement)
  // when it has been still a moment. Captures (and their conversion for video) run on the
  // display's thread, video encoding on the agent's encoder thread; their results come back
  // here.
  void pump() {
    if (phase_ != Phase::Open || capturing_ || encoding_) return;
    const std::int64_t now = nowMs();
    if (now < retryAt_) return later(retryAt_ - now);
    stream_.room(hasRoom() && !imageQueued());
    const auto d = stream_.next(now);
    if (d.what == protocol::ScreenStream::Decision::What::Wait) return later(d.at - now);
    if (d.what != protocol::ScreenStream::Decision::What::Capture) return;
    capturing_ = true;
    const int gen = captureGen_;
    // What the stream will want sent whatever the capture finds needs an image of this screen:
    // the JPEG or the picture of an unchanged screen is the last one, if there is one.
    const bool force = std::exchange(forceNext_, false) || d.sharp ||
                       (d.video ? d.key || !lastPicture_ : lastJpeg_.empty());
    auto& io = agent_->io();
    agent_->display().capture(CaptureAsk{monitor_, force, d.quality, d.video},
                              [weak = self(), gen, &io](Frame f) {
                                protocol::net::post(io, [weak, gen, f = std::move(f)]() mutable {
                                  if (auto s = weak.lock()) s->onCaptured(gen, std::move(f));
                                });
                              });
  }

  void onCaptured(int gen, Frame f) {
    capturing_ = false;
    if (phase_ != Phase::Open) return;
    const std::int64_t now = nowMs();
    if (gen != captureGen_) {  // the monitor changed meanwhile
      stream_.cancelled(now);
      return pump();
    }
    if (!f.error.empty()) {
      if (!warned_) logLine(f.error);
      warned_ = true;
      stream_.cancelled(now);
      forceNext_ = true;
      retryAt_ = now + 500;
      return later(500);
    }
    warned_ = false;
    if (!announced_ || f.monitors != monitors_ || f.monitor != monitor_) {
      monitors_ = f.monitors;
      monitor_ = f.monitor;
      if (auto wanted = std::exchange(wantedMonitor_, std::nullopt)) {
        stream_.cancelled(now);
        return switchMonitor(*wanted);
      }
      sendScreen();
    }
    // The last image and picture show the screen as the last capture saw it: an unchanged
    // capture leaves them right, a changed one of the other kind leaves them behind.
    if (!f.jpeg.empty())
      lastJpeg_ = std::move(f.jpeg);
    else if (!f.unchanged)
      lastJpeg_.clear();
    if (f.picture)
      lastPicture_ = std::move(f.picture);
    else if (!f.unchanged)
      lastPicture_.reset();
    const auto d = stream_.captured(now, !f.unchanged);
    if (!d) return pump();
    if (!d->video) {
      // Nothing to send yet (an image of this screen is still to be made): the stream asks
      // again, and that capture is forced.
      if (lastJpeg_.empty()) return pump();
      send(lastJpeg_, d->quality, !f.unchanged);
      return pump();
    }
    if (!lastPicture_ || lastPicture_->width() != f.width || lastPicture_->height() != f.height) {
      lastPicture_.reset();
      return pump();
    }
    // A key frame or a refinement codes the whole picture; any other frame only the blocks
    // that changed.
    std::optional<protocol::ActiveMap> active;
    if (!d->key && !d->sharp) active = std::move(f.changed);
    encode(*d, std::move(active));
  }

  void later(std::int64_t ms) {
    const int gen = ++timerGen_;
    frameTimer_.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, ms)));
    frameTimer_.async_wait([weak = self(), gen](error_code ec) {
      auto s = weak.lock();
      if (ec || !s || gen != s->timerGen_) return;
      s->pump();
    });
  }

  void send(const std::string& jpeg, int quality, bool changed) {
    stream_.sentImage(nowMs(), jpeg.size(), quality, changed);
    jpegWriting_ = true;
    sealImage(jpeg);
  }

  // ---- video ----
  // What the encoder thread gives back.
  struct Encoded {
    std::string data, error;
    bool key = false;
    int width = 0, height = 0;
  };

  void encode(const protocol::ScreenStream::Decision& d,
              std::optional<protocol::ActiveMap> changed) {
    encoding_ = true;
    const int gen = videoGen_;
    protocol::VideoEncoder::Settings settings;
    settings.codec = stream_.codec();
    settings.width = lastPicture_->width();
    settings.height = lastPicture_->height();
    settings.kbps = d.kbps;
    settings.fps = std::clamp(agent_->options().fps, 1, 60);
    settings.threads = kEncoderThreads;
    auto& io = agent_->io();
    agent_->encoderThread().post([weak = self(), slot = encoder_, picture = lastPicture_,
                                  changed = std::move(changed), settings, key = d.key || keyNext_,
                                  sharp = d.sharp, gen, &io] {
      // A session that ended has nothing more encoded.
      if (weak.expired()) return;
      Encoded out;
      out.width = settings.width;
      out.height = settings.height;
      auto& enc = slot->encoder;
      if (enc &&
          (enc->settings().codec != settings.codec || enc->settings().width != settings.width ||
           enc->settings().height != settings.height))
        enc.reset();
      bool fresh = false;
      if (!enc) {
        auto made = protocol::VideoEncoder::create(settings);
        if (made)
          enc = std::move(*made);
        else
          out.error = made.error();
        fresh = true;
      }
      if (enc) {
        if (enc->bitrate() != settings.kbps && !enc->setBitrate(settings.kbps))
          out.error = "the video encoder's bitrate cannot be changed";
        protocol::VideoEncoder::Options o;
        o.key = key || fresh;  // a new encoder starts from a key frame
        o.sharp = sharp;
        o.active = changed ? &*changed : nullptr;
        auto r = enc->encode(*picture, nowMs(), o);
        if (r) {
          out.data = std::move(r->data);
          out.key = r->key;
        } else {
          out.error = r.error();
        }
      }
      protocol::net::post(io, [weak, gen, out = std::move(out)]() mutable {
        if (auto s = weak.lock()) s->onEncoded(gen, std::move(out));
      });
    });
  }

  void onEncoded(int gen, Encoded e) {
    encoding_ = false;
    if (phase_ != Phase::Open) return;
    const std::int64_t now = nowMs();
    // Encoded for what is no longer shown (video stopped, another `screen` went out): a key
    // frame follows anyway.
    if (gen != videoGen_ || stream_.mode() != protocol::ScreenStream::Mode::Video) return pump();
    if (!e.error.empty()) return videoFailed(e.error);
    if (e.data.empty()) {  // the encoder dropped it: the next capture tries again
      forceNext_ = true;
      return pump();
    }
    if (e.key) keyNext_ = false;
    const std::uint32_t seq = stream_.sentVideo(now, e.data.size(), e.key);
    // Written, it may have reached the viewer; roomAgain() follows.
    sealVideo(
        {e.key, seq, static_cast<std::uint16_t>(e.width), static_cast<std::uint16_t>(e.height)},
        e.data, [weak = self()](std::uint32_t written) {
          if (auto s = weak.lock()) s->stream_.written(nowMs(), written);
        });
    pump();
  }

  // The encoder cannot be made or failed: JPEG for the rest of the session.
  void videoFailed(const std::string& why) {
    logLine("the screen goes as JPEG images: " + why);
    stream_.encoderFailed(nowMs());
    endVideo();
  }

  void endVideo() {
    ++videoGen_;
    encoder_ = std::make_shared<EncoderSlot>();  // the old one goes with its last job
    lastPicture_.reset();
    forceNext_ = true;
    sendJson(protocol::videoAnswer(protocol::Codec::Jpeg));
    pump();
  }

  void onVideo(const json& j) {
    // A computer that offers no video ignores all of it.
    if (!stream_.offersVideo()) return;
    const auto r = protocol::parseVideoRequest(j);
    if (!r) return;
    const std::int64_t now = nowMs();
    switch (r->action) {
      case protocol::VideoRequest::Action::Start: {
        const bool was = stream_.mode() == protocol::ScreenStream::Mode::Video;
        const protocol::Codec c = stream_.videoStart(now, r->codecs);
        if (c == protocol::Codec::Jpeg) {
          sendJson(protocol::videoAnswer(c));
          break;
        }
        // The answer is followed by a key frame, also when video was on already: a frame
        // encoded before it is not sent, and the next is a key frame whatever is in flight.
        ++videoGen_;
        keyNext_ = was;
        sendJson(protocol::videoAnswer(c));
        break;
      }
      case protocol::VideoRequest::Action::Key:
        stream_.keyRequested(now);
        break;
      case protocol::VideoRequest::Action::Stop:
        if (stream_.mode() != protocol::ScreenStream::Mode::Video) {
          stream_.videoStop(now);
          sendJson(protocol::videoAnswer(protocol::Codec::Jpeg));
          break;
        }
        stream_.videoStop(now);
        return endVideo();
    }
    pump();
  }

  // An ack counts for no more than what the connection has written (the stream keeps that
  // account); a `seq` is the viewer's claim, nothing more.
  void imageAck() override { screenAck(std::nullopt); }
  void screenAck(std::optional<std::uint32_t> seq) override {
    stream_.acked(nowMs(), seq);
    pump();
  }

  void roomAgain() override {
    if (jpegWriting_ && !imageQueued()) {
      jpegWriting_ = false;
      stream_.written(nowMs(), std::nullopt);
    }
    if (pendingClipboard_ && hasRoom())
      sendJson(
          ojson{{"type", "clipboard"}, {"text", *std::exchange(pendingClipboard_, std::nullopt)}});
    pump();
  }

 public:
  // The desktop's clipboard, sent when the connection has room; while it waits, a newer
  // text replaces the older one.
  void offerClipboard(const std::string& text) {
    pendingClipboard_ = text;
    roomAgain();
  }

 private:
  void switchMonitor(int m) {
    // Before the first capture the monitors are not known: the choice waits for it.
    if (monitors_.empty()) {
      wantedMonitor_ = m;
      return;
    }
    if (m < 0 || m >= static_cast<int>(monitors_.size())) m = monitor_;
    monitor_ = m;
    ++captureGen_;
    sendScreen();
    forceNext_ = true;
    pump();
  }

  void onOther(const json& j, const std::string& type, const std::string&) override {
    if (type == "video") return onVideo(j);
    if (type == "input") {
      if (agent_->stopped()) return;  // the person said stop: nothing more is typed
      // What the viewer does shows on the screen soon: looked at without the still screen's
      // wait.
      stream_.changeLikely(nowMs());
      pump();
      // A viewer sends at most 16 characters at a time; more is not typing but a flood.
      if (str(j, "action") == "text" && protocol::codePoints(str(j, "text")) > kMaxText) {
        if (!warnedText_) logLine("a text input longer than 16 characters was refused");
        warnedText_ = true;
        return;
      }
      const std::string action = str(j, "action");
      if (action == "wheel" || action == "hwheel") {
        // Whole clicks only; what is left of one waits for the next step on the same axis.
        const int clicks = wheel_[action == "hwheel"].clicks(num(j, "delta"));
        if (clicks == 0) return;
        json whole = j;
        whole["delta"] = clicks * 120;
        return agent_->display().input(std::move(whole), monitor_);
      }
      agent_->display().input(j, monitor_);
    } else if (type == "clipboard" && j.contains("text") && j["text"].is_string()) {
      agent_->display().setClipboard(j["text"].get<std::string>());
    } else if (type == "chat" && j.contains("text") && j["text"].is_string()) {
      const std::string t(protocol::utf16Cut(j["text"].get_ref<const std::string&>(), kChatUnits));
      lines_.add(t);
      notices_.add(t);
      showLines();
      showNotices();
    } else if (type == "monitor") {
      switchMonitor(static_cast<int>(std::clamp(num(j, "monitor"), -1.0, 1000.0)));
    }
  }

  // ---- chat ----
  // A flood reaches the person as a few lines and notifications (ChatPacer), the rest
  // counted in the next one.
  void showLines() {
    if (auto s = lines_.take(nowMs())) {
      if (s->unshown)
        agent_->say("\u2026 " + std::to_string(s->unshown) +
                    (s->unshown == 1 ? " more message" : " more messages") +
                    " from the technician, not shown");
      agent_->say("Technician: " + terminalSafe(s->text));
    } else if (auto due = lines_.due()) {
      showAt(linesTimer_, linesArmed_, *due, &DesktopSession::showLines);
    }
  }

  void showNotices() {
    if (auto due = notices_.show(nowMs()))
      showAt(noticesTimer_, noticesArmed_, *due, &DesktopSession::showNotices);
  }

  // Starts notify-send for the notifications (NoticePacer); at its end the next may go.
  bool startNotifier(const std::string& body, std::function<void()> ended) {
    return notifyDesktop(agent_->io(), body, [weak = self(), ended = std::move(ended)] {
      if (auto me = weak.lock()) {
        ended();
        me->showNotices();
      }
    });
  }

  // Runs `show` at `due` (ms on the steady clock) unless the timer is set already.
  void showAt(net::steady_timer& timer, bool& armed, std::int64_t due,
              void (DesktopSession::*show)()) {
    if (armed) return;
    armed = true;
    timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, due - nowMs())));
    timer.async_wait([weak = self(), &armed, show](error_code ec) {
      auto me = weak.lock();
      if (ec || !me) return;
      armed = false;
      ((*me).*show)();
    });
  }

  void closed(Phase was) override {
    frameTimer_.cancel();
    ++videoGen_;
    encoder_.reset();  // its last job lets go of the encoder
    linesTimer_.cancel();
    noticesTimer_.cancel();
    if (was == Phase::Open || was == Phase::Asking)
      agent_->say("The session with " + by_ + " ended.");
    if (was == Phase::Open) agent_->display().releaseAll();
  }

  std::shared_ptr<DesktopAgent> agent_;
  std::string by_;
  std::vector<Monitor> monitors_;
  int monitor_ = 0;
  bool announced_ = false, capturing_ = false, encoding_ = false, forceNext_ = false,
       warned_ = false, warnedText_ = false;
  bool jpegWriting_ = false;  // an image sealed, not yet written
  bool keyNext_ = false;      // the next video frame is a key frame (a repeated `start`)
  std::optional<std::string> pendingClipboard_;
  std::string lastJpeg_;                                    // of the last capture, if JPEG
  std::shared_ptr<const protocol::I420Image> lastPicture_;  // of the last capture, if video
  std::int64_t retryAt_ = 0;  // after a failed capture, the next one not before
  int captureGen_ = 0, timerGen_ = 0, videoGen_ = 0;
  protocol::ScreenStream stream_;
  // The encoder, made and used on the agent's encoder thread only; one per session, made
  // anew for another codec or size.
  std::shared_ptr<EncoderSlot> encoder_ = std::make_shared<EncoderSlot>();
  std::optional<int> wantedMonitor_;  // a `monitor` that came before the first capture
  WheelAxis wheel_[2];                // vertical, horizontal
  protocol::net::steady_timer frameTimer_;
  ChatPacer lines_{kChatLines};
  NoticePacer notices_{kChatNotices, [this](const std::string& body, std::function<void()> ended) {
                         return startNotifier(body, std::move(ended));
                       }};
  net::steady_timer linesTimer_, noticesTimer_;
  bool linesArmed_ = false, noticesArmed_ = false;
};

namespace {

// A password given on the command line, else one drawn now.
std::string firstPassword(const AgentOptions& opt) {
  return opt.password.empty() ? protocol::randomDigits(8) : opt.password;
}

}  // namespace

DesktopAgent::DesktopAgent(net::io_context& io, tcp::endpoint relay, std::string agentPath,
                           AgentOptions opt, Desktop& display, Files& files)
    : Computer(io,
               Line{relay, std::move(agentPath), opt.id, opt.token, std::chrono::milliseconds(500)},
               firstPassword(opt), opt.maxFailures),
      opt_(std::move(opt)),
      display_(display),
      files_(files) {
  setProofLimit(std::chrono::milliseconds(opt_.proofLimitMs));
}

DesktopAgent::~DesktopAgent() = default;

void DesktopAgent::say(const std::string& line) { std::cout << line << std::endl; }

EncoderThread& DesktopAgent::encoderThread() {
  if (!encoder_) encoder_ = std::make_unique<EncoderThread>();
  return *encoder_;
}

void DesktopAgent::showCredentials() {
  say("Computer ID: " + grouped(computerId()));
  say("Session password: " + sessionPassword());
}

void DesktopAgent::start() {
  showCredentials();
  goOnline();
}

void DesktopAgent::relayReached(bool reached) {
  // Said once until the relay answers again.
  if (!reached && !unreachable_) logLine("the relay cannot be reached; trying again");
  unreachable_ = !reached;
}

void DesktopAgent::relayUntrusted(const std::string& why) {
  if (onUntrusted) onUntrusted(why);
}

void DesktopAgent::relaySaid(const json& j) {
  const std::string type = str(j, "type");
  if (type == "ok") {
    if (!announced_) say("Waiting for a technician.");
    announced_ = true;
  } else if (type == "error") {
    goOffline(false);
    if (onRefused) onRefused(str(j, "error"));
  }
}

std::shared_ptr<protocol::ComputerSession> DesktopAgent::admit(const std::string& who,
                                                               const std::shared_ptr<WsConn>& c,
                                                               int number) {
  const std::string by = who.empty() ? "a technician" : who;
  if (busy()) {
    // One technician at a time.
    c->send(true, ojson{{"type", "denied"}, {"error", kBusy}}.dump());
    c->close();
    return nullptr;
  }
  say("A technician (" + terminalSafe(by) + ") is connecting...");
  return std::make_shared<DesktopSession>(
      std::static_pointer_cast<DesktopAgent>(shared_from_this()), c, number, by);
}

void DesktopAgent::stopSharing(std::function<void()> done) {
  stopped_ = true;
  goOffline(false);
  for (auto& s : sessionsAs<DesktopSession>()) s->endSharing();
  display_.releaseAll();
  // The last messages need a moment to leave; the connections close behind them.
  auto timer = std::make_shared<net::steady_timer>(io(), std::chrono::milliseconds(300));
  timer->async_wait([timer, done = std::move(done)](error_code) { done(); });
}

void DesktopAgent::onLine(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  const auto sessions = sessionsAs<DesktopSession>();
  for (auto& s : sessions)
    if (s->asking()) {
      std::string a = line;
      std::transform(a.begin(), a.end(), a.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      s->decide(a == "y" || a == "yes" || a == "s" || a == "sim");
      return;
    }
  if (line.empty()) return;
  // As long as a viewer's own chat line may be, cut where a character ends; a terminal that
  // is not set to UTF-8 shows its stray bytes as U+FFFD.
  const std::string chatLine(protocol::utf16Cut(protocol::utf8Lossy(line), 2000));
  int sent = 0;
  for (auto& s : sessions)
    if (s->opened()) {
      s->sendJson(ojson{{"type", "chat"}, {"text", chatLine}});
      ++sent;
    }
  if (!sent) say("No technician is connected; type \"stop\" to stop sharing.");
}

void DesktopAgent::onDesktopClipboard(const std::string& text) {
  for (auto& s : sessionsAs<DesktopSession>())
    if (s->opened()) s->offerClipboard(text);
}

void DesktopAgent::wrongProof(int failures, int limit) {
  say("A wrong session password was tried (" + std::to_string(failures) + " of " +
      std::to_string(limit) + ").");
}

void DesktopAgent::passwordChanged() {
  say("Too many wrong passwords: there is a new one.");
  say("Session password: " + sessionPassword());
}

void DesktopAgent::log(const std::string& line) { logLine(line); }

std::optional<protocol::UploadFile> DesktopAgent::createUpload(const std::string& wanted) {
  auto file = files_.createUpload(wanted);
  if (!file) {
    logLine("a file could not be stored in " + files_.uploads().string() + " (" +
            std::strerror(errno) + ")");
    return std::nullopt;
  }
  say("Receiving a file: " + terminalSafe(file->path.string()));
  return file;
}

// Only a technician who proved the password and was let in keeps others out: one still at
// the proof holds nothing, or anyone could lock the person out without the password.
bool DesktopAgent::busy() const {
  for (auto& s : sessionsAs<DesktopSession>())
    if (s->opened()) return true;
  return false;
}

bool DesktopAgent::askingOrOpen(const protocol::ComputerSession* except) const {
  for (auto& s : sessionsAs<DesktopSession>())
    if (s.get() != except && (s->opened() || s->asking())) return true;
  return false;
}

}  // namespace talvora::agent
