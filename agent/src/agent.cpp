#include "agent.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <utility>

#include "protocol/codec.h"
#include "protocol/computer_session.h"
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

// Shows a chat message on the desktop too, when notify-send is installed.
void notifyDesktop(const std::string& text) {
  const char* path = std::getenv("PATH");
  if (!path) return;
  bool found = false;
  std::string dirs = path;
  for (std::size_t start = 0; start <= dirs.size() && !found;) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/notify-send";
    found = access(candidate.c_str(), X_OK) == 0;
    start = end + 1;
  }
  if (!found) return;
  // "--": a message that starts with "-" is text, not an option.
  const char* argv[] = {"notify-send", "--", "Talvora Remote", text.c_str(), nullptr};
  // It inherits the standard streams only: never the relay's sockets, the display's
  // connection or a file being sent.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  if (posix_spawnp(&pid, "notify-send", &actions, nullptr, const_cast<char* const*>(argv),
                   environ) != 0)
    logLine("notify-send could not be started");
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

bool parseRelayUrl(const std::string& url, std::string& host, std::string& port,
                   std::string& path) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto colon = authority.rfind(':');
  if (colon == std::string::npos ||
      (authority.find(']') != std::string::npos && colon < authority.find(']'))) {
    host = authority;
    port = "80";
  } else {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty() &&
         port.find_first_not_of("0123456789") == std::string::npos;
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
        frameTimer_(agent_->io()) {}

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
  // One image travels at a time; the next is captured and encoded on the display's thread
  // while it does, and goes out at the viewer's ack. An unchanged screen sends no new image,
  // only the last one again once a second.
  void requestCapture(bool force = false) {
    if (phase_ != Phase::Open || capturing_ || prepared_) return;
    capturing_ = true;
    const int gen = captureGen_;
    auto& io = agent_->io();
    agent_->display().capture(monitor_, force || forceNext_, agent_->options().quality,
                              [weak = self(), gen, &io](Frame f) {
                                protocol::net::post(io, [weak, gen, f = std::move(f)]() mutable {
                                  if (auto s = weak.lock()) s->onCaptured(gen, std::move(f));
                                });
                              });
    forceNext_ = false;
  }

  void onCaptured(int gen, Frame f) {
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
    if (f.unchanged) {
      stillSince_ = stillSince_ ? stillSince_ : nowMs();
      if (!awaitingAck_ && !lastJpeg_.empty() && nowMs() - lastSentAt_ >= 1000) send(lastJpeg_);
      // Look again soon after a change, less often the longer the screen stays still.
      const std::int64_t still = nowMs() - stillSince_;
      return later(still < 1000 ? 30 : still < 5000 ? 100 : 200);
    }
    stillSince_ = 0;
    prepared_ = std::move(f.jpeg);
    trySend();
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

  void trySend() {
    if (phase_ != Phase::Open || awaitingAck_ || !prepared_) return;
    const std::int64_t gap = 1000 / std::max(1, agent_->options().fps) - (nowMs() - lastSentAt_);
    if (gap > 0) {
      const int gen = ++timerGen_;
      frameTimer_.expires_after(std::chrono::milliseconds(gap));
      frameTimer_.async_wait([weak = self(), gen](error_code ec) {
        auto s = weak.lock();
        if (!ec && s && gen == s->timerGen_) s->trySend();
      });
      return;
    }
    lastJpeg_ = std::move(*prepared_);
    prepared_.reset();
    send(lastJpeg_);
    requestCapture();
  }

  void send(const std::string& jpeg) {
    awaitingAck_ = true;
    lastSentAt_ = nowMs();
    seal(kind::kFrame, jpeg);
  }

  void imageAck() override {
    awaitingAck_ = false;
    if (prepared_) return trySend();
    if (!capturing_ && frameTimer_.expiry() <= std::chrono::steady_clock::now()) requestCapture();
  }

  void switchMonitor(int m) {
    // Before the first capture the monitors are not known: the choice waits for it.
    if (monitors_.empty()) {
      wantedMonitor_ = m;
      return;
    }
    if (m < 0 || m >= static_cast<int>(monitors_.size())) m = monitor_;
    monitor_ = m;
    ++captureGen_;
    prepared_.reset();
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
      agent_->display().input(j, monitor_);
    } else if (type == "clipboard" && j.contains("text") && j["text"].is_string()) {
      agent_->display().setClipboard(j["text"].get<std::string>());
    } else if (type == "chat" && j.contains("text") && j["text"].is_string()) {
      std::string t = j["text"].get<std::string>();
      agent_->say("Technician: " + terminalSafe(t));
      notifyDesktop(protocol::utf8Lossy(t));
    } else if (type == "monitor") {
      switchMonitor(static_cast<int>(std::clamp(num(j, "monitor"), -1.0, 1000.0)));
    }
  }

  void closed(Phase was) override {
    frameTimer_.cancel();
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
  std::optional<std::string> prepared_;
  std::string lastJpeg_;
  std::int64_t lastSentAt_ = 0, stillSince_ = 0;
  int captureGen_ = 0, timerGen_ = 0;
  std::optional<int> wantedMonitor_;  // a `monitor` that came before the first capture
  protocol::net::steady_timer frameTimer_;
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
    if (s->opened()) s->sendJson(ojson{{"type", "clipboard"}, {"text", text}});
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

fs::path DesktopAgent::uploadPath(const std::string& wanted) {
  const fs::path dir = files_.uploads();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A free name, taken at once: O_EXCL never replaces a file that appeared meanwhile.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = uploadName(wanted, [&](const std::string& n) {
      std::error_code e;
      return fs::exists(fs::symlink_status(dir / n, e));
    });
    int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      say("Receiving a file: " + terminalSafe((dir / name).string()));
      return dir / name;
    }
    if (errno != EEXIST) break;
  }
  logLine("a file could not be stored in " + dir.string() + " (" + std::strerror(errno) + ")");
  return {};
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
