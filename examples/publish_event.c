/*
 * publish_event: send a signed event to a relay and wait for its verdict.
 *
 *   publish_event <relay_url> [event.json | -]
 *
 * Reads one event, already signed elsewhere (id, pubkey, created_at, kind,
 * tags, content, sig), from the file or from standard input, sends
 * ["EVENT", event] and waits up to 10 s for the relay's ["OK", id, accepted,
 * message]. Exit status 0 when the relay accepted the event.
 */
#include <nostr_websocket/nostr_websocket_tls.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char message[65536];

/* The whole stream as a NUL-terminated string (caller frees), or NULL. */
static char *read_all(FILE *in) {
  size_t size = 0, capacity = 4096;
  char *text = malloc(capacity);
  while (text != NULL) {
    size += fread(text + size, 1, capacity - size - 1, in);
    if (size + 1 < capacity)
      break; /* end of file or an error */
    char *bigger = realloc(text, capacity * 2);
    if (bigger == NULL)
      free(text);
    text = bigger;
    capacity *= 2;
  }
  if (text != NULL)
    text[size] = '\0';
  return text;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <relay_url> [event.json | -]\n", argv[0]);
    return 2;
  }
  FILE *in = argc > 2 && strcmp(argv[2], "-") != 0 ? fopen(argv[2], "r") : stdin;
  if (in == NULL) {
    perror(argv[2]);
    return 2;
  }
  char *text = read_all(in);
  if (in != stdin)
    fclose(in);
  cJSON *event = text != NULL ? cJSON_Parse(text) : NULL;
  free(text);
  const cJSON *id = cJSON_GetObjectItemCaseSensitive(event, "id");
  if (!cJSON_IsString(id)) {
    fprintf(stderr, "the input is not a signed event (no \"id\")\n");
    cJSON_Delete(event);
    return 2;
  }

  nostr_ws_client_t *ws = nostr_ws_connect(argv[1]);
  if (ws == NULL) {
    fprintf(stderr, "cannot connect to %s (NOSTR_WS_CONNECT_DEBUG=1 tells why)\n", argv[1]);
    cJSON_Delete(event);
    return 1;
  }
  int accepted = -1; /* -1: no answer yet */
  if (nostr_relay_send_event(ws, event) != NOSTR_WS_OK) {
    fprintf(stderr, "the event could not be sent\n");
    accepted = 0;
  }

  /* Other messages (NOTICE, AUTH, pongs) may come first; only the OK for
   * this event's id ends the wait. */
  for (int reads = 0; accepted < 0 && reads < 10; ++reads) {
    if (nostr_ws_receive(ws, message, sizeof message, 1000) < 0) {
      if (nostr_ws_get_state(ws) != NOSTR_WS_CONNECTED)
        break;
      continue;
    }
    char *type = NULL;
    cJSON *array = NULL;
    if (nostr_parse_relay_message(message, &type, &array) != NOSTR_WS_OK)
      continue;
    const cJSON *ok_id = cJSON_GetArrayItem(array, 1);
    if (strcmp(type, "OK") == 0 && cJSON_IsString(ok_id) && strcmp(ok_id->valuestring, id->valuestring) == 0) {
      const cJSON *why = cJSON_GetArrayItem(array, 3);
      accepted = cJSON_IsTrue(cJSON_GetArrayItem(array, 2));
      printf("%s %s%s%s\n", accepted ? "accepted" : "rejected", id->valuestring,
             cJSON_IsString(why) && why->valuestring[0] ? ": " : "", cJSON_IsString(why) ? why->valuestring : "");
    }
    free(type);
    cJSON_Delete(array);
  }
  if (accepted < 0)
    fprintf(stderr, "no answer from the relay for %s\n", id->valuestring);

  cJSON_Delete(event);
  nostr_ws_close(ws);
  return accepted == 1 ? 0 : 1;
}
