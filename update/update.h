// The update offer: at start-up the download site may announce a newer version in a small
// JSON manifest signed with the maker's Ed25519 key. An authentic, newer manifest that
// points exactly at the official download address lets the technician open that address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::update {

struct Manifest {
  std::string Version;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string URL;
  std::string Sig;  // Ed25519 signature of Signed(), standard base64

  // The signed message:
  // "talvora-remote-update-v1\n<version>\n<size>\n<sha256>\n<url>" (no final line feed).
  std::string Signed() const;

  // True when Sig is a valid Ed25519 signature of Signed() under publicKey (standard
  // base64 of the 32-byte key).
  bool Verify(std::string_view publicKey) const;
};

// Decodes the first JSON value of a manifest body (bytes after it are ignored). Fails on
// malformed or cut-off JSON and on a known member of the wrong type; null and unknown
// members are ignored.
std::optional<Manifest> DecodeManifest(const std::string& body);

// True when version a is newer than version b: dot-separated decimal numbers compared
// position by position; a missing or non-numeric component counts as 0.
bool Newer(std::string_view a, std::string_view b);

// Everything OfferDownload takes from its surroundings; tests replace any of it.
struct OfferSettings {
  std::string site;       // download site, e.g. "https://downloads.example" (no final "/")
  std::string publicKey;  // update-signing key, standard base64 (white space trimmed)
  std::chrono::milliseconds timeout{2000};  // the whole manifest exchange
  // Asks the yes/no question; true only for Yes.
  std::function<bool(const std::string& caption, const std::string& text)> ask;
  // Starts the default browser on the address without waiting; true once it started.
  std::function<bool(const std::string& url)> open;
};

// The built-in settings: the download site and key of this build, the platform's
// question box and opener.
OfferSettings DefaultOfferSettings();

// Most bytes of the manifest body that are read.
inline constexpr std::size_t kMaxManifestBytes = 16384;

// Fetches <site>/download/<name>.json and, when it is authentic, newer than `current` and
// points at <site>/download/<name>.exe, asks whether to open that download. Returns true
// only after Yes and a started opener. Every failure is silent and returns false.
bool OfferDownload(std::string_view name, std::string_view current);
bool OfferDownload(std::string_view name, std::string_view current, const OfferSettings& settings);

}  // namespace talvora::update
