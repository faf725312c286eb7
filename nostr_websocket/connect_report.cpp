// The connect failure report.
#include "nostr_websocket/connect_report.h"

#include <cstdarg>
#include <cstdio>

namespace nostr_ws_detail {

namespace {

// Only the first byte of the text is written, which makes it an empty string; the bytes behind it
// keep what they held.
void clear(nostr_ws_connect_report_t &out) {
  out.stage = NOSTR_WS_STAGE_NONE;
  out.system_error = 0;
  out.resolver_error = 0;
  out.http_status = 0;
  out.verify_result = 0;
  out.text[0] = '\0';
}

}  // namespace

ConnectReport::ConnectReport(nostr_ws_connect_report_t *out) : out_(out) {
  if (out_ != nullptr) {
    clear(*out_);
  }
}

void ConnectReport::fail(const ConnectFailure &failure, const char *format, ...) {
  // Set before the null test, so failed() also works for a caller who wants no report.
  failed_ = true;
  if (out_ == nullptr) {
    return;
  }
  out_->stage = failure.stage;
  out_->system_error = failure.system_error;
  out_->resolver_error = failure.resolver_error;
  out_->http_status = failure.http_status;
  out_->verify_result = failure.verify_result;
  va_list args;
  va_start(args, format);
  // Too long a text is cut to fit, NUL included; a formatting error leaves it empty while the
  // numbers above stand.
  if (vsnprintf(out_->text, sizeof out_->text, format, args) < 0) {
    out_->text[0] = '\0';
  }
  va_end(args);
}

}  // namespace nostr_ws_detail

extern "C" const char *nostr_ws_stage_name(int stage) noexcept {
  // Indexed by the stage's value, which the public header keeps dense.
  static constexpr const char *kNames[] = {
      "none",          "url",         "options", "resolve",   "tcp_connect", "proxy",
      "tls_handshake", "certificate", "upgrade", "extension", "resources",   "http_answer",
  };
  // Twelve names for stages 0 to 11: this checks the count, not the order.
  static_assert(sizeof kNames / sizeof kNames[0] == NOSTR_WS_STAGE_HTTP_ANSWER + 1);
  // A stage of -1 or 12 would index outside the table.
  if (stage < 0 || stage > NOSTR_WS_STAGE_HTTP_ANSWER) {
    return "unknown";
  }
  return kNames[stage];
}
