// The update manifest: decoding (at most the bytes the offer reads), the signed message,
// Verify under a key of our own, and Newer against the running version.
#include <string>

#include "fuzz/fuzz.h"
#include "update/update.h"

using namespace talvora;

namespace {

// A key pair made for these runs; the seed corpus holds a manifest it signed.
constexpr char kPublicKey[] = "UQPA0DbrKUdZnI1PNMzStqrdH2jD78JQ++uZnfleOuI=\n";
constexpr char kSignedMessage[] =
    "talvora-remote-update-v1\n0.9.0\n1048576\n"
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
    "https://downloads.example/download/Talvora-Remote-Tecnico.exe";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(fuzz::input(data, size).substr(0, update::kMaxManifestBytes));
  auto m = update::DecodeManifest(body);
  if (!m) return 0;
  std::string signedText = m->Signed();
  FUZZ_CHECK(signedText.starts_with("talvora-remote-update-v1\n"));
  // Only the message the key really signed verifies, whatever was changed around it.
  if (m->Verify(kPublicKey)) FUZZ_CHECK(signedText == kSignedMessage);
  FUZZ_CHECK(!m->Verify(""));

  const std::string running = "0.8.5";
  bool newer = update::Newer(m->Version, running), older = update::Newer(running, m->Version);
  FUZZ_CHECK(!(newer && older));
  FUZZ_CHECK(!update::Newer(m->Version, m->Version));
  return 0;
}
