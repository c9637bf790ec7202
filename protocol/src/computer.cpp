/*
 * Keeps one computer reachable through a relay and owns the sessions of its viewers. The relay
 * line reports each viewer, admit() decides whether it gets a session, and the session stays in
 * sessions_ until it calls forget() on closing. Sessions also come back here to count wrong
 * passwords and to open the files they send or receive.
 */
#include "protocol/computer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "protocol/codec.h"
#include "protocol/computer_session.h"
#include "protocol/messages.h"
#include "protocol/relay_line.h"
#include "protocol/ws_conn.h"

namespace talvora::protocol {

namespace {

// Sessions are numbered across every computer of the process, so logs never mix two of them.
std::atomic<int> sessionNumbers{0};

}  // namespace

Computer::Computer(net::io_context& io, Line line, std::string password, int maxFailures)
    : io_(io), line_(std::move(line)), password_(std::move(password)), maxFailures_(maxFailures) {}

Computer::~Computer() = default;

void Computer::goOnline() {
  // The line is built on the first call only; going online again after goOffline() reopens the
  // same one.
  if (!relayLine_) {
    // The computer owns the line and the line owns these handlers, so a strong pointer here would
    // be a cycle that keeps both alive.
    std::weak_ptr<Computer> weak = weak_from_this();
    RelayLine::Handlers h;
    h.viewer = [weak](const nlohmann::json& j, std::shared_ptr<WsConn> conn) {
      auto self = weak.lock();
      if (!self) return;
      const std::string by = str(j, "by");
      auto s = self->admit(by, conn, ++sessionNumbers);
      // No session means the viewer was not admitted; its number is used up all the same.
      if (!s) return;
      // Stored before begin(), because the session's own callbacks hold only weak pointers and
      // this set is what keeps it alive.
      self->sessions_.insert(s);
      s->begin(by);
    };
    h.other = [weak](const nlohmann::json& j) {
      if (auto self = weak.lock()) self->relaySaid(j);
    };
    h.attempt = [weak](bool reached) {
      if (auto self = weak.lock()) self->relayReached(reached);
    };
    h.untrusted = [weak](const std::string& why) {
      if (auto self = weak.lock()) self->relayUntrusted(why);
    };
    relayLine_ = std::make_shared<RelayLine>(
        io_, line_.relay, line_.path,
        nlohmann::ordered_json{{"type", "hello"}, {"id", line_.id}, {"token", line_.token}}.dump(),
        line_.retry, std::move(h), tls_);
  }
  relayLine_->open();
}

void Computer::goOffline(bool abort) {
  if (relayLine_) relayLine_->shut(abort);
}

bool Computer::online() const { return relayLine_ && relayLine_->isOpen(); }

// The count is shared by all sessions, so reconnecting does not reset it. With maxFailures_ at 3,
// the third wrong proof is reported as 3 of 3, then the count returns to 0 and a new eight-digit
// password replaces the old one.
void Computer::proofFailed() {
  ++failures_;
  wrongProof(failures_, maxFailures_);
  if (failures_ >= maxFailures_) {
    failures_ = 0;
    password_ = randomDigits(8);
    passwordChanged();
  }
}

// Erasing may release the last lasting reference to the session, so the caller must hold its own
// while it is still running.
void Computer::forget(ComputerSession* s) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->get() == s) {
      sessions_.erase(it);
      return;
    }
}

std::optional<UploadFile> Computer::createUpload(const std::string& wanted) {
  std::filesystem::path path = uploadPath(wanted);
  if (path.empty()) return std::nullopt;
  // O_EXCL makes the open fail when the name exists, even as a symbolic link, so an upload cannot
  // overwrite a file.
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::nullopt;
  return UploadFile{std::move(fd), std::move(path), {}};
}

// On failure errno carries the reason to the caller, which picks its message by it; refusals made
// here rather than by the system set ENOENT.
std::optional<DownloadFile> Computer::openDownload(const std::string& remote) const {
  auto path = downloadPath(remote);
  if (!path) {
    errno = ENOENT;
    return std::nullopt;
  }
  // O_NONBLOCK: a pipe found there is opened without waiting for a writer, and then refused.
  FileDescriptor fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Type and size are taken from the open descriptor, not the path, so they describe the very file
  // that will be read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = ENOENT;
    return std::nullopt;
  }
  return DownloadFile{std::move(fd), static_cast<std::uint64_t>(st.st_size),
                      path->filename().string()};
}

}  // namespace talvora::protocol
