# Header-only libraries taken from the build machine for the cross build.
# Only each library's own directory goes on the include path: /usr/include as
# a whole would shadow the target's C library headers.
set(KORVEL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
if(NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
endif()
file(MAKE_DIRECTORY ${KORVEL_HOST_HEADERS})
file(CREATE_LINK /usr/include/nlohmann ${KORVEL_HOST_HEADERS}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KORVEL_HOST_HEADERS})
