// talvora-agent: shares this X desktop with a technician through the relay of a Talvora
// Remote cloud (the development cloud here). See agent/README.md.
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "agent.h"
#include "display.h"
#include "protocol/codec.h"

namespace ag = talvora::agent;
namespace dc = talvora::protocol;

namespace {

constexpr const char* kUsage =
    R"(usage: talvora-agent --relay wss://HOST[:PORT]/PATH --id ID --token TOKEN [options]
  --relay URL           the cloud's relay address (what the console gets with -relay);
                        ws:// only to 127.0.0.1
  --ca FILE             trust the authorities in FILE (PEM) for the relay's certificate
                        instead of the system's
  --id ID               this computer's 12-digit ID, as registered in the cloud
  --token TOKEN         this computer's agent token, as registered in the cloud
  --password DIGITS     the first session password (default: 8 random digits)
  --permission MODE     ask (default): the person answers each request; approve: allow at once
  --display NAME        the X display (default: $DISPLAY)
  --home DIR            the home folder shown to the technician (default: $HOME)
  --upload-dir DIR      where received files go (default: HOME/Downloads/Talvora Remote)
  --fps N               most screen images or video frames per second (default 30)
  --quality N           JPEG quality of every image, 10 to 95 (default: adapted to the
                        line, 40 to 70 while the screen changes, 85 once it is still)
  --codec C             how the screen may go: auto (default: video as VP9, else VP8, to a
                        viewer that asks for it, else JPEG images), vp9, vp8, or jpeg
                        (JPEG images only)
  --proof-limit MS      how long a technician may take to prove the password (default 45000)
While sharing, type a line to chat with the technician, or "stop" to end (Ctrl+C ends too).
)";

// The length is compared as well, so an empty string or a number with spaces or a sign fails.
bool digits(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay, display, home, uploads, caFile;
  ag::AgentOptions opt;
  auto fail = [](const std::string& m) {
    std::cerr << "agent: " << m << "\n" << kUsage;
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return fail("unknown option or missing value: " + a);
    std::string v = argv[++i];
    auto number = [&](int lo, int hi, int& out) {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < lo || n > hi) return false;
      out = static_cast<int>(n);
      return true;
    };
    if (a == "--relay")
      relay = v;
    else if (a == "--ca")
      caFile = v;
    else if (a == "--id")
      opt.id = v;
    else if (a == "--token")
      opt.token = v;
    else if (a == "--password")
      opt.password = v;
    else if (a == "--permission")
      opt.permission = v;
    else if (a == "--display")
      display = v;
    else if (a == "--home")
      home = v;
    else if (a == "--upload-dir")
      uploads = v;
    else if (a == "--fps") {
      if (!number(1, 120, opt.fps)) return fail("--fps takes 1 to 120");
    } else if (a == "--quality") {
      if (!number(10, 95, opt.quality)) return fail("--quality takes 10 to 95");
    } else if (a == "--codec") {
      if (v == "auto")
        opt.codecs = {"vp9", "vp8"};
      else if (v == "vp9" || v == "vp8")
        opt.codecs = {v};
      else if (v == "jpeg")
        opt.codecs.clear();
      else
        return fail("--codec takes auto, vp9, vp8 or jpeg");
    } else if (a == "--proof-limit") {
      if (!number(100, 600000, opt.proofLimitMs)) return fail("--proof-limit takes 100 to 600000");
    } else {
      return fail("unknown option: " + a);
    }
  }
  auto address = ag::parseRelayUrl(relay);
  if (!address) return fail("--relay takes wss://HOST[:PORT]/PATH (ws:// only to 127.0.0.1)");
  if (!digits(opt.id, 12)) return fail("--id takes the computer's 12-digit ID");
  if (opt.token.empty()) return fail("--token takes the computer's agent token");
  if (!opt.password.empty() && !digits(opt.password, 8)) return fail("--password takes 8 digits");
  if (opt.permission != "ask" && opt.permission != "approve")
    return fail("--permission takes ask or approve");
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return fail("HOME is not set: give --home");
    home = h;
  }
  if (!dc::cryptoInit()) {
    std::cerr << "agent: libsodium with AES-256-GCM is not available on this processor\n";
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);  // started programs (notify-send) are reaped by the kernel

  dc::ClientTls tls;
  if (address->secure) {
    auto context = dc::clientContext(caFile);
    if (!context) {
      std::cerr << "agent: " << context.error() << "\n";
      return 1;
    }
    tls = {*context, address->host};
  } else if (!caFile.empty()) {
    return fail("--ca goes with a wss:// relay");
  }

  boost::asio::io_context io(1);
  dc::tcp::endpoint endpoint;
  {
    boost::system::error_code ec;
    dc::tcp::resolver resolver(io);
    auto found = resolver.resolve(address->host, address->port, ec);
    if (ec || found.empty()) {
      std::cerr << "agent: cannot resolve the relay host " << address->host << " (" << ec.message()
                << ")\n";
      return 1;
    }
    // An IPv4 address first: a loopback name may resolve to ::1 where nothing listens.
    endpoint = *found.begin();
    for (const auto& e : found)
      if (e.endpoint().address().is_v4()) {
        endpoint = e.endpoint();
        break;
      }
  }

  auto opened = ag::XDisplay::open(display);
  if (!opened) {
    std::cerr << "agent: " << opened.error() << "\n";
    return 1;
  }
  std::unique_ptr<ag::XDisplay> x = std::move(*opened);
  ag::Files files(home, uploads);
  auto agent =
      std::make_shared<ag::DesktopAgent>(io, endpoint, address->path + "/agent", opt, *x, files);
  agent->setRelayTls(tls);

  int status = 0;
  bool stopping = false;
  auto stopAll = [&](int code) {
    if (stopping) return;
    stopping = true;
    status = code;
    agent->stopSharing([&io] { io.stop(); });
  };
  agent->onRefused = [&](std::string why) {
    std::cerr << "agent: the relay refused this computer" << (why.empty() ? "" : ": " + why)
              << " (check --id and --token)\n";
    stopAll(1);
  };
  agent->onUntrusted = [&](std::string why) {
    std::cerr << "agent: the relay's certificate is not trusted (" << why
              << "); nothing was sent to " << address->host
              << ". Check --relay, or give the authority that issued it with --ca\n";
    stopAll(1);
  };
  x->start({[&io, agent](std::string text) {
              boost::asio::post(
                  io, [agent, text = std::move(text)] { agent->onDesktopClipboard(text); });
            },
            [&io, &stopAll](std::string why) {
              boost::asio::post(io, [&stopAll, why] {
                std::cerr << "agent: " << why << "; the session ends\n";
                stopAll(1);
              });
            }});

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    std::cout << "Stopped sharing." << std::endl;
    stopAll(0);
  });
  // The person's terminal: answers, chat and "stop". Its end (no terminal) changes nothing.
  std::thread([&io, &stopAll, agent] {
    std::string line;
    while (std::getline(std::cin, line)) {
      boost::asio::post(io, [&stopAll, agent, line] {
        if (line == "stop" || line == "quit" || line == "exit") {
          std::cout << "Stopped sharing." << std::endl;
          return stopAll(0);
        }
        agent->onLine(line);
      });
    }
  }).detach();

  agent->start();
  io.run();
  x->stop();
  std::cout.flush();
  std::cerr.flush();
  // The terminal reader may still be blocked on stdin.
  std::_Exit(status);
}
