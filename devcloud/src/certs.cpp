/*
 * Builds X.509 certificates and P-256 keys in memory with OpenSSL and hands them over as PEM text.
 * makeAuthority and issueCertificate each generate a fresh key and share makeCert, which fills in
 * the fields, adds the extensions for the role and signs last. An authority signs itself; a server
 * certificate needs the authority's PEM text parsed back into OpenSSL objects first. spkiSha256
 * goes the other way, from PEM text to a fingerprint of the public key. Failures come back as null
 * pointers inside and as empty text to the caller, with no exception and no OpenSSL error detail.
 */
#include "certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace talvora::devcloud {

namespace {

// One deleter with an overload per OpenSSL type, so that Own<T> frees each object with its
// matching call on every early return. Using Own with another type needs an overload here.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

// The pointer obtained here belongs to the BIO, so the text is copied out before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Pem toPem(X509* cert, EVP_PKEY* key) {
  Own<BIO> c(BIO_new(BIO_s_mem())), k(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase callback the private key is written unencrypted, which lets
  // readKey load it without a prompt.
  if (!c || !k || PEM_write_bio_X509(c.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(k.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return {bioText(c.get()), bioText(k.get())};
}

// The BIO reads the string's own memory without copying it, so `pem` must outlive the parse. Empty
// or malformed text gives null.
Own<X509> readCert(const std::string& pem) {
  Own<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Own<X509>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Own<EVP_PKEY> readKey(const std::string& pem) {
  Own<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Own<EVP_PKEY>(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                           : nullptr);
}

// The context supplies what value words such as "hash" and "keyid:always" are computed from: the
// subject's public key and the issuer's key identifier. Both certificates must therefore hold
// those fields already. X509_add_ext stores a copy, so `ext` is still freed here.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Own<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool isAddress(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos ||
         name.find(':') != std::string::npos;
}

// A certificate for `key`, named `name`, valid over the given span, issued by `issuer` (or
// by itself when `issuer` is null), with the extensions for its role; signed with `signer`.
Own<X509> makeCert(EVP_PKEY* key, const std::string& name, std::chrono::seconds from,
                   std::chrono::seconds to, X509* issuer, EVP_PKEY* signer,
                   const std::vector<std::string>* names) {
  Own<X509> cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // a positive serial number
  Own<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return nullptr;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1)
    return nullptr;
  X509* signedBy = issuer ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signedBy)) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(from.count())) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(to.count())) ||
      X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  // Comes after X509_set_pubkey because "hash" digests the public key already in the certificate.
  bool ok = addExtension(cert.get(), signedBy, NID_subject_key_identifier, "hash");
  // A null `names` selects the authority role. An empty list still makes a server certificate,
  // just without alternative names.
  if (!names) {
    ok = ok && addExtension(cert.get(), signedBy, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signedBy, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string alt;
    for (const auto& n : *names)
      alt += (alt.empty() ? "" : ",") + std::string(isAddress(n) ? "IP:" : "DNS:") + n;
    ok = ok && addExtension(cert.get(), signedBy, NID_authority_key_identifier, "keyid:always") &&
         addExtension(cert.get(), signedBy, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signedBy, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signedBy, NID_ext_key_usage, "serverAuth") &&
         (alt.empty() || addExtension(cert.get(), signedBy, NID_subject_alt_name, alt));
  }
  // Signing covers everything set above, so no field may change after it. X509_sign returns the
  // signature's length, hence the test for a positive value.
  if (!ok || X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace

Pem makeAuthority(const std::string& name) {
  Own<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return {};
  auto cert = makeCert(key.get(), name, std::chrono::seconds(-3600), std::chrono::hours(24 * 365),
                       nullptr, key.get(), nullptr);
  return cert ? toPem(cert.get(), key.get()) : Pem{};
}

Pem issueCertificate(const Pem& issuer, const CertSpec& spec) {
  auto caCert = readCert(issuer.cert);
  auto caKey = readKey(issuer.key);
  Own<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!caCert || !caKey || !key) return {};
  auto cert = makeCert(key.get(), spec.commonName, spec.notBefore, spec.notAfter, caCert.get(),
                       caKey.get(), &spec.names);
  return cert ? toPem(cert.get(), key.get()) : Pem{};
}

std::string spkiSha256(const std::string& certPem) {
  auto cert = readCert(certPem);
  if (!cert) return {};
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer itself; it is released below before the digest's
  // result is looked at, so both outcomes free it.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (n <= 0) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = EVP_Digest(der, static_cast<std::size_t>(n), digest, &len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return {};
  // Base64 turns 3 bytes into 4 characters, and EVP_EncodeBlock adds a terminating zero. The 32
  // bytes of SHA-256 need 4 * 11 + 1 = 45 bytes; the resize then drops the zero and leaves 44.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

}  // namespace talvora::devcloud
