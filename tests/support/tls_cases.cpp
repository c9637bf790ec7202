/*
 * Issues test certificates from two fresh authorities and publishes the first one's certificate
 * through a file and an environment variable. The variable belongs to the whole process, so keep
 * one object alive at a time, and create it before the client code reads the variable.
 */
#include "support/tls_cases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "certs.h"

namespace talvora::test_support {

namespace {

TlsIdentity identity(const devcloud::Pem& pem) { return {pem.cert, pem.key}; }

}  // namespace

TlsCases::TlsCases() {
  using devcloud::CertSpec;
  using namespace std::chrono_literals;
  const auto ca = devcloud::makeAuthority("Test authority");
  const auto stranger = devcloud::makeAuthority("Another authority");
  const CertSpec localhost{.commonName = "localhost", .names = {"localhost", "127.0.0.1"}};
  good = identity(devcloud::issueCertificate(ca, localhost));
  // Differs from the good certificate in its dates alone, so nothing else can be the reason for a
  // refusal.
  CertSpec expired = localhost;
  expired.notBefore = -std::chrono::hours(48);
  expired.notAfter = -1h;
  refused = {
      {"a certificate from another authority",
       identity(devcloud::issueCertificate(stranger, localhost))},
      {"an expired certificate", identity(devcloud::issueCertificate(ca, expired))},
      {"a certificate for another name",
       identity(devcloud::issueCertificate(
           ca, CertSpec{.commonName = "other.example", .names = {"other.example"}}))},
  };
  EXPECT_FALSE(good.cert.empty());
  for (const auto& r : refused) EXPECT_FALSE(r.identity.cert.empty()) << r.what;
  // The process id and the object's address keep parallel test runs from sharing a file.
  caFile = std::filesystem::temp_directory_path() /
           ("talvora-test-ca-" + std::to_string(::getpid()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // variable names it.
  std::ofstream(caFile) << ca.cert;
  ::setenv("TALVORA_DEV_CA_FILE", caFile.c_str(), 1);
}

TlsCases::~TlsCases() {
  ::unsetenv("TALVORA_DEV_CA_FILE");
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove(caFile, ec);
}

}  // namespace talvora::test_support
