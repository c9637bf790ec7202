// One viewer's session with a remote computer, from the relay's pairing to the end of the
// connection: the key exchange as initiator, the sealed channel, uploads, folder listings and
// downloads. What differs between computers (the permission, the screen, input, clipboard,
// chat, monitors and where files live) comes from the subclass and from the computer it
// serves: the simulated computers and the desktop agent share this.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crypto.h"
#include "net.h"

namespace talvora::devcloud {

class WsConn;

// What a computer lends the sessions of its viewers.
class SessionComputer {
 public:
  virtual ~SessionComputer() = default;
  virtual const std::string& computerId() const = 0;
  virtual const std::string& sessionPassword() const = 0;
  virtual void failedProof() = 0;
  virtual void goodProof() = 0;
  // Whether the computer offers a capability ("file", "download"...).
  virtual bool offers(const char* cap) const = 0;
  virtual std::uint64_t maxUpload() const = 0;
  // Files: where an upload named `wanted` goes (a name that is free), the folder shown for
  // uploads, the `fs` reply for a listing, and the real file of a download.
  virtual std::filesystem::path uploadPath(const std::string& wanted) = 0;
  virtual std::string uploadFolderText() const = 0;
  virtual nlohmann::ordered_json listing(const std::string& remote) const = 0;
  virtual std::optional<std::filesystem::path> downloadPath(const std::string& remote) const = 0;
  virtual void log(const std::string& line) = 0;
  // For tests: a misbehaviour asked for once, and the log of what happened; a real computer
  // has neither.
  virtual bool takeMisbehaviour(const std::string&) { return false; }
  virtual void record(nlohmann::json) {}
};

class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
 public:
  ViewerSession(SessionComputer& computer, std::shared_ptr<WsConn> conn, int number);
  virtual ~ViewerSession();
  // Takes over the connection and starts the exchange.
  void begin(const std::string& by);
  bool opened() const { return phase_ == Phase::Open; }
  bool asking() const { return phase_ == Phase::Asking; }
  void sendJson(const nlohmann::ordered_json& msg);
  void endSharing();
  void abort();

 protected:
  enum class Phase { Proof, Asking, Open, Done };

  // The password is proven and pake_ok sent: ask for permission, then openSession or deny.
  virtual void proven() = 0;
  // A viewer's `ack` of the last screen image.
  virtual void imageAck() = 0;
  // Any other message of an open session that is not about files.
  virtual void onOther(const nlohmann::json& j, const std::string& type,
                       const std::string& action) = 0;
  // The connection is gone.
  virtual void closed(Phase was) = 0;

  void text(const nlohmann::ordered_json& msg);
  void event(const std::string& name, nlohmann::json extra = nlohmann::json::object());
  void seal(std::uint8_t k, std::string_view payload);
  void deny(const std::string& why);

  SessionComputer& computer_;
  std::shared_ptr<WsConn> conn_;
  int number_;
  Phase phase_ = Phase::Proof;

 private:
  void onMessage(bool isText, std::string&& data);
  void onProof(const nlohmann::json& j);
  void onJson(const nlohmann::json& j);
  void onClosed();

  // ---- files to the computer ----
  struct Upload {
    std::ofstream out;
    std::filesystem::path path;
    std::string name;
    std::uint64_t size = 0, got = 0;
    crypto_hash_sha256_state sha{};
  };
  void fileError(const std::string& why);
  void dropUpload();
  void onFile(const nlohmann::json& j, const std::string& action, bool allowed);
  void onPiece(std::string_view data);

  // ---- downloads ----
  struct Download {
    std::ifstream in;
    std::uint64_t size = 0, sent = 0, acked = 0;
    bool earlyEnd = false;  // ends after the first piece, short of the announced size
    bool hold = false;      // stops after the first window, until cancelled
  };
  void onDownload(const nlohmann::json& j, const std::string& action, bool allowed);
  void pump();

  std::optional<CpaceInitiator> pake_;
  std::optional<SealedChannel> channel_;
  std::unique_ptr<Upload> upload_;
  std::unique_ptr<Download> download_;
};

}  // namespace talvora::devcloud
