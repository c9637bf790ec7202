/*
 * Turns on certificate and host name checks for one curl transfer; TALVORA_DEV_TRUST builds also
 * accept an authority file.
 */
#include "update/trust.h"

#include <cstdlib>

namespace talvora::update {

void setTrust(CURL* c) {
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef TALVORA_DEV_TRUST
  if (const char* ca = std::getenv("TALVORA_DEV_CA_FILE"); ca && *ca)
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
#endif
}

}  // namespace talvora::update
