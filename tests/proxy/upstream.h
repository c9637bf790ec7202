// A stand-in for the account service on 127.0.0.1: records every request it receives and
// answers with the raw reply the test's handler chooses, after an optional pause or never.
#pragma once

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Answer {
  std::string raw;  // the whole reply as bytes
  std::chrono::milliseconds pause{0};
  bool hang = false;        // never answer (until the server stops)
  bool closeAfter = false;  // end the connection once the reply is written
};

inline Answer never() {
  Answer a;
  a.hang = true;
  return a;
}

// A complete reply with a Content-Length.
inline Answer reply(int status, const std::string& body,
                    const std::string& contentType = "application/json",
                    const std::string& extraHeaders = "") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  head += extraHeaders;
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return {head + body};
}

class Upstream {
 public:
  using Handler = std::function<Answer(const Seen&)>;

  explicit Upstream(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~Upstream() { stop(); }

  // Stops accepting, ends every connection and waits for the connection threads.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string relay() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  // Waits until at least n requests have arrived (or the deadline passes).
  bool waitForCount(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return seen_.size() >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      std::lock_guard lock(mu_);
      if (ec || stopping_) return;
      open_.push_back(s.native_handle());
      threads_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket s) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(s, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[name] = std::string(f.value());
      }
      Answer a = handler_(seen);
      {
        std::unique_lock lock(mu_);
        seen_.push_back(seen);
        cv_.notify_all();
        if (a.hang) {
          cv_.wait(lock, [this] { return stopping_; });
          break;
        }
        if (cv_.wait_for(lock, a.pause, [this] { return stopping_; })) break;
      }
      boost::asio::write(s, boost::asio::buffer(a.raw), ec);
      if (ec || a.closeAfter) break;
    }
    boost::system::error_code ignored;
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    // Forget the descriptor before it is closed, so stop() never touches a reused one.
    std::lock_guard lock(mu_);
    std::erase(open_, s.native_handle());
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::vector<Seen> seen_;
};

}  // namespace testing_support
