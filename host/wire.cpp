/*
 * Converts between Beast's parsed messages and the server's own request and reply types, and lays
 * replies out as bytes. Heads are built without their ending, which is added per write: a prepared
 * head can thus serve both closing and continuing connections. head() returns an owned string,
 * while frame() returns views for a gathered write.
 */
#include "host/wire.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace talvora::wire {

void limit(Parser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.header));
  parser.body_limit(limits.body);
}

Request toRequest(Message& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // Beast keeps fields of the same name next to each other, so this walk collects repeated Host
  // headers too, which lets the host guard count them.
  for (auto it = msg.find(http::field::host); it != msg.end() && it->name() == http::field::host;
       ++it)
    req.hosts.emplace_back(it->value());
  if (auto it = msg.find("X-Local-Key"); it != msg.end()) req.localKey = std::string(it->value());
  // Moves the body out, so the message must not be read for it afterwards.
  req.body = std::move(msg.body());
  return req;
}

namespace {

constexpr std::string_view kCloseEnd = "Connection: close\r\n\r\n";
constexpr std::string_view kEnd = "\r\n";

// The status line and header lines, without Connection and the blank line that ends them.
void headLines(const Response& r, std::string& out) {
  out.reserve(out.size() + 256);
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += statusText(r.status);
  out += "\r\n";
  for (const auto& [name, value] : r.headerList()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // 1xx, 204 and 304 replies carry no length; a 200 with an empty body still says "Content-Length:
  // 0".
  if (r.status != 204 && r.status != 304 && r.status >= 200) {
    out += "Content-Length: ";
    out += std::to_string(r.bodyView().size());
    out += "\r\n";
  }
}

}  // namespace

std::string head(const Response& r, bool close) {
  std::string out;
  if (r.prepared) {
    out = r.prepared->head;
  } else {
    headLines(r, out);
  }
  out += close ? kCloseEnd : kEnd;
  return out;
}

PreparedReply prepare(const Response& r) {
  PreparedReply p;
  p.status = r.status;
  p.headers = r.headerList();
  p.body = r.bodyView();
  headLines(r, p.head);
  return p;
}

// The buffers own nothing: the reply and `scratch` must stay alive and unchanged until the write
// finishes. For HEAD only the body buffer is emptied, so Content-Length still gives the full
// body's size.
Buffers frame(const Response& r, bool close, bool headOnly, std::string& scratch) {
  namespace asio = boost::asio;
  std::string_view lines;
  if (r.prepared) {
    lines = r.prepared->head;
  } else {
    scratch.clear();
    headLines(r, scratch);
    lines = scratch;
  }
  std::string_view end = close ? kCloseEnd : kEnd;
  std::string_view body = headOnly ? std::string_view() : r.bodyView();
  return {asio::buffer(lines.data(), lines.size()), asio::buffer(end.data(), end.size()),
          asio::buffer(body.data(), body.size())};
}

namespace {

std::string bareReply(unsigned status) {
  Response r = plainError(status, std::to_string(status) + " " + std::string(statusText(status)));
  std::string out = head(r, true);
  // head() stops after the blank line, so the body is appended here.
  out += r.body;
  return out;
}

}  // namespace

std::string refusal(const boost::system::error_code& ec, bool inBody) {
  namespace asio = boost::asio;
  // Tested before `inBody`, so an oversized body gets its 413 whether the error came with the
  // headers or during the body.
  if (ec == http::error::body_limit) return bareReply(413);  // a declared length over the limit
  if (inBody) return {};
  if (ec == http::error::header_limit) return bareReply(431);
  if (ec == http::error::end_of_stream || ec == boost::beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == http::error::partial_message)
    return {};
  return bareReply(400);
}

}  // namespace talvora::wire
