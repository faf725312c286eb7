/*
 * fetch_latest: print the contents of an author's latest events.
 *
 *   fetch_latest <relay_url> <pubkey_hex> [count]
 *
 * Sends one REQ for the author's newest `count` events (10 by default), prints
 * each one as it arrives (a header line, then its content), and stops when
 * the relay says it has sent all it has (EOSE). Exit status 0 after EOSE.
 */
#include <nostr_websocket/nostr_websocket_tls.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Room for one relay message; a bigger event is dropped by the library and
 * the call returns -1. */
static char message[262144];

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <relay_url> <pubkey_hex> [count]\n", argv[0]);
    return 2;
  }
  const int count = argc > 3 ? atoi(argv[3]) : 10;

  nostr_ws_client_t *ws = nostr_ws_connect(argv[1]);
  if (ws == NULL) {
    fprintf(stderr, "cannot connect to %s (NOSTR_WS_CONNECT_DEBUG=1 tells why)\n", argv[1]);
    return 1;
  }

  /* {"authors":[pubkey],"limit":count}: relays answer newest first. */
  cJSON *filter = cJSON_CreateObject();
  cJSON *authors = cJSON_AddArrayToObject(filter, "authors");
  cJSON_AddItemToArray(authors, cJSON_CreateString(argv[2]));
  cJSON_AddNumberToObject(filter, "limit", count);
  int rc = nostr_relay_send_req(ws, "latest", filter);
  cJSON_Delete(filter); /* the library copied what it needed */
  if (rc != NOSTR_WS_OK) {
    fprintf(stderr, "REQ not sent: %s\n", nostr_ws_strerror(rc));
    nostr_ws_close(ws);
    return 1;
  }

  int events = 0;
  int done = 0;
  int quiet_reads = 0;
  while (!done) {
    /* Each call waits at most 5 s for data; a relay that stays silent for
     * 30 s in a row is given up on. */
    int n = nostr_ws_receive(ws, message, sizeof message, 5000);
    if (n < 0) {
      if (nostr_ws_get_state(ws) != NOSTR_WS_CONNECTED || ++quiet_reads == 6)
        break;
      continue;
    }
    quiet_reads = 0;
    char *type = NULL;
    cJSON *array = NULL;
    if (nostr_parse_relay_message(message, &type, &array) != NOSTR_WS_OK)
      continue; /* not a relay message */

    if (strcmp(type, "EVENT") == 0) {
      const cJSON *event = cJSON_GetArrayItem(array, 2);
      const cJSON *kind = cJSON_GetObjectItemCaseSensitive(event, "kind");
      const cJSON *created_at = cJSON_GetObjectItemCaseSensitive(event, "created_at");
      const cJSON *content = cJSON_GetObjectItemCaseSensitive(event, "content");
      if (cJSON_IsNumber(kind) && cJSON_IsNumber(created_at) && cJSON_IsString(content)) {
        ++events;
        printf("--- kind %d, created_at %.0f\n%s\n", kind->valueint, created_at->valuedouble, content->valuestring);
      }
    } else if (strcmp(type, "EOSE") == 0) {
      done = 1;
    } else if (strcmp(type, "CLOSED") == 0 || strcmp(type, "NOTICE") == 0) {
      const cJSON *text = cJSON_GetArrayItem(array, strcmp(type, "CLOSED") == 0 ? 2 : 1);
      fprintf(stderr, "%s: %s\n", type, cJSON_IsString(text) ? text->valuestring : "");
      done = strcmp(type, "CLOSED") == 0 ? -1 : 0;
    }
    free(type);
    cJSON_Delete(array);
  }

  printf("%d events\n", events);
  nostr_relay_send_close(ws, "latest"); /* polite: end the subscription, then the connection */
  nostr_ws_close(ws);
  return done == 1 ? 0 : 1;
}
