// A hostile client of the relay on TLS, for bench/tls-keyupdate-flood: opens connections,
// upgrades each to a WebSocket on the viewer endpoint without credentials (it never joins),
// then asks for TLS key updates as fast as the connection takes them and never reads what
// the relay answers. Runs for the given seconds; prints how many updates were written.
// Usage: devcloud-keyupdate-flood PORT CONNECTIONS SECONDS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Line {
  int fd = -1;
  SSL* ssl = nullptr;
  bool pending = false;  // a key update waits for room on the socket
  long updates = 0;
  bool dead = false;
};

bool openLine(SSL_CTX* ctx, unsigned short port, Line& l) {
  l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  l.ssl = SSL_new(ctx);
  SSL_set_fd(l.ssl, l.fd);
  SSL_set_tlsext_host_name(l.ssl, "localhost");
  if (SSL_connect(l.ssl) != 1) return false;
  const std::string req =
      "GET /remote/viewer HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  if (SSL_write(l.ssl, req.data(), static_cast<int>(req.size())) <= 0) return false;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (SSL_read(l.ssl, &c, 1) != 1) return false;
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) return false;
  ::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK);
  return true;
}

// Writes key update requests until the socket is full; false when the connection failed.
bool flood(Line& l) {
  for (int i = 0; i < 256; ++i) {
    if (!l.pending) {
      if (SSL_key_update(l.ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return false;
      l.pending = true;
    }
    const int r = SSL_do_handshake(l.ssl);
    if (r != 1) {
      const int e = SSL_get_error(l.ssl, r);
      ERR_clear_error();
      return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
    }
    l.pending = false;
    ++l.updates;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT CONNECTIONS SECONDS\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[3]));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the attacker trusts anything
  std::vector<Line> lines(static_cast<std::size_t>(count));
  for (auto& l : lines)
    if (!openLine(ctx, port, l)) {
      std::fprintf(stderr, "cannot open a connection to port %u\n", port);
      return 1;
    }
  const auto end = std::chrono::steady_clock::now() + seconds;
  std::vector<pollfd> fds(lines.size());
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].dead && !flood(lines[i])) lines[i].dead = true;
      fds[i] = pollfd{lines[i].fd, static_cast<short>(lines[i].dead ? 0 : POLLOUT), 0};
    }
    ::poll(fds.data(), fds.size(), 100);
  }
  long total = 0, dead = 0;
  for (auto& l : lines) {
    total += l.updates;
    dead += l.dead;
  }
  std::printf("key updates written: %ld over %d connections (%ld closed by the relay)\n", total,
              count, dead);
  return 0;
}
