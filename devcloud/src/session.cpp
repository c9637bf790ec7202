/*
 * Runs the computer's side of a viewer session as one state machine: Proof, then Asking, then
 * Open, then Done. Handshake and refusal messages travel as plain text; once the password is
 * proven, sealed binary messages carry JSON and file pieces. A message goes through onMessage to
 * onJson or onPiece, and from there to the upload and download handlers or the subclass. The
 * subclass moves the session from Asking to Open or refuses it. Closing the connection drops
 * whatever transfer is unfinished.
 */
#include "session.h"

#include <algorithm>

#include "fields.h"
#include "ws.h"

namespace talvora::devcloud {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// The most a download may have unacknowledged: four pieces, 1 MiB.
constexpr std::size_t kDownloadWindow = 4 * kPiece;

}  // namespace

ViewerSession::ViewerSession(SessionComputer& computer, std::shared_ptr<WsConn> conn, int number)
    : computer_(computer), conn_(std::move(conn)), number_(number) {}

ViewerSession::~ViewerSession() = default;

// Must run after a shared_ptr owns the session, so it can't be done in the constructor. The
// handlers hold weak pointers because the session already owns the connection; strong ones would
// keep both alive in a cycle.
void ViewerSession::begin(const std::string& by) {
  std::weak_ptr<ViewerSession> weak = shared_from_this();
  conn_->setHandlers(
      [weak](bool text, std::string&& data) {
        if (auto s = weak.lock()) s->onMessage(text, std::move(data));
      },
      [weak] {
        if (auto s = weak.lock()) s->onClosed();
      });
  event("paired", {{"by", by}});
  // Both are taken before either is tested, so asking for one never leaves the other pending for a
  // later session.
  bool early = computer_.takeMisbehaviour("early-pake");
  bool earlyOnly = computer_.takeMisbehaviour("early-pake-only");
  if (early || earlyOnly) {
    // A share sent before the relay's `joined`, which a viewer must ignore.
    CpaceInitiator stray(computer_.computerId(), computer_.sessionPassword());
    text(ojson{{"type", "pake"}, {"sid", toBase64(stray.sid())}, {"pub", toBase64(stray.share())}});
  }
  text(ojson{{"type", "accept"}});
  // pake_ stays empty here, so onProof ignores whatever proof the viewer sends.
  if (earlyOnly) return;
  pake_.emplace(computer_.computerId(), computer_.sessionPassword());
  text(ojson{{"type", "pake"}, {"sid", toBase64(pake_->sid())}, {"pub", toBase64(pake_->share())}});
}

// Messages are silently dropped unless the session is open, so callers need not check the phase.
void ViewerSession::sendJson(const ojson& msg) {
  if (phase_ == Phase::Open) seal(kind::kJson, msg.dump());
}

void ViewerSession::endSharing() {
  text(ojson{{"type", "end"}});
  conn_->close();
}

void ViewerSession::abort() { conn_->abort(); }

void ViewerSession::text(const ojson& msg) { conn_->send(true, msg.dump()); }

// The session number and event name are written last and replace any such keys in `extra`.
void ViewerSession::event(const std::string& name, json extra) {
  extra["session"] = number_;
  extra["event"] = name;
  computer_.record(std::move(extra));
}

// Needs only the channel, not the Open phase; before the password is proven it sends nothing.
void ViewerSession::seal(std::uint8_t k, std::string_view payload) {
  if (!channel_) return;
  if (computer_.takeMisbehaviour("counter-gap")) channel_->skipCounter();
  Bytes out = channel_->seal(k, asBytes(payload));
  if (computer_.takeMisbehaviour("flip-bit")) out[8] ^= 0x04;
  conn_->send(false, asString(out));
}

void ViewerSession::onMessage(bool isText, std::string&& data) {
  if (isText) {
    json j = json::parse(data, nullptr, false);
    if (j.is_object() && str(j, "type") == "pake") onProof(j);
    return;
  }
  if (!channel_) return;
  // Opened before the phase is checked, so a tampered message ends the session even while
  // permission is pending; an intact one is then discarded.
  auto plain = channel_->open(asBytes(data));
  if (!plain) {
    computer_.log("computer " + computer_.computerId() + ": a message failed to open (" +
                  plain.error() + "); ending the session");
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

// Allows one attempt per session: pake_ is cleared before the result is examined, so a second
// proof stops at the first check.
void ViewerSession::onProof(const json& j) {
  if (phase_ != Phase::Proof || !pake_) return;
  auto pub = fromBase64(str(j, "pub"));
  auto tag = fromBase64(str(j, "confirm"));
  // Starts as a failure so that a share or tag that isn't valid base64 counts as a failed proof,
  // just like a wrong password.
  Result<CpaceKeys> keys = Result<CpaceKeys>::failure("malformed");
  if (pub && tag) keys = pake_->finish(*pub, *tag);
  pake_.reset();
  if (!keys) {
    event("proof-failed", {{"error", keys.error()}});
    computer_.failedProof();
    phase_ = Phase::Done;
    text(ojson{{"type", "denied"}, {"error", "Senha incorreta."}});
    conn_->close();
    return;
  }
  computer_.goodProof();
  channel_.emplace(SealedChannel::forAgent(*keys));
  Bytes confirm = keys->agentTag;
  if (computer_.takeMisbehaviour("wrong-tag")) confirm[0] ^= 0x01;
  text(ojson{{"type", "pake_ok"}, {"confirm", toBase64(confirm)}});
  // Set before proven(), which may open or deny the session at once; setting it afterwards would
  // overwrite that outcome.
  phase_ = Phase::Asking;
  event("proven");
  proven();
}

// The refusal goes as plain text even though a channel exists. An empty `why` leaves the error
// field out altogether.
void ViewerSession::deny(const std::string& why) {
  phase_ = Phase::Done;
  event("denied");
  ojson msg{{"type", "denied"}};
  if (!why.empty()) msg["error"] = why;
  text(msg);
  conn_->close();
}

void ViewerSession::onJson(const json& j) {
  const std::string type = str(j, "type"), action = str(j, "action");
  // Both kinds of ack return before the record below, which keeps them out of the log of received
  // messages.
  if (type == "ack") return imageAck();
  if (type == "download" && action == "ack") {
    if (download_) {
      // The ack is a running total, not an increment. Clamping keeps the conversion in range: -5
      // becomes 0 and 1e20 becomes 1e18.
      download_->acked = static_cast<std::uint64_t>(std::clamp(num(j, "size"), 0.0, 1e18));
      pump();
    }
    return;
  }
  computer_.record(json{{"session", number_}, {"msg", j}});
  if (type == "file") {
    onFile(j, action, computer_.offers("file"));
  } else if (type == "fs" && action == "list") {
    if (!computer_.offers("download"))
      return sendJson(
          ojson{{"type", "fs"}, {"action", "error"}, {"error", "Recurso indisponível."}});
    sendJson(computer_.listing(str(j, "text")));
  } else if (type == "download") {
    onDownload(j, action, computer_.offers("download"));
  } else {
    onOther(j, type, action);
  }
}

// ---- files to the computer ----

void ViewerSession::fileError(const std::string& why) {
  dropUpload();
  sendJson(ojson{{"type", "file"}, {"action", "error"}, {"error", why}});
}

// Closes the file before removing it and ignores a failed removal. Does nothing without an upload,
// so any error path may call it.
void ViewerSession::dropUpload() {
  if (!upload_) return;
  upload_->out.close();
  std::error_code ec;
  fs::remove(upload_->path, ec);
  upload_.reset();
}

void ViewerSession::onFile(const json& j, const std::string& action, bool allowed) {
  if (action == "begin") {
    // Replies directly because fileError would delete the upload already in progress.
    if (upload_)
      return sendJson(ojson{
          {"type", "file"}, {"action", "error"}, {"error", "Já há um arquivo sendo recebido."}});
    if (!allowed) return fileError("Este computador não recebe arquivos.");
    if (computer_.takeMisbehaviour("file-refuse")) return fileError("O usuário recusou o arquivo.");
    if (computer_.takeMisbehaviour("file-refuse-silent"))
      return sendJson(ojson{{"type", "file"}, {"action", "error"}});
    // A missing size becomes -1 and is refused; zero is accepted. The limit is checked as a
    // double, before the conversion to an unsigned integer.
    double size = num(j, "size", -1);
    if (size < 0 || size > static_cast<double>(computer_.maxUpload()))
      return fileError("Tamanho de arquivo inválido.");
    auto u = std::make_unique<Upload>();
    u->name = str(j, "name");
    u->size = static_cast<std::uint64_t>(size);
    u->path = computer_.uploadPath(u->name);
    if (!u->path.empty()) u->out.open(u->path, std::ios::binary | std::ios::trunc);
    if (!u->out) return fileError("Não foi possível gravar o arquivo.");
    crypto_hash_sha256_init(&u->sha);
    upload_ = std::move(u);
    // Held: the upload never becomes ready, as when the person has not answered yet.
    if (computer_.takeMisbehaviour("file-hold")) return;
    sendJson(ojson{{"type", "file"}, {"action", "ready"}});
  } else if (action == "end") {
    if (!upload_) return;
    if (upload_->got != upload_->size) return fileError("O arquivo chegou incompleto.");
    // Closing flushes buffered data, so a write error that appears only now is still reported
    // instead of `done`.
    upload_->out.close();
    if (!upload_->out) return fileError("Não foi possível gravar o arquivo.");
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256_final(&upload_->sha, digest.data());
    // May differ from the requested name, since uploadPath picks one that is free.
    std::string stored = upload_->path.filename().string();
    computer_.record(json{{"session", number_},
                          {"file",
                           {{"name", upload_->name},
                            {"stored", stored},
                            {"size", upload_->size},
                            {"sha256", toHex(digest)},
                            {"path", upload_->path.string()}}}});
    // Releases the upload without dropUpload, so the finished file stays on disk when the
    // connection later closes.
    upload_.reset();
    sendJson(ojson{{"type", "file"},
                   {"action", "done"},
                   {"name", stored},
                   {"text", computer_.uploadFolderText()}});
  } else if (action == "cancel") {
    dropUpload();
  }
}

// Pieces without an upload are ignored, such as those still arriving after a cancel. The total is
// checked before writing: with 10 bytes announced and 8 received, a piece of 4 makes 12 and fails
// the upload.
void ViewerSession::onPiece(std::string_view data) {
  if (!upload_) return;
  upload_->got += data.size();
  if (upload_->got > upload_->size) return fileError("O arquivo é maior que o anunciado.");
  upload_->out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!upload_->out) return fileError("Não foi possível gravar o arquivo.");
  crypto_hash_sha256_update(&upload_->sha, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
  sendJson(ojson{{"type", "file"}, {"action", "ack"}, {"size", upload_->got}});
}

// ---- downloads ----

void ViewerSession::onDownload(const json& j, const std::string& action, bool allowed) {
  if (action == "cancel") {
    download_.reset();
    return;
  }
  if (action != "get") return;
  // A new request replaces a running download without sending an `end` for the old one.
  download_.reset();
  auto fail = [&](const char* why) {
    sendJson(ojson{{"type", "download"}, {"action", "error"}, {"error", why}});
  };
  if (!allowed) return fail("Recurso indisponível.");
  auto real = computer_.downloadPath(str(j, "text"));
  std::error_code ec;
  if (!real || !fs::is_regular_file(*real, ec)) return fail("Arquivo não encontrado.");
  auto d = std::make_unique<Download>();
  d->in.open(*real, std::ios::binary);
  // The size is fixed here: bytes appended later are not sent, and a file that shrinks fails in
  // pump().
  d->size = fs::file_size(*real, ec);
  if (!d->in || ec) return fail("Não foi possível ler o arquivo.");
  d->earlyEnd = computer_.takeMisbehaviour("download-early-end");
  d->hold = computer_.takeMisbehaviour("download-hold");
  download_ = std::move(d);
  ojson begin{{"type", "download"}, {"action", "begin"}};
  if (!computer_.takeMisbehaviour("download-noname")) begin["name"] = real->filename().string();
  begin["size"] = download_->size;
  // Goes out before pump() so the viewer has the size before the first piece. An empty file gets
  // `begin` and then `end` straight away.
  sendJson(begin);
  pump();
}

// Sends until the window is full, then waits for an ack to call it again. For a 2 MiB file, four
// pieces go at once; an ack of 262144 leaves 768 KiB in flight and lets one more go. The inner
// min() stops an ack beyond what was sent from wrapping the unsigned subtraction. With `hold`, a
// file of up to 1 MiB still finishes.
void ViewerSession::pump() {
  while (download_ && download_->sent < download_->size &&
         download_->sent - std::min(download_->acked, download_->sent) < kDownloadWindow &&
         !(download_->hold && download_->sent >= kDownloadWindow)) {
    // The last piece is cut to what remains: 600 KiB goes as 256, 256 and 88. A short read
    // therefore means an error, not a normal end of file.
    std::string piece(std::min<std::uint64_t>(kPiece, download_->size - download_->sent), '\0');
    download_->in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!download_->in) {
      download_.reset();
      return sendJson(ojson{
          {"type", "download"}, {"action", "error"}, {"error", "Não foi possível ler o arquivo."}});
    }
    download_->sent += piece.size();
    seal(kind::kFile, piece);
    if (download_->earlyEnd) {
      download_.reset();
      return sendJson(ojson{{"type", "download"}, {"action", "end"}});
    }
  }
  // `end` follows the last piece directly, without waiting for its ack.
  if (download_ && download_->sent >= download_->size) {
    download_.reset();
    sendJson(ojson{{"type", "download"}, {"action", "end"}});
  }
}

void ViewerSession::onClosed() {
  dropUpload();
  download_.reset();
  // Kept so the subclass learns how far the session had got; it is already Done after a denial or
  // a failed proof.
  const Phase was = phase_;
  phase_ = Phase::Done;
  event("closed");
  closed(was);
}

}  // namespace talvora::devcloud
