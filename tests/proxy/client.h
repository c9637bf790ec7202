// A small HTTP client for the local host in tests: one request per connection, with the
// loopback Host and, unless told otherwise, the local key.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct PageReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

inline PageReply callHost(int port, const std::string& key, const std::string& method,
                          const std::string& target, const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& extra = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(timeout);
  PageReply out;
  boost::system::error_code ec;
  stream.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return out;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  // Beast maps a method it does not know to unknown; its text is then set by hand so that it still
  // goes out as given.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set("X-Local-Key", key);
  for (auto& [n, v] : extra) req.set(n, v);
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the body assignment.
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return out;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply may state a Content-Length yet carries no body; without this the read would wait
  // for one.
  parser.skip(method == "HEAD");
  http::read(stream, buffer, parser, ec);
  if (ec) return out;
  auto& res = parser.get();
  out.status = res.result_int();
  // A header sent twice keeps its last value.
  for (auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  out.body = res.body();
  return out;
}

}  // namespace testing_support
