#include "host/http.h"

#include <nlohmann/json.hpp>

namespace talvora {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters, digits and the characters RFC 3986 lets a path segment hold as they are, with "/".
bool pathSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

}  // namespace

Response Response::of(const PreparedReply& p) {
  Response r;
  r.status = p.status;
  // Only the address is kept, so the prepared reply must outlive this response.
  r.prepared = &p;
  return r;
}

void Response::set(std::string name, std::string value) {
  if (prepared) {
    status = prepared->status;
    headers = prepared->headers;
    staticBody = prepared->body;
    // bodyView takes a null data pointer to mean "no static body", so an empty prepared body needs
    // a non-null view or `body` would be sent instead.
    if (!staticBody.data()) staticBody = std::string_view("", 0);
    prepared = nullptr;
  }
  for (auto& [n, v] : headers) {
    // Names match by exact case: setting "content-type" after "Content-Type" adds a second entry.
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into the header list in use, so a later set may leave it dangling.
const std::string* Response::header(std::string_view name) const {
  for (auto& [n, v] : headerList())
    if (n == name) return &v;
  return nullptr;
}

Response plainError(unsigned status, std::string_view message) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body.assign(message);
  r.body += '\n';
  return r;
}

std::string jsonText(const nlohmann::json& value) {
  // Invalid UTF-8 becomes U+FFFD rather than failing the whole reply.
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  // "<", ">", "&" and the two separators can only occur inside strings, so escaping them
  // over the whole text is exact.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // In UTF-8 the separators are E2 80 A8 and E2 80 A9, so the third byte picks the escape.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own step passes the last.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

Response writeJSON(const nlohmann::json& value) {
  Response r;
  r.set("Content-Type", "application/json; charset=utf-8");
  r.set("Cache-Control", "no-store");
  r.body = jsonText(value);
  return r;
}

std::string_view statusText(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path, std::string_view alsoPlain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (pathSafe(c) || alsoPlain.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace talvora
