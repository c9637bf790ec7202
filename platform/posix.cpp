// POSIX implementation of the platform layer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/io_posix.h"
#include "platform/platform.h"

extern char** environ;

namespace talvora::platform {

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string findOnPath(std::string_view program) {
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
  }
  std::string path = getEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

std::string systemProgram(std::string_view program) { return findOnPath(program); }

namespace {

// Closes every descriptor from 3 up except `keep`, using only async-signal-safe calls (it
// runs between fork and exec). `maxFd` bounds the slow path for kernels without
// close_range.
void closeAboveStandardStreams(int keep, long maxFd) {
  auto closeRange = [maxFd](unsigned lo, unsigned hi) {
    if (lo > hi) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
#endif
    for (long fd = lo; fd <= static_cast<long>(hi) && fd < maxFd; ++fd)
      ::close(static_cast<int>(fd));
  };
  if (keep < 3) return closeRange(3, ~0U);
  closeRange(3, static_cast<unsigned>(keep) - 1);
  closeRange(static_cast<unsigned>(keep) + 1, ~0U);
}

}  // namespace

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string resolved = findOnPath(program);
  if (resolved.empty()) return false;

  // Everything the children use is prepared before fork: only async-signal-safe calls
  // happen in between fork and exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;

  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    // Intermediate child: detach, start the real program and exit at once so the
    // program is adopted by init and never becomes our zombie.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // The program gets nothing of ours but its standard streams: a browser that outlives
    // the console must not keep its listener or connections open. The report pipe closes
    // itself at exec.
    closeAboveStandardStreams(report[1], maxFd);
    ::execve(resolved.c_str(), argv.data(), environ);
    int err = errno;
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  bool forked = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  return forked && got == 0;
}

bool secureRandom(void* out, std::size_t size) {
  return transferAll(static_cast<unsigned char*>(out), size,
                     [](unsigned char* at, std::size_t left) { return ::getrandom(at, left, 0); });
}

std::string userConfigDir() {
  std::string xdg = getEnv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = getEnv("HOME");
  if (home.empty()) return {};
  return home + "/.config";
}

// Scans the system's type lists for one extension. Called once per extension at start-up,
// so no table of the whole list is kept in memory.
std::optional<std::string> registeredContentType(std::string_view extension) {
  if (extension.size() < 2 || extension.front() != '.') return std::nullopt;
  std::string wanted(extension.substr(1));
  for (auto& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* file : {"/etc/mime.types", "/usr/share/mime/mime.types"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext)
        if (ext == wanted) return type;
    }
  }
  return std::nullopt;
}

void prepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

bool restrictLibrarySearch() { return true; }

}  // namespace talvora::platform
