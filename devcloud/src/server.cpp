#include "server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace talvora::devcloud {

// The protocol library is this program's own vocabulary: its readers, codecs and names.
using namespace protocol;

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// One HTTP connection, plain (`Stream` a tcp_stream) or TLS: requests are answered in turn
// until the client closes, or handed over to the relay when they ask for a WebSocket upgrade.
// An inner connection (the cloud's own computers) may only reach the computer endpoint.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // `opt` refers to the server's own copy of the options and is not copied here.
  HttpSession(Stream stream, Directory& dir, Relay& relay, const ServerOptions& opt, bool inner)
      : stream_(std::move(stream)), dir_(dir), relay_(relay), opt_(opt), inner_(inner) {}

  // Separate from the constructor because `shared_from_this` works only once a shared pointer owns
  // the session.
  void run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The handshake shares the header deadline: a client that never completes it goes.
      beast::get_lowest_layer(stream_).expires_after(opt_.headerTimeout);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                // Without a finished handshake there is no TLS session to close
                                // politely, so the socket is closed directly.
                                if (ec) return self->drop();
                                self->doRead();
                              });
    } else {
      doRead();
    }
  }

 private:
  void doRead() {
    // A parser serves a single message, so each request gets a new one. `buffer_` is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(opt_.maxBody);
    // Restarted for each request; it covers the idle wait, the header and the body, because the
    // read completes only with the whole message.
    beast::get_lowest_layer(stream_).expires_after(opt_.headerTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec == http::error::end_of_stream) return shutdown();
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        auto res = reply(413, R"({"error":"Pedido grande demais."})", false);
        return write(std::move(res));
      }
      return shutdown();
    }
    auto req = parser_->release();
    std::string target(req.target());
    if (beast::websocket::is_upgrade(req)) {
      bool viewer = !inner_ && target == opt_.prefix + "/viewer";
      bool computer = target == opt_.prefix + "/agent";
      if (viewer || computer) {
        beast::get_lowest_layer(stream_).expires_never();
        // What the client sent after its request (a first frame in the same segment) was
        // read along with it: it belongs to the WebSocket.
        std::string early = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        auto conn = WsConn::fromServer(std::move(stream_), opt_.maxMessage);
        if (viewer)
          relay_.acceptViewer(conn);
        else
          relay_.acceptComputer(conn);
        conn->accept(std::move(req), std::move(early));
        return;
      }
      return write(reply(404, R"({"error":"Não encontrado."})", false));
    }
    ApiReply r{404, {{"error", "Não encontrado."}}};
    if (!inner_ && target.rfind(opt_.prefix + "/api/", 0) == 0 &&
        target.find('?') == std::string::npos) {
      r = dir_.handle(std::string(req.method_string()), target.substr(opt_.prefix.size()),
                      std::string(req[http::field::authorization]), req.body());
    }
    auto res = reply(r.status, r.body.dump(), req.keep_alive());
    if (req.method() == http::verb::head) res.body().clear();
    write(std::move(res));
  }

  static http::response<http::string_body> reply(int status, std::string body, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    // Must follow the body assignment, since it derives Content-Length from it.
    res.prepare_payload();
    return res;
  }

  void write(http::response<http::string_body> res) {
    // The write refers to the response until it completes, so the handler keeps it alive through
    // `sp`.
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    bool close = !sp->keep_alive();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    http::async_write(stream_, *sp,
                      [self = this->shared_from_this(), sp, close](error_code ec, std::size_t) {
                        if (ec || close) return self->shutdown();
                        // The next read starts only after the write, which keeps answers in
                        // request order.
                        self->doRead();
                      });
  }

  void shutdown() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The TLS close notification, then the socket, whatever the client answers.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->drop(); });
    } else {
      error_code ignored;
      // Ends the sending side first, so the client sees an orderly end of stream.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      drop();
    }
  }

  void drop() { beast::get_lowest_layer(stream_).close(); }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Directory& dir_;
  Relay& relay_;
  const ServerOptions& opt_;
  bool inner_;
};

Result<tcp::acceptor*> openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure. Address
  // reuse has to be set before `bind` to have effect.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return Result<tcp::acceptor*>::failure("cannot listen on " + ep.address().to_string() + ":" +
                                           std::to_string(ep.port()) + ": " + ec.message());
  return &acceptor;
}

}  // namespace

Server::Server(net::io_context& io, Directory& dir, Relay& relay, ServerOptions opt)
    : io_(io), dir_(dir), relay_(relay), opt_(std::move(opt)), acceptor_(io), inner_(io) {}

Server::~Server() { stop(); }

Result<unsigned short> Server::listen() {
  error_code ec;
  auto addr = net::ip::make_address(opt_.host, ec);
  if (ec) return Result<unsigned short>::failure("invalid listen address: " + opt_.host);
  auto opened = openAcceptor(acceptor_, tcp::endpoint(addr, opt_.port));
  if (!opened) return Result<unsigned short>::failure(opened.error());
  // Read back from the socket, because port 0 lets the system choose one.
  port_ = acceptor_.local_endpoint().port();
  if (opt_.tls) {
    // Plain connections for the cloud's own computers, on a system-chosen port reachable from this
    // machine only.
    auto inner = openAcceptor(inner_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    if (!inner) return Result<unsigned short>::failure(inner.error());
    innerPort_ = inner_.local_endpoint().port();
    doAccept(inner_, true);
  }
  doAccept(acceptor_, false);
  return port_;
}

void Server::doAccept(tcp::acceptor& acceptor, bool inner) {
  acceptor.async_accept(io_, [this, &acceptor, inner](error_code ec, tcp::socket socket) {
    // Ends the accept loop once `stop` has closed the acceptor.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // Inner connections stay plain even when the server has TLS.
      if (opt_.tls && !inner)
        std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *opt_.tls), dir_,
                                                 relay_, opt_, false)
            ->run();
      else
        std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), dir_,
                                                         relay_, opt_, inner)
            ->run();
      return doAccept(acceptor, inner);
    }
    // Out of descriptors or a similar failure: try again a little later instead of spinning.
    auto timer = std::make_shared<net::steady_timer>(io_, std::chrono::milliseconds(100));
    // The handler holds the timer, which would otherwise be destroyed and cancelled at once. The
    // acceptor is checked again because `stop` may run during the wait.
    timer->async_wait([this, timer, &acceptor, inner](error_code e) {
      if (!e && acceptor.is_open()) doAccept(acceptor, inner);
    });
  });
}

// Stops accepting only; sessions already running continue. Calling it twice is harmless, as the
// destructor does after an explicit stop.
void Server::stop() {
  error_code ignored;
  acceptor_.close(ignored);
  inner_.close(ignored);
}

std::string Server::relayUrl() const {
  // An IPv6 address needs brackets before a port: "::1" becomes "[::1]".
  std::string host = opt_.host.find(':') != std::string::npos ? "[" + opt_.host + "]" : opt_.host;
  // On loopback the certificate's name is the one clients see, as they would a real host's.
  if (opt_.tls && opt_.host == "127.0.0.1") host = "localhost";
  return (opt_.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + opt_.prefix;
}

std::string Server::apiBase() const {
  const std::string relay = relayUrl();
  return (opt_.tls ? "https" : "http") + relay.substr(relay.find("://"));
}

// Meaningful only after `listen` has succeeded, which fills in the ports and has already parsed
// the host that `make_address` would throw on.
tcp::endpoint Server::innerEndpoint() const {
  if (opt_.tls) return {net::ip::address_v4::loopback(), innerPort_};
  return {net::ip::make_address(opt_.host), port_};
}

}  // namespace talvora::devcloud
