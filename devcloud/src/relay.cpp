#include "relay.h"

#include <nlohmann/json.hpp>

#include "protocol/codec.h"
#include "protocol/messages.h"

namespace talvora::devcloud {

namespace {

using nlohmann::json;
using protocol::asBytes;
using protocol::constantTimeEqual;
using protocol::kHighMark;
using protocol::parseObject;
using protocol::str;

// The ordered JSON type keeps "type" as the first key; "error" is left out when there is no text
// for it.
std::string signal(const char* type, const std::string& error = {}) {
  nlohmann::ordered_json j{{"type", type}};
  if (!error.empty()) j["error"] = error;
  return j.dump();
}

// A refusal: one signalling message, then the socket is closed.
void refuse(const std::shared_ptr<WsConn>& c, const char* type, const std::string& error) {
  c->send(true, signal(type, error));
  c->close();
}

}  // namespace

struct Relay::Pair {
  std::shared_ptr<WsConn> viewer, computer;
  std::string machineId;
  bool accepted = false, done = false;
};

Relay::Relay(net::io_context& io, Directory& dir, std::string accessKey,
             std::chrono::milliseconds joinTimeout)
    : io_(io), dir_(dir), accessKey_(std::move(accessKey)), joinTimeout_(joinTimeout) {}

// Membership in pending_ decides between the first message, a close and the time-out: whichever
// comes first removes the socket, and the others then find nothing to do. That also covers a timer
// that had already fired when it was cancelled, whose handler still runs without an error.
std::shared_ptr<net::steady_timer> Relay::holdPending(const std::shared_ptr<WsConn>& conn) {
  // A connection that has not said who it is within the join time-out is refused.
  pending_.insert(conn);
  auto timer = std::make_shared<net::steady_timer>(io_, joinTimeout_);
  std::weak_ptr<WsConn> weak = conn;
  timer->async_wait([this, weak](error_code ec) {
    auto c = weak.lock();
    if (ec || !c || !pending_.count(c)) return;
    pending_.erase(c);
    refuse(c, "error", "Tempo esgotado.");
  });
  return timer;
}

void Relay::acceptViewer(std::shared_ptr<WsConn> conn) {
  // Limits what a peer can send before it has named itself; pairUp lifts the cap.
  conn->capMessages(protocol::kPreChannelMessage);
  auto timer = holdPending(conn);
  std::weak_ptr<WsConn> weak = conn;
  conn->setHandlers(
      [this, weak, timer](bool text, std::string&& data) {
        auto c = weak.lock();
        if (!c || !pending_.count(c)) return;  // only the first message is the relay's
        timer->cancel();
        pending_.erase(c);
        if (!text) return refuse(c, "error", "Pedido inválido.");
        onJoin(c, data);
      },
      [this, weak, timer] {
        timer->cancel();
        if (auto c = weak.lock()) pending_.erase(c);
      });
}

void Relay::onJoin(const std::shared_ptr<WsConn>& viewer, const std::string& text) {
  json j = parseObject(text);
  if (str(j, "type") != "join") return refuse(viewer, "error", "Pedido inválido.");
  if (accessKey_.empty() || !constantTimeEqual(asBytes(str(j, "accessKey")), asBytes(accessKey_)))
    return refuse(viewer, "error", "Chave de acesso do servidor inválida.");
  const Account* account = dir_.byToken(str(j, "token"));
  if (!account) return refuse(viewer, "denied", "Sessão expirada. Entre novamente no console.");
  const std::string id = str(j, "id");
  Machine* m = dir_.machine(id);
  if (!m) return refuse(viewer, "error", "Computador não encontrado.");
  if (m->org != account->org)
    return refuse(viewer, "denied", "Você não tem acesso a este computador.");
  auto computer = takeWaiting(id);
  if (!computer) return refuse(viewer, "error", "O computador remoto está offline.");
  pairUp(viewer, computer, id, account->email);
}

// Serves the agent that has waited longest and drops entries that have died or closed on the way.
// From a queue of closed, A, B it returns A and leaves B for the next viewer.
std::shared_ptr<WsConn> Relay::takeWaiting(const std::string& machineId) {
  auto it = waiting_.find(machineId);
  if (it == waiting_.end()) return nullptr;
  while (!it->second.empty()) {
    auto c = it->second.front().lock();
    it->second.pop_front();
    if (c && c->open()) return c;
  }
  return nullptr;
}

void Relay::pairUp(std::shared_ptr<WsConn> viewer, std::shared_ptr<WsConn> computer,
                   const std::string& machineId, const std::string& email) {
  // Both have said who they are: from now on they carry images and files.
  viewer->uncapMessages();
  computer->uncapMessages();
  auto pair = std::make_shared<Pair>();
  pair->viewer = viewer;
  pair->computer = computer;
  pair->machineId = machineId;
  pairs_.insert(pair);
  std::weak_ptr<Pair> wp = pair;

  // Viewer to computer: everything, unchanged. A slow computer pauses the viewer and vice versa.
  viewer->setHandlers(
      [wp](bool text, std::string&& data) {
        auto p = wp.lock();
        if (!p || p->done) return;
        p->computer->send(text, std::move(data));
        if (p->computer->queuedBytes() > kHighMark) p->viewer->pause();
      },
      [this, wp] {
        auto p = wp.lock();
        if (!p || p->done) return;
        endPair(p);
        p->computer->close();
      });
  computer->setHandlers(
      [this, wp, email](bool text, std::string&& data) {
        auto p = wp.lock();
        if (!p || p->done) return;
        if (text && data.size() < 4096) {
          json j = parseObject(data);
          std::string type = str(j, "type");
          if (type == "accept") {
            if (!p->accepted) {
              p->accepted = true;
              dir_.noteAccess(p->machineId, email);
              p->viewer->send(true, signal("joined"));
            }
            return;
          }
          if (type == "denied" || type == "end") {
            endPair(p);
            if (type == "denied")
              p->viewer->send(true, signal("denied", str(j, "error")));
            else
              p->viewer->send(true, signal("ended"));
            p->viewer->close();
            p->computer->close();
            return;
          }
        }
        p->viewer->send(text, std::move(data));
        if (p->viewer->queuedBytes() > kHighMark) p->computer->pause();
      },
      [this, wp] {
        auto p = wp.lock();
        if (!p || p->done) return;
        endPair(p);
        if (p->accepted)
          p->viewer->send(true, signal("ended"));
        else
          p->viewer->send(true, signal("error", "O computador remoto não respondeu."));
        p->viewer->close();
      });
  viewer->setOnDrain([wp] {
    if (auto p = wp.lock()) p->computer->resume();
  });
  computer->setOnDrain([wp] {
    if (auto p = wp.lock()) p->viewer->resume();
  });
  computer->send(true, nlohmann::ordered_json{{"type", "viewer"}, {"by", email}}.dump());
  updateOnline(machineId);
}

void Relay::endPair(const std::shared_ptr<Pair>& p) {
  p->done = true;
  pairs_.erase(p);
  updateOnline(p->machineId);
}

void Relay::acceptComputer(std::shared_ptr<WsConn> conn) {
  conn->capMessages(protocol::kPreChannelMessage);
  auto timer = holdPending(conn);
  std::weak_ptr<WsConn> weak = conn;
  conn->setHandlers(
      [this, weak, timer](bool text, std::string&& data) {
        auto c = weak.lock();
        if (!c || !pending_.count(c)) return;  // a waiting computer has nothing to say until paired
        timer->cancel();
        pending_.erase(c);
        if (!text) return refuse(c, "error", "Pedido inválido.");
        onHello(c, data);
      },
      [this, weak, timer] {
        timer->cancel();
        auto c = weak.lock();
        if (!c) return;
        pending_.erase(c);
      });
}

void Relay::onHello(const std::shared_ptr<WsConn>& computer, const std::string& text) {
  json j = parseObject(text);
  const std::string id = str(j, "id");
  Machine* m = dir_.machine(id);
  if (str(j, "type") != "hello" || !m || m->computerToken.empty() ||
      !constantTimeEqual(asBytes(m->computerToken), asBytes(str(j, "token"))))
    return refuse(computer, "error", "Agente não autorizado.");
  waiting_[id].push_back(computer);
  std::weak_ptr<WsConn> weak = computer;
  // While waiting, the computer only listens; its closing takes it offline.
  computer->setHandlers([](bool, std::string&&) {}, [this, id] { updateOnline(id); });
  computer->send(true, signal("ok"));
  updateOnline(id);
}

// Computed from scratch, so it may be called at any time and any number of times. Dead entries are
// removed first; a machine whose queue is empty still counts as online while a pair uses it.
void Relay::updateOnline(const std::string& machineId) {
  Machine* m = dir_.machine(machineId);
  if (!m) return;
  bool online = false;
  if (auto it = waiting_.find(machineId); it != waiting_.end()) {
    std::erase_if(it->second, [](const std::weak_ptr<WsConn>& w) {
      auto c = w.lock();
      return !c || !c->open();
    });
    online = !it->second.empty();
  }
  for (const auto& p : pairs_) online |= p->machineId == machineId;
  m->online = online;
}

void Relay::stop() {
  for (auto& c : std::set<std::shared_ptr<WsConn>>(pending_)) c->abort();
  pending_.clear();
  for (auto& p : std::set<std::shared_ptr<Pair>>(pairs_)) {
    p->done = true;
    p->viewer->abort();
    p->computer->abort();
  }
  pairs_.clear();
  for (auto& [id, list] : waiting_)
    for (auto& w : list)
      if (auto c = w.lock()) c->abort();
  waiting_.clear();
}

}  // namespace talvora::devcloud
