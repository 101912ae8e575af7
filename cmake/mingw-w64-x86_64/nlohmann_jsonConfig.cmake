# nlohmann-json for the mingw-w64 build, as CLI11Config.cmake does for CLI11:
# the header-only library's nlohmann/ folder alone is copied into the build
# tree, so that the host's /usr/include never reaches the compiler.
set(NLOHMANN_JSON_HEADERS /usr/include/nlohmann CACHE PATH "Folder holding nlohmann-json's json.hpp")

if(NOT EXISTS ${NLOHMANN_JSON_HEADERS}/json.hpp)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "no json.hpp in NLOHMANN_JSON_HEADERS (${NLOHMANN_JSON_HEADERS}); install nlohmann-json3-dev")
  return()
endif()

if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_nlohmann_include ${CMAKE_BINARY_DIR}/nlohmann-json-include)
  file(COPY ${NLOHMANN_JSON_HEADERS}/ DESTINATION ${_nlohmann_include}/nlohmann)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_nlohmann_include})
  unset(_nlohmann_include)
endif()
set(nlohmann_json_FOUND TRUE)
