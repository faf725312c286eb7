// What a failed connect hands back to its caller: the stage that failed,
// the numbers behind the cause and one line for a person, written into the
// caller's nostr_ws_connect_report_t. Filled whether diagnostics are on or
// not; the diagnostic lines name the same causes with the same texts.
#ifndef NOSTR_WS_CONNECT_REPORT_H
#define NOSTR_WS_CONNECT_REPORT_H

#include "nostr_websocket/nostr_websocket_tls.h"

namespace nostr_ws_detail {

// The numbers of one failure; those that do not apply stay 0.
struct ConnectFailure {
  int stage = NOSTR_WS_STAGE_NONE;
  int system_error = 0;
  int resolver_error = 0;
  int http_status = 0;
  long verify_result = 0;
};

class ConnectReport {
 public:
  // Clears `out` for this connect; null keeps nothing.
  explicit ConnectReport(nostr_ws_connect_report_t *out);
  ConnectReport(const ConnectReport &) = delete;
  ConnectReport &operator=(const ConnectReport &) = delete;

  // Records a failure with its text (printf format). A later failure of the
  // same connect replaces an earlier one: when several addresses are tried,
  // the report tells of the last.
  void fail(const ConnectFailure &failure, const char *format, ...) __attribute__((format(printf, 3, 4)));

  // True once a failure was recorded.
  bool failed() const { return failed_; }

 private:
  nostr_ws_connect_report_t *out_;
  bool failed_ = false;
};

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_CONNECT_REPORT_H
