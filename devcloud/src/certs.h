// Throwaway certificates made with OpenSSL: a certificate authority of the development cloud
// and the certificates it issues for the relay's host names. The tests use the same functions
// to make the certificates a client must refuse (another authority, expired, another name).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace talvora::devcloud {

// A certificate and its private key, both PEM text.
struct Pem {
  std::string cert, key;
};

struct CertSpec {
  std::string commonName;
  std::vector<std::string> names;  // subject alternative names: host names or IP addresses
  // Validity, relative to now (negative: in the past).
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{std::chrono::hours(24 * 30)};
};

// A self-signed authority named `name`; empty cert and key when OpenSSL fails.
Pem makeAuthority(const std::string& name);
// A server certificate for `spec`, signed by `issuer`; empty when OpenSSL fails.
Pem issueCertificate(const Pem& issuer, const CertSpec& spec);
// The base64 SHA-256 of a certificate's public key (its SubjectPublicKeyInfo), as Chromium's
// --ignore-certificate-errors-spki-list takes it; empty for text that is no certificate.
std::string spkiSha256(const std::string& certPem);

}  // namespace talvora::devcloud
