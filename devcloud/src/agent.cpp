/*
 * Simulates a computer that shares its desktop: it keeps a line to the relay, turns each viewer
 * announced there into a session, and streams drawn images to it. SimAgent owns the desktop, log
 * and session set; a session starts at the relay handler, waits in the asking phase if configured,
 * and opens with a screen message before its first image. From then on acks, timers and input
 * drive the images, one in flight at a time. Drawing ahead runs on the painter thread and its
 * result is posted back to the io context, where session state is changed.
 */
#include "agent.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>

#include "crypto.h"
#include "fields.h"
#include "relay_line.h"
#include "ws.h"

namespace talvora::devcloud {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The text has one-second resolution and is compared for equality in sendFrame, so a prepared
// image goes stale when the second changes.
std::string clockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

void logLine(const std::string& s) { std::cerr << "devcloud: " << s << std::endl; }

}  // namespace

// One viewer served by the agent, from the relay's pairing to the end of the connection; the
// exchange, the channel and files are the shared ViewerSession's.
class AgentSession : public ViewerSession {
 public:
  // The base uses *agent before agent_ takes the pointer over; the timers then read agent_, which
  // must therefore stay declared ahead of them.
  AgentSession(std::shared_ptr<SimAgent> agent, std::shared_ptr<WsConn> conn, int number)
      : ViewerSession(*agent, std::move(conn), number), agent_(std::move(agent)), frameTimer_(agent_->io()),
        permitTimer_(agent_->io()) {}

  // Counts only while the session is asking, so a second or late answer does nothing.
  void decide(bool approve, const std::string& why) {
    if (phase_ != Phase::Asking) return;
    permitTimer_.cancel();
    if (approve)
      openSession();
    else
      deny(why);
  }

  // An index out of range keeps the current monitor, but the screen message and a new image still
  // go out.
  void switchMonitor(int m) {
    if (phase_ != Phase::Open) return;
    if (m >= 0 && m < static_cast<int>(agent_->config().monitors.size())) monitor_ = m;
    sendScreen();
    // Matches no sent version, so kickFrame uses the fast pace even if the desktop itself has not
    // changed.
    lastVersion_ = ~0ull;
    kickFrame();
  }

 private:
  // Sessions keep themselves alive through shared pointers of this class.
  std::weak_ptr<AgentSession> weak_from_this() {
    return std::static_pointer_cast<AgentSession>(ViewerSession::shared_from_this());
  }

  // "deny" refuses at once, "ask" waits for decide(), and "delay" opens after delayMs; any other
  // value, or a delay of zero or less, opens immediately.
  void proven() override {
    const auto& cfg = agent_->config();
    if (cfg.permission == "deny") return deny(cfg.denyText);
    if (cfg.permission == "ask") {
      logLine("computer " + cfg.id + ": a technician asks for access (answer with the control command \"approve\" or \"deny\")");
      event("asking");
      return;
    }
    int delay = cfg.permission == "delay" ? cfg.delayMs : 0;
    if (delay <= 0) return openSession();
    permitTimer_.expires_after(std::chrono::milliseconds(delay));
    permitTimer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto s = weak.lock();
      // The phase is checked again because cancel() cannot recall a handler that is already queued
      // when decide() runs.
      if (!ec && s && s->phase_ == Phase::Asking) s->openSession();
    });
  }

  void openSession() {
    // Must come before kickFrame, which returns in any other phase.
    phase_ = Phase::Open;
    event("open");
    sendScreen();
    kickFrame();
  }

  void sendScreen() {
    const auto& cfg = agent_->config();
    auto [w, h] = cfg.monitors[monitor_];
    sendJson(ojson{{"type", "screen"},
                   {"width", w},
                   {"height", h},
                   {"platform", cfg.platform},
                   {"caps", cfg.caps},
                   {"monitors", cfg.monitors.size()},
                   {"monitor", monitor_}});
  }

  // Frames: one at a time, the next only after the viewer's ack, at most `fps` per second,
  // and once a second when nothing changes (the clock still moves).
  void kickFrame() {
    if (phase_ != Phase::Open || awaitingAck_) return;
    const int fps = std::max(1, agent_->config().fps);
    std::int64_t since = nowMs() - lastFrameAt_;
    // With fps 10 and the last image 30 ms ago, a changed desktop waits 100 - 30 = 70 ms and an
    // unchanged one 970 ms. A negative result becomes zero below.
    std::int64_t wait = agent_->desktop().version() != lastVersion_ ? 1000 / fps - since : 1000 - since;
    // Each call replaces the pending wait; an older handler that was already queued sees a
    // different number and gives up.
    const int gen = ++frameGen_;
    frameTimer_.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, wait)));
    frameTimer_.async_wait([weak = weak_from_this(), gen](error_code ec) {
      auto s = weak.lock();
      if (ec || !s || gen != s->frameGen_) return;
      s->sendFrame();
    });
  }

  // Sends the next image: the one prepared while the previous image travelled when it shows a
  // newer desktop than the last one sent and the same clock, else one drawn now.
  void sendFrame() {
    if (phase_ != Phase::Open || awaitingAck_) return;
    const auto& cfg = agent_->config();
    auto [w, h] = cfg.monitors[monitor_];
    auto& d = agent_->desktop();
    std::string jpg;
    // An image prepared at 12:00:01 is not used at 12:00:02, nor after a monitor switch; the else
    // branch then draws on this thread.
    if (prepared_ && prepared_->monitor == monitor_ && prepared_->version != lastVersion_ &&
        prepared_->clock == clockText()) {
      lastVersion_ = prepared_->version;
      jpg = std::move(prepared_->jpeg);
    } else {
      lastVersion_ = d.version();
      jpg = asString(d.jpeg(monitor_, static_cast<int>(cfg.monitors.size()), w, h, clockText()));
    }
    prepared_.reset();
    preparedForLast_ = false;
    if (jpg.empty()) return;
    awaitingAck_ = true;
    lastFrameAt_ = nowMs();
    ++agent_->frames;
    seal(kind::kFrame, std::move(jpg));
    // The prepared image may show an earlier version than the desktop has now, so the next one is
    // started while this one travels.
    if (d.version() != lastVersion_) prepareNext();
  }

  // Draws and encodes the desktop as it is now on the painter thread, while the last image
  // is on its way: once per image sent, so a desktop that changes all the time does not keep
  // the painter busy with images that are replaced before they are sent.
  void prepareNext() {
    // preparing_ allows one job at a time; preparedForLast_ allows one per image sent and is
    // cleared by sendFrame.
    if (preparing_ || preparedForLast_ || phase_ != Phase::Open) return;
    preparing_ = true;
    preparedForLast_ = true;
    const auto& cfg = agent_->config();
    auto [w, h] = cfg.monitors[monitor_];
    Prepared job{agent_->desktop().version(), monitor_, clockText(), {}};
    // The job takes its own copy of the desktop, so input handled meanwhile does not change what
    // the painter draws. The weak pointer lets the session end before the job does.
    net::post(agent_->painter(), [weak = weak_from_this(), &io = agent_->io(), desktop = agent_->desktop(),
                                  count = static_cast<int>(cfg.monitors.size()), w = w, h = h,
                                  job = std::move(job)]() mutable {
      job.jpeg = asString(desktop.jpeg(job.monitor, count, w, h, job.clock));
      // Back to the io context, so that preparing_ and prepared_ are not touched from the painter
      // thread.
      net::post(io, [weak, job = std::move(job)]() mutable {
        auto s = weak.lock();
        if (!s) return;
        s->preparing_ = false;
        if (s->phase_ != Phase::Open || job.jpeg.empty()) return;
        s->prepared_ = std::move(job);
      });
    });
  }

  void imageAck() override {
    ++agent_->acks;
    awaitingAck_ = false;
    kickFrame();
  }

  void onOther(const json& j, const std::string& type, const std::string& action) override {
    const auto& cfg = agent_->config();
    if (type == "input") {
      onInput(j, action);
    } else if (type == "clipboard" && j.contains("text") && j["text"].is_string()) {
      agent_->clipboard = j["text"].get<std::string>();
    } else if (type == "chat" && j.contains("text") && j["text"].is_string()) {
      logLine("computer " + cfg.id + ": chat from the technician: " + j["text"].get<std::string>().substr(0, 200));
    } else if (type == "monitor") {
      // The bounds here are only rough; switchMonitor checks the index against the configured
      // monitors.
      switchMonitor(bounded(j, "monitor", -1, 1000));
    }
  }

  void onInput(const json& j, const std::string& action) {
    auto [w, h] = agent_->config().monitors[monitor_];
    // Coordinates are limited to the current monitor: a width of 1920 gives x from 0 to 1919.
    int x = bounded(j, "x", 0, w - 1);
    int y = bounded(j, "y", 0, h - 1);
    auto& d = agent_->desktop();
    if (action == "move") d.pointer(x, y);
    if (action == "down" || action == "up") d.button(str(j, "key"), action == "down", x, y);
    if (action == "wheel") d.wheel(0, bounded(j, "delta", -100000, 100000));
    if (action == "hwheel") d.wheel(bounded(j, "delta", -100000, 100000), 0);
    if (action == "keydown" || action == "keyup") d.key(str(j, "key"), action == "keydown");
    // With an image still unacknowledged, the change is drawn ahead instead, ready for when the
    // ack arrives.
    if (action == "text") d.text(str(j, "text"));
    // Show the change soon rather than at the idle pace.
    if (!awaitingAck_)
      kickFrame();
    else
      prepareNext();
  }

  void closed(Phase) override {
    frameTimer_.cancel();
    permitTimer_.cancel();
    // Comes last because it drops the agent's shared pointer to this session.
    agent_->forget(this);
  }

  // Agent and session own each other while the session is in the agent's set; forget() or stop()
  // breaks the cycle.
  std::shared_ptr<SimAgent> agent_;
  int monitor_ = 0;
  bool awaitingAck_ = false;
  std::int64_t lastFrameAt_ = 0;
  std::uint64_t lastVersion_ = ~0ull;
  int frameGen_ = 0;
  net::steady_timer frameTimer_, permitTimer_;
  // The next image, drawn on the painter thread while the last one travels.
  struct Prepared {
    std::uint64_t version;
    int monitor;
    std::string clock;
    std::string jpeg;
  };
  std::optional<Prepared> prepared_;
  bool preparing_ = false, preparedForLast_ = false;
};

// The sandbox is built from cfg_, since the parameter has already been moved from.
SimAgent::SimAgent(net::io_context& io, tcp::endpoint relay, std::string agentPath, AgentConfig cfg)
    : io_(io), relay_(relay), agentPath_(std::move(agentPath)), cfg_(std::move(cfg)), sandbox_(cfg_.sandbox) {
  desktop_.setLabel(cfg_.name.empty() ? cfg_.id : cfg_.name);
}

void SimAgent::start() { setOnline(true); }

// Created on first use with a single thread, so the drawing jobs of all this agent's sessions run
// one after another.
net::thread_pool& SimAgent::painter() {
  if (!painter_) painter_ = std::make_unique<net::thread_pool>(1);
  return *painter_;
}

void SimAgent::stop() {
  setOnline(false);
  // Loops over a copy, because a session that closes erases itself from sessions_ through
  // forget().
  for (auto& s : std::set<std::shared_ptr<AgentSession>>(sessions_)) s->abort();
  sessions_.clear();
}

// The line is created on the first call, whichever state is asked for. Its handler holds a weak
// pointer, so the line does not keep the agent that owns it alive.
void SimAgent::setOnline(bool online) {
  if (!line_) {
    std::weak_ptr<SimAgent> weak = weak_from_this();
    RelayLine::Handlers h;
    h.viewer = [weak](const json& j, std::shared_ptr<WsConn> c) {
      auto self = weak.lock();
      if (!self) return;
      // Static, so session numbers run on across all agents in the process.
      static int counter = 0;
      auto s = std::make_shared<AgentSession>(self, c, ++counter);
      // Inserted before begin(), so a session that closes right away is found by forget().
      self->sessions_.insert(s);
      s->begin(str(j, "by"));
    };
    line_ = std::make_shared<RelayLine>(
        io_, relay_, agentPath_,
        ojson{{"type", "hello"}, {"id", cfg_.id}, {"token", cfg_.agentToken}}.dump(),
        std::chrono::milliseconds(300), std::move(h));
  }
  if (online)
    line_->open();
  else
    line_->shut(true);
}

void SimAgent::forget(AgentSession* s) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->get() == s) {
      sessions_.erase(it);
      return;
    }
}

// Keeps the newest 20000 entries; logBase_ counts those dropped and is thus the running number of
// the front entry.
void SimAgent::record(json entry) {
  log_.push_back(std::move(entry));
  if (log_.size() > 20000) {
    log_.pop_front();
    ++logBase_;
  }
}

// After 20005 records logBase_ is 5: since = 3 starts at entry 5, and "next" is 20005, the value
// to pass in the following call.
json SimAgent::received(std::size_t since) const {
  json items = json::array();
  for (std::size_t i = std::max(since, logBase_); i < logBase_ + log_.size(); ++i) items.push_back(log_[i - logBase_]);
  return json{{"items", items}, {"next", logBase_ + log_.size()}, {"acks", acks}, {"frames", frames},
              {"clipboard", clipboard}, {"sessions", sessions_.size()}, {"password", cfg_.password}};
}

int SimAgent::sendJson(const json& msg) {
  int n = 0;
  // Goes through text to get the ordered type that sessions send.
  ojson o = ojson::parse(msg.dump());
  for (auto& s : sessions_)
    if (s->opened()) {
      s->sendJson(o);
      ++n;
    }
  return n;
}

// Returns how many open sessions were told, including when the index is out of range and they keep
// their monitor.
int SimAgent::switchMonitor(int monitor) {
  int n = 0;
  for (auto& s : sessions_)
    if (s->opened()) {
      s->switchMonitor(monitor);
      ++n;
    }
  return n;
}

int SimAgent::endSharing() {
  int n = 0;
  for (auto& s : std::set<std::shared_ptr<AgentSession>>(sessions_)) {
    s->endSharing();
    ++n;
  }
  return n;
}

// Answers every session that is asking and returns their number; the copy guards against sessions
// that close when denied.
int SimAgent::decide(bool approve, const std::string& text) {
  int n = 0;
  for (auto& s : std::set<std::shared_ptr<AgentSession>>(sessions_))
    if (s->asking()) {
      s->decide(approve, text);
      ++n;
    }
  return n;
}

void SimAgent::log(const std::string& line) { logLine(line); }

// Failures are counted per agent, across its sessions. With maxFailures 3, the third one resets
// the count and replaces the password with eight new digits.
void SimAgent::failedProof() {
  ++failures_;
  logLine("computer " + cfg_.id + ": wrong session password proof (" + std::to_string(failures_) + " of " +
          std::to_string(cfg_.maxFailures) + ")");
  if (failures_ >= cfg_.maxFailures) {
    failures_ = 0;
    cfg_.password = randomDigits(8);
    logLine("computer " + cfg_.id + ": too many wrong passwords; the new session password is " + cfg_.password);
    record(json{{"event", "new-password"}, {"password", cfg_.password}});
  }
}

}  // namespace talvora::devcloud
