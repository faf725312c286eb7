/* A user's program, built against the installed library. */
#include <nostr_websocket/nostr_websocket_tls.h>
#include <stdio.h>

#if NOSTR_WS_VERSION_MAJOR != 0 || NOSTR_WS_VERSION_MINOR < 2
#error "the version macros are missing or wrong"
#endif

/* Prints a status text and the version, then exits with 0 only if connecting to a URL with an
   unsupported scheme returns NULL. */
int main(void) {
  puts(nostr_ws_strerror(NOSTR_WS_OK));
  printf("%d.%d.%d %s\n", NOSTR_WS_VERSION_MAJOR, NOSTR_WS_VERSION_MINOR, NOSTR_WS_VERSION_PATCH,
         NOSTR_WS_VERSION_STRING);
  return nostr_ws_connect("ftp://nowhere/") == NULL ? 0 : 1;
}
