// The HTTP server on real loopback sockets.
#include "host/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "host/wire.h"
#include "platform/descriptors.h"
#include "support/loopback_client.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds on "at once" are looser in the sanitizer builds, which run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 5;
#else
constexpr int kSlowdown = 1;
#endif

// Bytes exactly as written, and replies as they arrive.
using Client = test_support::LoopbackClient;

int portOf(const HttpServer& s) {
  std::string a = s.address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

Response textReply(std::string body) {
  Response r;
  r.set("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

// A server whose handler echoes the method and target; "/block" waits for unblock(),
// "/never" is parked unanswered, "/later" is answered from another thread a little later,
// "/big" answers with bigBody() and "/prepared" with the prepared reply.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}, std::function<void(const std::string&)> onError = {}) {
    server = std::make_unique<HttpServer>(
        [this](Request req, Done done) {
          if (req.target == "/block") {
            blocking.set_value();
            released.wait();  // a handler that blocks its thread
          } else if (req.target == "/never") {
            std::lock_guard lock(parkedMu);
            parked.push_back(std::move(done));  // a handler that never answers
            parkedCv.notify_all();
            return;
          } else if (req.target.starts_with("/later")) {
            std::lock_guard lock(parkedMu);
            answerers.emplace_back([done = std::move(done), text = req.method + " " + req.target] {
              std::this_thread::sleep_for(30ms);
              done(textReply(text + " later"));
            });
            return;
          } else if (req.target == "/big") {
            return done(textReply(bigBody()));
          } else if (req.target == "/prepared") {
            return done(Response::of(prepared));
          }
          done(textReply(req.method + " " + req.target + " " + std::to_string(req.body.size())));
        },
        options);
    ASSERT_EQ(server->listen("127.0.0.1:0"), "");
    server->start(std::move(onError));
    port = portOf(*server);
  }
  void TearDown() override {
    unblock();
    {
      std::lock_guard lock(parkedMu);
      for (auto& t : answerers) t.join();
    }
    server.reset();
  }

  // Waits until `n` handlers have been parked (at most a few seconds).
  bool parkedAtLeast(std::size_t n) {
    std::unique_lock lock(parkedMu);
    return parkedCv.wait_for(lock, 5s, [&] { return parked.size() >= n; });
  }

  // 8 MiB, more than the sockets' buffers on both ends hold.
  static const std::string& bigBody() {
    static const std::string body = [] {
      std::string b = "abcdefghijklmnopqrstuvwxyz";
      while (b.size() < 8 * 1024 * 1024) b += b;
      b.resize(8 * 1024 * 1024);
      return b;
    }();
    return body;
  }

  std::unique_ptr<HttpServer> server;
  // Set up before the server's threads start and only read by them afterwards.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;  // set by the "/block" handler (one per test) when it blocks
  std::future<void> blockingNow = blocking.get_future();
  bool unblocked = false;
  void unblock() {
    if (!std::exchange(unblocked, true)) release.set_value();
  }
  std::mutex parkedMu;
  std::condition_variable parkedCv;
  std::vector<Done> parked;
  std::vector<std::thread> answerers;
  const PreparedReply prepared = wire::prepare([] {
    Response r = textReply("");
    r.staticBody = "prepared body";  // the body is viewed, not copied
    r.set("Cache-Control", "no-store");
    return r;
  }());
  int port = 0;
};

TEST_F(ServerTest, ReportsTheAddressAndRefusesBadOnes) {
  start();
  EXPECT_TRUE(server->address().starts_with("127.0.0.1:"));
  EXPECT_GT(port, 0);
  HttpServer other([](Request, Done d) { d(Response{}); });
  EXPECT_NE(other.listen("127.0.0.1:" + std::to_string(port)), "");
  EXPECT_EQ(HttpServer([](Request, Done) {}).listen("127.0.0.1:99999"),
            "listen tcp 127.0.0.1:99999: invalid port");
}

TEST_F(ServerTest, KeepAlivePipeliningHeadAndContinue) {
  start();
  Client c(port);
  ASSERT_TRUE(c.connected());
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.readReply();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nGET /a 0")) << first;
  std::string second = c.readReply(true);
  EXPECT_NE(second.find("Content-Length: 9\r\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\n")) << "HEAD carries no body: " << second;

  c.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string cont = c.readReply();
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  EXPECT_TRUE(c.readReply().ends_with("POST /p 5"));

  c.send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last = c.readAll();
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(last.ends_with("GET /last 0"));
}

TEST_F(ServerTest, RequestsPipelinedInOneReadAreAnsweredInOrderWhateverThreadAnswers) {
  start();
  Client c(port);
  ASSERT_TRUE(c.connected());
  // One send: requests answered during the call, from another thread later, with a body,
  // and a prepared reply, one after another on the same connection.
  c.send(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /later2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /3 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
      "GET /prepared HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /later5 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /6 HTTP/1.1\r\nHost: x\r\n\r\n");
  const char* expected[] = {"GET /1 0",      "GET /later2 later", "POST /3 4",
                            "prepared body", "GET /later5 later", "GET /6 0"};
  for (const char* body : expected) {
    SCOPED_TRACE(body);
    std::string reply = c.readReply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(std::string("\r\n\r\n") + body)) << reply;
  }
}

TEST_F(ServerTest, APreparedReplyGoesOutAsTheSameReplyWrittenOrdinarily) {
  start();
  Response ordinary = textReply("prepared body");
  ordinary.set("Cache-Control", "no-store");
  struct Case {
    std::string request;
    bool close;
    bool headOnly;
  };
  const Case cases[] = {
      {"GET /prepared HTTP/1.1\r\nHost: x\r\n\r\n", false, false},
      {"HEAD /prepared HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
      {"GET /prepared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    Client c(port);
    c.send(k.request);
    std::string got = k.close ? c.readAll() : c.readReply(k.headOnly);
    EXPECT_EQ(got, wire::head(ordinary, k.close) + (k.headOnly ? "" : ordinary.body));
  }
}

TEST_F(ServerTest, AReplyLargerThanTheSocketTakesAtOnceArrivesWholeAndTheConnectionGoesOn) {
  bigBody();
  start();
  Client c(port, 20s);
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the socket's buffers fill; the rest waits for them
  std::string reply = c.readReply();
  auto bodyStart = reply.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos);
  EXPECT_TRUE(reply.substr(bodyStart + 4) == bigBody())
      << "body of " << reply.size() - bodyStart - 4 << " bytes";
  c.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readReply().ends_with("GET /after 0"));
}

TEST_F(ServerTest, AnAnswerAfterTheClientLeftIsDroppedAndServingGoesOn) {
  start();
  {
    Client gone(port);
    gone.send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(parkedAtLeast(1));
  }  // the client closes its end while the handler still owes the answer
  std::this_thread::sleep_for(50ms);
  Done late;
  {
    std::lock_guard lock(parkedMu);
    late = std::move(parked.front());
  }
  std::thread([&] { late(textReply("late")); }).join();  // from a thread of the handler's own
  for (int i = 0; i < 3; ++i) {
    Client c(port);
    c.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.readReply().ends_with("GET /still 0"));
  }
}

TEST_F(ServerTest, BadInputGetsA4xxOrAClosedConnectionAndNothingElseSuffers) {
  start();
  struct Case {
    std::string bytes;
    std::string expectBody;  // empty: only a closed connection is expected
  };
  const Case cases[] = {
      {"GARBAGE\x01\x02\r\n\r\n", "400 Bad Request"},
      {"GET /x HTTP/9.9\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "400 Bad Request"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
       "413 Request Entity Too Large"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", "400 Bad Request"},
      {std::string(100000, '\0'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Client cl(port);
    ::signal(SIGPIPE, SIG_IGN);
    cl.send(c.bytes);
    std::string got = cl.readAll();
    if (c.expectBody.empty()) continue;
    // The plain-text error reply, as every other refusal: nosniff, message and line feed.
    std::string body = c.expectBody + "\n";
    EXPECT_EQ(got, "HTTP/1.1 " + c.expectBody +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
                       "nosniff\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  Client ok(port);
  ok.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ok.readReply().ends_with("GET /still 0"));
}

TEST_F(ServerTest, SlowHeadersAreCutWhileOthersAreServed) {
  ServerOptions o;
  o.headerTimeout = 400ms;
  start(o);
  Client slow(port);
  slow.send("GET /slow HT");
  auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) {
    Client quick(port);
    auto q0 = Clock::now();
    quick.send("GET /q HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(quick.readReply().ends_with("GET /q 0"));
    EXPECT_LT(Clock::now() - q0, 300ms * kSlowdown);
  }
  EXPECT_EQ(slow.readAll(), "");  // closed without a reply
  auto cut = Clock::now() - t0;
  EXPECT_GE(cut, 300ms);
  EXPECT_LT(cut, 3s * kSlowdown);

  // A kept-alive connection that is merely idle is not cut.
  Client idle(port);
  idle.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.readReply().ends_with("GET /1 0"));
  std::this_thread::sleep_for(700ms);
  idle.send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.readReply().ends_with("GET /2 0"));
}

TEST_F(ServerTest, TheHeaderTimeOutOfALaterRequestRunsFromItsFirstByte) {
  ServerOptions o;
  o.headerTimeout = 400ms;
  start(o);
  Client c(port);
  c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readReply().ends_with("GET /1 0"));
  std::this_thread::sleep_for(600ms);  // idle longer than the time-out: still open
  c.send("GET /2 HT");
  auto t0 = Clock::now();
  EXPECT_EQ(c.readAll(), "");  // the unfinished request is cut without a reply
  auto cut = Clock::now() - t0;
  EXPECT_GE(cut, 300ms);
  EXPECT_LT(cut, 3s * kSlowdown);
}

TEST_F(ServerTest, ParallelRequestsAndABlockingHandler) {
  start();
  Client blocked(port);
  blocked.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(blockingNow.wait_for(5s), std::future_status::ready);  // its thread is held now

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  auto t0 = Clock::now();
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&, i] {
      Client c(port);
      c.send("POST /ping" + std::to_string(i) +
             " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
      if (c.readReply().ends_with("POST /ping" + std::to_string(i) + " 0")) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_LT(Clock::now() - t0, 4s * kSlowdown);
  unblock();
  EXPECT_TRUE(blocked.readReply().ends_with("GET /block 0"));
}

TEST_F(ServerTest, CloseCutsOpenConnectionsAndRequestsInProgress) {
  start();
  Client waiting(port);
  waiting.send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
  Client idle(port);
  std::this_thread::sleep_for(100ms);
  auto t0 = Clock::now();
  server->close();
  EXPECT_EQ(waiting.readAll(), "");
  EXPECT_EQ(idle.readAll(), "");
  EXPECT_LT(Clock::now() - t0, 2s * kSlowdown);
  Client after(port, 500ms);
  EXPECT_FALSE(after.connected());
  // A handler finishing after the close has nowhere to go and must not crash.
  for (auto& d : parked) d(textReply("late"));
}

TEST_F(ServerTest, CloseCutsAReplyStillBeingWritten) {
  bigBody();
  start();
  Client c(port, 5000ms);
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.readSome();      // the reply has begun
  std::this_thread::sleep_for(200ms);  // nothing more read: the rest waits for the socket
  auto t0 = Clock::now();
  server->close();
  EXPECT_LT(Clock::now() - t0, 2s * kSlowdown);
  got += c.readAll();  // what was sent before the cut, then the end
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 40);
  EXPECT_LT(got.size(), bigBody().size()) << "the reply was cut";
  EXPECT_LT(Clock::now() - t0, 4s * kSlowdown) << "the connection ended, not the receive time-out";
}

// Descriptors open in this process, by number.
std::set<int> openDescriptors() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

TEST_F(ServerTest, TheListenerAndAcceptedConnectionsAreNotInheritedByStartedPrograms) {
  auto before = openDescriptors();
  start();
  Client c(port);
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readReply().ends_with("GET /a 0"));
  auto after = openDescriptors();
  int checked = 0;
  for (int fd : after) {
    if (before.contains(fd) || fd == c.fd()) continue;
    // The server's own descriptors: the listener, the connection and the loop's.
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (ec) continue;  // closed meanwhile (the directory listing's own)
    EXPECT_FALSE(platform::inheritedByChildren(fd)) << fd << " " << target;
    if (target.starts_with("socket:")) ++checked;
  }
  EXPECT_GE(checked, 2) << "the listener and the accepted connection";
}

// Holds the descriptor limit at the number of descriptors open now, so that no new one
// can be made (accept fails with "too many open files") until it goes out of scope.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
    ::close(probe);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ok_ = probe > 0 && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST_F(ServerTest, PersistentAcceptFailuresBackOffAndAreReportedOncePerBurst) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime needs descriptors of its own (it checks memory through a
  // pipe), so a process without any to spare gets false reports.
  GTEST_SKIP() << "needs a process that can run out of descriptors";
#endif
  std::mutex mu;
  std::vector<std::string> reports;
  start({}, [&](const std::string& e) {
    std::lock_guard lock(mu);
    reports.push_back(e);
  });
  auto reportCount = [&] {
    std::lock_guard lock(mu);
    return reports.size();
  };
  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    std::vector<std::unique_ptr<Client>> clients;
    {
      // The clients' sockets exist before the limit; their connections wait in the
      // listener's queue, where every accept fails.
      std::vector<int> sockets;
      for (int i = 0; i < 3; ++i)
        sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      NoNewDescriptors limit;
      ASSERT_TRUE(limit.ok());
      for (int fd : sockets) clients.push_back(std::make_unique<Client>(port, fd));
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(reportCount(), static_cast<std::size_t>(burst));
    }
    // Descriptors again: the waiting connections are accepted and served. The server
    // closes them before the next burst, which must not find a descriptor freed.
    for (auto& c : clients) {
      ASSERT_TRUE(c->connected());
      c->send("GET /back HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(c->readAll().ends_with("GET /back 0"));
    }
    std::this_thread::sleep_for(200ms);
  }
  std::lock_guard lock(mu);
  for (const auto& r : reports) EXPECT_TRUE(r.starts_with("accept: ")) << r;
}

// A handler that answers from a thread of its own before its call returns: the loop takes
// the answer up when the call returns, as it does one made on its own thread, once.
TEST_F(ServerTest, AnAnswerFromAnotherThreadBeforeTheCallReturnsIsWrittenOnce) {
  HttpServer own([](Request req, Done done) {
    std::thread([&] { done(textReply(req.target + " meanwhile")); }).join();
  });
  ASSERT_EQ(own.listen("127.0.0.1:0"), "");
  own.start();
  Client c(portOf(own));
  c.send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string first = c.readReply();
  EXPECT_TRUE(first.ends_with("\r\n\r\n/a meanwhile")) << first;
  std::string last = c.readAll();
  EXPECT_TRUE(last.starts_with("HTTP/1.1 200 OK\r\n")) << last;
  EXPECT_TRUE(last.ends_with("\r\n\r\n/b meanwhile")) << last;
}

// Answers that come from other threads while the server closes and is destroyed: each is
// written before the cut or dropped, and the server may end with the last of them.
TEST_F(ServerTest, AnswersRacingTheServersCloseAreWrittenWholeOrDropped) {
  constexpr std::size_t kOwed = 4;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    start();
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kOwed; ++i) {
      clients.push_back(std::make_unique<Client>(port));
      clients.back()->send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(parkedAtLeast(kOwed));
    std::vector<Done> owed;
    {
      std::lock_guard lock(parkedMu);
      owed = std::exchange(parked, {});
    }
    std::promise<void> go;
    std::shared_future<void> now = go.get_future().share();
    std::vector<std::thread> answering;
    for (auto& done : owed)
      answering.emplace_back([now, done = std::move(done)] {
        now.wait();
        done(textReply("late"));
      });
    go.set_value();
    server.reset();  // closes, and goes, while the answers come
    for (auto& t : answering) t.join();
    for (auto& c : clients) {
      std::string got = c->readAll();
      EXPECT_TRUE(got.empty() || (got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("late")))
          << got;
    }
  }
}

}  // namespace
}  // namespace talvora
