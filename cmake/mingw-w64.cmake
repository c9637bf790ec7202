# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and std::mutex need).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTALVORA_WIN_DEPS=<prefix> ...
# TALVORA_WIN_DEPS is the folder scripts/build-windows installs the Windows builds of the
# dependencies into; the host system's headers and libraries are never searched.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVORA_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
if(TALVORA_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TALVORA_WIN_DEPS})
  # pkg-config looks only at the Windows libraries' .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} "${TALVORA_WIN_DEPS}/lib/pkgconfig:/usr/${_triple}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(PKG_CONFIG_EXECUTABLE ${_triple}-pkg-config CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests built for Windows run under Wine.
find_program(TALVORA_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TALVORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVORA_WINE})
endif()
