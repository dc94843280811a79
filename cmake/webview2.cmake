# The WebView2 SDK: WebView2.h to compile against and WebView2Loader.dll to
# ship beside korvel.exe, with the SDK's licence. By default the pinned
# package is restored with the .NET SDK into the build tree at configure time,
# in locked mode: webview2/packages.lock.json holds the package's content
# hash, and a package that differs fails the restore. KORVEL_WEBVIEW2_DIR
# points at an unpacked copy of the package instead.
#
# Defines the interface target korvel_webview2 (the SDK's headers),
# KORVEL_WEBVIEW2_LOADER (the x64 loader DLL) and KORVEL_WEBVIEW2_LICENSE
# (the SDK's licence text, which the loader ships with).
# Another version needs another lock file: restore restore.csproj once
# without --locked-mode and keep the packages.lock.json it writes.
set(KORVEL_WEBVIEW2_VERSION 1.0.4314.35)
set(KORVEL_WEBVIEW2_DIR "" CACHE PATH
    "An unpacked Microsoft.Web.WebView2 package to build against instead of restoring one")

if(KORVEL_WEBVIEW2_DIR)
  set(_korvel_webview2_package ${KORVEL_WEBVIEW2_DIR})
else()
  set(_korvel_restore_dir ${CMAKE_BINARY_DIR}/webview2)
  set(_korvel_webview2_package
      ${_korvel_restore_dir}/packages/microsoft.web.webview2/${KORVEL_WEBVIEW2_VERSION})
  if(NOT EXISTS ${_korvel_webview2_package}/build/native/include/WebView2.h)
    find_program(KORVEL_DOTNET dotnet)
    if(NOT KORVEL_DOTNET)
      message(FATAL_ERROR "The Windows build needs the .NET SDK (dotnet) to restore the WebView2 "
                          "SDK, or -DKORVEL_WEBVIEW2_DIR=<an unpacked Microsoft.Web.WebView2 package>.")
    endif()
    message(STATUS "Restoring Microsoft.Web.WebView2 ${KORVEL_WEBVIEW2_VERSION}")
    foreach(_korvel_file restore.csproj packages.lock.json)
      configure_file(${CMAKE_CURRENT_LIST_DIR}/webview2/${_korvel_file}
                     ${_korvel_restore_dir}/${_korvel_file} COPYONLY)
    endforeach()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
              DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
              ${KORVEL_DOTNET} restore restore.csproj --packages packages --locked-mode
              -p:KorvelWebView2Version=${KORVEL_WEBVIEW2_VERSION}
      WORKING_DIRECTORY ${_korvel_restore_dir}
      RESULT_VARIABLE _korvel_restore_status
      OUTPUT_VARIABLE _korvel_restore_output
      ERROR_VARIABLE _korvel_restore_output)
    if(NOT _korvel_restore_status EQUAL 0)
      # A refused package is left unpacked all the same; gone, it is not
      # mistaken for a good one at the next configure.
      file(REMOVE_RECURSE ${_korvel_restore_dir}/packages)
      message(FATAL_ERROR "dotnet restore of Microsoft.Web.WebView2 ${KORVEL_WEBVIEW2_VERSION} "
                          "failed (${_korvel_restore_status}):\n${_korvel_restore_output}")
    endif()
  endif()
endif()

set(_korvel_webview2_native ${_korvel_webview2_package}/build/native)
set(KORVEL_WEBVIEW2_LOADER ${_korvel_webview2_native}/x64/WebView2Loader.dll)
set(KORVEL_WEBVIEW2_LICENSE ${_korvel_webview2_package}/LICENSE.txt)
foreach(_korvel_file build/native/include/WebView2.h build/native/x64/WebView2Loader.dll
        LICENSE.txt)
  if(NOT EXISTS ${_korvel_webview2_package}/${_korvel_file})
    message(FATAL_ERROR "No ${_korvel_file} in the WebView2 SDK package at "
                        "${_korvel_webview2_package}")
  endif()
endforeach()

if(NOT TARGET korvel_webview2)
  add_library(korvel_webview2 INTERFACE)
  # Our shim first: WebView2.h asks for EventToken.h, which mingw-w64 names
  # in lower case.
  target_include_directories(korvel_webview2 SYSTEM INTERFACE
    ${CMAKE_CURRENT_LIST_DIR}/webview2/include ${_korvel_webview2_native}/include)
  # Its licence asks that the loader be redistributed with the licence text.
  install(FILES ${KORVEL_WEBVIEW2_LICENSE} DESTINATION . RENAME LICENSE-WebView2.txt)
endif()
