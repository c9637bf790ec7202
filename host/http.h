// Requests and replies as the web front sees them, independent of the server library.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora {

struct Request {
  std::string method;                   // as sent, e.g. "GET"
  std::string target;                   // request target as sent, e.g. "/api/me?x=1"
  std::vector<std::string> hosts;       // every Host header value, in order
  std::optional<std::string> localKey;  // the first X-Local-Key value, if any
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply that is the same every time (a built-in file with its headers): its status line
// and headers are serialised once, when it is made (wire::prepare), and sent as they are.
struct PreparedReply {
  unsigned status = 200;
  Headers headers;
  std::string_view body;
  std::string
      head;  // status line and header lines with Content-Length; no Connection, no blank line
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;                  // owned body
  std::string_view staticBody;       // used instead of `body` when set (files built in)
  std::function<void()> afterWrite;  // runs once the reply has been written
  // When set, the reply is this prepared one: status, headers and body come from it.
  const PreparedReply* prepared = nullptr;

  static Response of(const PreparedReply& p);

  std::string_view bodyView() const {
    if (prepared) return prepared->body;
    return staticBody.data() ? staticBody : body;
  }
  const Headers& headerList() const { return prepared ? prepared->headers : headers; }
  // Setting a header on a prepared reply turns it into an ordinary one first.
  void set(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
};

// Completion of an asynchronous handler; may be called from any thread, exactly once.
using Done = std::function<void(Response)>;
using AsyncHandler = std::function<void(Request, Done)>;

// The plain-text error reply: status, text/plain, nosniff, the message and a line feed.
Response plainError(unsigned status, std::string_view message);

// The JSON text of a value as replies carry it: members in name order, "<", ">", "&",
// U+2028 and U+2029 escaped, everything else UTF-8; followed by one line feed.
std::string jsonText(const nlohmann::json& value);

// The JSON reply (writeJSON): 200, application/json, no-store, jsonText as the body.
Response writeJSON(const nlohmann::json& value);

// The reason phrase of a status code ("Not Found").
std::string_view statusText(unsigned status);

// Decodes %XX escapes; nullopt for a "%" that is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s);

// The path with every byte that may not stand in a URL path as it is written as an escape
// (%XX, capital digits): all but letters, digits, "/" and -._~!$&'()*+,;=:@, and but the
// bytes of `alsoPlain` (a path that already holds escapes passes "%").
std::string escapePath(std::string_view path, std::string_view alsoPlain = {});

}  // namespace talvora
