# Stops the build when frontend/index.html says one of the boot page's texts
# otherwise than src/shell/boot_texts.h, which the native window draws: the
# page's initial status line, Retry and hint, and every status text its
# script sets. Run as
#   cmake -DTEXTS=<boot_texts.h> -DPAGE=<index.html> -DSTAMP=<file> -P check_boot_texts.cmake
cmake_minimum_required(VERSION 3.20)
file(READ "${TEXTS}" texts)
file(READ "${PAGE}" page)

# Without the statements' semicolons, which would split the list.
string(REGEX MATCHALL "inline constexpr std::string_view k[A-Za-z]+ = \"[^\"]*\"" entries
  "${texts}")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^inline constexpr std::string_view (k[A-Za-z]+) = \"([^\"]*)\"$" "\\1"
    name "${entry}")
  string(REGEX REPLACE "^inline constexpr std::string_view (k[A-Za-z]+) = \"([^\"]*)\"$" "\\2"
    value "${entry}")
  # The header's only escape is a backslash's.
  string(REPLACE "\\\\" "\\" value "${value}")
  set(${name} "${value}")
endforeach()
foreach(name kStarting kConnecting kFailed kRetry kHintBefore kUsualLogFile kHintAfter)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "${TEXTS} no longer defines ${name} as a plain string")
  endif()
endforeach()

set(problems "")
# The text between the opening tag of the element with `id` and its end.
function(expect_element id tag expected)
  string(REGEX MATCH "<${tag} id=\"${id}\"[^>]*>[^<]*</${tag}>" element "${page}")
  string(REGEX REPLACE "^<[^>]*>([^<]*)</${tag}>$" "\\1" shown "${element}")
  if(NOT shown STREQUAL expected)
    set(problems "${problems}\n  #${id} shows \"${shown}\" where the window says \"${expected}\""
      PARENT_SCOPE)
  endif()
endfunction()
expect_element(status div "${kStarting}")
expect_element(retry button "${kRetry}")
expect_element(hint div "${kHintBefore}${kUsualLogFile}${kHintAfter}")

# Every status the script shows is one of the window's, and each of those is
# shown.
string(REGEX MATCHALL "status\\.textContent = \"[^\"]*\"" assignments "${page}")
set(shown_texts "")
foreach(assignment IN LISTS assignments)
  string(REGEX REPLACE "^status\\.textContent = \"([^\"]*)\"$" "\\1" shown "${assignment}")
  list(APPEND shown_texts "${shown}")
  if(NOT shown STREQUAL kStarting AND NOT shown STREQUAL kConnecting AND
     NOT shown STREQUAL kFailed)
    set(problems "${problems}\n  the script shows \"${shown}\", which the window never says")
  endif()
endforeach()
foreach(expected IN ITEMS "${kStarting}" "${kConnecting}" "${kFailed}")
  if(NOT expected IN_LIST shown_texts)
    set(problems "${problems}\n  the script never shows \"${expected}\"")
  endif()
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${PAGE} and ${TEXTS} disagree:${problems}")
endif()
file(TOUCH "${STAMP}")
