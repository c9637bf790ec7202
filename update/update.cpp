#include "update/update.h"

#include <build_settings.h>
#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/descriptors.h"
#include "platform/dialog.h"
#include "update/trust.h"

namespace talvora::update {
namespace {

// The connection's socket is not inherited by programs the console starts.
int keepSocketFromChildren(void*, curl_socket_t fd, curlsocktype) {
  platform::keepFromChildren(static_cast<std::intptr_t>(fd));
  return CURL_SOCKOPT_OK;
}

constexpr char kLabel[] = "talvora-remote-update-v1";

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// One version component as a decimal integer: an optional sign, then at least one
// digit. Anything else reads as 0; a number past the 64-bit range reads as that limit.
std::int64_t component(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Accumulate the magnitude negatively so that the minimum fits.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : s) {
    int d = c - '0';
    if (v < (kMin + d) / 10) return negative ? kMin : kMax;
    v = v * 10 - d;
  }
  if (negative) return v;
  return v == kMin ? kMax : -v;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Keeps at most kMaxManifestBytes of the body; refusing more stops the transfer, so the
// rest is never read.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  std::size_t room = kMaxManifestBytes - body->size();
  body->append(data, std::min(n, room));
  return n > room ? 0 : n;
}

// GETs the manifest. nullopt when no reply arrived; otherwise the status and what was
// read of the body (a body that broke off simply fails to decode later).
std::optional<std::pair<long, std::string>> fetchManifest(const std::string& url,
                                                          std::chrono::milliseconds timeout) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::nullopt;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, keepSocketFromChildren);
  setTrust(c);
  curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A reply arrived when its status line was read. If the exchange stopped later (the
  // byte limit, the time-out or a broken stream while the body was read), what was read
  // is kept: a manifest that is not complete in it fails to decode.
  if (status == 0) return std::nullopt;
  return std::make_pair(status, std::move(body));
}

std::string builtInPublicKey() {
  std::string_view hex = settings::kUpdatePublicKeyHex;
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  std::size_t len = 0;
  if (sodium_hex2bin(key, sizeof key, hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != sizeof key)
    return {};
  char b64[sodium_base64_ENCODED_LEN(sizeof key, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, key, sizeof key, sodium_base64_VARIANT_ORIGINAL);
  return std::string(b64) + "\n";
}

}  // namespace

// Decodes the first JSON value of `body` (bytes after it are ignored) into a manifest.
// Fails on malformed or cut-off JSON and on a known member of the wrong type; null
// members and unknown members are ignored.
std::optional<Manifest> DecodeManifest(const std::string& body) {
  nlohmann::json doc;
  try {
    std::istringstream in(body);
    in >> doc;  // one value, trailing bytes allowed
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  Manifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string& field) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  if (!text("version", m.Version) || !text("sha256", m.SHA256) || !text("url", m.URL) ||
      !text("sig", m.Sig))
    return std::nullopt;
  if (auto it = doc.find("size"); it != doc.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
      m.Size = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      m.Size = it->get<std::int64_t>();
    } else {
      return std::nullopt;
    }
  }
  return m;
}

std::string Manifest::Signed() const {
  std::string out = kLabel;
  out += '\n';
  out += Version;
  out += '\n';
  out += std::to_string(Size);
  out += '\n';
  out += SHA256;
  out += '\n';
  out += URL;
  return out;
}

bool Manifest::Verify(std::string_view publicKey) const {
  if (sodium_init() < 0) return false;
  auto key = decodeBase64(publicKey);
  auto sig = decodeBase64(Sig);
  if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES)
    return false;
  std::string message = Signed();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key->data())) == 0;
}

bool Newer(std::string_view a, std::string_view b) {
  auto pa = splitDots(a);
  auto pb = splitDots(b);
  for (std::size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    std::int64_t x = i < pa.size() ? component(pa[i]) : 0;
    std::int64_t y = i < pb.size() ? component(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

OfferSettings DefaultOfferSettings() {
  OfferSettings s;
  s.site = settings::kDownloadSite;
  s.publicKey = builtInPublicKey();
  s.ask = [](const std::string& caption, const std::string& text) {
    return platform::askYesNo(caption, text);
  };
  s.open = [](const std::string& url) { return platform::openInDefaultBrowser(url); };
  return s;
}

bool OfferDownload(std::string_view name, std::string_view current) {
  return OfferDownload(name, current, DefaultOfferSettings());
}

bool OfferDownload(std::string_view name, std::string_view current, const OfferSettings& settings) {
  std::string base = settings.site + "/download/" + std::string(name);
  auto reply = fetchManifest(base + ".json", settings.timeout);
  if (!reply || reply->first != 200) return false;
  auto manifest = DecodeManifest(reply->second);
  if (!manifest) return false;
  if (!manifest->Verify(trimSpace(settings.publicKey))) return false;
  if (!Newer(manifest->Version, current)) return false;
  if (manifest->URL != base + ".exe") return false;
  std::string text = "A versão " + manifest->Version +
                     " está disponível. Deseja abrir o download oficial agora? Escolha Não "
                     "para continuar nesta versão.";
  if (!settings.ask || !settings.ask("Talvora Remote", text)) return false;
  return settings.open && settings.open(manifest->URL);
}

}  // namespace talvora::update
