#include "server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace talvora::devcloud {

// The protocol library is this program's own vocabulary: its readers, codecs and names.
using namespace protocol;

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// One HTTP connection: requests are answered in turn until the client closes, or handed
// over to the relay when they ask for a WebSocket upgrade.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Directory& dir, Relay& relay, const ServerOptions& opt)
      : stream_(std::move(socket)), dir_(dir), relay_(relay), opt_(opt) {}

  void run() { doRead(); }

 private:
  void doRead() {
    parser_.emplace();
    parser_->body_limit(opt_.maxBody);
    stream_.expires_after(opt_.headerTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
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
      bool viewer = target == opt_.prefix + "/viewer";
      bool agent = target == opt_.prefix + "/agent";
      if (viewer || agent) {
        stream_.expires_never();
        auto conn = WsConn::fromServer(std::move(stream_), opt_.maxMessage);
        if (viewer)
          relay_.acceptViewer(conn);
        else
          relay_.acceptAgent(conn);
        conn->accept(std::move(req));
        return;
      }
      return write(reply(404, R"({"error":"Não encontrado."})", false));
    }
    ApiReply r{404, {{"error", "Não encontrado."}}};
    if (target.rfind(opt_.prefix + "/api/", 0) == 0 && target.find('?') == std::string::npos) {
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
    res.prepare_payload();
    return res;
  }

  void write(http::response<http::string_body> res) {
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    bool close = !sp->keep_alive();
    stream_.expires_after(std::chrono::seconds(30));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp, close](error_code ec, std::size_t) {
      if (ec || close) return self->shutdown();
      self->doRead();
    });
  }

  void shutdown() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Directory& dir_;
  Relay& relay_;
  const ServerOptions& opt_;
};

}  // namespace

Server::Server(net::io_context& io, Directory& dir, Relay& relay, ServerOptions opt)
    : io_(io), dir_(dir), relay_(relay), opt_(std::move(opt)), acceptor_(io) {}

Server::~Server() { stop(); }

Result<unsigned short> Server::listen() {
  error_code ec;
  auto addr = net::ip::make_address(opt_.host, ec);
  if (ec) return Result<unsigned short>::failure("invalid listen address: " + opt_.host);
  tcp::endpoint ep(addr, opt_.port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Result<unsigned short>::failure("cannot listen on " + opt_.host + ":" + std::to_string(opt_.port) +
                                                 ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
  doAccept();
  return port_;
}

void Server::doAccept() {
  acceptor_.async_accept(io_, [this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      std::make_shared<HttpSession>(std::move(socket), dir_, relay_, opt_)->run();
      return doAccept();
    }
    // Out of descriptors or a similar failure: try again a little later instead of spinning.
    auto timer = std::make_shared<net::steady_timer>(io_, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](error_code e) {
      if (!e && acceptor_.is_open()) doAccept();
    });
  });
}

void Server::stop() {
  error_code ignored;
  acceptor_.close(ignored);
}

std::string Server::relayUrl() const {
  std::string host = opt_.host.find(':') != std::string::npos ? "[" + opt_.host + "]" : opt_.host;
  return "ws://" + host + ":" + std::to_string(port_) + opt_.prefix;
}

std::string Server::apiBase() const { return "http" + relayUrl().substr(2); }

}  // namespace talvora::devcloud
