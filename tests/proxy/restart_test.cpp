// The credential file across runs of the real executable: a sign-in through the proxy
// survives a restart, and the new run is signed in without asking the service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/loopback_client.h"
#include "support/loopback_server.h"

// Starts the host executable as a child process and talks to it over HTTP, to see what outlives a
// run and what does not. HostRun gives the child a configuration folder of its own and reads its
// error output until the window URL shows the port and key; callHost() needs both. A port still 0
// means the start failed, so each test checks it first. exit() asks the host to end and collects
// its status, and the destructor kills a run that was not ended that way. The loopback service
// counts or records calls, which shows whether a token came from the service or from the host
// itself.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvora::test_support::callHost;
using talvora::test_support::LoopbackServer;
using talvora::test_support::reply;
using talvora::test_support::Seen;

// One run of the executable with -no-browser -print-url, in the given configuration
// folder; the window URL is read from its log.
class HostRun {
 public:
  HostRun(const std::string& relay, const fs::path& config) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // The compared lengths include "=", so only these two names are left out and one such as
      // HOME_X is kept. They are removed first because a name listed twice could be read either
      // way.
      if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0 && std::strncmp(*e, "HOME=", 5) != 0)
        env.emplace_back(*e);
    }
    env.push_back("XDG_CONFIG_HOME=" + config.string());
    env.push_back("HOME=" + config.string());
    std::vector<std::string> args = {TALVORA_HOST_EXE, "-no-browser", "-print-url", "-relay",
                                     relay};
    // These hold pointers into args and env, so both lists must be complete by now; growing one
    // later could leave the pointers dangling. The closing null ends each list, as exec expects.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipefd[2];
    // Both ends close by themselves when the child starts the executable; the copy made as
    // descriptor 2 does not inherit that flag and stays open.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number and may leave the pid undefined, so it is set back to
    // the value for no child.
    if (posix_spawn(&pid_, TALVORA_HOST_EXE, &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    // The parent's write end is closed by now, so reading reports the end once the child's side
    // closes.
    err_ = pipefd[0];

    // Read the log until the window URL appears.
    std::regex urlLine(R"(JANELA http://127\.0\.0\.1:(\d+)/#k=([0-9a-f]{48}))");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::smatch m;
    // Searches the whole log again after each read, since the URL line may arrive in pieces.
    while (pid_ > 0 && !std::regex_search(log_, m, urlLine) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{err_, POLLIN, 0};
      // Waking at least every 100 ms lets the loop notice the deadline even if the child writes
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      log_.append(buf, static_cast<std::size_t>(n));
    }
    // The loop may also have ended by deadline or end of output, so the match is made again; group
    // 1 is the port and group 2 the 48-digit key.
    if (std::regex_search(log_, m, urlLine)) {
      port = std::stoi(m[1]);
      key = m[2];
    }
  }

  ~HostRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Collects the killed child so that no zombie process stays behind.
      wait();
    }
    if (err_ >= 0) ::close(err_);
  }

  // Asks the host to end and returns its exit status.
  int exit() {
    // The reply is not looked at; the exit status from wait() is the result.
    callHost(port, key, "POST", "/local/exit");
    return wait();
  }

  int port = 0;
  std::string key;
  const std::string& log() const { return log_; }

 private:
  // Returns the exit code, or -1 if there is no child or a signal ended it. Clearing pid_ keeps
  // the destructor from signalling a number the system may have given to another process.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
};

TEST(Restart, ASignInSurvivesARestartWithoutAskingTheService) {
  fs::path config = fs::temp_directory_path() / ("talvora-restart-" + std::to_string(::getpid()));
  fs::remove_all(config);
  fs::create_directories(config);
  LoopbackServer service([](const Seen&) {
    return reply(200, R"({"token":"T-restart","email":"ana@example.com","org":"Acme"})");
  });

  {
    // The block ends the first run completely before the second one starts on the same folder.
    HostRun first(service.relay(), config);
    ASSERT_NE(first.port, 0) << first.log();
    auto cfg = callHost(first.port, first.key, "GET", "/local/config");
    EXPECT_FALSE(nlohmann::json::parse(cfg.body)["signedIn"].get<bool>());
    auto r = callHost(first.port, first.key, "POST", "/api/auth/verify",
                      R"({"ticket":"t","code":"123456","skipSetup":false})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"email":"ana@example.com","org":"Acme"})");
    EXPECT_EQ(first.exit(), 0);
  }
  const std::size_t callsBefore = service.count();
  // The single call is the verify; /local/config was answered by the host alone.
  EXPECT_EQ(callsBefore, 1u);

  HostRun second(service.relay(), config);
  ASSERT_NE(second.port, 0) << second.log();
  auto cfg = callHost(second.port, second.key, "GET", "/local/config");
  EXPECT_EQ(cfg.status, 200u);
  EXPECT_TRUE(nlohmann::json::parse(cfg.body)["signedIn"].get<bool>());
  auto session = callHost(second.port, second.key, "POST", "/local/session");
  EXPECT_EQ(nlohmann::json::parse(session.body)["token"], "T-restart");
  // An unchanged count shows that the second run took its token from the folder, not from the
  // service.
  EXPECT_EQ(service.count(), callsBefore);
  EXPECT_EQ(second.exit(), 0);
  fs::remove_all(config);
}

TEST(Restart, ACredentialFileThatCannotBeWrittenLeavesTheRunSignedIn) {
  // A plain file where the configuration folder should be: neither the key nor the
  // credential file can be made (whatever the user's rights).
  fs::path config = fs::temp_directory_path() / ("talvora-nowrite-" + std::to_string(::getpid()));
  fs::remove_all(config);
  fs::create_directories(config);
  std::ofstream(config / "Talvora Remote") << "not a folder";
  // Declared before the service, whose handler uses both, so they outlive it.
  std::mutex mu;
  std::vector<std::string> bearers;
  LoopbackServer service([&](const Seen& s) {
    std::lock_guard lock(mu);
    bearers.push_back(s.header("authorization"));
    if (s.target.ends_with("/auth/verify"))
      return reply(200, R"({"token":"T-kept","email":"ana@example.com","org":"Acme"})");
    return reply(200, "[]");
  });

  HostRun run(service.relay(), config);
  ASSERT_NE(run.port, 0) << run.log();
  auto r = callHost(run.port, run.key, "POST", "/api/auth/verify",
                    R"({"ticket":"t","code":"123456","skipSetup":false})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"email":"ana@example.com","org":"Acme"})");
  // Repeats the check, so that a token lost after its first use would show.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(callHost(run.port, run.key, "GET", "/api/devices").status, 200u);
    auto cfg = callHost(run.port, run.key, "GET", "/local/config");
    EXPECT_TRUE(nlohmann::json::parse(cfg.body)["signedIn"].get<bool>()) << cfg.body;
  }
  auto session = callHost(run.port, run.key, "POST", "/local/session");
  EXPECT_EQ(nlohmann::json::parse(session.body)["token"], "T-kept");
  {
    std::lock_guard lock(mu);
    // One verify and three device calls; the /local calls do not reach the service.
    ASSERT_EQ(bearers.size(), 4u);
    // The verify went out before there was a token; a header that was not sent reads as empty
    // text.
    EXPECT_EQ(bearers[0], "");
    for (std::size_t i = 1; i < bearers.size(); ++i) EXPECT_EQ(bearers[i], "Bearer T-kept");
  }
  EXPECT_EQ(run.exit(), 0);
  // The host has not replaced the plain file with a folder of its own.
  EXPECT_TRUE(fs::is_regular_file(config / "Talvora Remote"));
  fs::remove_all(config);
}

}  // namespace
