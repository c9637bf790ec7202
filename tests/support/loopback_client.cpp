/*
 * Talks to a server on the loopback address at two levels: raw bytes over a blocking socket, and a
 * whole request whose reply is parsed. The raw readers share pending_, the bytes that readReply
 * received beyond the reply it returned; each of them uses those up before it reads the socket.
 * request() writes its message as text, sends it with trySend and feeds what readSome returns to a
 * Beast parser until the reply is complete. callHost() puts one header in front of the caller's
 * and hands over to request().
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <sstream>

namespace talvora::test_support {

namespace beast = boost::beast;
namespace http = beast::http;

LoopbackClient::LoopbackClient(int port, std::chrono::milliseconds timeout)
    : LoopbackClient(port, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), timeout) {}

LoopbackClient::LoopbackClient(int port, int fd, std::chrono::milliseconds timeout) : fd_(fd) {
  // 2500 ms becomes 2 s and 500000 µs. A time-out of 0 would make the socket wait without limit.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Closes a descriptor the caller passed in as well: the client owns it from construction on.
LoopbackClient::~LoopbackClient() { ::close(fd_); }

void LoopbackClient::send(std::string_view data) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the whole test process.
  ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

bool LoopbackClient::trySend(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string LoopbackClient::readAll() {
  std::string out = std::exchange(pending_, {});
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // 0 is the peer's close, a negative value an error or the time-out; all of them end the
    // reading.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string LoopbackClient::readSome() {
  if (!pending_.empty()) return std::exchange(pending_, {});
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string LoopbackClient::readReply(bool head) {
  std::string& in = pending_;
  char buf[65536];
  std::size_t from = 0;  // where the end of the head may start
  for (;;) {
    auto end = in.find("\r\n\r\n", from);
    // The blank line may be split between two reads, so the last 3 bytes are searched again: with
    // 10 bytes in and no match, the next search starts at 7. The max keeps the subtraction from
    // wrapping below 3 bytes.
    from = end != std::string::npos ? end : std::max<std::size_t>(in.size(), 3) - 3;
    if (end != std::string::npos) {
      size_t len = 0;
      // The header must lie before the blank line, so the same text in a body is not taken for it.
      // Its name, colon and space are 16 characters.
      if (auto cl = in.find("Content-Length: "); !head && cl != std::string::npos && cl < end)
        len = std::stoul(in.substr(cl + 16, 20));
      if (in.size() >= end + 4 + len) {
        // With the blank line at 40 and a length of 5, the reply is 49 bytes; what follows stays
        // in pending_ for the next call.
        std::string reply = in.substr(0, end + 4 + len);
        in.erase(0, end + 4 + len);
        return reply;
      }
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reply cut short is returned as far as it came.
    if (n <= 0) return std::exchange(in, {});
    in.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> HttpReply::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::string& body, const HeaderList& headers,
                  std::chrono::milliseconds timeout) {
  HttpReply out;
  LoopbackClient client(port, timeout);
  if (!client.connected()) return out;

  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  // A method Beast has no verb for is sent by its text.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Derives the length header from the body, so the body must be set first.
  req.prepare_payload();
  std::ostringstream text;
  text << req;
  if (!client.trySend(text.str())) return out;

  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply may announce a length but carries no body; without this the parser would wait for
  // it.
  parser.skip(method == "HEAD");
  beast::flat_buffer buffer;
  while (!parser.is_done()) {
    beast::error_code ec;
    // The parser takes the head and the body in separate steps: feed it while it takes.
    std::size_t used = 0;
    do {
      used = buffer.size() > 0 ? parser.put(buffer.data(), ec) : 0;
      buffer.consume(used);
      // need_more is no failure: the unparsed bytes stay in the buffer until the next read adds to
      // them.
      if (ec == http::error::need_more) ec = {};
      if (ec) return out;
    } while (used > 0 && !parser.is_done());
    if (parser.is_done()) break;
    std::string more = client.readSome();
    if (more.empty()) {  // the end of the connection, or the time-out
      // A reply without a stated length ends with the connection, so this completes it; one cut
      // short leaves status at 0.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return out;
      break;
    }
    auto space = buffer.prepare(more.size());
    std::copy(more.begin(), more.end(), static_cast<char*>(space.data()));
    buffer.commit(more.size());
  }
  auto& res = parser.get();
  out.status = res.result_int();
  // A repeated field keeps its last value.
  for (auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  out.body = res.body();
  return out;
}

HttpReply callHost(int port, const std::string& key, const std::string& method,
                   const std::string& target, const std::string& body, const HeaderList& extra,
                   std::chrono::milliseconds timeout) {
  // The key goes first, so an X-Local-Key in `extra` replaces it when request() sets the headers
  // in order.
  HeaderList headers{{"X-Local-Key", key}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return request(port, method, target, body, headers, timeout);
}

}  // namespace talvora::test_support
