#include "host/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/credentials.h"
#include "platform/descriptors.h"
#include "update/trust.h"

namespace talvora {
namespace {

// The connection's socket is not inherited by programs the console starts.
int keepSocketFromChildren(void*, curl_socket_t fd, curlsocktype) {
  platform::keepFromChildren(static_cast<std::intptr_t>(fd));
  return CURL_SOCKOPT_OK;
}

constexpr char kInvalid[] = "pedido inválido";
constexpr char kTooLarge[] = "Pedido grande demais.";

// The proxy's own refusals and failures: the status with the JSON error text, as the
// service words its errors, and no Cache-Control.
Response jsonError(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.set("Content-Type", "application/json");
  r.body = jsonText({{"error", text}});
  return r;
}

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// The upstream address for a decoded request path, or nullopt when none can be formed: a
// control character, or a "%" that does not start an escape. Escapes already in the
// path are kept; any other character that cannot stand in a path ("?", "#", space,
// non-ASCII) is escaped, so it stays part of the path instead of starting a query.
std::optional<std::string> upstreamUrl(const std::string& base, std::string_view path) {
  if (std::ranges::any_of(path, isControl) || !percentDecode(path)) return std::nullopt;
  std::string url = base + escapePath(path, "%");
  CURLU* parsed = curl_url();
  if (!parsed) return std::nullopt;
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return std::nullopt;
  return url;
}

// Loopback addresses never go through a proxy named by the environment.
std::string noProxyList() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) return list + "," + v;
  }
  return list;
}

// Header values may hold tabs but no other control character.
bool headerValueOk(std::string_view v) {
  return std::ranges::none_of(v, [](char c) { return isControl(c) && c != '\t'; });
}

struct VerifyReply {
  std::string token, email, org;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Decodes a confirmed sign-in: members matched to token, email and org without regard to
// case (a later member wins); a matched member that is neither text nor null fails.
std::optional<VerifyReply> decodeVerify(const std::string& body) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  VerifyReply v;
  if (doc.is_null()) return v;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [name, value] : doc.items()) {
    std::string* field = equalsIgnoreCase(name, "token")   ? &v.token
                         : equalsIgnoreCase(name, "email") ? &v.email
                         : equalsIgnoreCase(name, "org")   ? &v.org
                                                           : nullptr;
    if (!field || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  return v;
}

struct Call {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string requestBody;  // must live as long as the transfer
  std::string reply;
  std::size_t maxReply = 0;
  std::string path;
  bool tokenSent = false;
  Done done;

  ~Call() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Keeps the reply body up to the limit; past it the transfer stops (and fails).
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  std::size_t n = size * count;
  if (call->reply.size() + n > call->maxReply) return 0;
  call->reply.append(data, n);
  return n;
}

}  // namespace

std::string apiBase(std::string_view relay) {
  std::string s(relay);
  if (auto p = s.find("wss://"); p != std::string::npos) s.replace(p, 6, "https://");
  if (auto p = s.find("ws://"); p != std::string::npos) s.replace(p, 5, "http://");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Response serviceNoReply() { return jsonError(502, "Sem conexão com o servidor."); }

struct Proxy::Worker {
  App& app;
  ProxyOptions options;
  std::string base;
  std::string noProxy = noProxyList();
  CURLM* multi = nullptr;

  std::mutex mu;  // guards incoming and stopping
  std::vector<std::unique_ptr<Call>> incoming;
  bool stopping = false;

  std::unordered_map<CURL*, std::unique_ptr<Call>> active;  // worker thread only
  std::thread thread;

  Worker(App& a, ProxyOptions o) : app(a), options(o), base(apiBase(a.relay)) {}

  // The HTTP client and its thread start with the first call: a console that never signs
  // in never loads the TLS libraries' state into memory. Called under `mu`.
  bool startLocked() {
    if (multi) return true;
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (initialised) multi = curl_multi_init();
    if (multi) thread = std::thread([this] { run(); });
    return multi != nullptr;
  }

  ~Worker() {
    stop();
    if (multi) curl_multi_cleanup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
  }

  void submit(std::unique_ptr<Call> call) {
    {
      std::lock_guard lock(mu);
      if (!stopping && startLocked()) {
        incoming.push_back(std::move(call));  // leaves `call` empty
      }
    }
    if (call) return call->done(serviceNoReply());
    curl_multi_wakeup(multi);
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Call>> fresh;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        fresh.swap(incoming);
      }
      for (auto& call : fresh) {
        CURL* easy = call->easy;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
          call->done(serviceNoReply());
          continue;
        }
        active.emplace(easy, std::move(call));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Stopped: calls in progress are abandoned unanswered.
    for (auto& [easy, call] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    std::lock_guard lock(mu);
    incoming.clear();
  }

  void finish(CURL* easy, CURLcode result) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::unique_ptr<Call> call = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A reply that broke off, ran past the limit or timed out while its body was read is
    // not passed on as if it were whole: it counts as no reply, and the token stays.
    if (result != CURLE_OK || status < 100 || status > 999) return call->done(serviceNoReply());

    char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    Response r;
    r.status = static_cast<unsigned>(status);
    // The service's type goes on only as a clean header value, as the token does: control
    // characters would reach the browser's parser.
    r.set("Content-Type", type && headerValueOk(type) ? type : "");
    r.set("Cache-Control", "no-store");
    r.body = std::move(call->reply);
    keepToken(*call, r);
    call->done(std::move(r));
  }

  // Learns and forgets the session token from the service's answer.
  void keepToken(const Call& call, Response& r) {
    TokenUpdate u = tokenUpdate(call.path, call.tokenSent, r);
    if (u.kind == TokenUpdate::Kind::Set) {
      {
        std::lock_guard lock(app.mu);
        app.token = u.token;
      }
      saveToken(u.token);
    } else if (u.kind == TokenUpdate::Kind::Clear) {
      {
        std::lock_guard lock(app.mu);
        app.token.clear();
      }
      deleteToken();
    }
  }
};

TokenUpdate tokenUpdate(std::string_view path, bool tokenSent, Response& r) {
  TokenUpdate u;
  if (path == "/api/auth/verify" && r.status == 200) {
    auto v = decodeVerify(r.body);
    if (!v || v->token.empty()) return u;
    u.kind = TokenUpdate::Kind::Set;
    u.token = std::move(v->token);
    r.body = jsonText({{"email", v->email}, {"org", v->org}});
    r.body.pop_back();  // no line feed after this object
  } else if (path == "/api/auth/logout" ||
             (r.status == 401 && tokenSent && !path.starts_with("/api/auth/"))) {
    u.kind = TokenUpdate::Kind::Clear;
  }
  return u;
}

Proxy::Proxy(App& app, ProxyOptions options) : w_(std::make_unique<Worker>(app, options)) {}

Proxy::~Proxy() { close(); }

void Proxy::close() { w_->stop(); }

void Proxy::handle(Request request, Done done) {
  const ProxyOptions& opt = w_->options;
  std::string_view target = request.target;
  auto decoded = percentDecode(target.substr(0, target.find('?')));
  std::optional<std::string> url;
  if (decoded) url = upstreamUrl(w_->base, *decoded);
  if (!url) return done(plainError(400, kInvalid));
  // A body cut to the limit would be another request than the page's: none goes at all.
  if (request.body.size() > opt.maxRequestBody) return done(jsonError(413, kTooLarge));

  auto call = std::make_unique<Call>();
  call->easy = curl_easy_init();
  if (!call->easy) return done(serviceNoReply());
  call->path = std::move(*decoded);
  call->done = std::move(done);
  call->maxReply = opt.maxReplyBody;
  call->requestBody = std::move(request.body);

  std::string token;
  {
    std::lock_guard lock(w_->app.mu);
    token = w_->app.token;
  }
  call->tokenSent = !token.empty();
  // A token that cannot be a header value (a line break would start a header of its own)
  // is never sent: the call fails as if the service could not be reached.
  if (!headerValueOk(token)) return call->done(serviceNoReply());
  call->headers = curl_slist_append(call->headers, "Content-Type: application/json");
  if (call->tokenSent)
    call->headers = curl_slist_append(call->headers, ("Authorization: Bearer " + token).c_str());
  call->headers = curl_slist_append(call->headers, "Expect:");  // no 100-continue round trip

  CURL* c = call->easy;
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // ask for compression, decode it
  curl_easy_setopt(c, CURLOPT_NOPROXY, w_->noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, call->headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, call.get());
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, keepSocketFromChildren);
  update::setTrust(c);
  // Redirects are not followed: the bearer token goes to the API base and nowhere else.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

  const std::string& method = request.method;
  bool sendsBody = !call->requestBody.empty() || method == "POST" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(call->requestBody.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call->requestBody.data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  w_->submit(std::move(call));
}

}  // namespace talvora
