// The throwaway certificates of the TLS tests, made once by certs/make-certs.sh and read from
// there: an authority the tests trust and what it issued (see the script for each).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace talvora::protocol::test {

// A certificate and its private key, both PEM text.
struct Pem {
  std::string cert, key;
};

inline std::string readCertFile(const std::string& file) {
  std::ifstream in(std::string(PROTOCOL_TEST_CERTS) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The identity `name` ("authority", "localhost", "expired"...); empty text when missing.
inline Pem testIdentity(const std::string& name) {
  return {readCertFile(name + ".crt"), readCertFile(name + ".key")};
}

}  // namespace talvora::protocol::test
