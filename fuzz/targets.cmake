# The fuzz targets, shared by the libFuzzer build (fuzz/CMakeLists.txt) and
# the test suite, which builds each target with a replay main and runs it
# over the committed corpus and the inputs of past findings.
set(NOSTR_WS_FUZZ_TARGETS stream handshake url relay_message relay_view http_answer proxy)
set(NOSTR_WS_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
# The checking side of the targets: the test support's frame codec, which
# every target uses, and the stream target's oracle.
set(NOSTR_WS_FUZZ_CHECK_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/frames.cpp ${NOSTR_WS_FUZZ_DIR}/stream_oracle.cpp)

# The stream target checks the library's reader against wslay's frame
# decoder.
find_path(NOSTR_WS_WSLAY_INCLUDE_DIR wslay/wslay.h REQUIRED)
find_library(NOSTR_WS_WSLAY_LIBRARY wslay REQUIRED)

# nostr_ws_add_fuzz_checks(<name> <compile options>...): a static library of
# the checking side, built with the given options.
function(nostr_ws_add_fuzz_checks name)
  add_library(${name} STATIC ${NOSTR_WS_FUZZ_CHECK_SOURCES})
  target_compile_options(${name} PRIVATE ${NOSTR_WS_WARNINGS} ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_include_directories(${name} SYSTEM PRIVATE ${NOSTR_WS_WSLAY_INCLUDE_DIR})
  target_link_libraries(${name} PUBLIC ${NOSTR_WS_WSLAY_LIBRARY} OpenSSL::SSL OpenSSL::Crypto)
endfunction()

# nostr_ws_add_fuzz_replay(<target>): executable fuzz_<target>_replay and a
# ctest entry that replays fuzz/corpus/<target> and fuzz/regressions/<target>.
function(nostr_ws_add_fuzz_replay target)
  set(exe fuzz_${target}_replay)
  if(NOT TARGET nostr_ws_fuzz_replay_checks)
    nostr_ws_add_fuzz_checks(nostr_ws_fuzz_replay_checks)
  endif()
  add_executable(${exe} ${NOSTR_WS_FUZZ_DIR}/fuzz_${target}.cpp ${NOSTR_WS_FUZZ_DIR}/replay_main.cpp)
  # The targets drive the library's layers directly, by their private headers.
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${exe} PRIVATE ${NOSTR_WS_WARNINGS})
  target_link_libraries(${exe} PRIVATE nostr_ws_static nostr_ws_fuzz_replay_checks)
  set(inputs ${NOSTR_WS_FUZZ_DIR}/corpus/${target})
  if(EXISTS ${NOSTR_WS_FUZZ_DIR}/regressions/${target})
    list(APPEND inputs ${NOSTR_WS_FUZZ_DIR}/regressions/${target})
  endif()
  add_test(NAME fuzz_replay.${target} COMMAND ${exe} ${inputs})
  set_tests_properties(fuzz_replay.${target} PROPERTIES TIMEOUT 120)
endfunction()
