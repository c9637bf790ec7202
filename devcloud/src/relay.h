// The relay: pairs a viewer (the technician's session window) with a waiting connection of
// the requested computer and forwards everything between them unchanged and in order.
//
// Viewer endpoint (/viewer): the first text message is {"type":"join","id","accessKey","token"}.
// Computer endpoint (/agent): the first text message is {"type":"hello","id","token"} with the
// computer's token; the relay answers {"type":"ok"} and keeps the socket waiting. When a viewer
// joins, the relay sends the waiting computer {"type":"viewer","by":email} and forwards from
// then on; the computer's {"type":"accept"} makes the relay send the viewer {"type":"joined"},
// its {"type":"denied","error"} is passed on and ends the session, and its {"type":"end"}
// becomes {"type":"ended"} for the viewer. Either side closing closes the other.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "directory.h"
#include "net.h"
#include "protocol/ws_conn.h"

namespace talvora::devcloud {

using protocol::WsConn;

class Relay {
 public:
  Relay(net::io_context& io, Directory& dir, std::string accessKey,
        std::chrono::milliseconds joinTimeout = std::chrono::seconds(20));
  void acceptViewer(std::shared_ptr<WsConn> conn);
  void acceptComputer(std::shared_ptr<WsConn> conn);
  // Closes every connection.
  void stop();
  std::size_t activeSessions() const { return pairs_.size(); }

 private:
  std::shared_ptr<net::steady_timer> holdPending(const std::shared_ptr<WsConn>& conn);
  struct Pair;
  void onJoin(const std::shared_ptr<WsConn>& viewer, const std::string& text);
  void onHello(const std::shared_ptr<WsConn>& computer, const std::string& text);
  void pairUp(std::shared_ptr<WsConn> viewer, std::shared_ptr<WsConn> computer,
              const std::string& machineId, const std::string& email);
  void endPair(const std::shared_ptr<Pair>& p);
  void updateOnline(const std::string& machineId);
  std::shared_ptr<WsConn> takeWaiting(const std::string& machineId);

  net::io_context& io_;
  Directory& dir_;
  std::string accessKey_;
  std::chrono::milliseconds joinTimeout_;
  std::map<std::string, std::deque<std::weak_ptr<WsConn>>> waiting_;
  std::set<std::shared_ptr<Pair>> pairs_;
  std::set<std::shared_ptr<WsConn>> pending_;  // connected, not yet joined or registered
};

}  // namespace talvora::devcloud
