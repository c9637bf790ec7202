// A remote computer as the relay sees it: a standing line on the relay's computer endpoint (its
// hello carries the computer's ID and agent token), the sessions of the technicians the relay
// pairs with it, and the session password with its count of wrong proofs. The simulated
// computers and the desktop agent derive from it and add what a session may do there. All
// calls happen on the io_context's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/fault_hooks.h"
#include "protocol/net.h"
#include "protocol/open_files.h"
#include "protocol/session_observer.h"
#include "protocol/ws_conn.h"

namespace talvora::protocol {

class ComputerSession;
class RelayLine;

class Computer : public std::enable_shared_from_this<Computer> {
 public:
  // Where and as whom the computer waits for technicians.
  struct Line {
    tcp::endpoint relay;
    std::string path;  // the relay's computer endpoint (`/agent`)
    std::string id, token;
    std::chrono::milliseconds retry{500};  // pause before a failed connection is tried again
  };

  Computer(net::io_context& io, Line line, std::string password, int maxFailures);
  virtual ~Computer();
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  const std::string& computerId() const { return line_.id; }
  const std::string& sessionPassword() const { return password_; }
  net::io_context& io() { return io_; }

  // Waits for technicians at the relay, or stops waiting (`abort`: the waiting connection is
  // cut at once, else closed after what is queued). Open sessions are not touched.
  void goOnline();
  void goOffline(bool abort);
  // The relay is reached over TLS, its certificate checked with `tls` (before goOnline).
  void setRelayTls(ClientTls tls) { tls_ = std::move(tls); }

  // How long a paired viewer may take to prove the password before it is dropped: as long
  // as a viewer itself waits for the session to open.
  void setProofLimit(std::chrono::milliseconds limit) { proofLimit_ = limit; }
  std::chrono::milliseconds proofLimit() const { return proofLimit_; }

  // Hooks of a test harness; without them the protocol runs as it is.
  void setFaults(FaultHooks* hooks) { faults_ = hooks ? hooks : &none_; }
  FaultHooks& faults() { return *faults_; }
  // Whoever keeps a record of what the sessions do; none by default.
  void setObserver(SessionObserver* observer) { observer_ = observer; }
  SessionObserver* observer() const { return observer_; }

  // The open sessions, as the computer's own session type.
  template <class S>
  std::vector<std::shared_ptr<S>> sessionsAs() const {
    std::vector<std::shared_ptr<S>> out;
    for (const auto& s : sessions_) out.push_back(std::static_pointer_cast<S>(s));
    return out;
  }
  std::size_t sessionCount() const { return sessions_.size(); }

  // For sessions: a proof of the password failed or succeeded; a session is over.
  void proofFailed();
  void proofSucceeded() { failures_ = 0; }
  void forget(ComputerSession* s);

  // What a computer lends the sessions of its viewers: whether it offers a capability
  // ("file", "download"...), the largest upload, the file made for an upload named `wanted`
  // (under a name that is free), the folder shown for uploads, the `fs` reply for a listing,
  // the file of a download opened for reading, and its log.
  virtual bool offers(const char* cap) const = 0;
  virtual std::uint64_t maxUpload() const = 0;
  virtual std::optional<UploadFile> createUpload(const std::string& wanted);
  virtual std::string uploadFolderText() const = 0;
  virtual nlohmann::ordered_json listing(const std::string& remote) const = 0;
  virtual std::optional<DownloadFile> openDownload(const std::string& remote) const;
  virtual void log(const std::string& line) = 0;
  // A computer whose files are plain paths gives those, and the two above open them: the
  // upload's file with O_EXCL (never one that is there), the download's only when it is a
  // regular file and no link.
  virtual std::filesystem::path uploadPath(const std::string& wanted) {
    (void)wanted;
    return {};
  }
  virtual std::optional<std::filesystem::path> downloadPath(const std::string& remote) const {
    (void)remote;
    return std::nullopt;
  }

 protected:
  // A technician (`by`) arrived on `conn`: a new session to serve it (the computer keeps it
  // and begins the exchange), or none when the computer refused it on `conn` itself.
  virtual std::shared_ptr<ComputerSession> admit(const std::string& by,
                                                 const std::shared_ptr<WsConn>& conn,
                                                 int number) = 0;
  // Any other message of the relay on the waiting connection ("ok", "error").
  virtual void relaySaid(const nlohmann::json& msg) { (void)msg; }
  // The outcome of each attempt to reach the relay while online.
  virtual void relayReached(bool reached) { (void)reached; }
  // The relay's certificate was refused (why); the computer is offline from then on.
  virtual void relayUntrusted(const std::string& why) { (void)why; }
  // A wrong proof was counted (`failures` of `limit`); then, at the limit, a new password drawn.
  virtual void wrongProof(int failures, int limit) {
    (void)failures;
    (void)limit;
  }
  virtual void passwordChanged() {}

  void setPassword(std::string password) { password_ = std::move(password); }
  bool online() const;

 private:
  net::io_context& io_;
  Line line_;
  std::string password_;
  int maxFailures_, failures_ = 0;
  std::chrono::milliseconds proofLimit_{45000};
  ClientTls tls_;
  std::shared_ptr<RelayLine> relayLine_;
  std::set<std::shared_ptr<ComputerSession>> sessions_;
  FaultHooks none_;
  FaultHooks* faults_ = &none_;
  SessionObserver* observer_ = nullptr;
};

}  // namespace talvora::protocol
