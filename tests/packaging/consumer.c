/* A user's program, built against the installed library. */
#include <nostr_websocket/nostr_websocket_tls.h>
#include <stdio.h>

int main(void) {
  puts(nostr_ws_strerror(NOSTR_WS_OK));
  return nostr_ws_connect("ftp://nowhere/") == NULL ? 0 : 1;
}
