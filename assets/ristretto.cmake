# session/vendor-ristretto.js: our adapter over @noble/curves, bundled by esbuild into one
# classic script. The bundling script checks the result against the RFC 9496 vectors and
# fails the build, leaving no output, when it does not reproduce them.
set(_ristretto_src ${CMAKE_CURRENT_LIST_DIR}/ristretto)
set(_ristretto_out ${TALVORA_WEB_GEN_DIR}/session/vendor-ristretto.js)
add_custom_command(
  OUTPUT ${_ristretto_out}
  COMMAND ${NODE_EXECUTABLE} ${_ristretto_src}/build.mjs ${_ristretto_out} ${TALVORA_NODE_MODULES}
  DEPENDS
    ${_ristretto_src}/build.mjs
    ${_ristretto_src}/adapter.js
    ${_ristretto_src}/rfc9496-vectors.json
    ${TALVORA_NODE_MODULES}/@noble/curves/package.json
    ${TALVORA_NODE_MODULES}/@noble/hashes/package.json
    ${TALVORA_NODE_MODULES}/esbuild/package.json
  COMMENT "Bundling session/vendor-ristretto.js"
  VERBATIM)
add_custom_target(vendor_ristretto ALL DEPENDS ${_ristretto_out})
talvora_web_generated("session/vendor-ristretto.js" ${_ristretto_out} vendor_ristretto)
