// The account side of the development cloud: accounts, sign-in tickets, session tokens and
// the machine registry, plus the account API as a pure function of a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::devcloud {

struct Account {
  std::string email, password, org;
  std::string secret;         // base32 TOTP key once enrolled, else empty
  bool canSkipSetup = false;  // enrolment may be postponed
  std::string invite;         // pending invite code (first access), else empty
};

struct Machine {
  std::string id, name, org, version = "3.2.0", lastAccess = "0001-01-01T00:00:00Z", lastBy;
  bool installed = true;
  std::string computerToken;  // what the computer presents on the relay's computer endpoint
  bool online = false;        // the computer is registered and waiting, or in a session
};

struct ApiReply {
  int status = 200;
  nlohmann::json body;
};

class Directory {
 public:
  using Clock = std::function<std::int64_t()>;  // unix seconds
  explicit Directory(Clock clock);

  Account& addAccount(Account a);
  Machine& addMachine(Machine m);
  Account* account(std::string_view email);
  Machine* machine(std::string_view id);
  const std::map<std::string, Machine, std::less<>>& machines() const { return machines_; }
  const std::map<std::string, Account, std::less<>>& accounts() const { return accounts_; }

  // The account that a bearer token belongs to, if the token is valid.
  const Account* byToken(std::string_view token) const;
  // A new bearer token for an account (what a completed sign-in yields).
  std::string issueToken(const std::string& email);
  // Notes a session on a machine (last access and by whom).
  void noteAccess(std::string_view machineId, std::string_view email);

  // Serves one account API call; `path` is relative to the API base ("/api/...").
  ApiReply handle(std::string_view method, std::string_view path, std::string_view authorization,
                  std::string_view body);

  std::int64_t now() const { return clock_(); }

 private:
  struct Ticket {
    std::string email, pendingSecret;
    bool setup = false, canSkip = false;
    std::int64_t expires = 0;
    int attempts = 0;
  };
  ApiReply login(const nlohmann::json& req);
  ApiReply invite(const nlohmann::json& req);
  ApiReply verify(const nlohmann::json& req);
  ApiReply step(const Account& a);
  nlohmann::json machineRecord(const Machine& m) const;

  Clock clock_;
  std::map<std::string, Account, std::less<>> accounts_;
  std::map<std::string, Machine, std::less<>> machines_;
  std::map<std::string, Ticket, std::less<>> tickets_;
  std::map<std::string, std::string, std::less<>> tokens_;  // token -> email
};

std::string otpauthUri(std::string_view email, std::string_view secret);

}  // namespace talvora::devcloud
