# shellcheck shell=bash
# Sourced by the shell tests: what a test does when a program it needs is
# not installed. A developer who runs one test without the program gets a
# skip (exit 77, the tests' SKIP_RETURN_CODE) that names it; with
# NOSTR_WS_REQUIRE_ALL_TOOLS=1, as ./scripts/test (and so CI) sets it, the
# test fails instead: there a missing program is a broken setup, never a pass.
#
#   require_tool lintian            the program, or skip/fail
#   require_tool clang++-14 clang++ the first of these names that is installed
#   tool=$(first_tool clang++-14 clang++)

first_tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then
      command -v "$name"
      return 0
    fi
  done
  return 1
}

missing_tool() {
  local what="$*"
  if [ "${NOSTR_WS_REQUIRE_ALL_TOOLS:-0}" = 1 ]; then
    echo "FAILED: $what is not installed (./scripts/setup installs it; NOSTR_WS_REQUIRE_ALL_TOOLS=1)" >&2
    exit 1
  fi
  echo "SKIPPED: $what is not installed (./scripts/setup installs it)" >&2
  exit 77
}

require_tool() {
  first_tool "$@" >/dev/null && return 0
  local what=$1
  shift
  [ $# -eq 0 ] || what="$what (or $*)"
  missing_tool "$what"
}
