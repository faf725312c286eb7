/*
 * follow_live: print new notes as a relay receives them, until Ctrl-C.
 *
 *   follow_live <relay_url> [pubkey_hex]
 *
 * Subscribes to kind-1 notes (of one author when a key is given) from now
 * on, and prints each note's content on its own line. The relay's pings are
 * answered inside nostr_ws_receive. A receive that times out looks the same
 * as one on a connection that is gone, so after 5 quiet receives the program
 * sends a ping of its own: when that cannot be written, the connection is
 * lost (exit status 1). SIGINT (or SIGTERM) ends the subscription with CLOSE
 * and closes the connection with a close frame; exit status 0.
 */
#define _POSIX_C_SOURCE 200809L /* sigaction */

#include <nostr_websocket/nostr_websocket_tls.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signo) {
  (void)signo;
  stop_requested = 1;
}

static char message[262144];

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <relay_url> [pubkey_hex]\n", argv[0]);
    return 2;
  }
  /* The handler only sets a flag: the loop below sees it within a second,
   * because every receive waits at most that long. */
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  nostr_ws_client_t *ws = nostr_ws_connect(argv[1]);
  if (ws == NULL) {
    fprintf(stderr, "cannot connect to %s (NOSTR_WS_CONNECT_DEBUG=1 tells why)\n", argv[1]);
    return 1;
  }

  /* "limit":0 asks for no stored events: only what arrives from now on. */
  cJSON *filter = cJSON_CreateObject();
  cJSON *kinds = cJSON_AddArrayToObject(filter, "kinds");
  cJSON_AddItemToArray(kinds, cJSON_CreateNumber(1));
  if (argc > 2) {
    cJSON *authors = cJSON_AddArrayToObject(filter, "authors");
    cJSON_AddItemToArray(authors, cJSON_CreateString(argv[2]));
  }
  cJSON_AddNumberToObject(filter, "limit", 0);
  int rc = nostr_relay_send_req(ws, "live", filter);
  cJSON_Delete(filter);
  if (rc != NOSTR_WS_OK) {
    fprintf(stderr, "REQ not sent: %s\n", nostr_ws_strerror(rc));
    nostr_ws_close(ws);
    return 1;
  }

  int status = 0;
  int quiet_reads = 0;
  while (!stop_requested) {
    int n = nostr_ws_receive(ws, message, sizeof message, 1000);
    if (n < 0) {
      /* A quiet second, a frame that was not for us, or a dead connection
       * (then each call fails at once, and the pings come sooner). */
      if (nostr_ws_get_state(ws) != NOSTR_WS_CONNECTED || (++quiet_reads % 5 == 0 && nostr_ws_ping(ws) != 0)) {
        fprintf(stderr, "connection lost\n");
        status = 1;
        break;
      }
      continue;
    }
    quiet_reads = 0;
    char *type = NULL;
    cJSON *array = NULL;
    if (nostr_parse_relay_message(message, &type, &array) != NOSTR_WS_OK)
      continue; /* a pong, say */
    if (strcmp(type, "EVENT") == 0) {
      const cJSON *content = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(array, 2), "content");
      if (cJSON_IsString(content))
        printf("%s\n", content->valuestring);
    } else if (strcmp(type, "EOSE") == 0) {
      printf("live: waiting for new notes (Ctrl-C to stop)\n");
    } else if (strcmp(type, "CLOSED") == 0) {
      fprintf(stderr, "the relay ended the subscription\n");
      status = 1;
      stop_requested = 1;
    }
    fflush(stdout); /* show each line at once, also through a pipe */
    free(type);
    cJSON_Delete(array);
  }

  if (status == 0) {
    nostr_relay_send_close(ws, "live");
    printf("closed\n");
  }
  nostr_ws_close(ws); /* sends the close frame while still connected */
  return status;
}
