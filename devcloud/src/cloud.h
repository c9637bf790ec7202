// The whole development cloud in one object: account directory, relay, listener and the
// simulated computers, configured from options or a JSON file, and driven by control
// commands (JSON objects) for tests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "directory.h"
#include "relay.h"
#include "server.h"
#include "sim_computer.h"

namespace talvora::devcloud {

struct CloudOptions {
  ServerOptions server;
  std::string accessKey;
  nlohmann::json config = nlohmann::json::object();  // accounts, machines, defaults
  bool demo = true;                                  // add the demo account and computer
  std::filesystem::path sandbox;  // empty: a temporary folder, removed at the end
  std::chrono::milliseconds joinTimeout{20000};
  // TLS: "own" makes a throwaway authority and a certificate for localhost and 127.0.0.1 at
  // start (the authority's certificate is written beside the sandbox, for the clients that
  // must trust it); "files" serves tlsCert and tlsKey (PEM files); empty serves plain.
  std::string tls;
  std::filesystem::path tlsCert, tlsKey;
};

class Cloud {
 public:
  Cloud(net::io_context& io, CloudOptions opt);
  ~Cloud();
  // Opens the listener and starts the simulated computers; yields the start record.
  Result<nlohmann::json> start();
  void stop();
  // Runs one control command (on the io_context's thread).
  nlohmann::json control(const nlohmann::json& cmd);
  // True when every simulated computer that should be online is registered at the relay.
  bool settled();
  // The text for a person: how to sign in and which computer to open.
  std::string demoText() const;

  Directory& directory() { return dir_; }
  std::int64_t clockOffset = 0;  // added to the system time for TOTP checks and codes

 private:
  Result<bool> startTls();
  Result<nlohmann::json> addAccount(const nlohmann::json& spec);
  Result<nlohmann::json> addMachine(const nlohmann::json& spec);
  nlohmann::json accountInfo(const Account& a) const;
  nlohmann::json machineInfo(const std::string& id);
  // The simulated computer a control command names (`machine`, else the demo computer).
  Result<std::shared_ptr<SimComputer>> simComputer(const nlohmann::json& cmd);
  // The control commands of the cloud as a whole (those of a simulated computer are in
  // control's table).
  nlohmann::json onInfo(const nlohmann::json& cmd);
  nlohmann::json onAddAccount(const nlohmann::json& cmd);
  nlohmann::json onAddMachine(const nlohmann::json& cmd);
  nlohmann::json onClock(const nlohmann::json& cmd);
  nlohmann::json onTotp(const nlohmann::json& cmd);
  nlohmann::json onToken(const nlohmann::json& cmd);

  net::io_context& io_;
  CloudOptions opt_;
  Directory dir_;
  Relay relay_;
  Server server_;
  std::map<std::string, std::shared_ptr<SimComputer>> simComputers_;
  std::set<std::string> startOnline_;
  std::filesystem::path sandboxRoot_;
  bool ownSandbox_ = false;
  std::string demoEmail_, demoMachine_;
  std::filesystem::path caFile_;  // the own authority's certificate
  std::string spki_;              // the served certificate's key hash
  bool started_ = false;
};

}  // namespace talvora::devcloud
