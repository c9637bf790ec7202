// POSIX question box and opener. The question goes to a desktop dialog program (zenity
// or kdialog) when a graphical session is present; without one the answer is No.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "platform/dialog.h"
#include "platform/platform.h"

extern char** environ;

namespace talvora::platform {
namespace {

// Runs a program with its standard streams on the null device and waits for it.
// Returns its exit status, or -1 when it could not be run or did not exit normally.
int runAndWait(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The dialog program gets none of our descriptors beyond its standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool askYesNo(const std::string& caption, const std::string& text) {
  if (caption.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return false;
  if (getEnv("DISPLAY").empty() && getEnv("WAYLAND_DISPLAY").empty()) return false;
  if (auto zenity = findOnPath("zenity"); !zenity.empty())
    return runAndWait(zenity, {"zenity", "--question", "--no-markup", "--title=" + caption,
                               "--text=" + text}) == 0;
  if (auto kdialog = findOnPath("kdialog"); !kdialog.empty())
    return runAndWait(kdialog, {"kdialog", "--title", caption, "--yesno", text}) == 0;
  return false;
}

bool openInDefaultBrowser(const std::string& url) { return startDetached("xdg-open", {url}); }

}  // namespace talvora::platform
