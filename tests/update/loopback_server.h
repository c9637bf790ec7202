// A tiny HTTP server on 127.0.0.1 for tests: every connection gets the reply the test's
// handler makes for its request path. A reply may pause before its body, so slow servers
// can be imitated; pauses end early when the server stops.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Reply {
  std::string head;  // status line and headers, ending with the blank line
  std::string body;
  std::chrono::milliseconds pause{0};  // between head and body
};

// A body of "{}" gives Content-Length 2. Connection: close fits serve(), which answers one request
// per connection.
inline Reply okReply(const std::string& body, int status = 200) {
  return {"HTTP/1.1 " + std::to_string(status) +
              " X\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n",
          body};
}

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const std::string& path)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname then reports
    // it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that a worker about to pause cannot miss the wake-up.
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Only the accept thread adds workers, so after this join the list can be walked without the
    // lock.
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      // A connection accepted while the server stops is closed unanswered, and no worker is added
      // behind the destructor's back.
      if (stopping_) {
        ::close(c);
        return;
      }
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string request;
    char buf[4096];
    // The head may come in several pieces. A client that leaves early ends the loop too, and what
    // arrived is still handled.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = request.find(' ');
    auto sp2 = request.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a".
    // Without a second space it runs to the end of the text, and without a first it is empty.
    std::string path = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a client holding its reply finds its path in paths().
      paths_.push_back(path);
    }
    // Runs outside the lock; workers may call the handler at the same time.
    Reply r = handler_(path);
    send(c, r.head);
    {
      std::unique_lock lock(mu_);
      // Stopping only cuts the pause short: the body is still sent.
      cv_.wait_for(lock, r.pause, [this] { return stopping_; });
    }
    send(c, r.body);
    ::shutdown(c, SHUT_WR);
    // Reads on until the client closes, since closing with unread input can reset the connection
    // and lose the reply.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  static void send(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      // A client that has gone away is no error here; the rest is dropped.
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards stopping_, workers_ and paths_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::string> paths_;
};

}  // namespace testing_support
