// GCC sees a "potential null pointer dereference" inside Asio's own reactor code once it is
// inlined here (thread_info in scheduler::compensating_work_started); it is Asio's, and not null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "support/loopback_server.h"

#include <sys/socket.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <cctype>

namespace talvora::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Looks up the lower-case form only. An absent header and an empty one both give ""; has() tells
// them apart.
std::string Seen::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// reply(200, "{}") ends its head with "Content-Length: 2" and a blank line, and keeps "{}" apart
// so that a pause can fall between them. An empty contentType leaves that header out.
Answer reply(int status, const std::string& body, const std::string& contentType,
             const std::string& extraHeaders) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
  head += extraHeaders;
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return {head, body};
}

Answer never() {
  Answer a;
  a.hang = true;
  return a;
}

LoopbackServer::LoopbackServer(Handler handler)
    : handler_(std::move(handler)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
  // Port 0 lets the system pick a free one, read back here. The acceptor already listens, so a
  // client may connect as soon as the constructor returns.
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::LoopbackServer(Handler handler, const TlsIdentity& tls)
    : handler_(std::move(handler)),
      tls_(std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server)),
      acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
  // A bad certificate or key throws here, before the accept thread exists, so no running thread is
  // left behind.
  tls_->use_certificate_chain(asio::buffer(tls.cert));
  tls_->use_private_key(asio::buffer(tls.key), asio::ssl::context::pem);
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::size_t LoopbackServer::handshakes() {
  std::lock_guard lock(mu_);
  return handshakes_;
}

std::size_t LoopbackServer::bytesReceived() {
  std::lock_guard lock(mu_);
  return bytes_;
}

// Once this is true, the byte counts of those n connections are final, since serve() counts a
// connection as closed after its exchange is over.
bool LoopbackServer::waitForClosed(std::size_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return closed_ >= n; });
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit stop(), does nothing.
    if (stopping_) return;
    stopping_ = true;
    // Wakes threads blocked in a read or write. The descriptors are not closed here, because each
    // serving thread still owns its socket.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the threads in a pause or an unanswered request, which wait on cv_ and not on a socket.
  cv_.notify_all();
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Once the accept thread has ended, threads_ can no longer grow, so the list taken below is
  // complete.
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without the lock: each connection thread takes mu_ on its way out and would otherwise
  // block forever.
  for (auto& t : threads) t.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);  // the port is free again
}

std::vector<Seen> LoopbackServer::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> LoopbackServer::paths() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : seen_) out.push_back(s.target);
  return out;
}

std::size_t LoopbackServer::count() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

// A request is recorded after the handler has returned for it, but before its reply is written.
bool LoopbackServer::waitForCount(std::size_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return seen_.size() >= n; });
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s(ioc_);
    acceptor_.accept(s, ec);
    std::lock_guard lock(mu_);
    // Checked under the lock that stop() holds while it sets the flag: a connection is either
    // listed in open_ in time to be shut down, or dropped here.
    if (ec || stopping_) return;
    // The handle is taken before the socket moves into the thread.
    open_.push_back(s.native_handle());
    threads_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
  }
}

void LoopbackServer::serve(tcp::socket s) {
  if (!tls_) {
    exchange(s);
  } else {
    // The TLS stream only refers to the socket, so the shutdown below works the same for plain and
    // TLS connections.
    asio::ssl::stream<tcp::socket&> secure(s, *tls_);
    boost::system::error_code ec;
    // A failed handshake skips the exchange, yet the connection still counts as closed.
    secure.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      {
        std::lock_guard lock(mu_);
        ++handshakes_;
      }
      exchange(secure);
    }
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  // Forget the descriptor before it is closed, so stop() never touches a reused one.
  {
    std::lock_guard lock(mu_);
    std::erase(open_, s.native_handle());
    ++closed_;
  }
  cv_.notify_all();
}

template <class Stream>
void LoopbackServer::exchange(Stream& s) {
  // Kept across requests, because a read may already hold the start of the next one. The parser is
  // new each time, as it takes a single message.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    boost::system::error_code ec;
    std::size_t n = http::read(s, buffer, parser, ec);
    {
      // The bytes of this request, or of a request cut short.
      std::lock_guard lock(mu_);
      bytes_ += ec ? buffer.size() : n;
    }
    // The client's normal close also arrives as an error and ends the loop.
    if (ec) break;
    auto& req = parser.get();
    Seen seen{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
    for (auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(f.value());
    }
    // Runs without the lock, so it may call seen() or count(). Handlers of several connections can
    // run at once and must guard any state they share.
    Answer a = handler_(seen);
    {
      std::unique_lock lock(mu_);
      seen_.push_back(seen);
      cv_.notify_all();
      if (a.hang) {
        // Waiting releases mu_, so other connections go on meanwhile.
        cv_.wait(lock, [this] { return stopping_; });
        break;
      }
    }
    asio::write(s, asio::buffer(a.head), ec);
    if (ec) break;
    {
      std::unique_lock lock(mu_);
      // True only when the server stops. Notifications for other requests do not shorten the
      // pause, and a pause of 0 goes straight on to the body.
      if (cv_.wait_for(lock, a.pause, [this] { return stopping_; })) break;
    }
    asio::write(s, asio::buffer(a.body), ec);
    if (ec || a.closeAfter) break;
  }
}

}  // namespace talvora::test_support
