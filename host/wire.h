// The request as it comes off a connection: the HTTP parser with the server's limits, the
// request the handlers see, the replies for requests that cannot be read, and a reply's
// bytes. The server reads and writes sockets with these; nothing here touches one.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "host/http.h"

namespace talvora::wire {

namespace http = boost::beast::http;
using Message = http::request<http::string_body>;
using Parser = http::request_parser<http::string_body>;

struct Limits {
  std::size_t header = 64 * 1024;  // request line and headers
  std::size_t body = 1024 * 1024;  // declared or received body
};

// Sets the limits on a fresh parser (one parser per request).
void limit(Parser& parser, const Limits& limits);

// What the handlers see of a parsed request.
Request toRequest(Message& message);

// The reply to a request that could not be read (431, 413 or 400 as a plain-text error
// reply, connection closing), or empty text when the connection simply ends (the peer
// closed, the header time-out, the server's own close). `inBody`: the error came while
// reading the body, where only an oversized body is answered.
std::string refusal(const boost::system::error_code& ec, bool inBody);

// The status line and headers of a reply (Content-Length from the body, "Connection:
// close" when the connection ends after it).
std::string head(const Response& r, bool close);

// A reply that never changes, with its head serialised once (as head() writes it). The
// body is viewed, not copied: a built-in file's bytes, or others that outlive the result.
PreparedReply prepare(const Response& r);

// The interim reply to a request that expects "100-continue" before it sends its body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A reply as it goes on the wire, in three buffers written with one call: head, end of
// head, body (empty for a reply to HEAD). `scratch` holds a head serialised for this reply;
// a prepared reply needs none.
using Buffers = std::array<boost::asio::const_buffer, 3>;
Buffers frame(const Response& r, bool close, bool headOnly, std::string& scratch);

}  // namespace talvora::wire
