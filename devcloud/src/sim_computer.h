// A simulated remote computer: keeps a waiting connection on the relay's computer endpoint and
// serves each viewer that the relay pairs with it (key exchange, permission, screen images,
// input, files, folder listings, downloads, clipboard, chat and monitors). It also stands in
// for the control interface's tests: it keeps a log of what its sessions received and did, and
// misbehaves once on request.
#pragma once

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop.h"
#include "net.h"
#include "protocol/computer.h"
#include "protocol/fault_hooks.h"
#include "protocol/session_observer.h"
#include "sandbox.h"

namespace talvora::devcloud {

struct SimConfig {
  std::string id, name, password, computerToken;
  std::string platform = "windows";
  std::vector<std::string> caps{"file", "clipboard", "download", "monitors", "chat"};
  std::vector<std::pair<int, int>> monitors{{1280, 720}, {1024, 768}};
  // Permission: "approve", "deny" (with denyText), "delay" (approve after delayMs) or "ask"
  // (wait for the control interface).
  std::string permission = "approve", denyText;
  int delayMs = 0;
  int fps = 15;
  bool realistic = false;    // the realistic office screen instead of the flat desktop
  int quality = 0;           // JPEG quality of every image; 0 adapts it to the line
  bool video = true;         // offers the screen as video (VP9, VP8); false: JPEG images only
  int maxFailures = 3;       // failed password proofs before a new password is drawn
  int proofLimitMs = 45000;  // a viewer that has not proven the password by then is dropped
  std::uint64_t maxUpload = 4ull << 30;
  std::filesystem::path sandbox;
};

class SimSession;

class SimComputer : public protocol::Computer,
                    private protocol::FaultHooks,
                    private protocol::SessionObserver {
 public:
  SimComputer(net::io_context& io, tcp::endpoint relay, std::string computerPath, SimConfig cfg);
  void start() { goOnline(); }
  void stop();
  void setOnline(bool online);

  SimConfig& config() { return cfg_; }
  Desktop& desktop() { return desktop_; }
  Sandbox& sandbox() { return sandbox_; }
  std::string clipboard;
  void changePassword(std::string password) { setPassword(std::move(password)); }

  // What the computer received and did, for the control interface.
  nlohmann::json received(std::size_t since) const;
  std::uint64_t acks = 0, frames = 0;

  // Control actions on every open session; each yields how many sessions it reached.
  int sendJson(const nlohmann::json& msg);
  int switchMonitor(int monitor);
  // Starts or stops the desktop's own motion; the sessions show it at once.
  int animate(bool on);
  // The images sent from index `since`: quality, bytes and whether the screen had changed.
  nlohmann::json images(std::size_t since) const;
  void imageSent(int quality, std::size_t bytes, bool changed);
  // A JPEG that every session sends in place of the images it draws, until it is set empty:
  // a computer sending whatever it likes as its screen.
  std::string imageInstead;
  int endSharing();
  int decide(bool approve, const std::string& text);
  // Misbehaviour for the next session ("wrong-tag", "early-pake", "early-pake-only"), the
  // next sealed message ("counter-gap", "flip-bit"), the next upload ("file-refuse",
  // "file-refuse-silent", "file-hold") or the next download ("download-noname",
  // "download-early-end", "download-hold"), the next message a session handles
  // ("handler-throws"), the next video frame a session sends ("video-corrupt"), or the next
  // video frame of a changed screen, which comes out of the encoder empty ("video-drop").
  void misbehave(const std::string& mode) { misbehaviour_.insert(mode); }
  // Whether the next video frame goes corrupt (taken once).
  bool corruptsVideo() { return take("video-corrupt"); }
  std::size_t openSessions() const { return sessionCount(); }

  // The thread that draws and encodes the sessions' next images, away from the thread that
  // serves the relay: started on first use.
  net::thread_pool& painter();

  // What its sessions need of the computer: its offer and sandbox.
  bool offers(const char* cap) const override {
    return std::find(cfg_.caps.begin(), cfg_.caps.end(), cap) != cfg_.caps.end();
  }
  std::uint64_t maxUpload() const override { return cfg_.maxUpload; }
  std::filesystem::path uploadPath(const std::string& wanted) override {
    return sandbox_.freeUploadPath(wanted);
  }
  std::string uploadFolderText() const override { return Sandbox::uploadFolderText(); }
  nlohmann::ordered_json listing(const std::string& remote) const override {
    return sandbox_.list(remote);
  }
  std::optional<std::filesystem::path> downloadPath(const std::string& remote) const override {
    return sandbox_.resolve(remote);
  }
  void log(const std::string& line) override;

 private:
  std::shared_ptr<protocol::ComputerSession> admit(const std::string& by,
                                                   const std::shared_ptr<protocol::WsConn>& conn,
                                                   int number) override;
  void wrongProof(int failures, int limit) override;
  void passwordChanged() override;

  friend class SimSession;
  // The misbehaviours, each taken once.
  bool take(const std::string& mode) { return misbehaviour_.erase(mode) > 0; }
  bool beforeAccept(const std::function<void(const nlohmann::ordered_json&)>& sendText) override;
  void confirming(protocol::Bytes& tag) override;
  bool skipCounter() override { return take("counter-gap"); }
  void sealed(protocol::Bytes& message) override;
  std::optional<nlohmann::ordered_json> refuseUpload() override;
  bool holdUpload() override { return take("file-hold"); }
  DownloadFaults download() override;
  void handling(const nlohmann::json& msg) override;
  void observe(nlohmann::json entry) override;

  SimConfig cfg_;
  Desktop desktop_;
  Sandbox sandbox_;
  std::deque<nlohmann::json> log_;
  std::size_t logBase_ = 0;
  std::deque<nlohmann::json> images_;
  std::size_t imagesBase_ = 0;
  std::set<std::string> misbehaviour_;
  std::unique_ptr<net::thread_pool> painter_;
};

}  // namespace talvora::devcloud
