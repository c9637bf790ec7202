// talvora-devcloud: the development cloud (account API and relay) with simulated remote
// computers, for the demo and for end-to-end tests. See devcloud/README.md.
#include <build_settings.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "cloud.h"
#include "protocol/codec.h"
#include "protocol/vectors.h"

namespace dc = talvora::devcloud;
using nlohmann::json;

namespace {

// Goes to stdout for --help, but to stderr after a bad option.
constexpr const char* kUsage = R"(usage: talvora-devcloud [options]
  --listen HOST:PORT        address to listen on (default 127.0.0.1:0, a free port)
  --prefix PATH             path of the relay URL and API base (default /remote)
  --access-key HEX          relay access key (default: the build's development key)
  --config FILE             JSON file with accounts, machines and defaults
  --no-demo                 do not add the demo account and computers
  --demo-email EMAIL        e-mail of the demo account
  --demo-password TEXT      password of the demo account (default: random)
  --demo-computer ID        12-digit ID of the demo computer (default: random)
  --demo-computer-password DIGITS   8-digit session password of the demo computer
  --permission MODE         approve | deny | delay | ask, for every simulated computer
  --delay-ms N              wait before approving, with --permission delay
  --fps N                   most screen images per second (default 15)
  --desktop KIND            flat (default) | realistic: what the simulated computers show
  --quality N               JPEG quality of every image, 1 to 100 (default: adapted to the line)
  --sandbox DIR             folder for the computers' files (default: temporary, removed at exit)
  --agent-computer NAME     also register a computer NAME in the demo account for a desktop
                            agent (talvora-agent): its ID and agent token are printed
  --tls                     serve HTTPS and WSS with a throwaway authority made at start and a
                            certificate for localhost and 127.0.0.1 (the authority's certificate
                            is written beside the sandbox and named in the start line)
  --tls-cert FILE           serve HTTPS and WSS with this certificate chain (PEM) ...
  --tls-key FILE            ... and this private key (PEM)
  --control                 read control commands (JSON lines) on stdin; end at its close
  --write-vectors FILE      write the CPace test vectors to FILE and exit
)";

// Gives an empty name for anything without a string "cmd", including the discarded value of a
// failed parse, so callers need no checks of their own.
std::string commandName(const json& cmd) {
  return cmd.is_object() && cmd.contains("cmd") && cmd["cmd"].is_string()
             ? cmd["cmd"].get<std::string>()
             : "";
}

std::mutex outMu;
// One JSON value per line. std::endl flushes, so a program reading through a pipe sees the line at
// once.
void emit(const json& j) {
  std::lock_guard lock(outMu);
  std::cout << j.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (!talvora::protocol::cryptoInit()) {
    std::cerr << "devcloud: libsodium with AES-256-GCM is not available on this processor\n";
    return 1;
  }
  dc::CloudOptions opt;
  opt.accessKey = talvora::settings::kRelayAccessKey;
  // Collected apart from opt.config and merged after the file is read, so the command line wins
  // over --config wherever the options stand.
  json demo = json::object(), defaults = json::object(), desktops = json::array();
  bool control = false;
  std::string configFile;
  auto fail = [](const std::string& m) {
    std::cerr << "devcloud: " << m << "\n" << kUsage;
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value it takes; at the end of the arguments it returns false and leaves i
    // alone.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--control") {
      control = true;
    } else if (a == "--no-demo") {
      opt.demo = false;
    } else if (a == "--tls") {
      opt.tls = "own";
    } else if (!value(v)) {
      // From here on every option has already taken the next argument into v. A new option without
      // a value must therefore be tested above this branch, or it would swallow its neighbour.
      return fail("unknown option or missing value: " + a);
    } else if (a == "--listen") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return fail("--listen takes HOST:PORT");
      opt.server.host = v.substr(0, colon);
      // The split is at the last colon, so "[::1]:8080" gives the host "[::1]", which loses its
      // brackets here and becomes "::1".
      if (opt.server.host.size() > 1 && opt.server.host.front() == '[')
        opt.server.host = opt.server.host.substr(1, opt.server.host.size() - 2);
      // std::stoi throws for text that is not a number or is too large. The range is checked
      // before the cast, which would turn 70000 into 4464.
      try {
        int port = std::stoi(v.substr(colon + 1));
        if (port < 0 || port > 65535) return fail("bad port in --listen");
        opt.server.port = static_cast<unsigned short>(port);
      } catch (...) {
        return fail("bad port in --listen");
      }
    } else if (a == "--prefix") {
      // The empty test must come first, since v[0] and back() need a character. A lone "/" is
      // refused because it also ends with one.
      if (v.empty() || v[0] != '/' || v.back() == '/')
        return fail("--prefix starts with / and does not end with /");
      opt.server.prefix = v;
    } else if (a == "--tls-cert") {
      opt.tls = "files";
      opt.tlsCert = v;
    } else if (a == "--tls-key") {
      opt.tls = "files";
      opt.tlsKey = v;
    } else if (a == "--access-key") {
      opt.accessKey = v;
    } else if (a == "--config") {
      configFile = v;
    } else if (a == "--demo-email") {
      demo["email"] = v;
    } else if (a == "--demo-password") {
      demo["password"] = v;
    } else if (a == "--demo-computer") {
      demo["id"] = v;
    } else if (a == "--demo-computer-password") {
      demo["computerPassword"] = v;
    } else if (a == "--permission") {
      defaults["permission"] = v;
    } else if (a == "--delay-ms") {
      defaults["delayMs"] = std::atoi(v.c_str());
    } else if (a == "--fps") {
      defaults["fps"] = std::atoi(v.c_str());
    } else if (a == "--desktop") {
      if (v != "flat" && v != "realistic") return fail("--desktop is flat or realistic");
      defaults["desktop"] = v;
    } else if (a == "--quality") {
      // std::atoi yields 0 for text that is not a number, which the range check then refuses.
      int q = std::atoi(v.c_str());
      if (q < 1 || q > 100) return fail("--quality takes 1 to 100");
      defaults["quality"] = q;
    } else if (a == "--sandbox") {
      opt.sandbox = v;
    } else if (a == "--agent-computer") {
      desktops.push_back(json{{"name", v}, {"agent", false}});
    } else if (a == "--write-vectors") {
      // Acts while the options are still being parsed: those after it are not read and no cloud is
      // started.
      std::ofstream f(v);
      f << talvora::protocol::cpaceVectors().dump(2) << "\n";
      return f ? 0 : 1;
    } else {
      return fail("unknown option: " + a);
    }
  }
  if (opt.tls == "files" && (opt.tlsCert.empty() || opt.tlsKey.empty()))
    return fail("--tls-cert and --tls-key go together");
  if (!configFile.empty()) {
    std::ifstream f(configFile);
    // With exceptions off, bad JSON comes back as a discarded value instead of throwing. Arrays
    // and plain values are refused too, because the merges below look up keys.
    opt.config = json::parse(f, nullptr, false);
    if (!f || opt.config.is_discarded() || !opt.config.is_object())
      return fail("cannot read the JSON object in " + configFile);
  }
  if (!demo.empty()) {
    // update() replaces only the keys given: a file with email A and id X, run with --demo-email
    // B, ends up with email B and id X.
    if (!opt.config.contains("demo")) opt.config["demo"] = json::object();
    opt.config["demo"].update(demo);
  }
  if (!desktops.empty()) {
    if (!opt.config.contains("machines") || !opt.config["machines"].is_array())
      opt.config["machines"] = json::array();
    for (auto& d : desktops) opt.config["machines"].push_back(d);
  }
  if (!defaults.empty()) {
    if (!opt.config.contains("defaults")) opt.config["defaults"] = json::object();
    opt.config["defaults"].update(defaults);
  }

  // Only this thread runs the loop, so handlers never overlap and the cloud is reached from one
  // thread. Other threads must go through post().
  boost::asio::io_context io(1);
  // Armed before anything is made: a SIGINT or SIGTERM during start-up waits here and ends
  // the cloud cleanly (its sandbox folder removed) once the loop runs.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  auto appHolder = std::make_unique<dc::Cloud>(io, opt);
  dc::Cloud& app = *appHolder;
  auto started = app.start();
  if (!started) {
    std::cerr << "devcloud: " << started.error() << "\n";
    return 1;
  }
  // The start line goes out once the simulated computers are online (or after 3 s).
  boost::asio::steady_timer settle(io);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // A std::function, because the timer handler has to call it again by name. It polls every 10 ms;
  // the steady clock keeps changes of the system time from moving the deadline.
  std::function<void()> announce = [&] {
    if (!app.settled() && std::chrono::steady_clock::now() < deadline) {
      settle.expires_after(std::chrono::milliseconds(10));
      settle.async_wait([&](dc::error_code ec) {
        if (!ec) announce();
      });
      return;
    }
    // The start line is the reply to an "info" command without its "ok" field. JSON goes to stdout
    // and the text for people to stderr, so a program can parse stdout alone.
    json info = app.control(json{{"cmd", "info"}});
    info.erase("ok");
    emit(info);
    std::cerr << app.demoText() << std::flush;
  };
  boost::asio::post(io, announce);

  // A signal, a "quit" command and the end of stdin can each ask for the stop; the flag lets only
  // the first one through. It needs no lock, since all three arrive on the loop thread.
  bool stopping = false;
  auto stopAll = [&] {
    if (stopping) return;
    stopping = true;
    app.stop();
    io.stop();
  };
  signals.async_wait([&](dc::error_code ec, int) {
    if (!ec) stopAll();
  });
  if (control) {
    // getline blocks, so it gets a thread of its own, which only reads and posts. Each handler
    // copies line, because the reader overwrites it with the next command. The thread is detached
    // since a join could wait forever on stdin.
    std::thread([&io, &app, &stopAll] {
      std::string line;
      while (std::getline(std::cin, line)) {
        boost::asio::post(io, [&app, &stopAll, line] {
          json cmd = json::parse(line, nullptr, false);
          json reply;
          if (commandName(cmd) == "quit") {
            reply = json{{"ok", true}};
          } else {
            reply =
                cmd.is_discarded() ? json{{"ok", false}, {"error", "not JSON"}} : app.control(cmd);
          }
          // Echoes "seq" whatever its type, on errors as well, so the sender can match replies to
          // commands.
          if (cmd.is_object() && cmd.contains("seq")) reply["seq"] = cmd["seq"];
          emit(reply);
          if (commandName(cmd) == "quit") stopAll();
        });
      }
      // The end of stdin stops the cloud like "quit", queued behind the commands already read.
      boost::asio::post(io, [&stopAll] { stopAll(); });
    }).detach();
  }
  io.run();
  // The control reader may still be blocked on stdin: clean up here and leave without
  // running static destructors under its feet.
  appHolder.reset();
  // std::_Exit neither flushes streams nor runs destructors, hence the explicit reset and flushes
  // before it. Since main never returns here, the locals that the reader thread refers to stay in
  // place.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(0);
}
