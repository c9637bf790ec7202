#include "agent.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>

#include "crypto.h"
#include "ws.h"

namespace talvora::devcloud {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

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

// A number from a message as an int within [lo, hi] (casting an out-of-range double is undefined).
int bounded(const json& j, const char* key, int lo, int hi) {
  return static_cast<int>(std::clamp(num(j, key), static_cast<double>(lo), static_cast<double>(hi)));
}

std::string clockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void logLine(const std::string& s) { std::cerr << "devcloud: " << s << std::endl; }

}  // namespace

// One viewer served by the agent, from the relay's pairing to the end of the connection.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(std::shared_ptr<SimAgent> agent, std::shared_ptr<WsConn> conn, int number)
      : agent_(std::move(agent)), conn_(std::move(conn)), number_(number), frameTimer_(agent_->io()),
        permitTimer_(agent_->io()) {}

  void begin(const std::string& by) {
    std::weak_ptr<AgentSession> weak = shared_from_this();
    conn_->setHandlers(
        [weak](bool text, std::string&& data) {
          if (auto s = weak.lock()) s->onMessage(text, std::move(data));
        },
        [weak] {
          if (auto s = weak.lock()) s->onClosed();
        });
    event("paired", {{"by", by}});
    const auto& cfg = agent_->config();
    bool early = agent_->takeMisbehaviour("early-pake");
    bool earlyOnly = agent_->takeMisbehaviour("early-pake-only");
    if (early || earlyOnly) {
      // A share sent before the relay's `joined`, which a viewer must ignore.
      CpaceInitiator stray(cfg.id, cfg.password);
      text(ojson{{"type", "pake"}, {"sid", toBase64(stray.sid())}, {"pub", toBase64(stray.share())}});
    }
    text(ojson{{"type", "accept"}});
    if (earlyOnly) return;
    pake_.emplace(cfg.id, cfg.password);
    text(ojson{{"type", "pake"}, {"sid", toBase64(pake_->sid())}, {"pub", toBase64(pake_->share())}});
  }

  bool opened() const { return phase_ == Phase::Open; }
  bool asking() const { return phase_ == Phase::Asking; }

  void decide(bool approve, const std::string& why) {
    if (phase_ != Phase::Asking) return;
    permitTimer_.cancel();
    if (approve)
      openSession();
    else
      deny(why);
  }

  void sendJson(const ojson& msg) {
    if (phase_ == Phase::Open) seal(kind::kJson, msg.dump());
  }

  void switchMonitor(int m) {
    if (phase_ != Phase::Open) return;
    if (m >= 0 && m < static_cast<int>(agent_->config().monitors.size())) monitor_ = m;
    sendScreen();
    lastVersion_ = ~0ull;
    kickFrame();
  }

  void endSharing() {
    text(ojson{{"type", "end"}});
    conn_->close();
  }

  void abort() { conn_->abort(); }

 private:
  enum class Phase { Proof, Asking, Open, Done };

  void text(const ojson& msg) { conn_->send(true, msg.dump()); }

  void event(const std::string& name, json extra = json::object()) {
    extra["session"] = number_;
    extra["event"] = name;
    agent_->record(std::move(extra));
  }

  void seal(std::uint8_t k, std::string_view payload) {
    if (!channel_) return;
    if (agent_->takeMisbehaviour("counter-gap")) channel_->skipCounter();
    Bytes out = channel_->seal(k, asBytes(payload));
    if (agent_->takeMisbehaviour("flip-bit")) out[8] ^= 0x04;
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
      logLine("computer " + agent_->config().id + ": a message failed to open (" + plain.error() + "); ending the session");
      event("tampered", {{"error", plain.error()}});
      conn_->close();
      phase_ = Phase::Done;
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
    auto pub = fromBase64(str(j, "pub"));
    auto tag = fromBase64(str(j, "confirm"));
    Result<CpaceKeys> keys = Result<CpaceKeys>::failure("malformed");
    if (pub && tag) keys = pake_->finish(*pub, *tag);
    pake_.reset();
    if (!keys) {
      event("proof-failed", {{"error", keys.error()}});
      agent_->failedProof();
      phase_ = Phase::Done;
      text(ojson{{"type", "denied"}, {"error", "Senha incorreta."}});
      conn_->close();
      return;
    }
    agent_->goodProof();
    channel_.emplace(SealedChannel::forAgent(*keys));
    Bytes confirm = keys->agentTag;
    if (agent_->takeMisbehaviour("wrong-tag")) confirm[0] ^= 0x01;
    text(ojson{{"type", "pake_ok"}, {"confirm", toBase64(confirm)}});
    phase_ = Phase::Asking;
    event("proven");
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
      if (!ec && s && s->phase_ == Phase::Asking) s->openSession();
    });
  }

  void deny(const std::string& why) {
    phase_ = Phase::Done;
    event("denied");
    ojson msg{{"type", "denied"}};
    if (!why.empty()) msg["error"] = why;
    text(msg);
    conn_->close();
  }

  void openSession() {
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
    std::int64_t wait = agent_->desktop().version() != lastVersion_ ? 1000 / fps - since : 1000 - since;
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
    if (prepared_ && prepared_->monitor == monitor_ && prepared_->version != lastVersion_ &&
        prepared_->clock == clockText()) {
      lastVersion_ = prepared_->version;
      jpg = std::move(prepared_->jpeg);
    } else {
      lastVersion_ = d.version();
      jpg = asString(d.jpeg(monitor_, static_cast<int>(cfg.monitors.size()), w, h, clockText()));
    }
    prepared_.reset();
    if (jpg.empty()) return;
    awaitingAck_ = true;
    lastFrameAt_ = nowMs();
    ++agent_->frames;
    seal(kind::kFrame, std::move(jpg));
    if (d.version() != lastVersion_) prepareNext();
  }

  // Draws and encodes the desktop as it is now on the painter thread, while the last image
  // is on its way; one preparation at a time.
  void prepareNext() {
    if (preparing_ || phase_ != Phase::Open) return;
    preparing_ = true;
    const auto& cfg = agent_->config();
    auto [w, h] = cfg.monitors[monitor_];
    Prepared job{agent_->desktop().version(), monitor_, clockText(), {}};
    net::post(agent_->painter(), [weak = weak_from_this(), &io = agent_->io(), desktop = agent_->desktop(),
                                  count = static_cast<int>(cfg.monitors.size()), w = w, h = h,
                                  job = std::move(job)]() mutable {
      job.jpeg = asString(desktop.jpeg(job.monitor, count, w, h, job.clock));
      net::post(io, [weak, job = std::move(job)]() mutable {
        auto s = weak.lock();
        if (!s) return;
        s->preparing_ = false;
        if (s->phase_ != Phase::Open || job.jpeg.empty()) return;
        s->prepared_ = std::move(job);
      });
    });
  }

  void onJson(const json& j) {
    const std::string type = str(j, "type"), action = str(j, "action");
    if (type == "ack") {
      ++agent_->acks;
      awaitingAck_ = false;
      return kickFrame();
    }
    if (type == "download" && action == "ack") {
      if (download_) {
        download_->acked = static_cast<std::uint64_t>(std::clamp(num(j, "size"), 0.0, 1e18));
        pump();
      }
      return;
    }
    agent_->record(json{{"session", number_}, {"msg", j}});
    const auto& cfg = agent_->config();
    auto has = [&](const char* cap) { return std::find(cfg.caps.begin(), cfg.caps.end(), cap) != cfg.caps.end(); };
    if (type == "input") {
      onInput(j, action);
    } else if (type == "file") {
      onFile(j, action, has("file"));
    } else if (type == "fs" && action == "list") {
      if (!has("download")) return sendJson(ojson{{"type", "fs"}, {"action", "error"}, {"error", "Recurso indisponível."}});
      sendJson(agent_->sandbox().list(str(j, "text")));
    } else if (type == "download") {
      onDownload(j, action, has("download"));
    } else if (type == "clipboard" && j.contains("text") && j["text"].is_string()) {
      agent_->clipboard = j["text"].get<std::string>();
    } else if (type == "chat" && j.contains("text") && j["text"].is_string()) {
      logLine("computer " + cfg.id + ": chat from the technician: " + j["text"].get<std::string>().substr(0, 200));
    } else if (type == "monitor") {
      switchMonitor(bounded(j, "monitor", -1, 1000));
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
    if (!awaitingAck_)
      kickFrame();
    else
      prepareNext();
  }

  // ---- files to the agent ----
  struct Upload {
    std::ofstream out;
    fs::path path;
    std::string name;
    std::uint64_t size = 0, got = 0;
    crypto_hash_sha256_state sha{};
  };

  void fileError(const std::string& why) {
    dropUpload();
    sendJson(ojson{{"type", "file"}, {"action", "error"}, {"error", why}});
  }

  void dropUpload() {
    if (!upload_) return;
    upload_->out.close();
    std::error_code ec;
    fs::remove(upload_->path, ec);
    upload_.reset();
  }

  void onFile(const json& j, const std::string& action, bool allowed) {
    if (action == "begin") {
      if (upload_) return sendJson(ojson{{"type", "file"}, {"action", "error"}, {"error", "Já há um arquivo sendo recebido."}});
      if (!allowed) return fileError("Este computador não recebe arquivos.");
      if (agent_->takeMisbehaviour("file-refuse")) return fileError("O usuário recusou o arquivo.");
      if (agent_->takeMisbehaviour("file-refuse-silent")) return sendJson(ojson{{"type", "file"}, {"action", "error"}});
      double size = num(j, "size", -1);
      if (size < 0 || size > static_cast<double>(agent_->config().maxUpload)) return fileError("Tamanho de arquivo inválido.");
      auto u = std::make_unique<Upload>();
      u->name = str(j, "name");
      u->size = static_cast<std::uint64_t>(size);
      u->path = agent_->sandbox().freeUploadPath(u->name);
      u->out.open(u->path, std::ios::binary | std::ios::trunc);
      if (!u->out) return fileError("Não foi possível gravar o arquivo.");
      crypto_hash_sha256_init(&u->sha);
      upload_ = std::move(u);
      // Held: the upload never becomes ready, as when the person has not answered yet.
      if (agent_->takeMisbehaviour("file-hold")) return;
      sendJson(ojson{{"type", "file"}, {"action", "ready"}});
    } else if (action == "end") {
      if (!upload_) return;
      if (upload_->got != upload_->size) return fileError("O arquivo chegou incompleto.");
      upload_->out.close();
      if (!upload_->out) return fileError("Não foi possível gravar o arquivo.");
      Bytes digest(crypto_hash_sha256_BYTES);
      crypto_hash_sha256_final(&upload_->sha, digest.data());
      std::string stored = upload_->path.filename().string();
      agent_->record(json{{"session", number_},
                          {"file", {{"name", upload_->name},
                                    {"stored", stored},
                                    {"size", upload_->size},
                                    {"sha256", toHex(digest)},
                                    {"path", upload_->path.string()}}}});
      upload_.reset();
      sendJson(ojson{{"type", "file"}, {"action", "done"}, {"name", stored}, {"text", Sandbox::uploadFolderText()}});
    } else if (action == "cancel") {
      dropUpload();
    }
  }

  void onPiece(std::string_view data) {
    if (!upload_) return;
    upload_->got += data.size();
    if (upload_->got > upload_->size) return fileError("O arquivo é maior que o anunciado.");
    upload_->out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!upload_->out) return fileError("Não foi possível gravar o arquivo.");
    crypto_hash_sha256_update(&upload_->sha, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sendJson(ojson{{"type", "file"}, {"action", "ack"}, {"size", upload_->got}});
  }

  // ---- downloads ----
  struct Download {
    std::ifstream in;
    std::uint64_t size = 0, sent = 0, acked = 0;
    bool earlyEnd = false;  // ends after the first piece, short of the announced size
    bool hold = false;      // stops after the first window, until cancelled
  };

  void onDownload(const json& j, const std::string& action, bool allowed) {
    if (action == "cancel") {
      download_.reset();
      return;
    }
    if (action != "get") return;
    download_.reset();
    auto fail = [&](const char* why) { sendJson(ojson{{"type", "download"}, {"action", "error"}, {"error", why}}); };
    if (!allowed) return fail("Recurso indisponível.");
    auto real = agent_->sandbox().resolve(str(j, "text"));
    std::error_code ec;
    if (!real || !fs::is_regular_file(*real, ec)) return fail("Arquivo não encontrado.");
    auto d = std::make_unique<Download>();
    d->in.open(*real, std::ios::binary);
    d->size = fs::file_size(*real, ec);
    if (!d->in || ec) return fail("Não foi possível ler o arquivo.");
    d->earlyEnd = agent_->takeMisbehaviour("download-early-end");
    d->hold = agent_->takeMisbehaviour("download-hold");
    download_ = std::move(d);
    ojson begin{{"type", "download"}, {"action", "begin"}};
    if (!agent_->takeMisbehaviour("download-noname")) begin["name"] = real->filename().string();
    begin["size"] = download_->size;
    sendJson(begin);
    pump();
  }

  void pump() {
    while (download_ && download_->sent < download_->size &&
           download_->sent - std::min(download_->acked, download_->sent) < kDownloadWindow &&
           !(download_->hold && download_->sent >= kDownloadWindow)) {
      std::string piece(std::min<std::uint64_t>(kPiece, download_->size - download_->sent), '\0');
      download_->in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!download_->in) {
        download_.reset();
        return sendJson(ojson{{"type", "download"}, {"action", "error"}, {"error", "Não foi possível ler o arquivo."}});
      }
      download_->sent += piece.size();
      seal(kind::kFile, piece);
      if (download_->earlyEnd) {
        download_.reset();
        return sendJson(ojson{{"type", "download"}, {"action", "end"}});
      }
    }
    if (download_ && download_->sent >= download_->size) {
      download_.reset();
      sendJson(ojson{{"type", "download"}, {"action", "end"}});
    }
  }

  void onClosed() {
    frameTimer_.cancel();
    permitTimer_.cancel();
    dropUpload();
    download_.reset();
    phase_ = Phase::Done;
    event("closed");
    agent_->forget(this);
  }

  std::shared_ptr<SimAgent> agent_;
  std::shared_ptr<WsConn> conn_;
  int number_;
  Phase phase_ = Phase::Proof;
  std::optional<CpaceInitiator> pake_;
  std::optional<SealedChannel> channel_;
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
  bool preparing_ = false;
  std::unique_ptr<Upload> upload_;
  std::unique_ptr<Download> download_;
};

SimAgent::SimAgent(net::io_context& io, tcp::endpoint relay, std::string agentPath, AgentConfig cfg)
    : io_(io), relay_(relay), agentPath_(std::move(agentPath)), cfg_(std::move(cfg)), sandbox_(cfg_.sandbox),
      retry_(io) {
  desktop_.setLabel(cfg_.name.empty() ? cfg_.id : cfg_.name);
}

void SimAgent::start() { setOnline(true); }

net::thread_pool& SimAgent::painter() {
  if (!painter_) painter_ = std::make_unique<net::thread_pool>(1);
  return *painter_;
}

void SimAgent::stop() {
  setOnline(false);
  for (auto& s : std::set<std::shared_ptr<AgentSession>>(sessions_)) s->abort();
  sessions_.clear();
}

void SimAgent::setOnline(bool online) {
  online_ = online;
  if (online) {
    if (!waiting_ && !connecting_) connectWaiting();
  } else {
    retry_.cancel();
    if (waiting_) waiting_->abort();
    waiting_.reset();
  }
}

void SimAgent::connectWaiting() {
  connecting_ = true;
  std::weak_ptr<SimAgent> weak = shared_from_this();
  WsConn::connect(io_, relay_, agentPath_, 64u << 20, [weak](std::shared_ptr<WsConn> conn) {
    auto self = weak.lock();
    if (!self) return;
    self->connecting_ = false;
    if (!conn || !self->online_) {
      if (conn) conn->abort();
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
          if (!j.is_object() || str(j, "type") != "viewer") return;
          // This connection now belongs to a session; keep the computer reachable.
          if (self->waiting_ == c) self->waiting_.reset();
          static int counter = 0;
          auto s = std::make_shared<AgentSession>(self, c, ++counter);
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
    conn->send(true, ojson{{"type", "hello"}, {"id", self->cfg_.id}, {"token", self->cfg_.agentToken}}.dump());
  });
}

void SimAgent::retryLater() {
  if (!online_) return;
  retry_.expires_after(std::chrono::milliseconds(300));
  retry_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->online_ || self->waiting_ || self->connecting_) return;
    self->connectWaiting();
  });
}

void SimAgent::forget(AgentSession* s) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->get() == s) {
      sessions_.erase(it);
      return;
    }
}

void SimAgent::record(json entry) {
  log_.push_back(std::move(entry));
  if (log_.size() > 20000) {
    log_.pop_front();
    ++logBase_;
  }
}

json SimAgent::received(std::size_t since) const {
  json items = json::array();
  for (std::size_t i = std::max(since, logBase_); i < logBase_ + log_.size(); ++i) items.push_back(log_[i - logBase_]);
  return json{{"items", items}, {"next", logBase_ + log_.size()}, {"acks", acks}, {"frames", frames},
              {"clipboard", clipboard}, {"sessions", sessions_.size()}, {"password", cfg_.password}};
}

int SimAgent::sendJson(const json& msg) {
  int n = 0;
  ojson o = ojson::parse(msg.dump());
  for (auto& s : sessions_)
    if (s->opened()) {
      s->sendJson(o);
      ++n;
    }
  return n;
}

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

int SimAgent::decide(bool approve, const std::string& text) {
  int n = 0;
  for (auto& s : std::set<std::shared_ptr<AgentSession>>(sessions_))
    if (s->asking()) {
      s->decide(approve, text);
      ++n;
    }
  return n;
}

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
