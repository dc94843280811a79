# Run by CPack on the staged Debian package: daemon/node becomes a link to
# Debian's Node.js (/usr/bin/node, from the nodejs package the package
# depends on), relative as Debian wants links inside /usr.
file(GLOB_RECURSE _korvel_links LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/lib/korvel/daemon/node")
if(NOT _korvel_links)
  message(FATAL_ERROR "no lib/korvel/daemon/node in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(_korvel_link IN LISTS _korvel_links)
  file(REMOVE ${_korvel_link})
  file(CREATE_LINK ../../../bin/node ${_korvel_link} SYMBOLIC)
endforeach()
