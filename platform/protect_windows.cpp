// Windows data protection (built only for Windows): the data protection API bound to the
// current Windows user, no description, no extra entropy, no prompt, and
// CRYPTPROTECT_UI_FORBIDDEN (1). Every output buffer is released with LocalFree.
#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <filesystem>
#include <fstream>

#include "platform/protect.h"

namespace talvora::platform {
namespace {

std::optional<std::string> transform(std::string_view in, bool protect) {
  DATA_BLOB input{static_cast<DWORD>(in.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB output{0, nullptr};
  BOOL ok = protect ? CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN, &output)
                    : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &output);
  if (!ok) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(output.pbData), output.cbData);
  LocalFree(output.pbData);
  return result;
}

std::filesystem::path fsPath(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

std::optional<std::string> protectData(std::string_view plain) { return transform(plain, true); }

std::optional<std::string> unprotectData(std::string_view blob) { return transform(blob, false); }

void makePrivateDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(fsPath(dir), ec);
}

bool writePrivateFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace talvora::platform
#endif
