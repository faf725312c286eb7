# Debian packages through CPack (`cpack -G DEB` in a build directory), one
# per install component:
#   libnostr-ws<SOVERSION>  the shared library, licence and changelog
#   libnostr-ws-dev         headers (C and C++), static library, CMake package, pkg-config
#                           files, nostr_ws(3), nostr_ws_cpp(3)
#   nostr-ws-probe          test_ws_raw and test_ws_raw(1)
# Dependencies on other packages are computed from the binaries
# (dpkg-shlibdeps, from dpkg-dev); the ones between these three come from
# the component dependencies below. Each package carries its copyright file
# and changelog in /usr/share/doc/<package>, its man pages compressed and
# its binaries stripped; lintian finds no error in them.
# The first line of each package's description is its synopsis; CPack
# indents the others by one space. No
# CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put that one line above
# all three descriptions, as their common synopsis.
set(CPACK_PACKAGE_NAME nostr-ws)
set(CPACK_PACKAGE_VENDOR "nostr_ws")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development probe)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_PROBE_DEPENDS runtime)

set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "nostr_ws maintainers <maintainers@nostr-ws.invalid>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs inside each component's staging folder; the probe's
# library is in the runtime component's one, beside it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libnostr-ws${NOSTR_WS_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "blocking WebSocket client library for Nostr relays
A small blocking WebSocket client for Nostr relays with a plain C API:
ws:// over TCP, wss:// over OpenSSL 3 with certificate and host name
verification, REQ/EVENT/CLOSE helpers on cJSON trees and a log sink.
MIT licence.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# ldconfig runs through dpkg's trigger, as Debian wants it. CPack also
# writes a postinst and postrm that call ldconfig for a library under
# /usr/lib (lintian warns maintscript-calls-ldconfig): redundant, harmless,
# and better than empty scripts of our own in their place.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
# Control files and directories get Debian's modes (0644, scripts and
# directories 0755), not the ones the checkout's or the build's umask gave
# them: under umask 002 git writes the triggers file 0664, which lintian
# rejects, and directories come out group-writable.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libnostr-ws-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The header includes cJSON's; pkg-config's nostr_ws and the CMake package
# require cJSON, OpenSSL, zlib and libsecp256k1 (the static library links
# it), and the CMake package finds cJSON and libsecp256k1 through
# pkg-config. The runtime package's libsecp256k1-1 comes from
# dpkg-shlibdeps, like its other libraries.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libcjson-dev, libssl-dev (>= 3.0), zlib1g-dev, libsecp256k1-dev (>= 0.2), pkg-config | pkgconf")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files of the nostr_ws WebSocket client for Nostr relays
The C header nostr_websocket/nostr_websocket_tls.h and the header-only
C++20 layer nostr_websocket/nostr_ws.hpp, the static library, the CMake
package (find_package(nostr_ws)), the pkg-config files nostr_ws and
nostr_ws_static, and the manual pages nostr_ws(3) for the C API and
nostr_ws_cpp(3) for the C++ layer.")

set(CPACK_DEBIAN_PROBE_PACKAGE_NAME nostr-ws-probe)
set(CPACK_DEBIAN_PROBE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROBE_DESCRIPTION "probe that checks whether a Nostr relay answers a subscription
Subscribes to one author's recent events on a relay, counts them until the
relay reports the end of its stored events (EOSE) and tells whether and how
the relay answered. See test_ws_raw(1).")

# The copyright file (the licence under a short header) and the Debian
# changelog, in each package's own documentation directory.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE nostr_ws_license)
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
  "nostr_ws: a blocking WebSocket client for Nostr relays\n\nFiles: *\nLicense: MIT\n\n${nostr_ws_license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND sh -c "'${NOSTR_WS_GZIP}' -9n -c '${PROJECT_BINARY_DIR}/debian/changelog' > '${PROJECT_BINARY_DIR}/debian/changelog.gz'"
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(nostr_ws_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component runtime development probe)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME} COMPONENT ${component})
endforeach()

include(CPack)
