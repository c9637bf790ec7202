# Sanitizer builds, as one interface target that every target gets through
# project_warnings. TALVORA_SANITIZE_ADDRESS: AddressSanitizer with
# UndefinedBehaviorSanitizer (leaks included); TALVORA_SANITIZE_THREAD: ThreadSanitizer.
# TALVORA_FUZZ (clang only) adds libFuzzer's coverage instrumentation and builds fuzz/.
option(TALVORA_SANITIZE_ADDRESS "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TALVORA_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
option(TALVORA_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(TALVORA_SANITIZE_ADDRESS AND TALVORA_SANITIZE_THREAD)
  message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined")
endif()

add_library(project_sanitizers INTERFACE)
set(_sanitize_flags)
if(TALVORA_SANITIZE_ADDRESS)
  # Any finding ends the test that caused it instead of only being printed.
  list(APPEND _sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
elseif(TALVORA_SANITIZE_THREAD)
  list(APPEND _sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(TALVORA_SANITIZE_THREAD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC notes that ThreadSanitizer does not model Asio's standalone fences; its handlers
  # are ordered by the loop's mutexes, which it does model.
  target_compile_options(project_sanitizers INTERFACE -Wno-tsan)
endif()
if(_sanitize_flags)
  target_compile_options(project_sanitizers INTERFACE ${_sanitize_flags})
  target_link_options(project_sanitizers INTERFACE ${_sanitize_flags})
endif()
if(TALVORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALVORA_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage feedback for this system's code (and the JSON parser), not for Asio, Beast and
  # the standard library; the fuzz targets link libFuzzer's own main.
  target_compile_options(project_sanitizers INTERFACE -fsanitize=fuzzer-no-link
    "-fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage-ignore.txt")
endif()
target_link_libraries(project_warnings INTERFACE project_sanitizers)
