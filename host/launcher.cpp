#include "host/launcher.h"

#include "platform/platform.h"

namespace talvora {

std::vector<std::string> appWindowArgs(const std::string& url) {
  return {"--app=" + url, "--window-size=1060,700", "--no-first-run"};
}

namespace {

void openOnWindows(const std::string& url, const LauncherOps& ops) {
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    std::string base = ops.getEnv(var);
    if (base.empty()) continue;
    std::string candidate = base + "\\Microsoft\\Edge\\Application\\msedge.exe";
    if (!ops.fileExists(candidate)) continue;
    if (ops.start(candidate, appWindowArgs(url))) return;
  }
  // By its full path: a search would look in the console's own folder first, where a
  // planted rundll32.exe (typically in Downloads) would run with the technician's rights.
  ops.start(ops.systemProgram("rundll32.exe"), {"url.dll,FileProtocolHandler", url});
}

void openOnPosix(const std::string& url, const LauncherOps& ops) {
  // Edge first, as on Windows, then the other Chromium-based browsers that know app mode.
  for (const char* name : {"microsoft-edge-stable", "microsoft-edge", "chromium",
                           "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    std::string path = ops.findOnPath(name);
    if (path.empty()) continue;
    if (ops.start(path, appWindowArgs(url))) return;
  }
  ops.start("xdg-open", {url});
}

}  // namespace

void openWindow(const std::string& url, const LauncherOps& ops, LauncherFlavour flavour) {
  if (flavour == LauncherFlavour::Windows)
    openOnWindows(url, ops);
  else
    openOnPosix(url, ops);
}

void openWindow(const std::string& url) {
  LauncherOps ops{
      .getEnv = [](const char* n) { return platform::getEnv(n); },
      .fileExists = [](const std::string& p) { return platform::fileExists(p); },
      .findOnPath = [](const std::string& n) { return platform::findOnPath(n); },
      .systemProgram = [](const std::string& n) { return platform::systemProgram(n); },
      .start = [](const std::string& p,
                  const std::vector<std::string>& a) { return platform::startDetached(p, a); },
  };
  openWindow(url, ops, platform::kWindows ? LauncherFlavour::Windows : LauncherFlavour::Posix);
}

}  // namespace talvora
