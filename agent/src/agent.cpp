#include "agent.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>

#include "crypto.h"
#include "ws.h"

extern char** environ;

namespace talvora::agent {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using dc::asBytes;
using dc::asString;
using dc::Bytes;
using dc::error_code;
using dc::WsConn;
namespace kind = dc::kind;

namespace {

constexpr std::size_t kPiece = 256 * 1024;
constexpr std::size_t kDownloadWindow = 4 * kPiece;

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double num(const json& j, const char* key, double dflt = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : dflt;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void logLine(const std::string& s) { std::cerr << "agent: " << s << std::endl; }

std::string grouped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i && i % 3 == 0) out += ' ';
    out += s[i];
  }
  return out;
}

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
  const char* argv[] = {"notify-send", "Talvora Remote", text.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "notify-send", nullptr, nullptr, const_cast<char* const*>(argv),
                   environ) != 0)
    logLine("notify-send could not be started");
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

// One viewer, from the relay's pairing to the end of its connection.
class DesktopSession : public std::enable_shared_from_this<DesktopSession> {
 public:
  DesktopSession(std::shared_ptr<DesktopAgent> agent, std::shared_ptr<WsConn> conn)
      : agent_(std::move(agent)), conn_(std::move(conn)), frameTimer_(agent_->io()) {}

  void begin(const std::string& by) {
    by_ = by.empty() ? "a technician" : by;
    std::weak_ptr<DesktopSession> weak = shared_from_this();
    conn_->setHandlers(
        [weak](bool text, std::string&& data) {
          if (auto s = weak.lock()) s->onMessage(text, std::move(data));
        },
        [weak] {
          if (auto s = weak.lock()) s->onClosed();
        });
    if (agent_->busy(this)) {
      // One technician at a time.
      phase_ = Phase::Done;
      text(ojson{{"type", "denied"}, {"error", "Este computador já está em uma sessão."}});
      conn_->close();
      return;
    }
    agent_->say("A technician (" + by_ + ") is connecting...");
    const auto& opt = agent_->options();
    text(ojson{{"type", "accept"}});
    pake_.emplace(opt.id, opt.password);
    text(ojson{{"type", "pake"},
               {"sid", dc::toBase64(pake_->sid())},
               {"pub", dc::toBase64(pake_->share())}});
  }

  bool opened() const { return phase_ == Phase::Open; }
  bool asking() const { return phase_ == Phase::Asking; }
  bool active() const { return phase_ != Phase::Done; }

  void decide(bool approve) {
    if (phase_ != Phase::Asking) return;
    if (approve) return openSession();
    phase_ = Phase::Done;
    agent_->say("Access refused.");
    text(ojson{{"type", "denied"}, {"error", "A pessoa no computador remoto recusou o acesso."}});
    conn_->close();
  }

  void sendJson(const ojson& msg) {
    if (phase_ == Phase::Open) seal(kind::kJson, msg.dump());
  }

  void endSharing() {
    if (phase_ == Phase::Done && !conn_->open()) return;
    phase_ = Phase::Done;
    text(ojson{{"type", "end"}});
    conn_->close();
  }

 private:
  enum class Phase { Proof, Asking, Open, Done };

  void text(const ojson& msg) { conn_->send(true, msg.dump()); }

  void seal(std::uint8_t k, std::string_view payload) {
    if (!channel_) return;
    Bytes out = channel_->seal(k, asBytes(payload));
    conn_->send(false, asString(out));
  }

  void onMessage(bool isText, std::string&& data) {
    if (isText) {
      json j = json::parse(data, nullptr, false);
      if (j.is_object() && str(j, "type") == "pake") onProof(j);
      return;
    }
    if (!channel_) return;
    auto plain = channel_->open(asBytes(data));
    if (!plain) {
      logLine("a message from the technician failed to open (" + plain.error() +
              "); ending the session");
      phase_ = Phase::Done;
      conn_->close();
      return;
    }
    if (phase_ != Phase::Open) return;
    std::uint8_t k = (*plain)[0];
    std::string_view payload(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1);
    if (k == kind::kFile) return onPiece(payload);
    if (k != kind::kJson) return;
    json j = json::parse(payload, nullptr, false);
    if (j.is_object()) onJson(j);
  }

  void onProof(const json& j) {
    if (phase_ != Phase::Proof || !pake_) return;
    auto pub = dc::fromBase64(str(j, "pub"));
    auto tag = dc::fromBase64(str(j, "confirm"));
    dc::Result<dc::CpaceKeys> keys = dc::Result<dc::CpaceKeys>::failure("malformed");
    if (pub && tag) keys = pake_->finish(*pub, *tag);
    pake_.reset();
    if (!keys) {
      phase_ = Phase::Done;
      text(ojson{{"type", "denied"}, {"error", "Senha incorreta."}});
      conn_->close();
      agent_->failedProof();
      return;
    }
    agent_->goodProof();
    channel_.emplace(dc::SealedChannel::forAgent(*keys));
    text(ojson{{"type", "pake_ok"}, {"confirm", dc::toBase64(keys->agentTag)}});
    phase_ = Phase::Asking;
    if (agent_->options().permission == "approve") return openSession();
    agent_->say("The technician " + by_ + " asks to see and control this computer. Allow? [y/N]");
  }

  void openSession() {
    phase_ = Phase::Open;
    agent_->say("Sharing this screen with " + by_ +
                ". Type a message to chat, or \"stop\" to end.");
    // The first capture tells the size; `screen` goes out before its image.
    requestCapture(true);
  }

  void sendScreen() {
    const auto& mon = monitors_[static_cast<std::size_t>(monitor_)];
    sendJson(ojson{{"type", "screen"},
                   {"width", mon.width},
                   {"height", mon.height},
                   {"platform", "linux"},
                   {"caps", {"file", "clipboard", "download", "monitors", "chat"}},
                   {"monitors", monitors_.size()},
                   {"monitor", monitor_}});
    announced_ = true;
  }

  // ---- screen images ----
  // One image travels at a time; the next is captured and encoded on the display's thread
  // while it does, and goes out at the viewer's ack. An unchanged screen sends nothing but
  // the last image again once a second.
  void requestCapture(bool force = false) {
    if (phase_ != Phase::Open || capturing_ || prepared_) return;
    capturing_ = true;
    const int gen = captureGen_;
    std::weak_ptr<DesktopSession> weak = shared_from_this();
    auto& io = agent_->io();
    agent_->display().capture(monitor_, force || forceNext_, agent_->options().quality,
                              [weak, gen, &io](Frame f) {
                                dc::net::post(io, [weak, gen, f = std::move(f)]() mutable {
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
    frameTimer_.async_wait([weak = weak_from_this(), gen, force](error_code ec) {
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
      frameTimer_.async_wait([weak = weak_from_this(), gen](error_code ec) {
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

  void onAck() {
    awaitingAck_ = false;
    if (prepared_) return trySend();
    if (!capturing_ && frameTimer_.expiry() <= std::chrono::steady_clock::now()) requestCapture();
  }

  void switchMonitor(int m) {
    if (m < 0 || m >= static_cast<int>(monitors_.size())) m = monitor_;
    monitor_ = m;
    ++captureGen_;
    prepared_.reset();
    sendScreen();
    forceNext_ = true;
    requestCapture(true);
  }

  void onJson(const json& j) {
    const std::string type = str(j, "type"), action = str(j, "action");
    if (type == "ack") return onAck();
    if (type == "download" && action == "ack") {
      if (download_) {
        download_->acked = static_cast<std::uint64_t>(std::clamp(num(j, "size"), 0.0, 1e18));
        pump();
      }
      return;
    }
    if (type == "input") {
      agent_->display().input(j, monitor_);
    } else if (type == "file") {
      onFile(j, action);
    } else if (type == "fs" && action == "list") {
      sendJson(agent_->files().list(str(j, "text")));
    } else if (type == "download") {
      onDownload(j, action);
    } else if (type == "clipboard" && j.contains("text") && j["text"].is_string()) {
      agent_->display().setClipboard(j["text"].get<std::string>());
    } else if (type == "chat" && j.contains("text") && j["text"].is_string()) {
      std::string t = j["text"].get<std::string>();
      agent_->say("Technician: " + t);
      notifyDesktop(t);
    } else if (type == "monitor") {
      switchMonitor(static_cast<int>(std::clamp(num(j, "monitor"), -1.0, 1000.0)));
    }
  }

  // ---- files to this computer ----
  struct Upload {
    int fd = -1;
    fs::path path;
    std::string name;
    std::uint64_t size = 0, got = 0;
    ~Upload() {
      if (fd >= 0) close(fd);
    }
  };

  void fileError(const std::string& why) {
    dropUpload();
    sendJson(ojson{{"type", "file"}, {"action", "error"}, {"error", why}});
  }

  void dropUpload() {
    if (!upload_) return;
    std::error_code ec;
    fs::remove(upload_->path, ec);
    upload_.reset();
  }

  void onFile(const json& j, const std::string& action) {
    if (action == "begin") {
      if (upload_)
        return sendJson(ojson{
            {"type", "file"}, {"action", "error"}, {"error", "Já há um arquivo sendo recebido."}});
      double size = num(j, "size", -1);
      if (size < 0 || size > static_cast<double>(agent_->options().maxUpload))
        return fileError("Tamanho de arquivo inválido.");
      const fs::path dir = agent_->files().uploads();
      std::error_code ec;
      fs::create_directories(dir, ec);
      auto u = std::make_unique<Upload>();
      u->name = str(j, "name");
      u->size = static_cast<std::uint64_t>(size);
      // A free name, taken at once: O_EXCL never replaces a file that appeared meanwhile.
      for (int attempt = 0; attempt < 100 && u->fd < 0; ++attempt) {
        std::string stored = uploadName(u->name, [&](const std::string& n) {
          std::error_code e;
          return fs::exists(fs::symlink_status(dir / n, e));
        });
        u->path = dir / stored;
        u->fd = ::open(u->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (u->fd < 0 && errno != EEXIST) break;
      }
      if (u->fd < 0) {
        logLine("an upload could not be stored in " + dir.string() + " (" + std::strerror(errno) +
                ")");
        return sendJson(ojson{{"type", "file"},
                              {"action", "error"},
                              {"error", "Não foi possível gravar o arquivo."}});
      }
      agent_->say("Receiving the file " + u->path.filename().string() + " (" +
                  std::to_string(u->size) + " bytes)...");
      upload_ = std::move(u);
      sendJson(ojson{{"type", "file"}, {"action", "ready"}});
    } else if (action == "end") {
      if (!upload_) return;
      if (upload_->got != upload_->size) return fileError("O arquivo chegou incompleto.");
      if (::close(upload_->fd) != 0) {
        upload_->fd = -1;
        return fileError("Não foi possível gravar o arquivo.");
      }
      upload_->fd = -1;
      std::string stored = upload_->path.filename().string();
      agent_->say("Received " + upload_->path.string());
      upload_.reset();
      sendJson(ojson{{"type", "file"},
                     {"action", "done"},
                     {"name", stored},
                     {"text", agent_->files().uploads().string()}});
    } else if (action == "cancel") {
      dropUpload();
    }
  }

  void onPiece(std::string_view data) {
    if (!upload_) return;
    upload_->got += data.size();
    if (upload_->got > upload_->size) return fileError("O arquivo é maior que o anunciado.");
    while (!data.empty()) {
      ssize_t n = ::write(upload_->fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        logLine(std::string("an upload could not be written (") + std::strerror(errno) + ")");
        return fileError("Não foi possível gravar o arquivo.");
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    sendJson(ojson{{"type", "file"}, {"action", "ack"}, {"size", upload_->got}});
  }

  // ---- downloads ----
  struct Download {
    std::ifstream in;
    std::uint64_t size = 0, sent = 0, acked = 0;
  };

  void onDownload(const json& j, const std::string& action) {
    if (action == "cancel") {
      download_.reset();
      return;
    }
    if (action != "get") return;
    download_.reset();
    auto fail = [&](const char* why) {
      sendJson(ojson{{"type", "download"}, {"action", "error"}, {"error", why}});
    };
    auto real = agent_->files().resolve(str(j, "text"));
    std::error_code ec;
    if (!real || !fs::is_regular_file(fs::symlink_status(*real, ec)))
      return fail("Arquivo não encontrado.");
    auto d = std::make_unique<Download>();
    d->in.open(*real, std::ios::binary);
    d->size = fs::file_size(*real, ec);
    if (!d->in || ec) return fail("Não foi possível ler o arquivo.");
    download_ = std::move(d);
    sendJson(ojson{{"type", "download"},
                   {"action", "begin"},
                   {"name", real->filename().string()},
                   {"size", download_->size}});
    pump();
  }

  void pump() {
    while (download_ && download_->sent < download_->size &&
           download_->sent - std::min(download_->acked, download_->sent) < kDownloadWindow) {
      std::string piece(std::min<std::uint64_t>(kPiece, download_->size - download_->sent), '\0');
      download_->in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!download_->in) {
        download_.reset();
        return sendJson(ojson{{"type", "download"},
                              {"action", "error"},
                              {"error", "Não foi possível ler o arquivo."}});
      }
      download_->sent += piece.size();
      seal(kind::kFile, piece);
    }
    if (download_ && download_->sent >= download_->size) {
      download_.reset();
      sendJson(ojson{{"type", "download"}, {"action", "end"}});
    }
  }

  void onClosed() {
    frameTimer_.cancel();
    dropUpload();
    download_.reset();
    if (phase_ == Phase::Open || phase_ == Phase::Asking)
      agent_->say("The session with " + by_ + " ended.");
    if (phase_ == Phase::Open) agent_->display().releaseAll();
    phase_ = Phase::Done;
    agent_->forget(this);
  }

  std::shared_ptr<DesktopAgent> agent_;
  std::shared_ptr<WsConn> conn_;
  std::string by_;
  Phase phase_ = Phase::Proof;
  std::optional<dc::CpaceInitiator> pake_;
  std::optional<dc::SealedChannel> channel_;
  std::vector<Monitor> monitors_;
  int monitor_ = 0;
  bool announced_ = false, awaitingAck_ = false, capturing_ = false, forceNext_ = false,
       warned_ = false;
  std::optional<std::string> prepared_;
  std::string lastJpeg_;
  std::int64_t lastSentAt_ = 0, stillSince_ = 0;
  int captureGen_ = 0, timerGen_ = 0;
  dc::net::steady_timer frameTimer_;
  std::unique_ptr<Upload> upload_;
  std::unique_ptr<Download> download_;

  friend class DesktopAgent;
};

DesktopAgent::DesktopAgent(dc::net::io_context& io, dc::tcp::endpoint relay, std::string agentPath,
                           AgentOptions opt, XDisplay& display, Files& files)
    : io_(io),
      relay_(relay),
      agentPath_(std::move(agentPath)),
      opt_(std::move(opt)),
      display_(display),
      files_(files),
      retry_(io) {
  if (opt_.password.empty()) opt_.password = dc::randomDigits(8);
}

void DesktopAgent::say(const std::string& line) { std::cout << line << std::endl; }

void DesktopAgent::showCredentials() {
  say("Computer ID: " + grouped(opt_.id));
  say("Session password: " + opt_.password);
}

void DesktopAgent::start() {
  online_ = true;
  showCredentials();
  connectWaiting();
}

void DesktopAgent::connectWaiting() {
  connecting_ = true;
  std::weak_ptr<DesktopAgent> weak = shared_from_this();
  WsConn::connect(io_, relay_, agentPath_, 64u << 20, [weak](std::shared_ptr<WsConn> conn) {
    auto self = weak.lock();
    if (!self) return;
    self->connecting_ = false;
    if (!conn || !self->online_) {
      if (conn) conn->abort();
      if (!conn && self->online_) logLine("the relay cannot be reached; trying again");
      return self->retryLater();
    }
    self->waiting_ = conn;
    std::weak_ptr<WsConn> wc = conn;
    conn->setHandlers(
        [weak, wc](bool text, std::string&& data) {
          auto self = weak.lock();
          auto c = wc.lock();
          if (!self || !c || !text) return;
          json j = json::parse(data, nullptr, false);
          const std::string type = j.is_object() ? str(j, "type") : "";
          if (type == "ok") {
            if (!self->announced_) self->say("Waiting for a technician.");
            self->announced_ = true;
            return;
          }
          if (type == "error") {
            self->online_ = false;
            if (self->onRefused) self->onRefused(str(j, "error"));
            return;
          }
          if (type != "viewer") return;
          if (self->waiting_ == c) self->waiting_.reset();
          auto s = std::make_shared<DesktopSession>(self, c);
          self->sessions_.insert(s);
          s->begin(str(j, "by"));
          if (self->online_ && !self->connecting_ && !self->waiting_) self->connectWaiting();
        },
        [weak, wc] {
          auto self = weak.lock();
          if (!self) return;
          if (self->waiting_ && self->waiting_ == wc.lock()) self->waiting_.reset();
          if (self->online_ && !self->waiting_ && !self->connecting_) self->retryLater();
        });
    conn->send(true,
               ojson{{"type", "hello"}, {"id", self->opt_.id}, {"token", self->opt_.token}}.dump());
  });
}

void DesktopAgent::retryLater() {
  if (!online_) return;
  retry_.expires_after(std::chrono::milliseconds(500));
  retry_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->online_ || self->waiting_ || self->connecting_) return;
    self->connectWaiting();
  });
}

void DesktopAgent::stopSharing(std::function<void()> done) {
  online_ = false;
  retry_.cancel();
  if (waiting_) waiting_->close();
  waiting_.reset();
  for (auto& s : std::set<std::shared_ptr<DesktopSession>>(sessions_)) s->endSharing();
  // The last messages need a moment to leave; the connections close behind them.
  auto timer = std::make_shared<dc::net::steady_timer>(io_, std::chrono::milliseconds(300));
  timer->async_wait([timer, done = std::move(done)](error_code) { done(); });
}

void DesktopAgent::onLine(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  for (auto& s : sessions_)
    if (s->asking()) {
      std::string a = line;
      std::transform(a.begin(), a.end(), a.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      s->decide(a == "y" || a == "yes" || a == "s" || a == "sim");
      return;
    }
  if (line.empty()) return;
  int sent = 0;
  for (auto& s : sessions_)
    if (s->opened()) {
      s->sendJson(ojson{{"type", "chat"}, {"text", line.substr(0, 2000)}});
      ++sent;
    }
  if (!sent) say("No technician is connected; type \"stop\" to stop sharing.");
}

void DesktopAgent::onDesktopClipboard(const std::string& text) {
  for (auto& s : sessions_)
    if (s->opened()) s->sendJson(ojson{{"type", "clipboard"}, {"text", text}});
}

void DesktopAgent::failedProof() {
  ++failures_;
  say("A wrong session password was tried (" + std::to_string(failures_) + " of " +
      std::to_string(opt_.maxFailures) + ").");
  if (failures_ >= opt_.maxFailures) {
    failures_ = 0;
    opt_.password = dc::randomDigits(8);
    say("Too many wrong passwords: there is a new one.");
    say("Session password: " + opt_.password);
  }
}

void DesktopAgent::forget(DesktopSession* s) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->get() == s) {
      sessions_.erase(it);
      return;
    }
}

bool DesktopAgent::busy(const DesktopSession* except) const {
  for (auto& s : sessions_)
    if (s.get() != except && s->active()) return true;
  return false;
}

}  // namespace talvora::agent
