#include "protocol/computer_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "protocol/computer.h"
#include "protocol/messages.h"
#include "protocol/utf8.h"
#include "protocol/ws_conn.h"

namespace talvora::protocol {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// At most four pieces, 1 MiB, may be sent ahead of the viewer's acks.
constexpr std::size_t kDownloadWindow = 4 * kPiece;

// Listings that may wait for room; a request beyond them is refused in its turn.
constexpr std::size_t kListingsWaiting = 4;
// A folder path longer than this names no folder (and is not kept while it waits).
constexpr std::size_t kLongestPath = 32u << 10;
constexpr const char* kListingsBusy =
    "O computador remoto ainda está enviando listagens anteriores. Tente de novo em instantes.";
// The small answers that do not wait for room (acks, refusals, errors) pause the reading of
// the viewer's messages once the queue holds this much: the viewer's next requests wait in
// the network until it has read the answers to those before.
constexpr std::size_t kAnswerMark = 2 * kHighMark;

// Writes all of `data` to `fd`; false on an error.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write() may take only part of the data, so the loop goes on with what is left; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills `out` from `fd`; false on an error or when the file ends first (it shrank).
bool readAll(int fd, std::string& out) {
  // The size of `out` on entry is the number of bytes wanted; a short read continues where the
  // last one stopped.
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The last guard for text from outside (file names, the desktop's clipboard, a typed line):
// bytes that are not UTF-8 go out as U+FFFD instead of ending the process in dump().
std::string wireText(const ojson& msg) {
  return msg.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

ComputerSession::ComputerSession(Computer& computer, std::shared_ptr<WsConn> conn, int number)
    : computer_(computer), conn_(std::move(conn)), number_(number), proofTimer_(computer.io()) {}

ComputerSession::~ComputerSession() = default;

void ComputerSession::begin(const std::string& by) {
  std::weak_ptr<ComputerSession> weak = shared_from_this();
  conn_->setOnDrain([weak] {
    if (auto s = weak.lock()) s->drained();
  });
  conn_->setHandlers(
      [weak](bool text, std::string&& data) {
        if (auto s = weak.lock()) s->onMessage(text, std::move(data));
      },
      [weak] {
        if (auto s = weak.lock()) s->onClosed();
      });
  // Until the proof, the viewer has nothing longer than its share and tag to say.
  conn_->capMessages(kPreChannelMessage);
  event("paired", {{"by", by}});
  // A viewer that never proves would keep the computer's attention for good.
  proofTimer_.expires_after(computer_.proofLimit());
  proofTimer_.async_wait([weak](error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->phase_ != Phase::Proof) return;
    s->computer_.log("computer " + s->computer_.computerId() + ": session " +
                     std::to_string(s->number_) + " did not prove the password in time");
    s->phase_ = Phase::Done;
    s->event("proof-timeout");
    s->text(ojson{{"type", "error"}, {"error", "Tempo esgotado."}});
    s->conn_->close();
  });
  const bool goOn = computer_.faults().beforeAccept([this](const ojson& msg) { text(msg); });
  text(ojson{{"type", "accept"}});
  if (!goOn) return;
  pake_.emplace(computer_.computerId(), computer_.sessionPassword());
  text(ojson{{"type", "pake"}, {"sid", toBase64(pake_->sid())}, {"pub", toBase64(pake_->share())}});
}

// Outside the Open phase the message is dropped silently, so callers need not check, but nothing
// is kept for later either.
void ComputerSession::sendJson(const ojson& msg) {
  if (phase_ == Phase::Open) seal(kind::kJson, wireText(msg));
}

void ComputerSession::endSharing() {
  text(ojson{{"type", "end"}});
  conn_->close();
}

void ComputerSession::abort() { conn_->abort(); }

std::size_t ComputerSession::queuedBytes() const { return conn_->queuedBytes(); }

bool ComputerSession::hasRoom() const { return conn_->hasRoom(); }

void ComputerSession::drained() {
  if (readingPaused_) {
    readingPaused_ = false;
    conn_->resume();
  }
  pump();
  serveListings();
  room();
}

// What the subclass does with the room runs outside the handling of a message: a failure
// there ends this session as one there would.
void ComputerSession::room() {
  if (phase_ != Phase::Open) return;
  try {
    roomAgain();
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown error");
  }
}

// Sends outside the sealed channel, whatever the phase; this is the path for the handshake and for
// notices that end the session.
void ComputerSession::text(const ojson& msg) { conn_->send(true, wireText(msg)); }

void ComputerSession::event(const std::string& name, json extra) {
  SessionObserver* observer = computer_.observer();
  if (!observer) return;
  extra["session"] = number_;
  extra["event"] = name;
  observer->observe(std::move(extra));
}

void ComputerSession::seal(std::uint8_t k, std::string_view payload,
                           std::function<void()> written) {
  if (!channel_) return;
  // A gap in the counters is what a message lost on the way leaves: one is sealed and dropped.
  if (computer_.faults().skipCounter()) (void)channel_->seal(k, {});
  Bytes out = channel_->seal(k, asBytes(payload));
  computer_.faults().sealed(out);
  conn_->send(false, asString(out), std::move(written));
}

void ComputerSession::sealImage(std::string_view jpeg) {
  if (!channel_) return;
  imageQueued_ = true;
  std::weak_ptr<ComputerSession> weak = shared_from_this();
  seal(kind::kFrame, jpeg, [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->imageQueued_ = false;
    s->room();
  });
}

void ComputerSession::sealVideo(const VideoHeader& header, std::string_view frame,
                                std::function<void(std::uint32_t)> written) {
  if (!channel_) return;
  imageQueued_ = true;
  std::string payload = writeVideoHeader(header);
  payload.append(frame);
  std::weak_ptr<ComputerSession> weak = shared_from_this();
  seal(kind::kVideo, payload, [weak, seq = header.seq, written = std::move(written)] {
    auto s = weak.lock();
    if (!s) return;
    s->imageQueued_ = false;
    if (written) written(seq);
    s->room();
  });
}

// Whatever goes wrong in handling one viewer's message ends that viewer's session only: the
// computer and its other sessions go on.
void ComputerSession::onMessage(bool isText, std::string&& data) {
  try {
    handleMessage(isText, std::move(data));
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown error");
  }
  if (!readingPaused_ && conn_->queuedBytes() > kAnswerMark && conn_->open()) {
    readingPaused_ = true;
    conn_->pause();
  }
}

void ComputerSession::failed(const char* what) {
  computer_.log("computer " + computer_.computerId() + ": session " + std::to_string(number_) +
                " ended by an error in its handling (" + what + ")");
  // A session that is already Done has its closing under way and needs no second message.
  if (phase_ == Phase::Done) return;
  // Kept so that onClosed() can tell the computer which phase the fault interrupted, since phase_
  // itself becomes Done.
  endedFrom_ = phase_;
  phase_ = Phase::Done;
  // Building or sending the notice may throw as well; that is swallowed so that close() below is
  // still reached.
  try {
    event("failed", {{"error", utf8Lossy(what)}});
    text(ojson{{"type", "error"},
               {"error", "O computador remoto encontrou um erro e encerrou a sessão."}});
  } catch (...) {
  }
  conn_->close();
}

void ComputerSession::handleMessage(bool isText, std::string&& data) {
  if (isText) {
    json j = parseObject(data);
    if (str(j, "type") == "pake") onProof(j);
    return;
  }
  if (!channel_) return;
  auto plain = channel_->open(asBytes(data));
  if (!plain) {
    computer_.log("computer " + computer_.computerId() + ": a message failed to open (" +
                  plain.error() + "); ending the session");
    event("tampered", {{"error", plain.error()}});
    conn_->close();
    endedFrom_ = phase_;
    phase_ = Phase::Done;
    return;
  }
  if (phase_ != Phase::Open) return;
  std::uint8_t k = (*plain)[0];
  std::string_view payload(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1);
  if (k == kind::kFile) return onPiece(payload);
  if (k != kind::kJson) return;
  // A text with a lone surrogate (as a page writes one from a Windows file name) is read with
  // U+FFFD in its place, so that the message, an upload's `begin` above all, is answered like
  // any other instead of being lost.
  const std::optional<std::string> wellFormed = jsonWellFormed(payload);
  json j = parseObject(wellFormed ? std::string_view(*wellFormed) : payload);
  if (!j.is_null()) onJson(j);
}

void ComputerSession::onProof(const json& j) {
  // Together with the reset of pake_ below, this allows one proof per session: a second guess
  // needs a new connection.
  if (phase_ != Phase::Proof || !pake_) return;
  auto pub = fromBase64(str(j, "pub"));
  auto tag = fromBase64(str(j, "confirm"));
  // Starting out as a failure sends a missing or undecodable share or tag down the same path as a
  // wrong password, so it counts against the limit too.
  Result<CpaceKeys> keys = Result<CpaceKeys>::failure("malformed");
  if (pub && tag) keys = pake_->finish(*pub, *tag);
  pake_.reset();
  proofTimer_.cancel();
  if (!keys) {
    event("proof-failed", {{"error", keys.error()}});
    computer_.proofFailed();
    phase_ = Phase::Done;
    text(ojson{{"type", "denied"}, {"error", "Senha incorreta."}});
    conn_->close();
    return;
  }
  computer_.proofSucceeded();
  // The viewer has proven the password, so messages up to the connection's own limit are allowed
  // from here on.
  conn_->uncapMessages();
  channel_.emplace(SealedChannel::forAgent(*keys));
  Bytes confirm = keys->agentTag;
  computer_.faults().confirming(confirm);
  // The tag goes out as plain text, queued ahead of whatever proven() may send.
  text(ojson{{"type", "pake_ok"}, {"confirm", toBase64(confirm)}});
  phase_ = Phase::Asking;
  event("proven");
  // Called last, with the phase already at Asking, so that a phase set inside it is not
  // overwritten here.
  proven();
}

// An empty reason leaves the error field out of the message altogether.
void ComputerSession::deny(const std::string& why) {
  phase_ = Phase::Done;
  event("denied");
  ojson msg{{"type", "denied"}};
  if (!why.empty()) msg["error"] = why;
  text(msg);
  conn_->close();
}

void ComputerSession::onJson(const json& j) {
  computer_.faults().handling(j);
  const std::string type = str(j, "type"), action = str(j, "action");
  if (type == "ack") return screenAck(ackSeq(j));
  if (type == "download" && action == "ack") {
    if (download_) {
      // Never more than was sent: a larger ack would open the window past the pieces in
      // flight.
      download_->acked = std::min(static_cast<std::uint64_t>(std::clamp(num(j, "size"), 0.0, 1e18)),
                                  download_->sent);
      pump();
    }
    return;
  }
  if (SessionObserver* observer = computer_.observer())
    observer->observe(json{{"session", number_}, {"msg", j}});
  if (type == "file") {
    onFile(j, action, computer_.offers("file"));
  } else if (type == "fs" && action == "list") {
    if (!computer_.offers("download"))
      return sendJson(
          ojson{{"type", "fs"}, {"action", "error"}, {"error", "Recurso indisponível."}});
    onListing(str(j, "text"));
  } else if (type == "download") {
    onDownload(j, action, computer_.offers("download"));
  } else {
    onOther(j, type, action);
  }
}

// ---- folder listings ----

// Every request gets exactly one reply, in the order of the requests: the viewer matches
// them by order alone.
void ComputerSession::onListing(const std::string& path) {
  auto refuse = [this](const char* why) {
    if (!listings_.empty() && listings_.back().refusal == why)
      ++listings_.back().count;
    else
      listings_.push_back(Listing{{}, why, 1});
  };
  if (path.size() > kLongestPath)
    refuse("Pasta não encontrada.");
  else if (listingsWaiting_ >= kListingsWaiting)
    refuse(kListingsBusy);
  else {
    listings_.push_back(Listing{path, {}, 1});
    ++listingsWaiting_;
  }
  serveListings();
}

void ComputerSession::serveListings() {
  while (phase_ == Phase::Open && !listings_.empty() && conn_->hasRoom()) {
    Listing& next = listings_.front();
    if (!next.refusal.empty()) {
      sendJson(ojson{{"type", "fs"}, {"action", "error"}, {"error", next.refusal}});
      if (--next.count == 0) listings_.pop_front();
      continue;
    }
    const std::string path = std::move(next.path);
    listings_.pop_front();
    --listingsWaiting_;
    ojson reply;
    try {
      reply = computer_.listing(path);
    } catch (const std::exception& e) {
      return failed(e.what());
    }
    sendJson(reply);
  }
}

// ---- files to the computer ----

void ComputerSession::fileError(const std::string& why) {
  // Removes the partial file before the viewer hears of the error; with no upload running it does
  // nothing.
  dropUpload();
  sendJson(ojson{{"type", "file"}, {"action", "error"}, {"error", why}});
}

// For uploads that did not finish. A completed one is released with upload_.reset() instead, which
// leaves its file in place.
void ComputerSession::dropUpload() {
  if (!upload_) return;
  UploadFile& f = upload_->file;
  const std::string name = f.path.filename().string();
  if (f.folder) {
    // Only the file this upload made: whatever has taken its name since stays.
    struct stat mine {
    }, there{};
    // Device and inode together identify a file, so the name is unlinked only if it still leads to
    // the file behind the open descriptor.
    if (::fstat(f.fd.get(), &mine) == 0 &&
        ::fstatat(f.folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
      ::unlinkat(f.folder.get(), name.c_str(), 0);
  } else {
    std::error_code ec;
    // The overload with an error code does not throw when the file is already gone.
    fs::remove(f.path, ec);
  }
  upload_.reset();
}

void ComputerSession::onFile(const json& j, const std::string& action, bool allowed) {
  if (action == "begin") {
    if (upload_)
      return sendJson(ojson{
          {"type", "file"}, {"action", "error"}, {"error", "Já há um arquivo sendo recebido."}});
    if (!allowed) return fileError("Este computador não recebe arquivos.");
    if (auto refusal = computer_.faults().refuseUpload()) return sendJson(*refusal);
    double size = num(j, "size", -1);
    if (size < 0 || size > static_cast<double>(computer_.maxUpload()))
      return fileError("Tamanho de arquivo inválido.");
    auto u = std::make_unique<Upload>();
    u->name = str(j, "name");
    u->size = static_cast<std::uint64_t>(size);
    auto file = computer_.createUpload(u->name);
    if (!file) return fileError("Não foi possível gravar o arquivo.");
    u->file = std::move(*file);
    crypto_hash_sha256_init(&u->sha);
    upload_ = std::move(u);
    // Held: the upload never becomes ready, as when the person has not answered yet.
    if (computer_.faults().holdUpload()) return;
    sendJson(ojson{{"type", "file"}, {"action", "ready"}});
  } else if (action == "end") {
    if (!upload_) return;
    if (upload_->got != upload_->size) return fileError("O arquivo chegou incompleto.");
    if (!upload_->file.fd.reset()) return fileError("Não foi possível gravar o arquivo.");
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256_final(&upload_->sha, digest.data());
    std::string stored = upload_->file.path.filename().string();
    if (SessionObserver* observer = computer_.observer())
      observer->observe(json{{"session", number_},
                             {"file",
                              {{"name", upload_->name},
                               {"stored", stored},
                               {"size", upload_->size},
                               {"sha256", toHex(digest)},
                               {"path", upload_->file.path.string()}}}});
    upload_.reset();
    sendJson(ojson{{"type", "file"},
                   {"action", "done"},
                   {"name", stored},
                   {"text", computer_.uploadFolderText()}});
  } else if (action == "cancel") {
    dropUpload();
  }
}

void ComputerSession::onPiece(std::string_view data) {
  // Pieces still on their way after a cancel or an error land here and are ignored.
  if (!upload_) return;
  upload_->got += data.size();
  // Checked before writing, so the file never grows past its announced size: with 900 of 1000
  // bytes received, a piece of 200 makes 1100 and ends the upload.
  if (upload_->got > upload_->size) return fileError("O arquivo é maior que o anunciado.");
  if (!writeAll(upload_->file.fd.get(), data))
    return fileError("Não foi possível gravar o arquivo.");
  crypto_hash_sha256_update(&upload_->sha, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
  // The ack carries the running total, not the size of this piece.
  sendJson(ojson{{"type", "file"}, {"action", "ack"}, {"size", upload_->got}});
}

// ---- downloads ----

void ComputerSession::onDownload(const json& j, const std::string& action, bool allowed) {
  if (action == "cancel") {
    download_.reset();
    return;
  }
  if (action != "get") return;
  // A new request replaces a running download without any message about the old one.
  download_.reset();
  auto fail = [&](const char* why) {
    sendJson(ojson{{"type", "download"}, {"action", "error"}, {"error", why}});
  };
  if (!allowed) return fail("Recurso indisponível.");
  // Cleared so that an error left by some earlier call cannot choose the message below.
  errno = 0;
  auto file = computer_.openDownload(str(j, "text"));
  if (!file)
    return fail(errno == EACCES || errno == EPERM ? "Não foi possível ler o arquivo."
                                                  : "Arquivo não encontrado.");
  auto d = std::make_unique<Download>();
  d->file = std::move(*file);
  const FaultHooks::DownloadFaults faults = computer_.faults().download();
  d->endEarly = faults.endEarly;
  d->hold = faults.hold;
  download_ = std::move(d);
  ojson begin{{"type", "download"}, {"action", "begin"}};
  if (!faults.noName) begin["name"] = utf8Lossy(download_->file.name);
  begin["size"] = download_->file.size;
  // The announcement must precede pump(), which may send pieces, or even the end of the download,
  // at once.
  sendJson(begin);
  pump();
}

// Runs after a download begins, after each ack and when the queue drains. It sends until the file
// ends, the queue passes its mark or the window is full: four unacknowledged pieces stop it, and
// an ack of 256 KiB makes room for one more.
void ComputerSession::pump() {
  // The file is read only while the connection's queue is below the mark: acks come from
  // the viewer and are no measure of what this side has managed to write. The drain
  // notification goes on from here.
  while (download_ && download_->sent < download_->file.size && conn_->queuedBytes() <= kHighMark &&
         download_->sent - std::min(download_->acked, download_->sent) < kDownloadWindow &&
         !(download_->hold && download_->sent >= kDownloadWindow)) {
    // The last piece takes what remains: a file of 600 KiB goes as 256, 256 and 88 KiB.
    std::string piece(std::min<std::uint64_t>(kPiece, download_->file.size - download_->sent),
                      '\0');
    // The size was fixed when the file was opened, so one that has shrunk since ends in an error
    // instead of a short download.
    if (!readAll(download_->file.fd.get(), piece)) {
      download_.reset();
      return sendJson(ojson{
          {"type", "download"}, {"action", "error"}, {"error", "Não foi possível ler o arquivo."}});
    }
    download_->sent += piece.size();
    seal(kind::kFile, piece);
    if (download_->endEarly) {
      download_.reset();
      return sendJson(ojson{{"type", "download"}, {"action", "end"}});
    }
  }
  // Reached once everything is handed to the connection, without waiting for the last acks. An
  // empty file skips the loop and ends here directly, since 0 >= 0.
  if (download_ && download_->sent >= download_->file.size) {
    download_.reset();
    sendJson(ojson{{"type", "download"}, {"action", "end"}});
  }
}

void ComputerSession::onClosed() {
  proofTimer_.cancel();
  dropUpload();
  download_.reset();
  listings_.clear();
  listingsWaiting_ = 0;
  // A session ended from here on a fault is closed as what it was, so that the computer
  // still undoes what it had begun (held keys).
  const Phase was = phase_ == Phase::Done && endedFrom_ ? *endedFrom_ : phase_;
  phase_ = Phase::Done;
  event("closed");
  closed(was);
  computer_.forget(this);
}

void ComputerSession::sendScreen(const ScreenInfo& screen) {
  std::vector<std::string> caps = screen.caps;
  if (!screen.codecs.empty() && std::find(caps.begin(), caps.end(), "video") == caps.end())
    caps.push_back("video");
  ojson msg{{"type", "screen"},
            {"width", screen.width},
            {"height", screen.height},
            {"platform", screen.platform},
            {"caps", caps},
            {"monitors", screen.monitors},
            {"monitor", screen.monitor}};
  if (!screen.codecs.empty()) msg["codecs"] = screen.codecs;
  sendJson(msg);
}

}  // namespace talvora::protocol
