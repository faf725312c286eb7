#!/usr/bin/env bash
# Installs the built project into a scratch prefix, then builds a user's
# program against it with find_package and with pkg-config, and checks that
# the shared library exports only the public calls.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
lib=$(find "$work/prefix" -name 'libnostr_ws.so.*.*' | head -n 1)

expected="nostr_log_emitf nostr_log_vemitf nostr_parse_relay_message nostr_relay_send_close
nostr_relay_send_event nostr_relay_send_req nostr_set_log_callback nostr_set_log_level nostr_ws_close
nostr_ws_connect nostr_ws_connect_with_options nostr_ws_get_state nostr_ws_is_compressed nostr_ws_ping nostr_ws_receive nostr_ws_send_text nostr_ws_set_timeout
nostr_ws_strerror"
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ')
want=$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')
if [ "$exported" != "$want" ]; then
  echo "exported symbols differ:"; echo " got:  $exported"; echo " want: $want"; exit 1
fi

cmake -S "$source_dir/tests/packaging" -B "$work/cmake-consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cmake-consumer/consumer" | grep -qx Success

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/packaging/consumer.c" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs nostr_ws)
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc-consumer" | grep -qx Success
echo "packaging ok"
