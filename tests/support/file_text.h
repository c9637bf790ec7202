// A file's whole bytes read and written, for tests that look inside the files they make.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace talvora::test {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace talvora::test
