// One viewer's session with a remote computer, from the relay's pairing to the end of the
// connection: the key exchange as initiator, the sealed channel, uploads, folder listings and
// downloads. What differs between computers (the permission, the screen, input, clipboard,
// chat, monitors and where files live) comes from the subclass and from the computer it
// serves: the simulated computers and the desktop agent share this.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cpace.h"
#include "protocol/net.h"
#include "protocol/open_files.h"
#include "protocol/sealed_channel.h"
#include "protocol/video.h"

namespace talvora::protocol {

class Computer;
class WsConn;

// What the `screen` message tells the viewer: the image size, the platform, what the computer
// offers and its monitors.
struct ScreenInfo {
  int width = 0, height = 0;
  std::string platform;
  std::vector<std::string> caps;
  std::size_t monitors = 1;
  int monitor = 0;
  // The video codecs offered, in order of preference (`codecs`, after the other fields); none
  // offers only JPEG images. With some, `caps` also lists "video" (added when missing).
  std::vector<std::string> codecs{};
};

class ComputerSession : public std::enable_shared_from_this<ComputerSession> {
 public:
  ComputerSession(Computer& computer, std::shared_ptr<WsConn> conn, int number);
  virtual ~ComputerSession();
  // Takes over the connection and starts the exchange.
  void begin(const std::string& by);
  bool opened() const { return phase_ == Phase::Open; }
  bool asking() const { return phase_ == Phase::Asking; }
  bool active() const { return phase_ != Phase::Done; }
  void sendJson(const nlohmann::ordered_json& msg);
  void endSharing();
  void abort();
  // What waits in the connection's write queue.
  std::size_t queuedBytes() const;

 protected:
  enum class Phase { Proof, Asking, Open, Done };

  // The password is proven and pake_ok sent: ask for permission, then open or deny.
  virtual void proven() = 0;
  // A viewer's `ack` of the last screen image.
  virtual void imageAck() = 0;
  // A viewer's `ack`, with its `seq` when it has a valid one (video frames); by default a
  // plain image ack.
  virtual void screenAck(std::optional<std::uint32_t> seq) {
    (void)seq;
    imageAck();
  }
  // Any other message of an open session that is not about files.
  virtual void onOther(const nlohmann::json& j, const std::string& type,
                       const std::string& action) = 0;
  // The connection is gone; the computer forgets the session right after.
  virtual void closed(Phase was) = 0;

  void text(const nlohmann::ordered_json& msg);
  void event(const std::string& name, nlohmann::json extra = nlohmann::json::object());
  void seal(std::uint8_t k, std::string_view payload, std::function<void()> written = nullptr);
  // Whether the connection takes a large message now (an image, a listing, a file piece):
  // its queue is below the high mark. When it is not, roomAgain() follows once it has drained.
  bool hasRoom() const;
  // Seals a screen image. Until the connection has written it, imageQueued() holds (a
  // viewer cannot have seen it, whatever it acknowledges) and no other image should follow;
  // then roomAgain() is called.
  void sealImage(std::string_view jpeg);
  bool imageQueued() const { return imageQueued_; }
  // Seals a VIDEO message: the 9-byte header for `header` and the encoded `frame`. Until the
  // connection has written it, imageQueued() holds as for an image; then `written(seq)` is
  // called and roomAgain() follows.
  void sealVideo(const VideoHeader& header, std::string_view frame,
                 std::function<void(std::uint32_t)> written = nullptr);
  // The connection's queue has drained, or the last image has been written: what waited for
  // room may go.
  virtual void roomAgain() {}
  void deny(const std::string& why);
  void sendScreen(const ScreenInfo& screen);

  Computer& computer_;
  std::shared_ptr<WsConn> conn_;
  int number_;
  Phase phase_ = Phase::Proof;
  std::optional<Phase> endedFrom_;  // the phase a session was in when a fault ended it

 private:
  void onMessage(bool isText, std::string&& data);
  void handleMessage(bool isText, std::string&& data);
  void failed(const char* what);
  void onProof(const nlohmann::json& j);
  void onJson(const nlohmann::json& j);
  void onClosed();
  void drained();
  void room();

  // ---- folder listings ----
  // Listings wait, in the order asked, for room in the connection; beyond the few that may
  // wait, requests are answered with a refusal in their turn (a run of refusals with the same
  // text is one element: a flood costs a count, not memory).
  struct Listing {
    std::string path, refusal;  // a refusal when `refusal` is not empty
    std::size_t count = 1;
  };
  void onListing(const std::string& path);
  void serveListings();

  // ---- files to the computer ----
  struct Upload {
    UploadFile file;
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
    DownloadFile file;
    std::uint64_t sent = 0, acked = 0;
    bool endEarly = false, hold = false;  // faults a test asked for
  };
  void onDownload(const nlohmann::json& j, const std::string& action, bool allowed);
  void pump();

  net::steady_timer proofTimer_;
  std::optional<CpaceInitiator> pake_;
  std::optional<SealedChannel> channel_;
  std::unique_ptr<Upload> upload_;
  std::unique_ptr<Download> download_;
  std::deque<Listing> listings_;
  std::size_t listingsWaiting_ = 0;  // elements of listings_ that are no refusal
  bool imageQueued_ = false;
  bool readingPaused_ = false;  // answers outran what the viewer reads
};

}  // namespace talvora::protocol
