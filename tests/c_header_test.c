/* The public header compiles as C11, and every call links and keeps its
 * argument checks from plain C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nostr_websocket/nostr_websocket_tls.h"

static int delivered;
static void on_log(int level, const char *tag, const char *message, void *user_data) {
  (void)level;
  (void)tag;
  (void)message;
  /* Adds 1 only when the pointer registered with the callback comes back unchanged, so the final
     count checks user_data as well as delivery. */
  delivered += user_data == &delivered;
}

/* Returns from the enclosing function, so it fits only functions returning int, and the first
   failure ends the program with status 1. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

int main(void) {
  char buf[8];
  char *type = NULL;
  cJSON *tree = NULL;
  CHECK(nostr_ws_connect(NULL) == NULL);
  CHECK(nostr_ws_connect("http://relay/") == NULL);
  {
    nostr_ws_options_t options;
    memset(&options, 0, sizeof options);
    /* Set after the memset, which would otherwise wipe it back to zero. */
    options.size = sizeof options;
    options.compression = 1;
    options.ca_file = NULL;
    CHECK(nostr_ws_connect_with_options("http://relay/", &options) == NULL);
    CHECK(nostr_ws_connect_with_options(NULL, NULL) == NULL);
    CHECK(nostr_ws_is_compressed(NULL) == -1);
  }
  {
    nostr_ws_connect_report_t report;
    nostr_ws_options_t options;
    memset(&report, 0, sizeof report);
    report.size = sizeof report;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.report = &report;
    CHECK(nostr_ws_connect_with_options("http://relay/", &options) == NULL);
    /* The connect returned no client, so the report is the only way to learn the cause: here the
       http scheme is refused at the URL stage. */
    CHECK(report.stage == NOSTR_WS_STAGE_URL && strcmp(nostr_ws_stage_name(report.stage), "url") == 0);
    CHECK(report.text[0] != '\0');
  }
  {
    nostr_ws_connection_info_t info;
    cJSON *document = NULL;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CHECK(nostr_ws_get_connection_info(NULL, &info) == -1);
    /* A failed fetch must leave the caller's pointer NULL, so there is nothing to delete
       afterwards. */
    CHECK(nostr_ws_fetch_relay_info("http://relay/", NULL, 1000, &document) == -1 && document == NULL);
    CHECK(nostr_ws_fetch_relay_info("ws://relay/", NULL, 1000, NULL) == -1);
  }
  CHECK(nostr_ws_last_failure(NULL) == -1);
  CHECK(strcmp(nostr_ws_failure_name(NOSTR_WS_FAILURE_TIMEOUT), "timeout") == 0);
  CHECK(nostr_ws_close(NULL) == NOSTR_WS_ERR_INVALID);
  CHECK(nostr_ws_get_state(NULL) == -1);
  CHECK(nostr_ws_send_text(NULL, "x") == -1);
  CHECK(nostr_ws_ping(NULL) == -1);
  CHECK(nostr_ws_receive(NULL, buf, sizeof buf, 0) == -1);
  CHECK(nostr_ws_set_timeout(NULL, 1) == -1);
  CHECK(strcmp(nostr_ws_strerror(NOSTR_WS_ERR_PROTOCOL), "Protocol error") == 0);
  CHECK(nostr_relay_send_req(NULL, "s", NULL) == -1);
  CHECK(nostr_relay_send_event(NULL, NULL) == -1);
  CHECK(nostr_relay_send_close(NULL, "s") == -1);
  CHECK(nostr_parse_relay_message("[\"EOSE\",\"s\"]", &type, &tree) == NOSTR_WS_OK);
  CHECK(strcmp(type, "EOSE") == 0);
  /* On success the caller owns both results: the type string goes to free, the tree to
     cJSON_Delete. */
  free(type);
  cJSON_Delete(tree);
  CHECK(nostr_relay_send_auth(NULL, NULL) == -1);
  CHECK(nostr_relay_send_count(NULL, "s", NULL) == -1);
  {
    /* The doubled backslash keeps the escape as six characters in the JSON text, so decoding it is
       left to nostr_relay_unescape. */
    static const char text[] = "[\"CLOSED\",\"s\",\"rate-limited: caf\\u00e9\"]";
    nostr_relay_view_t view;
    char decoded[32];
    memset(&view, 0, sizeof view);
    view.size = sizeof view;
    /* The length leaves out the terminating NUL that sizeof counts. */
    CHECK(nostr_parse_relay_view(text, sizeof text - 1, &view) == NOSTR_WS_OK);
    CHECK(view.type == NOSTR_RELAY_MSG_CLOSED && view.prefix == NOSTR_RELAY_PREFIX_RATE_LIMITED);
    /* The view points into the input instead of holding a copy, so the text must outlive it.
       Offset 11 is the s: the bracket, the quoted CLOSED, the comma and the opening quote take up
       0 to 10. */
    CHECK(view.subscription_id.len == 1 && view.subscription_id.data == text + 11);
    /* The rest starts after the prefix, its colon and the space. Its nine raw characters decode to
       five bytes, three letters and a two-byte é, and the strcmp below relies on a terminator
       after them. */
    CHECK(nostr_relay_unescape(view.rest.data, view.rest.len, decoded, sizeof decoded) == 5);
    CHECK(strcmp(decoded, "caf\xC3\xA9") == 0);
    /* The view still holds CLOSED from the parse above, so this also shows that a failed parse
       resets the type. */
    CHECK(nostr_parse_relay_view("[]", 2, &view) == NOSTR_WS_ERR_PROTOCOL && view.type == NOSTR_RELAY_MSG_NONE);
  }
  nostr_set_log_callback(on_log, &delivered);
  nostr_set_log_level(5);
  /* A message at exactly the level set above must still be delivered. */
  nostr_log_emitf(5, "c", "%d", 1);
  nostr_set_log_callback(NULL, NULL);
  /* Exactly one delivery: a lost message or a repeated one both fail here. */
  CHECK(delivered == 1);
  CHECK(NOSTR_WS_CONNECTING == 0 && NOSTR_WS_CONNECTED == 1 && NOSTR_WS_CLOSING == 2);
  return 0;
}
