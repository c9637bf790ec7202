#include "host/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace talvora::log {

void line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out.append(text);
  if (out.back() != '\n') out += '\n';
  // One write per line, so lines of concurrent tasks never interleave.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view text) {
  line(text);
  std::exit(1);
}

}  // namespace talvora::log
