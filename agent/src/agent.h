// The desktop agent's side of the relay: keeps a waiting connection for its computer and
// serves the viewer that the relay pairs with it (key exchange, the person's permission,
// screen images of the real display, input, files, clipboard and chat).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "files.h"
#include "protocol/computer.h"
#include "protocol/net.h"

namespace talvora::agent {

namespace net = protocol::net;
using protocol::tcp;

struct AgentOptions {
  std::string id, token, password;
  std::string permission = "ask";  // "ask" the person, or "approve" every proven viewer
  int fps = 30;                    // most images per second
  int quality = 0;                 // JPEG quality of every image; 0 adapts it to the line
  // The video codecs offered, in order of preference; none sends JPEG images only.
  std::vector<std::string> codecs{"vp9", "vp8"};
  int maxFailures = 3;       // wrong password proofs before a new password is drawn
  int proofLimitMs = 45000;  // a technician who has not proven the password is dropped
  std::uint64_t maxUpload = 16ull << 30;
};

class DesktopSession;
class EncoderThread;

class DesktopAgent : public protocol::Computer {
 public:
  DesktopAgent(net::io_context& io, tcp::endpoint relay, std::string agentPath, AgentOptions opt,
               Desktop& display, Files& files);
  ~DesktopAgent() override;
  void start();
  // Stops sharing: open sessions end (the viewer hears `ended`), nothing waits any more.
  // `done` runs once the last words have been written.
  void stopSharing(std::function<void()> done);
  // A line typed by the person at the terminal.
  void onLine(const std::string& line);
  // The desktop's clipboard text changed.
  void onDesktopClipboard(const std::string& text);
  // Called when the relay refuses the computer for good.
  std::function<void(std::string)> onRefused;
  // Called when the relay's certificate is refused (why); nothing was sent to that server.
  std::function<void(std::string)> onUntrusted;

  // For sessions.
  AgentOptions& options() { return opt_; }
  Desktop& display() { return display_; }
  Files& files() { return files_; }
  // The thread that encodes video for all sessions, made when first asked for.
  EncoderThread& encoderThread();
  void say(const std::string& line);
  bool busy() const;
  bool stopped() const { return stopped_; }
  // Whether a session other than `except` is asking the person or open.
  bool askingOrOpen(const protocol::ComputerSession* except) const;

  // What its sessions need of the computer.
  bool offers(const char*) const override { return true; }
  std::uint64_t maxUpload() const override { return opt_.maxUpload; }
  std::optional<protocol::UploadFile> createUpload(const std::string& wanted) override;
  std::string uploadFolderText() const override { return files_.uploads().string(); }
  nlohmann::ordered_json listing(const std::string& remote) const override {
    return files_.list(remote);
  }
  std::optional<protocol::DownloadFile> openDownload(const std::string& remote) const override {
    return files_.openDownload(remote);
  }
  void log(const std::string& line) override;

 private:
  void showCredentials();
  std::shared_ptr<protocol::ComputerSession> admit(const std::string& by,
                                                   const std::shared_ptr<protocol::WsConn>& conn,
                                                   int number) override;
  void relaySaid(const nlohmann::json& msg) override;
  void relayReached(bool reached) override;
  void relayUntrusted(const std::string& why) override;
  void wrongProof(int failures, int limit) override;
  void passwordChanged() override;

  AgentOptions opt_;
  Desktop& display_;
  Files& files_;
  bool announced_ = false, unreachable_ = false, stopped_ = false;
  std::unique_ptr<EncoderThread> encoder_;
};

// A relay address: "wss://HOST[:PORT]/PATH" (port 443 by default), or plain
// "ws://127.0.0.1:PORT/PATH" to this machine's loopback address alone, where nothing crosses a
// network. Any other text, and a plain address to any other host, is none.
struct RelayAddress {
  std::string host, port, path;  // path without trailing "/"
  bool secure = false;
};
std::optional<RelayAddress> parseRelayUrl(const std::string& url);

}  // namespace talvora::agent
