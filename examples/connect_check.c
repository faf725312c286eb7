/*
 * connect_check: connect to a relay and say why it did not work.
 *
 *   connect_check [--compress] [--ca-file FILE] <relay_url>
 *
 * Prints "connected" (and whether the connection is compressed) and exits
 * 0, or prints the failure report of nostr_ws_connect_with_options on one
 * line and exits 1:
 *
 *   stage=tcp_connect system_error=111 resolver_error=0 http_status=0 verify_result=0 text=Connection refused
 *
 * No NOSTR_WS_CONNECT_DEBUG needed: the report is filled in either way.
 */
#include <nostr_websocket/nostr_websocket_tls.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  nostr_ws_connect_report_t report;
  memset(&report, 0, sizeof report);
  report.size = sizeof report;

  nostr_ws_options_t options;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.report = &report;

  const char *url = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--compress") == 0) {
      options.compression = 1;
    } else if (strcmp(argv[i], "--ca-file") == 0 && i + 1 < argc) {
      options.ca_file = argv[++i];
    } else {
      url = argv[i];
    }
  }
  if (url == NULL) {
    fprintf(stderr, "usage: %s [--compress] [--ca-file FILE] <relay_url>\n", argv[0]);
    return 2;
  }

  nostr_ws_client_t *ws = nostr_ws_connect_with_options(url, &options);
  if (ws == NULL) {
    printf("stage=%s system_error=%d resolver_error=%d http_status=%d verify_result=%ld text=%s\n",
           nostr_ws_stage_name(report.stage), report.system_error, report.resolver_error, report.http_status,
           report.verify_result, report.text);
    return 1;
  }
  printf("connected%s\n", nostr_ws_is_compressed(ws) == 1 ? " (compressed)" : "");
  nostr_ws_close(ws);
  return 0;
}
