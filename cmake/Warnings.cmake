# Warning flags shared by every target; TALVORA_WERROR turns them into errors (CI).
option(TALVORA_WERROR "Treat warnings as errors" OFF)
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TALVORA_WERROR}>:-Werror>)
