# Settings for the Windows build (cross-built with mingw-w64, see mingw-w64.cmake).
if(NOT WIN32)
  return()
endif()
# Windows 10 and later; windows.h without its min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
# Everything static, so the executable imports only system DLLs: libraries are found as
# archives (zlib's import library sits beside its archive), and linked with -static.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
add_link_options(-static)
