# Compresses a TrueType font into WOFF2 quietly (woff2_compress writes next to its input and
# talks on stdout). Run with: cmake -DWOFF2_COMPRESS=... -DIN=<font.ttf> -DOUT=<font.woff2> -P
get_filename_component(_dir "${OUT}" DIRECTORY)
set(_work "${OUT}.work")
file(MAKE_DIRECTORY "${_work}" "${_dir}")
file(COPY_FILE "${IN}" "${_work}/font.ttf")
execute_process(COMMAND "${WOFF2_COMPRESS}" "${_work}/font.ttf"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0 OR NOT EXISTS "${_work}/font.woff2")
  message(FATAL_ERROR "woff2_compress failed on ${IN}:\n${_out}")
endif()
file(RENAME "${_work}/font.woff2" "${OUT}")
file(REMOVE_RECURSE "${_work}")
