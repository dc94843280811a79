# The hardening every shipped build gets, and what makes two builds of the
# same commit give the same bytes.
#
# Linux: what Debian's dpkg-buildflags give every package (stack protector,
# fortified libc calls, stack-clash and control-flow protection, PIE, a
# read-only relocation table bound at start); hardening-check reads it back.
# Windows: ASLR with high entropy, DEP, and the stack protector with
# mingw-w64's runtime for it (libssp, linked statically with the rest).
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
if(WIN32)
  # Naming the protector at the link as well makes the driver add libssp.
  add_link_options(-fstack-protector-strong LINKER:--dynamicbase LINKER:--nxcompat
                   LINKER:--high-entropy-va)
else()
  add_compile_options(-fstack-clash-protection -fcf-protection -Wformat -Werror=format-security)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  # Fortification needs the optimiser (a Debug build warns without it), and
  # the sanitizers' own checks of the same calls do the job there.
  if(NOT KORVEL_SANITIZE)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
endif()

# No build folder in the binaries: debug information and __FILE__ name the
# source tree as "." and the build tree as "build", wherever they are. The
# later map wins where both match (a build tree inside the source tree).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
if(WIN32)
  # A PE file carries its link time unless told not to.
  add_link_options(LINKER:--no-insert-timestamp)
endif()
