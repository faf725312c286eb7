# The fuzz targets, shared by the libFuzzer build (fuzz/CMakeLists.txt) and
# the test suite, which builds each target with a replay main and runs it
# over the committed corpus and the inputs of past findings.
set(NOSTR_WS_FUZZ_TARGETS stream handshake url relay_message)
set(NOSTR_WS_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# nostr_ws_add_fuzz_replay(<target>): executable fuzz_<target>_replay and a
# ctest entry that replays fuzz/corpus/<target> and fuzz/regressions/<target>.
function(nostr_ws_add_fuzz_replay target)
  set(exe fuzz_${target}_replay)
  add_executable(${exe} ${NOSTR_WS_FUZZ_DIR}/fuzz_${target}.cpp ${NOSTR_WS_FUZZ_DIR}/replay_main.cpp)
  target_compile_options(${exe} PRIVATE ${NOSTR_WS_WARNINGS})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE nostr_ws_static)
  set(inputs ${NOSTR_WS_FUZZ_DIR}/corpus/${target})
  if(EXISTS ${NOSTR_WS_FUZZ_DIR}/regressions/${target})
    list(APPEND inputs ${NOSTR_WS_FUZZ_DIR}/regressions/${target})
  endif()
  add_test(NAME fuzz_replay.${target} COMMAND ${exe} ${inputs})
  set_tests_properties(fuzz_replay.${target} PROPERTIES TIMEOUT 120)
endfunction()
