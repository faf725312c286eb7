#!/usr/bin/env bash
# The shared library's dynamic symbol table holds exactly the calls the public
# header declares with NOSTR_WS_API: none missing, and nothing else defined
# (no internal name, no instance of the C++ runtime's templates).
# Usage: exported_symbols.sh <libnostr_ws.so> <nostr_websocket_tls.h>
set -euo pipefail
lib=$1
header=$2
# shellcheck source=tests/support/tools.sh
source "$(dirname "$0")/../support/tools.sh"
require_tool nm

declared=$(sed -n 's/^NOSTR_WS_API[^(]*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
[ -n "$declared" ] || { echo "no NOSTR_WS_API declaration found in $header" >&2; exit 1; }
exported=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)

if [ "$exported" != "$declared" ]; then
  echo "exported symbols of $lib differ from the calls declared in $header:" >&2
  diff <(echo "$declared") <(echo "$exported") | sed -n 's/^< /  declared, not exported: /p; s/^> /  exported, not declared: /p' >&2
  exit 1
fi
