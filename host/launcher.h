// Opens the console window: Edge in app mode when there is one, else another Chromium
// browser in app mode (POSIX), else the desktop's default browser. Silent on failure.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace talvora {

// The operating-system operations the launcher uses; tests replace them.
struct LauncherOps {
  std::function<std::string(const char*)> getEnv;
  std::function<bool(const std::string&)> fileExists;
  std::function<std::string(const std::string&)> findOnPath;
  // Full path of a program in the operating system's own folder (Windows).
  std::function<std::string(const std::string&)> systemProgram;
  std::function<bool(const std::string&, const std::vector<std::string>&)> start;
};

enum class LauncherFlavour { Windows, Posix };

// The three arguments that open `url` as an app window of the console's size.
std::vector<std::string> appWindowArgs(const std::string& url);

void openWindow(const std::string& url, const LauncherOps& ops, LauncherFlavour flavour);

// openWindow with this machine's own operations.
void openWindow(const std::string& url);

}  // namespace talvora
