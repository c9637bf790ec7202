#include "host/credentials.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/platform.h"
#include "platform/protect.h"

namespace talvora {
namespace {

constexpr char kFolder[] = "Talvora Remote";
constexpr char kFile[] = "tecnico.bin";

// A protected token is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

// Paths are UTF-8 text on every platform.
std::filesystem::path fsPath(const std::string& s) {
  // The u8string makes the path decode these bytes as UTF-8; a plain std::string would be read in
  // the native narrow encoding, which on Windows need not be UTF-8.
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string folderPath() { return platform::joinPath({platform::userConfigDir(), kFolder}); }

std::optional<std::string> readSmallFile(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(fsPath(path), ec);
  if (ec || size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

std::string tokenPath() { return platform::joinPath({folderPath(), kFile}); }

void saveToken(std::string_view token) {
  auto blob = platform::protectData(token);
  if (!blob) return;
  platform::makePrivateDirs(folderPath());
  platform::writePrivateFile(tokenPath(), *blob);
}

std::string loadToken() {
  auto blob = readSmallFile(tokenPath());
  if (!blob || blob->empty()) return {};
  auto token = platform::unprotectData(*blob);
  return token ? std::move(*token) : std::string();
}

void deleteToken() {
  std::error_code ec;
  std::filesystem::remove(fsPath(tokenPath()), ec);
}

}  // namespace talvora
