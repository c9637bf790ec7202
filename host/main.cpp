// Start-up of the technician console and its lifetime: options, relay test, local key,
// listener, window, server, then the idle watchdog.
#include <build_settings.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "embedded_tree.h"
#include "host/app.h"
#include "host/credentials.h"
#include "host/launcher.h"
#include "host/lifetime.h"
#include "host/log.h"
#include "host/options.h"
#include "host/proxy.h"
#include "host/server.h"
#include "host/static_files.h"
#include "host/web_front.h"
#include "platform/platform.h"
#include "update/update.h"

#ifndef TALVORA_WATCHDOG_TICK_MS
// The build may define either period, in milliseconds; these are the fallbacks, 15 seconds between
// ticks and 120 seconds of idleness.
#define TALVORA_WATCHDOG_TICK_MS 15000
#endif
#ifndef TALVORA_IDLE_BOUND_MS
#define TALVORA_IDLE_BOUND_MS 120000
#endif

using namespace talvora;

int main(int argc, char** argv) {
  platform::prepareProcess();

  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string defaultRelay = std::string("wss://") + settings::kRelayHost + "/remote";
  ParseResult parsed = parseOptions(args, argc > 0 ? argv[0] : "talvora-remote", defaultRelay);
  if (parsed.kind == ParseResult::Kind::Help) {
    std::fputs(parsed.usage.c_str(), stderr);
    return 0;
  }
  if (parsed.kind == ParseResult::Kind::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), parsed.usage.c_str());
    return 2;
  }
  const Options& opt = parsed.options;

  if (!relayAccepted(opt.relay)) log::fatal("use wss://");

  // A newer version the technician chose to download ends the program here.
  if (!opt.noBrowser && update::OfferDownload("Talvora-Remote-Tecnico", settings::kVersion))
    return 0;

  // Declared before everything that refers to it: locals are destroyed in reverse order, so the
  // server goes first, then the front, the files and the proxy, and the app state last. Moved
  // further down, it would be gone while the proxy still held a reference to it.
  App app;
  app.relay = trimRelay(opt.relay);
  auto key = randomHex(24);
  if (!key) log::fatal("random source failed: cannot draw the local key");
  app.key = *key;
  app.lastUI = App::Clock::now();
  app.token = loadToken();

  Proxy proxy(app);
  StaticFiles files(embedded::files());
  WebFront front(WebFrontConfig{
      .app = &app,
      .files = &files,
      .accessKey = settings::kRelayAccessKey,
      .version = settings::kVersion,
      .api = [&proxy](Request r, Done d) { proxy.handle(std::move(r), std::move(d)); },
  });

  HttpServer server([&front](Request r, Done d) { front.handle(std::move(r), std::move(d)); });
  if (std::string err = server.listen(opt.listen); !err.empty()) log::fatal(err);

  // The key travels in the fragment, which a browser keeps to itself and does not put in the HTTP
  // request.
  const std::string url = "http://" + server.address() + "/#k=" + app.key;
  if (opt.printUrl) log::line("JANELA " + url);

  if (!opt.noBrowser) {
    // The URL is captured by copy because the detached thread may outlive this scope. The 300 ms
    // pause gives server.start below time to run before the window asks for its page.
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      openWindow(url);
    }).detach();
  }

  server.start([](const std::string& err) { log::line(err); });

  // Holds the main thread; the shutdown below begins only when it returns.
  runWatchdog(app,
              WatchdogTiming{std::chrono::milliseconds(TALVORA_WATCHDOG_TICK_MS),
                             std::chrono::milliseconds(TALVORA_IDLE_BOUND_MS)},
              opt.noBrowser);
  server.close();
  proxy.close();  // drops calls still in progress while the server's state is still there
  return 0;
}
