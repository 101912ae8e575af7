# CLI11 for the mingw-w64 build. The Linux package would add the host's whole
# /usr/include to the compiler's search path, where glibc's headers would shadow
# mingw-w64's. Only the CLI/ folder is copied into the build tree instead.
set(CLI11_HEADERS /usr/include/CLI CACHE PATH "Folder holding CLI11's CLI.hpp")

if(NOT EXISTS ${CLI11_HEADERS}/CLI.hpp)
  set(CLI11_FOUND FALSE)
  set(CLI11_NOT_FOUND_MESSAGE "no CLI.hpp in CLI11_HEADERS (${CLI11_HEADERS}); install libcli11-dev")
  return()
endif()

if(NOT TARGET CLI11::CLI11)
  set(_cli11_include ${CMAKE_BINARY_DIR}/cli11-include)
  # The trailing slash copies the folder's content, subfolders included.
  file(COPY ${CLI11_HEADERS}/ DESTINATION ${_cli11_include}/CLI)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_cli11_include})
  unset(_cli11_include)
endif()
set(CLI11_FOUND TRUE)
