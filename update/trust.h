// The trust settings every HTTPS call of the console makes (the account proxy, the update
// manifest): the peer's certificate and host name are always verified against the system's
// authorities. A development build (CMake option TALVORA_DEV_TRUST) also honours
// TALVORA_DEV_CA_FILE, a PEM file of authorities to trust, the way a company adds its own
// authority to a technician's computer; it is how the tests and the demo reach a development
// cloud with a throwaway authority. A shipped build is made without the option: it reads no
// such setting, and no build can turn verification off.
#pragma once

#include <curl/curl.h>

namespace talvora::update {

// Applies the settings to one transfer.
void setTrust(CURL* c);

}  // namespace talvora::update
