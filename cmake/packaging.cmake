# The packages, made from the install rules:
#   Windows: a portable zip (CPack, `--target package`) and a per-user NSIS
#            installer (`--target korvel_installer`, packaging/windows/korvel.nsi);
#   Linux:   a Debian package (CPack DEB, `--target package`) that runs the
#            daemon on the system's Node.js.
# scripts/package.sh builds all of them.
set(KORVEL_SUMMARY "Korvel — shared SSH for humans and AI agents")
set(KORVEL_MAINTAINER "Korvel developers <packages@korvel.app>")

set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VENDOR korvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${KORVEL_SUMMARY})
set(CPACK_PACKAGE_CONTACT ${KORVEL_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/LICENSE.txt DESTINATION .)

  # Unpacked, the zip gives one folder: Korvel keeps its data beside that
  # folder, in Loomstead, when it lies inside the user's profile.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME korvel-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/zip_in_order.cmake)

  find_program(KORVEL_MAKENSIS makensis)
  if(KORVEL_MAKENSIS)
    # The installer packs what `cmake --install` lays out, whatever the build
    # has (WebView2Loader.dll among it when the build ships one); the lists
    # of files to install and to remove are made from that layout.
    set(_korvel_stage ${CMAKE_BINARY_DIR}/installer-stage)
    set(KORVEL_INSTALLER ${CMAKE_BINARY_DIR}/packages/korvel-${PROJECT_VERSION}-setup.exe)
    set(_korvel_nsi ${PROJECT_SOURCE_DIR}/packaging/windows/korvel.nsi)
    add_custom_command(
      OUTPUT ${KORVEL_INSTALLER}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${_korvel_stage}
      COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${_korvel_stage}/files --strip
      COMMAND ${CMAKE_COMMAND} -DSTAGE=${_korvel_stage}/files -DOUT=${_korvel_stage}
              -P ${PROJECT_SOURCE_DIR}/cmake/nsis_file_lists.cmake
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packages
      COMMAND ${KORVEL_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${_korvel_stage}
              -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico -DOUTFILE=${KORVEL_INSTALLER}
              ${_korvel_nsi}
      DEPENDS korvel korvel_daemon korvel_node_runtime ${_korvel_nsi}
              ${PROJECT_SOURCE_DIR}/cmake/nsis_file_lists.cmake
              ${PROJECT_SOURCE_DIR}/packaging/LICENSE.txt ${PROJECT_SOURCE_DIR}/daemon/daemon.mjs
              ${KORVEL_NODE_WIN_OUT_EXE} ${KORVEL_NODE_WIN_OUT_LICENSE}
      COMMENT "The Windows installer"
      VERBATIM)
    add_custom_target(korvel_installer DEPENDS ${KORVEL_INSTALLER})
  endif()
else()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION share/doc/korvel)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
          DESTINATION share/lintian/overrides RENAME korvel)
  # Debian wants the changelog and the manual page compressed the
  # reproducible way: no name or time stamp in the gzip header.
  find_program(KORVEL_GZIP gzip)
  if(KORVEL_GZIP)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/korvel.1 ${CMAKE_BINARY_DIR}/korvel.1
                   @ONLY)
    foreach(_korvel_doc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog:changelog.Debian.gz:share/doc/korvel
                        ${CMAKE_BINARY_DIR}/korvel.1:korvel.1.gz:share/man/man1)
      string(REPLACE ":" ";" _korvel_doc ${_korvel_doc})
      list(GET _korvel_doc 0 _korvel_source)
      list(GET _korvel_doc 1 _korvel_name)
      list(GET _korvel_doc 2 _korvel_destination)
      execute_process(COMMAND ${KORVEL_GZIP} -9nc ${_korvel_source}
                      OUTPUT_FILE ${CMAKE_BINARY_DIR}/${_korvel_name})
      install(FILES ${CMAKE_BINARY_DIR}/${_korvel_name} DESTINATION ${_korvel_destination})
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
                 ${PROJECT_SOURCE_DIR}/packaging/debian/korvel.1)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KORVEL_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The oldest Node.js daemon.mjs runs on: fs.rmSync came with 14.14 (the
  # script also needs ES modules with node: imports, ?? and the HTTP
  # server's requestTimeout, all older).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs (>= 14.14)")
  # Debian's synopsis must not begin with the package's own name.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shared SSH for humans and AI agents, from the tray")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Korvel keeps a local session daemon running for you\n\
and shows its viewer, where people and AI agents share terminal sessions.\n\
It lives in the tray, and closing its window hides it while the sessions\n\
keep running.")
  # The daemon runs on the system's Node.js: daemon/node in the package
  # points at Debian's /usr/bin/node, whatever node the build machine has.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_node_link.cmake)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_installed_size.cmake)
endif()

include(CPack)
