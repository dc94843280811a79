# CPack post-build script: writes the zip CPack made afresh with its entries
# in a fixed order. CPack adds files in the order the file system lists them,
# which differs from one file system to another; a package must not. Times
# come from SOURCE_DATE_EPOCH when it is set, as in CPack's own archive.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  # The staging folder holds the package's one top-level folder.
  get_filename_component(stage ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
  get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
  file(GLOB_RECURSE entries RELATIVE ${stage} ${CPACK_TEMPORARY_DIRECTORY}/*)
  list(SORT entries)
  set(list_file ${stage}/zip-entries.txt)
  list(JOIN entries "\n" text)
  file(WRITE ${list_file} "${text}\n")
  file(REMOVE ${package})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${package} --format=zip
                          --files-from=${list_file}
                  WORKING_DIRECTORY ${stage} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not write ${package} in order")
  endif()
endforeach()
