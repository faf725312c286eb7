# The version lives in two places that must agree: project(VERSION) for the
# build, the package and the SONAME, and the macros in the public header for
# programs that compile against it. A release that changes one and not the
# other stops at configure time.
file(STRINGS ${PROJECT_SOURCE_DIR}/nostr_websocket/nostr_websocket_tls.h nostr_ws_version_lines
     REGEX "^#define NOSTR_WS_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part MAJOR MINOR PATCH STRING)
  set(nostr_ws_header_${part} "")
  foreach(line IN LISTS nostr_ws_version_lines)
    if(line MATCHES "^#define NOSTR_WS_VERSION_${part} +\"?([0-9.]+)\"?")
      set(nostr_ws_header_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
if(NOT nostr_ws_header_MAJOR STREQUAL PROJECT_VERSION_MAJOR
   OR NOT nostr_ws_header_MINOR STREQUAL PROJECT_VERSION_MINOR
   OR NOT nostr_ws_header_PATCH STREQUAL PROJECT_VERSION_PATCH
   OR NOT nostr_ws_header_STRING STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "nostr_websocket_tls.h says version ${nostr_ws_header_MAJOR}.${nostr_ws_header_MINOR}."
                      "${nostr_ws_header_PATCH} (\"${nostr_ws_header_STRING}\"), the project ${PROJECT_VERSION}")
endif()

# Before 1.0 every minor release may break the interface, so the SONAME and
# the CMake package's compatibility rule both change with the minor version:
# libnostr_ws.so.0.2 and find_package(nostr_ws 0.2) go together, 0.3 is a
# different library. From 1.0 on, the major version alone.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(NOSTR_WS_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(NOSTR_WS_COMPATIBILITY SameMinorVersion)
else()
  set(NOSTR_WS_SOVERSION ${PROJECT_VERSION_MAJOR})
  set(NOSTR_WS_COMPATIBILITY SameMajorVersion)
endif()
