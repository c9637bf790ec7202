# Include roots of their own for the project's libraries. A library's headers sit in its
# folder beside its sources and are included by that folder's name ("host/server.h"). Putting
# the source tree's top on the include path would let every user of the library include any
# file of the project; instead each library gets a folder in the build tree that holds only a
# link named after its source folder, and that folder is the library's include root.
#
# talvora_include_root(<target>)   from the library's own CMakeLists.txt
include_guard(GLOBAL)

function(talvora_include_root target)
  get_filename_component(_name "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(_root "${CMAKE_BINARY_DIR}/include-roots/${target}")
  file(MAKE_DIRECTORY "${_root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${_root}/${_name}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${_root}")
endfunction()
