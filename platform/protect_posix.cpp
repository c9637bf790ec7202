// POSIX stand-in for the system's per-user data protection. Data is sealed with
// XChaCha20-Poly1305 under a random per-user key kept in a file that only its owner can
// read; the user id is bound in as associated data. A blob sealed under another user's
// key (or for another user id), or a damaged blob, does not open.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/io_posix.h"
#include "platform/platform.h"
#include "platform/protect.h"

namespace talvora::platform {
namespace {

constexpr std::string_view kMagic = "TRP1";
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

using Key = std::array<unsigned char, kKeyBytes>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

std::string keyDir() { return joinPath({userConfigDir(), "Talvora Remote"}); }
std::string keyPath() { return joinPath({keyDir(), "user.key"}); }

std::string associatedData() { return "talvora-protect-v1 uid=" + std::to_string(::geteuid()); }

// Reads the key file. It must be a regular file of the current user that nobody else can
// read or write, holding exactly one key.
bool readKey(Key& key) {
  int fd = ::open(keyPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(key.size()) &&
            readAll(fd, key.data(), key.size());
  ::close(fd);
  return ok;
}

// Makes the key file when there is none. The new key is written to a private temporary
// file and linked into place, so a concurrent reader never sees half a key and of two
// concurrent creators one wins and both use its key.
bool readOrCreateKey(Key& key) {
  if (readKey(key)) return true;
  makePrivateDirs(keyDir());
  std::string tmp = keyPath() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  KeyHolder fresh;
  randombytes_buf(fresh.key.data(), fresh.key.size());
  bool written = writeAll(fd, fresh.key.data(), fresh.key.size());
  written = ::close(fd) == 0 && written;
  if (written) ::link(tmp.c_str(), keyPath().c_str());  // fails when another key is there
  ::unlink(tmp.c_str());
  return written && readKey(key);
}

}  // namespace

std::optional<std::string> protectData(std::string_view plain) {
  if (sodium_init() < 0) return std::nullopt;
  KeyHolder k;
  if (!readOrCreateKey(k.key)) return std::nullopt;
  std::string ad = associatedData();
  std::string blob(kMagic.size() + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  std::copy(kMagic.begin(), kMagic.end(), out);
  unsigned char* nonce = out + kMagic.size();
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long sealed = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + kNonceBytes, &sealed, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce,
      k.key.data());
  blob.resize(kMagic.size() + kNonceBytes + sealed);
  return blob;
}

std::optional<std::string> unprotectData(std::string_view blob) {
  if (sodium_init() < 0) return std::nullopt;
  if (blob.size() < kMagic.size() + kNonceBytes + kTagBytes || blob.substr(0, 4) != kMagic)
    return std::nullopt;
  KeyHolder k;
  if (!readKey(k.key)) return std::nullopt;  // never creates a key
  std::string ad = associatedData();
  auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = in + kMagic.size();
  std::size_t sealedSize = blob.size() - kMagic.size() - kNonceBytes;
  std::string plain(sealedSize - kTagBytes, '\0');
  unsigned long long opened = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()),
                                                 &opened, nullptr, nonce + kNonceBytes, sealedSize,
                                                 reinterpret_cast<const unsigned char*>(ad.data()),
                                                 ad.size(), nonce, k.key.data()) != 0)
    return std::nullopt;
  plain.resize(opened);
  return plain;
}

void makePrivateDirs(const std::string& dir) {
  // Creates each missing component in turn; existing folders keep their mode.
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
  }
}

bool writePrivateFile(const std::string& path, std::string_view bytes) {
  // Written beside the target and renamed over it, so the file is always either the old
  // or the new content, never a mixture.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 600
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace talvora::platform
