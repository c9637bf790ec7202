// The POSIX platform code's whole-buffer reads and writes: short transfers, interruptions,
// errors and a file that ends first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/io_posix.h"
#include "platform/platform.h"

namespace talvora::platform {
namespace {

TEST(TransferAll, GoesOnAfterShortAndInterruptedCallsAndStopsAtAnErrorOrNothing) {
  // Each step: how many bytes the call moves (at most what is left), or -1 with its errno.
  struct Step {
    ssize_t moved;
    int error = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool ok;
    std::size_t moved;  // bytes moved in all
  };
  const std::string data = "0123456789";
  const Case cases[] = {
      {"all at once", {{10}}, true, 10},
      {"short calls", {{3}, {1}, {6}}, true, 10},
      {"interrupted calls", {{-1, EINTR}, {4}, {-1, EINTR}, {-1, EINTR}, {6}}, true, 10},
      {"an error after a short call", {{4}, {-1, EIO}}, false, 4},
      {"a call that moves nothing", {{5}, {0}}, false, 5},
  };
  for (const auto& c : cases) {
    std::string out(data.size(), '.');
    std::size_t next = 0;
    const bool ok = transferAll(out.data(), out.size(), [&](char* at, std::size_t left) -> ssize_t {
      if (next == c.steps.size()) {
        ADD_FAILURE() << c.what << ": called after the last step";
        return -1;
      }
      const Step s = c.steps[next++];
      if (s.moved < 0) {
        errno = s.error;
        return -1;
      }
      const auto n = std::min(static_cast<std::size_t>(s.moved), left);
      const std::size_t from = data.size() - left;
      EXPECT_EQ(at, out.data() + from) << c.what;
      data.copy(at, n, from);
      return static_cast<ssize_t>(n);
    });
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(next, c.steps.size()) << c.what;
    EXPECT_EQ(out, data.substr(0, c.moved) + std::string(data.size() - c.moved, '.')) << c.what;
  }
}

// Through a pipe, a reader takes what is there at each call: readAll gathers a buffer far
// larger than the pipe holds, and fails when the writer stops short.
TEST(TransferAll, ReadAllGathersAPipesPiecesAndFailsWhenItEndsFirst) {
  prepareProcess();  // a closed pipe gives an error, not the end of the test program
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
  for (const std::size_t dropped : {std::size_t{0}, std::size_t{1}}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      EXPECT_TRUE(writeAll(fds[1], sent.data(), sent.size() - dropped));
      ::close(fds[1]);
    });
    std::string got(sent.size(), '\0');
    EXPECT_EQ(readAll(fds[0], got.data(), got.size()), dropped == 0);
    ::close(fds[0]);  // a reader that stopped early fails the writer instead of holding it
    writer.join();
    if (dropped == 0) {
      EXPECT_TRUE(got == sent);
    }
  }
}

}  // namespace
}  // namespace talvora::platform
