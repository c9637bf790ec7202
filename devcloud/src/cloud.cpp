/*
 * Puts a whole development cloud together in one process: a directory of accounts and machines, a
 * relay, a listener and simulated computers, all on one io_context. start() settles the sandbox
 * folder, then TLS, then the listener, and only then adds the demo and configured entries, because
 * a simulated computer needs the listener's endpoint. JSON descriptions pass through addAccount
 * and addMachine, whether they come from the configuration or from a later command, so both get
 * the same checks. control() looks a command up in a table and runs it on the cloud or on one
 * simulated computer, answering with an object that holds "ok". The directory's clock is the
 * system time plus clockOffset, so one command can shift time for the codes and for whatever else
 * asks the directory.
 */
#include "cloud.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

#include "certs.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "totp.h"

namespace talvora::devcloud {

// The protocol library is this program's own vocabulary: its readers, codecs and names.
using namespace protocol;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Only a real JSON boolean counts: with a default of true, "false" as text or 0 as a number still
// gives true.
bool flag(const json& j, const char* key, bool dflt) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : dflt;
}
// A fraction is accepted and cut, so 15.9 gives 15; text such as "15" gives the default.
int integer(const json& j, const char* key, int dflt) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int>() : dflt;
}

// The length must match exactly and leading zeros are allowed: "00123456" passes for n = 8,
// "123456" does not.
bool allDigits(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789") == std::string::npos;
}

// Takes its object by value and adds "ok" to it, so a handler can pass its answer fields straight
// in.
json ok(json j = json::object()) {
  j["ok"] = true;
  return j;
}
// The counterpart of ok(): a caller can test "ok" alone and read "error" only when it is false.
json failure(const std::string& why) { return json{{"ok", false}, {"error", why}}; }

// The server's TLS context is made with the options, so the listener holds it from the
// start; its certificate is loaded when the cloud starts.
CloudOptions withTlsContext(CloudOptions opt) {
  // Any non-empty mode gets a context, even an unknown one; startTls() refuses that later. From
  // here on the code asks whether server.tls is set to know if the cloud uses TLS.
  if (!opt.tls.empty()) {
    opt.server.tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    // With these versions switched off, a client needs at least TLS 1.2 to connect.
    opt.server.tls->set_options(net::ssl::context::default_workarounds |
                                net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 |
                                net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
  }
  return opt;
}

// A file that cannot be opened and an empty one both give an empty string, which startTls()
// reports as unreadable.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return f ? o.str() : std::string();
}

}  // namespace

// The members are built in the order cloud.h declares them, and each uses earlier ones: opt_ must
// come before relay_ and server_, and dir_ before both. The clock function captures this and reads
// clockOffset at each call, so a changed offset counts from the next call on. It also ties the
// directory to this object's address.
Cloud::Cloud(net::io_context& io, CloudOptions opt)
    : io_(io),
      opt_(withTlsContext(std::move(opt))),
      dir_([this] { return static_cast<std::int64_t>(std::time(nullptr)) + clockOffset; }),
      relay_(io, dir_, opt_.accessKey, opt_.joinTimeout),
      server_(io, dir_, relay_, opt_.server) {}

// Everything is stopped before the folder goes, so that nothing is still being served from it. The
// removal is kept out of stop(), which returns early if the listener never opened; a failed start
// is thus cleaned up too. A folder named in the options stays, and so does the authority file
// beside it. Errors go into ec because a destructor must not throw.
Cloud::~Cloud() {
  stop();
  if (ownSandbox_ && !sandboxRoot_.empty()) {
    std::error_code ec;
    fs::remove_all(sandboxRoot_, ec);
    if (!caFile_.empty()) fs::remove(caFile_, ec);
  }
}

// Needs the context made by withTlsContext() and a sandboxRoot_ already set, since the authority
// file's path comes from it. start() calls it before listening, so no client can connect while the
// certificate is missing.
Result<bool> Cloud::startTls() {
  Pem served;
  if (opt_.tls == "own") {
    // The authority's private key lives only in this block; just its certificate is written out.
    // No further certificate can be issued from it once the block ends, and each start makes a new
    // authority.
    Pem ca = makeAuthority("Talvora development cloud CA");
    served = issueCertificate(
        ca, CertSpec{.commonName = "localhost", .names = {"localhost", "127.0.0.1"}});
    if (ca.cert.empty() || served.cert.empty())
      return Result<bool>::failure("cannot make the TLS certificates");
    // Beside the sandbox, where the clients of this run (the console, the desktop agent, the
    // tests' browser) are told to find it.
    fs::path root = sandboxRoot_.has_filename() ? sandboxRoot_ : sandboxRoot_.parent_path();
    // A sandbox of /tmp/box gives /tmp/box-ca.pem. For /tmp/box/ the last path element is empty,
    // so the line above first steps up to /tmp/box; otherwise the file would land inside the
    // folder under the bare name "-ca.pem".
    caFile_ = root.parent_path() / (root.filename().string() + "-ca.pem");
    std::ofstream f(caFile_, std::ios::binary | std::ios::trunc);
    f << ca.cert;
    // The flush pushes the text out while its result can still be checked. A file that failed to
    // open ends here as well, since its stream is already in a failed state.
    if (!f.flush()) return Result<bool>::failure("cannot write " + caFile_.string());
  } else if (opt_.tls == "files") {
    // caFile_ stays empty in this mode, so neither the info answer nor demoText() names an
    // authority to trust.
    served = {readFile(opt_.tlsCert), readFile(opt_.tlsKey)};
    if (served.cert.empty() || served.key.empty())
      return Result<bool>::failure("cannot read " + opt_.tlsCert.string() + " and " +
                                   opt_.tlsKey.string());
  } else {
    return Result<bool>::failure("unknown TLS mode " + opt_.tls);
  }
  error_code ec;
  // The chain goes in before the key because OpenSSL compares a new key with the certificate
  // already loaded, so a pair that does not match fails here and not at the first handshake. The
  // key is skipped after an error, which keeps the first message.
  opt_.server.tls->use_certificate_chain(net::buffer(served.cert), ec);
  if (!ec) opt_.server.tls->use_private_key(net::buffer(served.key), net::ssl::context::pem, ec);
  if (ec) return Result<bool>::failure("the TLS certificate or key is not usable: " + ec.message());
  spki_ = spkiSha256(served.cert);
  return true;
}

// Yields the same record as the "info" command. The first entry that is refused ends the start
// with its error, and entries added before it remain.
Result<json> Cloud::start() {
  if (opt_.sandbox.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "talvora-devcloud-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so tmpl must be a writable
    // string, and sandboxRoot_ is taken from it only afterwards.
    if (!mkdtemp(tmpl.data())) return Result<json>::failure("cannot create a sandbox folder");
    sandboxRoot_ = tmpl;
    ownSandbox_ = true;
  } else {
    sandboxRoot_ = opt_.sandbox;
    std::error_code ec;
    fs::create_directories(sandboxRoot_, ec);
  }
  if (opt_.server.tls) {
    auto tls = startTls();
    if (!tls) return Result<json>::failure(tls.error());
  }
  // Must come before any addMachine() call: that hands server_.innerEndpoint() to the simulated
  // computer and may start it at once.
  auto port = server_.listen();
  if (!port) return Result<json>::failure(port.error());
  // Set as soon as the listener is open, so that a failure further down still leaves stop() with
  // something to close.
  started_ = true;

  const json& cfg = opt_.config;
  if (opt_.demo) {
    json demo = cfg.contains("demo") && cfg["demo"].is_object() ? cfg["demo"] : json::object();
    json account{{"email", str(demo, "email", "demo@talvora.test")},
                 {"password", str(demo, "password", randomHex(6))},
                 {"org", str(demo, "org", "Talvora Demo")},
                 {"canSkipSetup", true}};
    // The account goes through the same checks as a configured one, so a demo email without "@"
    // makes the start fail.
    auto a = addAccount(account);
    if (!a) return Result<json>::failure(a.error());
    demoEmail_ = (*a)["email"];
    json defaults =
        cfg.contains("defaults") && cfg["defaults"].is_object() ? cfg["defaults"] : json::object();
    // The defaults are laid down first and the demo's own id, name and organisation are written
    // over them. Without an id in the demo section the field becomes empty, which makes
    // addMachine() draw one.
    json machine = defaults;
    machine.update(
        json{{"id", str(demo, "id", "")}, {"name", "PC-RECEPCAO"}, {"org", account["org"]}});
    // The demo section's "password" belongs to the account, hence a separate key for the
    // computer's.
    if (demo.contains("computerPassword")) machine["password"] = demo["computerPassword"];
    auto m = addMachine(machine);
    if (!m) return Result<json>::failure(m.error());
    demoMachine_ = (*m)["id"];
    // This computer is created but not started, so it appears in the listings as a simulated one
    // and settled() does not wait for it.
    if (flag(demo, "offlineComputer", true)) {
      json offline = defaults;
      offline.update(
          json{{"name", "NOTEBOOK-FINANCEIRO"}, {"org", account["org"]}, {"online", false}});
      auto off = addMachine(offline);
      if (!off) return Result<json>::failure(off.error());
    }
  }
  for (const char* list : {"accounts", "machines"}) {
    if (!cfg.contains(list)) continue;
    if (!cfg[list].is_array()) return Result<json>::failure(std::string(list) + " must be a list");
    for (const auto& spec : cfg[list]) {
      // Works on a copy, so the configuration keeps its entries as written. Defaults fill only the
      // gaps and only for machines: with a default fps of 30, an entry that says 5 keeps 5.
      json s = spec;
      if (std::string(list) == "machines" && cfg.contains("defaults") &&
          cfg["defaults"].is_object())
        for (auto& [k, v] : cfg["defaults"].items())
          if (!s.contains(k)) s[k] = v;
      auto r = std::string(list) == "accounts" ? addAccount(s) : addMachine(s);
      if (!r) return Result<json>::failure(r.error());
    }
  }
  return control(json{{"cmd", "info"}});
}

// Runs once per start; the destructor's call after an explicit stop does nothing. The computers
// are stopped first, while the relay and the listener they are connected to still exist.
void Cloud::stop() {
  if (!started_) return;
  started_ = false;
  for (auto& [id, computer] : simComputers_) computer->stop();
  relay_.stop();
  server_.stop();
}

// The password and authenticator secret are given in clear, so a control client can sign in with
// what it reads here.
json Cloud::accountInfo(const Account& a) const {
  return json{{"email", a.email},   {"password", a.password},         {"org", a.org},
              {"secret", a.secret}, {"canSkipSetup", a.canSkipSetup}, {"invite", a.invite}};
}

// An ID that the directory does not hold gives a JSON null, not an error.
json Cloud::machineInfo(const std::string& id) {
  Machine* m = dir_.machine(id);
  if (!m) return json();
  json j{{"id", m->id},
         {"name", m->name},
         {"org", m->org},
         {"online", m->online},
         {"token", m->computerToken}};
  // A machine left to its own agent has no entry here: "simulated" is then false and its password
  // is empty, since only a simulated computer's session password is known to the cloud.
  auto it = simComputers_.find(id);
  j["simulated"] = it != simComputers_.end();
  j["password"] = it != simComputers_.end() ? it->second->sessionPassword() : "";
  return j;
}

Result<json> Cloud::addAccount(const json& spec) {
  if (!spec.is_object()) return Result<json>::failure("an account must be an object");
  Account a;
  a.email = str(spec, "email");
  if (a.email.empty() || a.email.find('@') == std::string::npos)
    return Result<json>::failure("account needs an email");
  a.password = str(spec, "password");
  a.org = str(spec, "org", "Talvora Demo");
  a.secret = str(spec, "secret");
  // "enrolled" gives the account an authenticator without the enrolment steps. 20 random bytes are
  // 160 bits, or 32 base32 characters of 5 bits each. A secret in the description takes
  // precedence.
  if (a.secret.empty() && flag(spec, "enrolled", false)) a.secret = toBase32(randomBytes(20));
  if (!a.secret.empty() && !fromBase32(a.secret))
    return Result<json>::failure("secret is not base32");
  a.canSkipSetup = flag(spec, "canSkipSetup", false);
  a.invite = str(spec, "invite");
  // An invited account may start without a password; one with neither would have no way in.
  if (a.password.empty() && a.invite.empty())
    return Result<json>::failure("account needs a password or an invite");
  return accountInfo(dir_.addAccount(std::move(a)));
}

Result<json> Cloud::addMachine(const json& spec) {
  if (!spec.is_object()) return Result<json>::failure("a machine must be an object");
  Machine m;
  m.id = str(spec, "id");
  if (m.id.empty()) {
    // Draws again while the number starts with 0 or is taken, looking in the directory so that
    // machines without a simulated computer count too. An ID given in the description may start
    // with 0.
    do m.id = randomDigits(12);
    while (m.id[0] == '0' || dir_.machine(m.id));
  }
  if (!allDigits(m.id, 12)) return Result<json>::failure("a computer ID has 12 digits");
  // Looks only at simulated computers: an ID whose machine was left to its own agent passes this
  // check.
  if (simComputers_.count(m.id))
    return Result<json>::failure("computer " + m.id + " exists already");
  m.name = str(spec, "name");
  m.org = str(spec, "org", "Talvora Demo");
  m.version = str(spec, "version", m.version);
  m.installed = flag(spec, "installed", true);
  m.lastAccess = str(spec, "lastAccess", m.lastAccess);
  m.lastBy = str(spec, "lastBy");
  // The directory and the simulated computer get this same token through m. When it is drawn here
  // for a separate agent, machineInfo() and demoText() are where it can be read.
  m.computerToken = str(spec, "token", randomHex(24));
  dir_.addMachine(m);
  // "agent": false leaves the machine to a computer of its own (a desktop agent, a test).
  if (flag(spec, "agent", true)) {
    SimConfig c;
    c.id = m.id;
    c.name = m.name;
    c.computerToken = m.computerToken;
    c.password = str(spec, "password", randomDigits(8));
    if (!allDigits(c.password, 8)) return Result<json>::failure("a session password has 8 digits");
    c.platform = str(spec, "platform", c.platform);
    // A given list replaces the default one entirely, and entries that are not text are skipped.
    // An empty list is respected and leaves the computer with no capabilities, unlike an empty
    // monitor list below, which keeps the default monitors.
    if (spec.contains("caps") && spec["caps"].is_array()) {
      c.caps.clear();
      for (const auto& cap : spec["caps"])
        if (cap.is_string()) c.caps.push_back(cap);
    }
    if (spec.contains("monitors") && spec["monitors"].is_array() && !spec["monitors"].empty()) {
      c.monitors.clear();
      for (const auto& mon : spec["monitors"]) {
        // The shape is checked before the two conversions below, so a fraction or a missing height
        // becomes an error answer and not an exception.
        if (!mon.is_array() || mon.size() != 2 || !mon[0].is_number_integer() ||
            !mon[1].is_number_integer())
          return Result<json>::failure("monitors are [width, height] pairs");
        int w = mon[0], h = mon[1];
        // Both limits are included: 160 by 120 and 7680 by 4320 are accepted, 159 by 120 is not.
        if (w < 160 || h < 120 || w > 7680 || h > 4320)
          return Result<json>::failure("monitor size out of range");
        c.monitors.emplace_back(w, h);
      }
    }
    c.permission = str(spec, "permission", c.permission);
    if (c.permission != "approve" && c.permission != "deny" && c.permission != "delay" &&
        c.permission != "ask")
      return Result<json>::failure("unknown permission " + c.permission);
    c.denyText = str(spec, "denyText");
    c.delayMs = integer(spec, "delayMs", 0);
    c.fps = integer(spec, "fps", c.fps);
    const std::string desktop = str(spec, "desktop", "flat");
    if (desktop != "flat" && desktop != "realistic")
      return Result<json>::failure("desktop is flat or realistic");
    c.realistic = desktop == "realistic";
    // Here 0 is a value of its own, meaning that the quality adapts, so a missing field and an
    // explicit 0 have the same effect.
    c.quality = integer(spec, "quality", 0);
    if (c.quality < 0 || c.quality > 100)
      return Result<json>::failure("quality is 1 to 100 (0 adapts)");
    const std::string codec = str(spec, "codec", "video");
    if (codec != "video" && codec != "jpeg") return Result<json>::failure("codec is video or jpeg");
    c.video = codec == "video";
    // Zero and negative values are raised to 1 and not refused, here and for the proof limit.
    c.maxFailures = std::max(1, integer(spec, "maxFailures", c.maxFailures));
    c.proofLimitMs = std::max(1, integer(spec, "proofLimitMs", c.proofLimitMs));
    if (spec.contains("maxUpload")) {
      // Parsed JSON holds whole numbers from 0 up as unsigned, so -1 and 1.5 are refused. A value
      // built in C++ from a signed int is refused too, even when it is positive.
      if (!spec["maxUpload"].is_number_unsigned())
        return Result<json>::failure("maxUpload is a number of bytes");
      c.maxUpload = spec["maxUpload"].get<std::uint64_t>();
    }
    // Each computer gets its own folder, named by its ID, under the common root.
    c.sandbox = sandboxRoot_ / m.id;
    auto computer = std::make_shared<SimComputer>(io_, server_.innerEndpoint(),
                                                  opt_.server.prefix + "/agent", std::move(c));
    // Keyed by m.id because c has just been moved from. The entry is made before the computer
    // starts, so commands can find it from then on.
    simComputers_[m.id] = computer;
    if (flag(spec, "online", true)) {
      computer->start();
      // Remembers the computers that settled() must see registered; those created offline are left
      // out.
      startOnline_.insert(m.id);
    }
  }
  return machineInfo(m.id);
}

// Falls back to the demo computer only when no ID is given: a wrong ID is an error, never a silent
// switch to the demo.
Result<std::shared_ptr<SimComputer>> Cloud::simComputer(const json& cmd) {
  std::string id = str(cmd, "machine");
  if (id.empty() && !demoMachine_.empty()) id = demoMachine_;
  auto it = simComputers_.find(id);
  if (it == simComputers_.end())
    return Result<std::shared_ptr<SimComputer>>::failure("no simulated computer " + id);
  return it->second;
}

json Cloud::onInfo(const json&) {
  json accounts = json::array(), machines = json::array();
  for (const auto& [e, a] : dir_.accounts()) accounts.push_back(accountInfo(a));
  for (const auto& [id, m] : dir_.machines()) machines.push_back(machineInfo(id));
  json j{{"relay", server_.relayUrl()},
         {"api", server_.apiBase()},
         {"accessKey", opt_.accessKey},
         {"accounts", accounts},
         {"machines", machines}};
  // "account" and "computer" are present only when there is a demo, so a client must not count on
  // them.
  if (auto* a = dir_.account(demoEmail_)) j["account"] = accountInfo(*a);
  if (!demoMachine_.empty()) j["computer"] = machineInfo(demoMachine_);
  if (opt_.server.tls) {
    j["tls"] = json{{"spki", spki_}};
    if (!caFile_.empty()) j["tls"]["ca"] = caFile_.string();
  }
  return ok(j);
}

json Cloud::onAddAccount(const json& cmd) {
  // The description may be nested under "account" or lie flat in the command itself; in the flat
  // form the extra "cmd" field is simply not read.
  auto r = addAccount(cmd.contains("account") ? cmd["account"] : cmd);
  return r ? ok(json{{"account", *r}}) : failure(r.error());
}

json Cloud::onAddMachine(const json& cmd) {
  // A computer added at run time takes the same defaults (--fps, --permission...) as those
  // the cloud started with, for every field its description leaves out.
  json machine = cmd.contains("computer") ? cmd["computer"] : cmd;
  const auto& cfg = opt_.config;
  // A description that is not an object is passed on untouched, for addMachine() to refuse; adding
  // a field to it here would throw.
  if (machine.is_object() && cfg.contains("defaults") && cfg["defaults"].is_object())
    for (auto& [k, v] : cfg["defaults"].items())
      if (!machine.contains(k)) machine[k] = v;
  auto r = addMachine(machine);
  return r ? ok(json{{"computer", *r}}) : failure(r.error());
}

// With both fields given, "time" wins because it is applied last. If the system clock reads 1000
// and "time" is 1600, the offset becomes 600 and the clock keeps running from 1600. With neither
// field the command only reads the clock.
json Cloud::onClock(const json& cmd) {
  if (cmd.contains("offset") && cmd["offset"].is_number())
    clockOffset = cmd["offset"].get<std::int64_t>();
  if (cmd.contains("time") && cmd["time"].is_number())
    clockOffset = cmd["time"].get<std::int64_t>() - static_cast<std::int64_t>(std::time(nullptr));
  return ok(json{{"offset", clockOffset}, {"time", dir_.now()}});
}

json Cloud::onTotp(const json& cmd) {
  std::string secret = str(cmd, "secret");
  if (secret.empty()) {
    Account* a = dir_.account(str(cmd, "email", demoEmail_));
    if (!a || a->secret.empty()) return failure("that account has no authenticator");
    secret = a->secret;
  }
  auto key = fromBase32(secret);
  if (!key) return failure("secret is not base32");
  // Without a time of its own the code is made for the directory's clock, offset included, so it
  // still fits after a "clock" command has moved the time.
  std::int64_t t = cmd.contains("time") && cmd["time"].is_number() ? cmd["time"].get<std::int64_t>()
                                                                   : dir_.now();
  return ok(json{{"code", totpCode(*key, t)}});
}

json Cloud::onToken(const json& cmd) {
  // A session token without the sign-in steps, for tests that start at the relay.
  Account* a = dir_.account(str(cmd, "email", demoEmail_));
  if (!a) return failure("no such account");
  return ok(json{{"token", dir_.issueToken(a->email)}});
}

namespace {

// The control commands of one simulated computer.

std::size_t since(const json& cmd) {
  // A missing, negative or fractional position counts as 0, the start of the record.
  return cmd.contains("since") && cmd["since"].is_number_unsigned()
             ? cmd["since"].get<std::size_t>()
             : 0;
}

json onReceived(SimComputer& computer, const json& cmd) {
  return ok(computer.received(since(cmd)));
}

// chat and clipboard: the text goes to every open session as a message of that type.
json onText(SimComputer& computer, const json& cmd) {
  // The command's name doubles as the message type, which is why "chat" and "clipboard" share this
  // function. The clipboard text is also kept on the computer, even when no session is open to
  // receive it.
  const std::string type = str(cmd, "cmd");
  std::string text = str(cmd, "text");
  if (type == "clipboard") computer.clipboard = text;
  return ok(json{{"sessions", computer.sendJson(json{{"type", type}, {"text", text}})}});
}

json onSend(SimComputer& computer, const json& cmd) {
  // Any JSON channel message, as given.
  if (!cmd.contains("message") || !cmd["message"].is_object())
    return failure("message must be an object");
  return ok(json{{"sessions", computer.sendJson(cmd["message"])}});
}

json onMonitor(SimComputer& computer, const json& cmd) {
  return ok(json{{"sessions", computer.switchMonitor(integer(cmd, "monitor", 0))}});
}

json onImage(SimComputer& computer, const json& cmd) {
  // The JPEG (base64) sent from now on in place of the screen's images, the desktop moving
  // meanwhile so that one goes at each ack; empty: the screen's own images, standing still.
  auto jpeg = fromBase64(str(cmd, "jpeg"));
  // Only the base64 is checked, so bytes that are no valid image can be sent on purpose. They are
  // stored before animate() runs, so they are in place when the movement starts.
  if (!jpeg) return failure("jpeg must be base64");
  computer.imageInstead.assign(jpeg->begin(), jpeg->end());
  return ok(json{{"sessions", computer.animate(!jpeg->empty())}});
}

json onAnimate(SimComputer& computer, const json& cmd) {
  return ok(json{{"sessions", computer.animate(flag(cmd, "on", true))}});
}

json onImages(SimComputer& computer, const json& cmd) { return ok(computer.images(since(cmd))); }

json onEnd(SimComputer& computer, const json&) {
  return ok(json{{"sessions", computer.endSharing()}});
}

json onApprove(SimComputer& computer, const json&) {
  return ok(json{{"sessions", computer.decide(true, "")}});
}

json onDeny(SimComputer& computer, const json& cmd) {
  return ok(json{{"sessions", computer.decide(false, str(cmd, "text"))}});
}

json onPermission(SimComputer& computer, const json& cmd) {
  std::string p = str(cmd, "permission", "approve");
  if (p != "approve" && p != "deny" && p != "delay" && p != "ask")
    return failure("unknown permission " + p);
  // A reference to the live configuration, so all three fields are replaced together. After a
  // "delay" with delayMs 2000, a plain "approve" also puts the delay back to 0 and clears the text
  // unless the command gives one.
  auto& cfg = computer.config();
  cfg.permission = p;
  cfg.denyText = str(cmd, "text", str(cmd, "denyText"));
  cfg.delayMs = integer(cmd, "delayMs", 0);
  return ok();
}

json onMisbehave(SimComputer& computer, const json& cmd) {
  std::string mode = str(cmd, "mode");
  static const char* modes[] = {"wrong-tag",          "counter-gap",     "flip-bit",
                                "early-pake",         "early-pake-only", "file-refuse",
                                "file-refuse-silent", "file-hold",       "download-noname",
                                "download-early-end", "download-hold",   "handler-throws",
                                "video-corrupt",      "video-drop"};
  // An unknown mode is refused here, so a misspelt name shows up at once and not as a test in
  // which nothing goes wrong.
  if (std::find(std::begin(modes), std::end(modes), mode) == std::end(modes))
    return failure("unknown mode " + mode);
  computer.misbehave(mode);
  return ok();
}

json onPassword(SimComputer& computer, const json& cmd) {
  // Without the field the command just reads the current password; with it, the answer confirms
  // the new one.
  if (cmd.contains("password")) {
    std::string p = str(cmd, "password");
    if (!allDigits(p, 8)) return failure("a session password has 8 digits");
    computer.changePassword(p);
  }
  return ok(json{{"password", computer.sessionPassword()}});
}

json onOnline(SimComputer& computer, const json& cmd) {
  computer.setOnline(flag(cmd, "online", true));
  return ok();
}

}  // namespace

json Cloud::control(const json& cmd) {
  // Each command is of the cloud as a whole (ofCloud) or of one simulated computer
  // (ofComputer): the one its `machine` names, else the demo computer.
  struct Command {
    std::string_view name;
    // Each row sets exactly one of these two pointers, and the dispatch below relies on it: a null
    // ofCloud means that ofComputer can be called.
    json (Cloud::*ofCloud)(const json&);
    json (*ofComputer)(SimComputer&, const json&);
  };
  // The count must equal the number of rows. A larger one would compile and add rows with an empty
  // name and two null pointers, which a command without a name could match. A smaller one does not
  // compile.
  static constexpr std::array<Command, 21> kCommands{{
      {"info", &Cloud::onInfo, nullptr},
      {"addAccount", &Cloud::onAddAccount, nullptr},
      {"addMachine", &Cloud::onAddMachine, nullptr},
      {"clock", &Cloud::onClock, nullptr},
      {"totp", &Cloud::onTotp, nullptr},
      {"token", &Cloud::onToken, nullptr},
      {"received", nullptr, onReceived},
      {"chat", nullptr, onText},
      {"clipboard", nullptr, onText},
      {"send", nullptr, onSend},
      {"monitor", nullptr, onMonitor},
      {"image", nullptr, onImage},
      {"animate", nullptr, onAnimate},
      {"images", nullptr, onImages},
      {"end", nullptr, onEnd},
      {"approve", nullptr, onApprove},
      {"deny", nullptr, onDeny},
      {"permission", nullptr, onPermission},
      {"misbehave", nullptr, onMisbehave},
      {"password", nullptr, onPassword},
      {"online", nullptr, onOnline},
  }};
  if (!cmd.is_object()) return failure("a command is a JSON object");
  const std::string name = str(cmd, "cmd");
  auto found = std::find_if(kCommands.begin(), kCommands.end(),
                            [&](const Command& c) { return c.name == name; });
  const Command* command = found == kCommands.end() ? nullptr : &*found;
  // Commands of the cloud run before any computer is looked up, so they work even when there is
  // none.
  if (command && command->ofCloud) return (this->*command->ofCloud)(cmd);
  // The computer is looked up before the command is known: one that is not there is the
  // answer to any other command.
  auto computer = simComputer(cmd);
  if (!computer) return failure(computer.error());
  if (!command) return failure("unknown command " + name);
  // The first star opens the Result and the second the shared pointer; the local copy keeps the
  // computer alive for the whole call.
  return command->ofComputer(**computer, cmd);
}

// True at once when no computer was created online. A machine that the directory does not hold is
// passed over and not waited for.
bool Cloud::settled() {
  for (const auto& id : startOnline_) {
    Machine* m = dir_.machine(id);
    if (m && !m->online) return false;
  }
  return true;
}

std::string Cloud::demoText() const {
  std::ostringstream o;
  o << "Talvora Remote development cloud\n"
    << "  relay URL: " << server_.relayUrl() << "\n"
    << "  API base:  " << server_.apiBase() << "\n";
  if (!caFile_.empty())
    o << "  TLS authority (trust it to reach this cloud): " << caFile_.string() << "\n";
  // The lookups used here are not const members of Directory; the cast lets this const method call
  // them, and it only reads through it.
  auto& dir = const_cast<Directory&>(dir_);
  if (auto* a = dir.account(demoEmail_)) {
    o << "  account:   " << a->email << "  password: " << a->password << "\n"
      << "  authenticator: this account may skip enrolment (\"set up later\"); to enrol, scan the "
         "QR code\n"
      << "             and type the app's 6-digit code (tests read it with the control command "
         "totp)\n";
  }
  // Gives no line when the demo is off, as demoMachine_ is then empty and matches no computer.
  auto it = simComputers_.find(demoMachine_);
  if (it != simComputers_.end()) {
    o << "  computer:  " << grouped(demoMachine_) << "  (" << it->second->config().name
      << ")  session password: " << it->second->sessionPassword() << "\n";
  }
  // Computers served by a desktop agent of their own: what the agent needs to register.
  for (const auto& [id, m] : dir.machines())
    if (!simComputers_.count(id) && !m.computerToken.empty())
      o << "  desktop computer: " << grouped(id) << "  (" << m.name << ")  for talvora-agent: --id "
        << id << " --token " << m.computerToken << "\n";
  return o.str();
}

}  // namespace talvora::devcloud
