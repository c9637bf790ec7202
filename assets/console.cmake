# Served files of the console that the build makes from installed packages; none
# of them is committed:
#   /qrcode.js           the qrcode-generator package's classic script, as shipped
#   /fonts/Inter.woff2   Debian's Inter variable font (roman, weights 100 to 900) as WOFF2
#   /fonts/LICENSE.txt   its copyright line and SIL Open Font License text, from the package
# The paths of the inputs are cache variables, so another machine can point at its own copy.
# They are files of the build machine, also when cross-building (NO_CMAKE_FIND_ROOT_PATH).

find_program(WOFF2_COMPRESS woff2_compress REQUIRED)
find_file(TALVORA_INTER_TTF NAMES Inter-roman.var.ttf InterVariable.ttf
  PATHS /usr/share/fonts/truetype/inter-vf /usr/share/fonts/truetype/inter
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED
  DOC "Inter variable font (roman) that becomes /fonts/Inter.woff2")
find_file(TALVORA_INTER_COPYRIGHT NAMES copyright
  PATHS /usr/share/doc/fonts-inter-variable
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED
  DOC "Debian copyright file of the Inter package, source of /fonts/LICENSE.txt")
set(TALVORA_QRCODE_JS ${TALVORA_NODE_MODULES}/qrcode-generator/dist/qrcode.js)

set(_console_qr ${TALVORA_WEB_GEN_DIR}/qrcode.js)
set(_console_font ${TALVORA_WEB_GEN_DIR}/fonts/Inter.woff2)
set(_console_license ${TALVORA_WEB_GEN_DIR}/fonts/LICENSE.txt)
file(MAKE_DIRECTORY ${TALVORA_WEB_GEN_DIR}/fonts)

add_custom_command(OUTPUT ${_console_qr}
  COMMAND ${CMAKE_COMMAND} -E copy ${TALVORA_QRCODE_JS} ${_console_qr}
  DEPENDS ${TALVORA_QRCODE_JS}
  COMMENT "Copying qrcode.js from qrcode-generator"
  VERBATIM)

add_custom_command(OUTPUT ${_console_font}
  COMMAND ${CMAKE_COMMAND} -DWOFF2_COMPRESS=${WOFF2_COMPRESS} -DIN=${TALVORA_INTER_TTF}
          -DOUT=${_console_font} -P ${CMAKE_CURRENT_SOURCE_DIR}/console/woff2.cmake
  DEPENDS ${TALVORA_INTER_TTF} ${CMAKE_CURRENT_SOURCE_DIR}/console/woff2.cmake
  COMMENT "Compressing the Inter font into fonts/Inter.woff2"
  VERBATIM)

add_custom_command(OUTPUT ${_console_license}
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/console/font-license.mjs
          ${TALVORA_INTER_COPYRIGHT} ${_console_license}
  DEPENDS ${TALVORA_INTER_COPYRIGHT} ${CMAKE_CURRENT_SOURCE_DIR}/console/font-license.mjs
  COMMENT "Writing fonts/LICENSE.txt for the Inter font"
  VERBATIM)

add_custom_target(console_vendor DEPENDS ${_console_qr} ${_console_font} ${_console_license})
talvora_web_generated(qrcode.js ${_console_qr} console_vendor)
talvora_web_generated(fonts/Inter.woff2 ${_console_font} console_vendor)
talvora_web_generated(fonts/LICENSE.txt ${_console_license} console_vendor)
