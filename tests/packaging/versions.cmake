# The project's version (CMakeLists.txt) is the one version: the package file
# names, the installer and the manual page take it from there; the files
# below type it out, and each must say the same.
#   cmake -DVERSION=<project version> -DSOURCE=<source dir> -P versions.cmake
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" _ok "${VERSION}")
if(NOT _ok)
  message(FATAL_ERROR "the project version ${VERSION} is not major.minor.patch")
endif()
set(_bin "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, 0")
string(REPLACE "." "\\." _v "${VERSION}")

set(_wrong "")
function(expect file pattern what)
  file(READ "${SOURCE}/${file}" _text)
  if(NOT _text MATCHES "${pattern}")
    set(_wrong "${_wrong}\n  ${file}: ${what} is not ${VERSION}" PARENT_SCOPE)
  endif()
endfunction()

expect(src/shell/manifest.h "kVersion = \"${_v}\"" "the program's version")
expect(manifest/korvel.rc "#define KORVEL_VERSION_STR \"${_v}\"\n" "the version resource's text")
expect(manifest/korvel.rc "#define KORVEL_VERSION_BIN ${_bin}\n" "the version resource's numeric form")
expect(manifest/app.korvel.desktop.metainfo.xml "<releases>[ \n]*<release version=\"${_v}\""
       "the newest release in the metainfo")
expect(packaging/debian/changelog "^korvel \\(${_v}-[0-9]+\\)"
       "the newest entry of the Debian changelog")
expect(tests/unit/pe_resources_test.cpp "\"FileVersion\", \"${_v}\""
       "the file version the resource test expects")
expect(tests/unit/pe_resources_test.cpp "\"ProductVersion\", \"${_v}\""
       "the product version the resource test expects")

if(_wrong)
  message(FATAL_ERROR "not the project's version ${VERSION}:${_wrong}")
endif()
message(STATUS "every version is ${VERSION}")
