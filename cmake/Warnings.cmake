# Warning flags shared by every target; TALVORA_WERROR turns them into errors (CI).
option(TALVORA_WERROR "Treat warnings as errors" OFF)
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TALVORA_WERROR}>:-Werror>
  # Asio's coroutine frames pair a sized operator new with its own delete; GCC 12 flags
  # that as a mismatch at every co_spawn site though the pair is correct.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
