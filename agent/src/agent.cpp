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
#include "protocol/codec.h"
#include "protocol/computer_session.h"
#include "protocol/image_pacing.h"
#include "protocol/messages.h"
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
        pacing_(protocol::ImagePacing::Settings{.fixed = agent_->options().quality, .top = 70}),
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
    requestCapture(true);
  }

  void sendScreen() {
    if (monitors_.empty()) return;  // nothing captured yet: the first capture announces it
    const auto& mon = monitors_[static_cast<std::size_t>(monitor_)];
    ComputerSession::sendScreen({mon.width,
                                 mon.height,
                                 "linux",
                                 {"file", "clipboard", "download", "monitors", "chat"},
                                 monitors_.size(),
                                 monitor_});
    announced_ = true;
  }

  // ---- screen images ----
  // One image travels at a time. The next is captured and encoded when it may go (at the
  // viewer's ack, no sooner than `fps` allows), so it shows the screen as it is then, at the
  // quality the line allows (ImagePacing). An unchanged screen sends no new image, only once
  // more sharp when it has been still a moment (with a fixed quality: the last image again
  // once a second).
  void requestCapture(bool force = false) {
    if (phase_ != Phase::Open || capturing_ || awaitingAck_) return;
    // The next image waits until the last one has left and the connection has room: a
    // viewer that reads nothing makes no more than one.
    if (imageQueued() || !hasRoom()) {
      waitingRoom_ = true;
      forceNext_ = forceNext_ || force;
      return;
    }
    capturing_ = true;
    const int gen = captureGen_;
    const std::int64_t now = nowMs();
    // A still screen whose sharp image is due is captured again at that quality; still means
    // seen unchanged for the quiet time (a capture at the ack of a slow image that finds no
    // change says nothing of how long the screen has been still).
    const bool sharp = !force && !forceNext_ && !lastJpeg_.empty() && now >= sharpDue();
    const int quality = pacing_.quality(now, !sharp);
    auto& io = agent_->io();
    agent_->display().capture(monitor_, force || forceNext_ || sharp, quality,
                              [weak = self(), gen, quality, sharp, &io](Frame f) {
                                protocol::net::post(io, [weak, gen, quality, sharp, f = std::move(f)]() mutable {
                                  if (auto s = weak.lock()) s->onCaptured(gen, std::move(f), quality, sharp);
                                });
                              });
    forceNext_ = false;
  }

  void onCaptured(int gen, Frame f, int quality, bool sharp) {
    capturing_ = false;
    if (phase_ != Phase::Open) return;
    if (gen != captureGen_) return requestCapture(true);  // the monitor changed meanwhile
    if (!f.error.empty()) {
      if (!warned_) logLine(f.error);
      warned_ = true;
      return later(500, true);
    }
    warned_ = false;
    if (!announced_ || f.monitors != monitors_ || f.monitor != monitor_) {
      monitors_ = f.monitors;
      monitor_ = f.monitor;
      if (auto wanted = std::exchange(wantedMonitor_, std::nullopt)) return switchMonitor(*wanted);
      sendScreen();
      if (f.unchanged) return requestCapture(true);
    }
    const std::int64_t now = nowMs();
    if (f.unchanged) {
      stillSince_ = stillSince_ ? stillSince_ : now;
      if (!pacing_.adapting() && !lastJpeg_.empty() && now - lastSentAt_ >= 1000)
        return send(lastJpeg_, lastQuality_, false);
      // Look again soon after a change, less often the longer the screen stays still, and
      // when the sharp image is due.
      const std::int64_t still = now - stillSince_;
      std::int64_t wait = still < 1000 ? 30 : still < 5000 ? 100 : 200;
      if (pacing_.sharpAt()) wait = std::clamp<std::int64_t>(sharpDue() - now, 0, wait);
      return later(static_cast<int>(wait));
    }
    stillSince_ = 0;
    lastJpeg_ = std::move(f.jpeg);
    send(lastJpeg_, quality, !sharp);
  }

  // When a still screen's sharp image may go (never when none is due).
  std::int64_t sharpDue() const {
    const auto due = pacing_.sharpAt();
    if (!due || !stillSince_) return INT64_MAX;
    return std::max(*due, stillSince_ + pacing_.settings().quietMs);
  }

  void later(int ms, bool force = false) {
    const int gen = ++timerGen_;
    frameTimer_.expires_after(std::chrono::milliseconds(ms));
    frameTimer_.async_wait([weak = self(), gen, force](error_code ec) {
      auto s = weak.lock();
      if (ec || !s || gen != s->timerGen_) return;
      s->requestCapture(force);
    });
  }

  void send(const std::string& jpeg, int quality, bool changed) {
    awaitingAck_ = true;
    lastSentAt_ = nowMs();
    lastQuality_ = quality;
    pacing_.sent(lastSentAt_, jpeg.size(), quality, changed);
    sealImage(jpeg);
  }

  void imageAck() override {
    // An ack of an image still waiting here acknowledges nothing the viewer has seen: it
    // counts once the image has been written, and any number of them count as one.
    if (imageQueued()) {
      ackHeld_ = true;
      return;
    }
    awaitingAck_ = false;
    pacing_.acked(nowMs());
    if (capturing_) return;
    const std::int64_t gap = 1000 / std::max(1, agent_->options().fps) - (nowMs() - lastSentAt_);
    if (gap > 0) return later(static_cast<int>(gap));
    requestCapture();
  }

  void roomAgain() override {
    if (std::exchange(ackHeld_, false)) imageAck();
    if (pendingClipboard_ && hasRoom())
      sendJson(
          ojson{{"type", "clipboard"}, {"text", *std::exchange(pendingClipboard_, std::nullopt)}});
    if (std::exchange(waitingRoom_, false)) requestCapture();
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
    requestCapture(true);
  }

  void onOther(const json& j, const std::string& type, const std::string&) override {
    if (type == "input") {
      if (agent_->stopped()) return;  // the person said stop: nothing more is typed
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
  bool announced_ = false, awaitingAck_ = false, capturing_ = false, forceNext_ = false,
       warned_ = false, warnedText_ = false;
  bool waitingRoom_ = false, ackHeld_ = false;  // a capture, an ack, waiting for room
  std::optional<std::string> pendingClipboard_;
  std::string lastJpeg_;
  std::int64_t lastSentAt_ = 0, stillSince_ = 0;
  int captureGen_ = 0, timerGen_ = 0, lastQuality_ = 0;
  protocol::ImagePacing pacing_;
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

void DesktopAgent::say(const std::string& line) { std::cout << line << std::endl; }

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
