# Warning flags shared by every target; TALVORA_WERROR turns them into errors (CI).
# Beyond -Wall -Wextra -Wpedantic: shadowed names, narrowing conversions, null dereferences the
# optimiser can see, format strings, C casts, and the smaller checks that hold for our code.
# Left off: -Wuseless-cast, as a cast that is needed where long has 32 bits (Windows, curl's
# long options) is useless where it has 64; -Wsign-conversion, whose findings are int sizes
# multiplied into size_t in the pixel code and the tests and `for (unsigned char c : text)`
# loops, none a fault: a cast at each would be noise, not safety.
option(TALVORA_WERROR "Treat warnings as errors" OFF)
add_library(project_warnings INTERFACE)
set(_warnings -Wall -Wextra -Wpedantic
  -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wconversion -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  -Wmisleading-indentation)
# GCC's alone (clang does not know them); clang's -Wconversion also means -Wsign-conversion.
set(_gcc_warnings -Wduplicated-cond -Wduplicated-branches -Wlogical-op)
target_compile_options(project_warnings INTERFACE ${_warnings}
  "$<$<CXX_COMPILER_ID:GNU>:${_gcc_warnings}>" $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>
  $<$<BOOL:${TALVORA_WERROR}>:-Werror>)
