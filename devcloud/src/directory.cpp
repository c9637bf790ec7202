/*
 * Signs users in and answers the account API from maps held in memory. handle() routes a request:
 * login() or invite() checks the first credential and passes the account to step(), which makes a
 * ticket; verify() trades that ticket, usually with a one-time code, for a bearer token that later
 * requests present. Time comes from the clock given to the constructor. The maps have no lock, so
 * calls must not overlap.
 */
#include "directory.h"

#include <ctime>

#include "protocol/codec.h"
#include "protocol/messages.h"
#include "totp.h"

namespace talvora::devcloud {

// The protocol library is this program's own vocabulary: its readers, codecs and names.
using namespace protocol;

namespace {

using nlohmann::json;

constexpr std::int64_t kTicketLife = 600;
constexpr int kTicketAttempts = 5;
constexpr std::size_t kMinPassword = 10;

ApiReply fail(int status, std::string text) { return {status, json{{"error", std::move(text)}}}; }

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Works byte by byte on unsigned values, which keeps the table index within 0 to 15: "@" (0x40)
// becomes "%40", and a two-byte character becomes two escapes.
std::string urlEncode(std::string_view s) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string otpauthUri(std::string_view email, std::string_view secret) {
  return "otpauth://totp/" + urlEncode("Talvora Remote") + ":" + urlEncode(email) +
         "?secret=" + std::string(secret) + "&issuer=" + urlEncode("Talvora Remote") +
         "&algorithm=SHA1&digits=6&period=30";
}

Directory::Directory(Clock clock) : clock_(std::move(clock)) {}

// Accounts are keyed by the lowercased address and account() lowers its argument too, so lookups
// ignore ASCII case. Adding the same address again replaces the account.
Account& Directory::addAccount(Account a) {
  a.email = lower(a.email);
  std::string key = a.email;
  return accounts_[key] = std::move(a);
}

// Replacing a machine keeps its current online flag and ignores the one passed in; a new machine
// starts offline. The map assigns in place, so pointers from machine() stay valid.
Machine& Directory::addMachine(Machine m) {
  std::string key = m.id;
  bool online = false;
  if (auto it = machines_.find(key); it != machines_.end()) online = it->second.online;
  m.online = online;
  return machines_[key] = std::move(m);
}

Account* Directory::account(std::string_view email) {
  auto it = accounts_.find(lower(std::string(email)));
  return it == accounts_.end() ? nullptr : &it->second;
}

Machine* Directory::machine(std::string_view id) {
  auto it = machines_.find(id);
  return it == machines_.end() ? nullptr : &it->second;
}

const Account* Directory::byToken(std::string_view token) const {
  if (token.empty()) return nullptr;
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return nullptr;
  auto a = accounts_.find(it->second);
  return a == accounts_.end() ? nullptr : &a->second;
}

std::string Directory::issueToken(const std::string& email) {
  std::string token = randomHex(32);
  tokens_[token] = email;
  return token;
}

void Directory::noteAccess(std::string_view machineId, std::string_view email) {
  if (auto* m = machine(machineId)) {
    m->lastAccess = utcText(static_cast<std::time_t>(now()));
    m->lastBy = std::string(email);
  }
}

json Directory::machineRecord(const Machine& m) const {
  return json{{"id", m.id},           {"name", m.name},           {"online", m.online},
              {"version", m.version}, {"installed", m.installed}, {"lastAccess", m.lastAccess},
              {"lastBy", m.lastBy}};
}

ApiReply Directory::step(const Account& a) {
  // Tickets expire; drop the stale ones whenever a new one is made.
  for (auto it = tickets_.begin(); it != tickets_.end();)
    it = it->second.expires < now() ? tickets_.erase(it) : std::next(it);
  Ticket t;
  t.email = a.email;
  // An empty secret means the account has no authenticator yet. The new secret stays in the ticket
  // until verify() has seen a matching code, so an abandoned setup leaves the account unchanged.
  t.setup = a.secret.empty();
  t.canSkip = t.setup && a.canSkipSetup;
  t.expires = now() + kTicketLife;
  json body{
      {"ticket", ""}, {"setup", t.setup}, {"uri", ""}, {"secret", ""}, {"canSkipSetup", t.canSkip}};
  if (t.setup) {
    t.pendingSecret = toBase32(randomBytes(20));
    body["secret"] = t.pendingSecret;
    body["uri"] = otpauthUri(a.email, t.pendingSecret);
  }
  std::string id = randomHex(24);
  body["ticket"] = id;
  tickets_[id] = std::move(t);
  return {200, body};
}

ApiReply Directory::login(const json& req) {
  Account* a = account(str(req, "email"));
  std::string pw = str(req, "password");
  // The empty-password test keeps an account that still awaits its first access from being entered
  // with an empty password. Such an account is pointed to its invite code instead.
  if (!a || a->password.empty() || !constantTimeEqual(asBytes(a->password), asBytes(pw))) {
    if (a && a->password.empty() && !a->invite.empty())
      return fail(403, "Primeiro acesso: use o código de convite.");
    return fail(401, "E-mail ou senha incorretos.");
  }
  return step(*a);
}

ApiReply Directory::invite(const json& req) {
  Account* a = account(str(req, "email"));
  std::string code = str(req, "code"), pw = str(req, "password");
  // An empty stored invite is refused first, or an empty code would match it. The length check
  // comes before the invite is cleared, so a password that is too short does not use up the code.
  if (!a || a->invite.empty() || !constantTimeEqual(asBytes(a->invite), asBytes(code)))
    return fail(403, "Código de convite inválido.");
  if (pw.size() < kMinPassword)
    return fail(400, "A nova senha precisa ter pelo menos 10 caracteres.");
  a->password = pw;
  a->invite.clear();
  return step(*a);
}

ApiReply Directory::verify(const json& req) {
  auto it = tickets_.find(str(req, "ticket"));
  if (it == tickets_.end() || it->second.expires < now())
    return fail(401, "A verificação expirou. Entre novamente.");
  Ticket& t = it->second;
  Account* a = account(t.email);
  if (!a) return fail(401, "A verificação expirou. Entre novamente.");
  // The type is tested before get<bool>(), which throws for a value that is not a boolean.
  bool skip =
      req.contains("skipSetup") && req["skipSetup"].is_boolean() && req["skipSetup"].get<bool>();
  std::string code = str(req, "code");
  if (skip && t.setup && !t.canSkip)
    return fail(403, "Este usuário precisa configurar o autenticador.");
  // Skipping counts only during setup; for an enrolled account the flag is ignored and the code is
  // still required. A skipped setup leaves the secret empty, so the next sign-in offers setup
  // again.
  if (!(skip && t.setup)) {
    const std::string& secret = t.setup ? t.pendingSecret : a->secret;
    auto key = fromBase32(secret);
    if (!key || !totpCheck(*key, code, now())) {
      // The fifth wrong code removes the ticket, and t with it, so the user has to start again
      // from the password.
      if (++t.attempts >= kTicketAttempts) tickets_.erase(it);
      return fail(401, "Código inválido.");
    }
    if (t.setup) a->secret = t.pendingSecret;
  }
  // A ticket works once. Its reference t dangles from here on, which is why the token and reply
  // take the address from the account.
  tickets_.erase(it);
  std::string token = issueToken(a->email);
  return {200, json{{"token", token}, {"email", a->email}, {"org", a->org}}};
}

ApiReply Directory::handle(std::string_view method, std::string_view path,
                           std::string_view authorization, std::string_view body) {
  std::string_view token;
  if (authorization.substr(0, 7) == "Bearer ") token = authorization.substr(7);
  const bool isPost = method == "POST";
  if (path == "/api/auth/logout") {
    if (!isPost) return fail(405, "Método não permitido.");
    // An unknown or absent token also gets 200, so signing out twice is not an error.
    if (auto it = tokens_.find(token); it != tokens_.end()) tokens_.erase(it);
    return {200, json::object()};
  }
  if (path == "/api/auth/login" || path == "/api/auth/invite" || path == "/api/auth/verify") {
    if (!isPost) return fail(405, "Método não permitido.");
    // Broken JSON, anything but an object and a nesting deeper than any request needs are
    // all the same bad request (the depth is checked before parsing builds anything).
    json req = protocol::parseObject(body);
    if (!req.is_object()) return fail(400, "Pedido inválido.");
    if (path == "/api/auth/login") return login(req);
    if (path == "/api/auth/invite") return invite(req);
    return verify(req);
  }
  if (path == "/api/me" || path == "/api/devices") {
    if (method != "GET" && method != "HEAD") return fail(405, "Método não permitido.");
    const Account* a = byToken(token);
    if (!a) return fail(401, "Sessão expirada. Entre novamente.");
    if (path == "/api/me") return {200, json{{"email", a->email}, {"org", a->org}}};
    json list = json::array();
    // Only machines of the caller's own organisation are listed, in the order of their IDs because
    // the map is sorted.
    for (const auto& [id, m] : machines_)
      if (m.org == a->org) list.push_back(machineRecord(m));
    return {200, list};
  }
  return fail(404, "Não encontrado.");
}

}  // namespace talvora::devcloud
