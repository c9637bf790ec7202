# Deployment and build settings. Values come from the cache (usually preloaded with
# `cmake -C <settings file>`, which scripts/setup writes outside the source tree).
set(TALVORA_RELAY_ACCESS_KEY "" CACHE STRING "Relay access key: 64 lowercase hex digits")
set(TALVORA_RELAY_HOST "" CACHE STRING "Host name of the default relay")
set(TALVORA_DOWNLOAD_SITE "" CACHE STRING "Base address of the download site (https://...)")
set(TALVORA_UPDATE_PUBKEY "" CACHE STRING "Update-signing Ed25519 public key, 64 hex digits")

if(NOT TALVORA_RELAY_ACCESS_KEY MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TALVORA_RELAY_ACCESS_KEY must be 64 lowercase hex digits; run scripts/setup")
endif()
string(LENGTH "${TALVORA_RELAY_ACCESS_KEY}" _len)
if(NOT _len EQUAL 64)
  message(FATAL_ERROR "TALVORA_RELAY_ACCESS_KEY must be 64 lowercase hex digits")
endif()
if(TALVORA_RELAY_HOST STREQUAL "")
  message(FATAL_ERROR "TALVORA_RELAY_HOST is not set; run scripts/setup")
endif()

set(TALVORA_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
add_library(build_settings INTERFACE)
target_include_directories(build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
