# The WebView2 SDK: WebView2.h to compile against and WebView2Loader.dll to
# ship beside korvel.exe. By default the pinned package is restored with the
# .NET SDK into the build tree at configure time; KORVEL_WEBVIEW2_DIR points
# at an unpacked copy of the package instead.
#
# Defines the interface target korvel_webview2 (the SDK's headers) and
# KORVEL_WEBVIEW2_LOADER (the x64 loader DLL).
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
    configure_file(${CMAKE_CURRENT_LIST_DIR}/webview2/restore.csproj
                   ${_korvel_restore_dir}/restore.csproj COPYONLY)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
              DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
              ${KORVEL_DOTNET} restore restore.csproj --packages packages
              -p:KorvelWebView2Version=${KORVEL_WEBVIEW2_VERSION}
      WORKING_DIRECTORY ${_korvel_restore_dir}
      RESULT_VARIABLE _korvel_restore_status
      OUTPUT_VARIABLE _korvel_restore_output
      ERROR_VARIABLE _korvel_restore_output)
    if(NOT _korvel_restore_status EQUAL 0)
      message(FATAL_ERROR "dotnet restore of Microsoft.Web.WebView2 ${KORVEL_WEBVIEW2_VERSION} "
                          "failed (${_korvel_restore_status}):\n${_korvel_restore_output}")
    endif()
  endif()
endif()

set(_korvel_webview2_native ${_korvel_webview2_package}/build/native)
set(KORVEL_WEBVIEW2_LOADER ${_korvel_webview2_native}/x64/WebView2Loader.dll)
foreach(_korvel_file include/WebView2.h x64/WebView2Loader.dll)
  if(NOT EXISTS ${_korvel_webview2_native}/${_korvel_file})
    message(FATAL_ERROR "No build/native/${_korvel_file} in the WebView2 SDK package at "
                        "${_korvel_webview2_package}")
  endif()
endforeach()

if(NOT TARGET korvel_webview2)
  add_library(korvel_webview2 INTERFACE)
  # Our shim first: WebView2.h asks for EventToken.h, which mingw-w64 names
  # in lower case.
  target_include_directories(korvel_webview2 SYSTEM INTERFACE
    ${CMAKE_CURRENT_LIST_DIR}/webview2/include ${_korvel_webview2_native}/include)
endif()
