#!/usr/bin/env bash
# Runs a test command through a program that may not be installed:
#   with_tool.sh "valgrind" -q --error-exitcode=1 ./soak_test
#   with_tool.sh "clang++-14 clang++" -std=c++20 -fsyntax-only header_test.cpp
# runs the first installed of the names with the arguments. When none is,
# the test is skipped or, under NOSTR_WS_REQUIRE_ALL_TOOLS=1, fails (tools.sh).
set -euo pipefail
# shellcheck source=tests/support/tools.sh
source "$(dirname "$0")/tools.sh"
read -r -a names <<<"$1"
shift
require_tool "${names[@]}"
exec "$(first_tool "${names[@]}")" "$@"
