// A simulated remote computer: keeps a waiting connection on the relay's agent endpoint and
// serves each viewer that the relay pairs with it (key exchange, permission, screen images,
// input, files, folder listings, downloads, clipboard, chat and monitors).
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "desktop.h"
#include "net.h"
#include "sandbox.h"
#include "session.h"

namespace talvora::devcloud {

struct AgentConfig {
  std::string id, name, password, agentToken;
  std::string platform = "windows";
  std::vector<std::string> caps{"file", "clipboard", "download", "monitors", "chat"};
  std::vector<std::pair<int, int>> monitors{{1280, 720}, {1024, 768}};
  // Permission: "approve", "deny" (with denyText), "delay" (approve after delayMs) or "ask"
  // (wait for the control interface).
  std::string permission = "approve", denyText;
  int delayMs = 0;
  int fps = 15;
  int maxFailures = 3;  // failed password proofs before a new password is drawn
  std::uint64_t maxUpload = 4ull << 30;
  std::filesystem::path sandbox;
};

class AgentSession;

class SimAgent : public std::enable_shared_from_this<SimAgent>, public SessionComputer {
 public:
  SimAgent(net::io_context& io, tcp::endpoint relay, std::string agentPath, AgentConfig cfg);
  void start();
  void stop();
  void setOnline(bool online);

  AgentConfig& config() { return cfg_; }
  Desktop& desktop() { return desktop_; }
  Sandbox& sandbox() { return sandbox_; }
  std::string clipboard;

  // What the agent received and did, for the control interface.
  void record(nlohmann::json entry) override;
  nlohmann::json received(std::size_t since) const;
  std::uint64_t acks = 0, frames = 0;

  // Control actions on every open session; each yields how many sessions it reached.
  int sendJson(const nlohmann::json& msg);
  int switchMonitor(int monitor);
  int endSharing();
  int decide(bool approve, const std::string& text);
  // Misbehaviour for the next session ("wrong-tag", "early-pake", "early-pake-only") or the
  // next sealed message ("counter-gap", "flip-bit").
  void misbehave(const std::string& mode) { misbehaviour_.insert(mode); }
  bool takeMisbehaviour(const std::string& mode) override { return misbehaviour_.erase(mode) > 0; }
  void failedProof() override;
  void goodProof() override { failures_ = 0; }
  std::size_t openSessions() const { return sessions_.size(); }

  net::io_context& io() { return io_; }
  // The thread that draws and encodes the sessions' next images, away from the thread that
  // serves the relay: started on first use.
  net::thread_pool& painter();
  void forget(AgentSession* s);

  // What its sessions need of the computer: its identity, offer and sandbox.
  const std::string& computerId() const override { return cfg_.id; }
  const std::string& sessionPassword() const override { return cfg_.password; }
  bool offers(const char* cap) const override {
    return std::find(cfg_.caps.begin(), cfg_.caps.end(), cap) != cfg_.caps.end();
  }
  std::uint64_t maxUpload() const override { return cfg_.maxUpload; }
  std::filesystem::path uploadPath(const std::string& wanted) override { return sandbox_.freeUploadPath(wanted); }
  std::string uploadFolderText() const override { return Sandbox::uploadFolderText(); }
  nlohmann::ordered_json listing(const std::string& remote) const override { return sandbox_.list(remote); }
  std::optional<std::filesystem::path> downloadPath(const std::string& remote) const override {
    return sandbox_.resolve(remote);
  }
  void log(const std::string& line) override;

 private:
  net::io_context& io_;
  tcp::endpoint relay_;
  std::string agentPath_;
  AgentConfig cfg_;
  Desktop desktop_;
  Sandbox sandbox_;
  std::shared_ptr<class RelayLine> line_;
  std::set<std::shared_ptr<AgentSession>> sessions_;
  std::deque<nlohmann::json> log_;
  std::size_t logBase_ = 0;
  std::set<std::string> misbehaviour_;
  int failures_ = 0;
  std::unique_ptr<net::thread_pool> painter_;
};

}  // namespace talvora::devcloud
