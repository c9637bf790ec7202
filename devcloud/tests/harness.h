// Test harness: a whole development cloud on 127.0.0.1:0 in a background thread, and small
// blocking HTTP and WebSocket clients that talk to it over real sockets.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "cloud.h"
#include "protocol/codec.h"
#include "protocol/sealed_channel.h"
#include "protocol/viewer_handshake.h"
#include "totp.h"

namespace talvora::devcloud::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace talvora::protocol;

inline const std::string kAccessKey(64, 'a');

class TestCloud {
 public:
  explicit TestCloud(json config = json::object(), bool demo = true,
                     std::chrono::milliseconds joinTimeout = std::chrono::seconds(5)) {
    cryptoInit();
    CloudOptions o;
    o.accessKey = kAccessKey;
    o.config = std::move(config);
    o.demo = demo;
    o.joinTimeout = joinTimeout;
    app_ = std::make_unique<Cloud>(io_, o);
    auto r = app_->start();
    if (!r) throw std::runtime_error(r.error());
    info = *r;
    port = static_cast<unsigned short>(std::stoi(
        info["relay"].get<std::string>().substr(info["relay"].get<std::string>().rfind(':') + 1)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestCloud() {
    // Stop on the cloud's own thread, let the closings run out, then end the thread.
    auto stopped = std::make_shared<std::promise<void>>();
    boost::asio::post(io_, [this, stopped] {
      app_->stop();
      stopped->set_value();
    });
    stopped->get_future().wait();
    std::this_thread::sleep_for(20ms);
    guard_.reset();
    io_.stop();
    thread_.join();
    app_.reset();
  }
  // Runs a control command on the cloud's thread.
  json ctl(json cmd) {
    auto p = std::make_shared<std::promise<json>>();
    auto f = p->get_future();
    boost::asio::post(io_, [this, p, cmd = std::move(cmd)] { p->set_value(app_->control(cmd)); });
    return f.get();
  }
  // Polls until `pred` holds for the control reply of `cmd`, or the time is up.
  template <class Pred>
  json waitFor(const json& cmd, Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    json r;
    do {
      r = ctl(cmd);
      if (pred(r)) return r;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "condition not reached; last reply " << r.dump();
    return r;
  }
  std::string token(const std::string& email = "") {
    json cmd{{"cmd", "token"}};
    if (!email.empty()) cmd["email"] = email;
    return ctl(cmd)["token"];
  }
  std::string computerId() { return info["computer"]["id"]; }
  void waitOnline(const std::string& id) {
    waitFor(json{{"cmd", "info"}}, [&](const json& r) {
      for (auto& m : r["machines"])
        if (m["id"] == id) return m["online"].get<bool>();
      return false;
    });
  }

  json info;
  unsigned short port = 0;

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      io_.get_executor()};
  std::unique_ptr<Cloud> app_;
  std::thread thread_;
};

struct HttpReply {
  int status = 0;
  json body;
};

inline HttpReply httpCall(unsigned short port, http::verb method, const std::string& path,
                          const std::string& body = "", const std::string& token = "") {
  boost::asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, "/remote" + path, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {static_cast<int>(res.result_int()), json::parse(res.body(), nullptr, false)};
}

inline HttpReply post(unsigned short port, const std::string& path, const json& body,
                      const std::string& token = "") {
  return httpCall(port, http::verb::post, path, body.dump(), token);
}

struct Msg {
  bool text = false;
  std::string data;
  json obj() const { return json::parse(data, nullptr, false); }
};

// A blocking WebSocket client; reads wait at most the given time.
class WsClient {
 public:
  WsClient(unsigned short port, const std::string& target) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.read_message_max(64u << 20);
    ws_.auto_fragment(false);
    ws_.handshake("127.0.0.1", target);
  }
  void text(const std::string& s) {
    ws_.text(true);
    ws_.write(net::buffer(s));
  }
  void text(const json& j) { text(j.dump()); }
  void text(const char* s) { text(std::string(s)); }
  void binary(const std::string& s) {
    ws_.binary(true);
    ws_.write(net::buffer(s));
  }
  void binary(const Bytes& b) { binary(asString(b)); }
  // Writes that may fail because the peer drops the connection.
  bool tryText(const std::string& s) {
    error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(s), ec);
    return !ec;
  }
  bool tryBinary(const std::string& s) {
    error_code ec;
    ws_.binary(true);
    ws_.write(net::buffer(s), ec);
    return !ec;
  }
  // The next message, or nothing when the connection closed or the time ran out. A read
  // that runs out of time stays pending and delivers its message to the next call.
  std::optional<Msg> read(std::chrono::milliseconds limit = 5000ms) {
    timedOut_ = false;
    if (closed_) return std::nullopt;
    if (!pending_) {
      pending_ = true;
      ws_.async_read(buf_, [this](error_code ec, std::size_t) {
        pending_ = false;
        if (!ec)
          ready_ = Msg{ws_.got_text(), beast::buffers_to_string(buf_.data())};
        else
          closed_ = true;
        buf_.consume(buf_.size());
      });
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (pending_ && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_one_until(until);
    }
    if (pending_) {
      timedOut_ = true;
      return std::nullopt;
    }
    auto out = std::move(ready_);
    ready_.reset();
    return out;
  }
  // The next text message as JSON (null when none came).
  json readJson(std::chrono::milliseconds limit = 5000ms) {
    auto m = read(limit);
    if (!m || !m->text) return json();
    return m->obj();
  }
  // True when the peer closes the connection within the time.
  bool closedWithin(std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = read(limit);
      if (!m) return closed_;
    }
    return false;
  }
  void close() {
    if (pending_) return drop();
    error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void drop() {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  ~WsClient() {
    // Let a pending read finish before the stream goes.
    if (pending_) {
      drop();
      io_.restart();
      io_.run();
    }
  }
  bool timedOut() const { return timedOut_; }

 private:
  boost::asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  bool closed_ = false, timedOut_ = false, pending_ = false;
  std::optional<Msg> ready_;
};

// The technician's side of a session: join, answer the computer's key exchange as responder
// (the protocol library's viewer half), then open and seal channel messages.
class Viewer {
 public:
  Viewer(TestCloud& cloud, const std::string& id, const std::string& password, std::string token)
      : ws(cloud.port, "/remote/viewer"), handshake_(id, password) {
    ws.text(json{{"type", "join"}, {"id", id}, {"accessKey", kAccessKey}, {"token", token}});
  }
  // Reads up to the computer's `pake`, answers it and reads `pake_ok`; yields that message.
  json handshake() {
    json joined = ws.readJson();
    if (joined["type"] != "joined") return joined;
    json pake = ws.readJson();
    if (pake["type"] != "pake") return pake;
    return answer(pake);
  }
  // Answers the agent's `pake`; yields the agent's reply (an error when the share is bad).
  json answer(const json& pake) {
    auto mine = handshake_.answer(pake);
    if (!mine) return json{{"type", "error"}, {"error", mine.error()}};
    ws.text(mine->dump());
    json ok = ws.readJson();
    auto proven = handshake_.finish(ok);
    computerProven = proven.ok();
    if (proven) channel.emplace(std::move(*proven));
    return ok;
  }
  // Next sealed message: kind byte and payload; nothing on close, time-out or failure.
  std::optional<std::pair<std::uint8_t, std::string>> next(
      std::chrono::milliseconds limit = 5000ms) {
    while (true) {
      auto m = ws.read(limit);
      if (!m) return std::nullopt;
      if (m->text) {
        lastText = m->obj();
        continue;
      }
      auto plain = channel->open(asBytes(m->data));
      if (!plain) {
        openError = plain.error();
        return std::nullopt;
      }
      return std::make_pair((*plain)[0], std::string(plain->begin() + 1, plain->end()));
    }
  }
  // Next JSON channel message of `type`, skipping images (acknowledged) and other messages.
  json nextJson(const std::string& type, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = next(limit);
      if (!m) return json();
      if (m->first == kind::kFrame) {
        ++frames;
        send(json{{"type", "ack"}});
        continue;
      }
      if (m->first != kind::kJson) continue;
      json j = json::parse(m->second, nullptr, false);
      if (j.is_object() && j["type"] == type) return j;
    }
    return json();
  }
  void send(const json& j) { ws.binary(channel->seal(kind::kJson, asBytes(j.dump()))); }
  void sendPiece(const std::string& bytes) {
    ws.binary(channel->seal(kind::kFile, asBytes(bytes)));
  }

  WsClient ws;
  std::optional<SealedChannel> channel;
  bool computerProven = false;
  json lastText;
  std::string openError;
  int frames = 0;

 private:
  ViewerHandshake handshake_;
};

}  // namespace talvora::devcloud::test
