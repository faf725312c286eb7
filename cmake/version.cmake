# Before 1.0 every minor release may break the interface, so the SONAME and
# the CMake package's compatibility rule both change with the minor version:
# libnostr_ws.so.0.3 and find_package(nostr_ws 0.3) go together, 0.4 will be
# a different library. From 1.0 on, the major version alone.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(NOSTR_WS_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(NOSTR_WS_COMPATIBILITY SameMinorVersion)
else()
  set(NOSTR_WS_SOVERSION ${PROJECT_VERSION_MAJOR})
  set(NOSTR_WS_COMPATIBILITY SameMajorVersion)
endif()
