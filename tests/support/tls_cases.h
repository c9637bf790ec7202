// The certificates the console's HTTPS clients are tested with: an authority the client is
// told to trust (its certificate in a file that TALVORA_DEV_CA_FILE names while the object
// lives), a good certificate for localhost that it issued, and the certificates a client must
// refuse: one from another authority, an expired one and one for another name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace talvora::test_support {

struct TlsCases {
  struct Refused {
    std::string what;
    TlsIdentity identity;
  };

  TlsCases();
  ~TlsCases();
  TlsCases(const TlsCases&) = delete;
  TlsCases& operator=(const TlsCases&) = delete;

  std::filesystem::path caFile;
  TlsIdentity good;
  std::vector<Refused> refused;
};

}  // namespace talvora::test_support
