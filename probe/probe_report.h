// What one probe run found, and the JSON record (schema 1) that --json
// prints from it. Times are microseconds of the monotonic clock; the record
// shows them in milliseconds to 0.1 ms.
#ifndef NOSTR_WS_PROBE_PROBE_REPORT_H
#define NOSTR_WS_PROBE_PROBE_REPORT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "probe/event_check.h"
#include "probe/json_tree.h"

namespace probe {

enum class Outcome { kEose, kClosed, kEmptyMessage, kConnectionLost, kDeadline, kConnectFailed };

// The record's name of an outcome ("eose", "closed", ...).
const char *outcome_name(Outcome outcome);
// The exit status of an outcome with --json: 0 EOSE, 1 the relay answered
// without EOSE, 2 no connection or a lost one.
int json_exit_status(Outcome outcome);

using Clock = std::chrono::steady_clock;

inline int64_t micros_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// A relay text that carries a reason: NOTICE, CLOSED.
struct RelayText {
  std::string message;
  std::string prefix;  // empty: none of the machine-readable prefixes
};

struct CloseFrame {
  std::optional<int> code;  // absent for a close frame without payload
  std::string reason;
};

struct ProbeReport {
  std::string url;
  Outcome outcome = Outcome::kDeadline;
  bool request_sent = false;
  bool compressed = false;
  int events = 0;
  int messages = 0;
  int receive_errors = 0;
  bool eose = false;
  std::vector<RelayText> notices;
  std::optional<RelayText> closed;
  std::optional<std::string> closed_subscription;
  std::optional<std::string> auth_challenge;
  std::optional<CloseFrame> close_frame;
  // --verify: what the checks of the events found.
  std::optional<EventChecks> event_checks;

  // What the connection is (a connect that succeeded), or why there is
  // none (one that failed).
  std::optional<nostr_ws_connection_info_t> connection;
  std::optional<nostr_ws_connect_report_t> connect_error;

  // --nip11: the relay information document, or why it could not be had.
  bool nip11_asked = false;
  Json nip11;
  std::optional<nostr_ws_connect_report_t> nip11_error;

  // Phase durations; absent where the run never got there.
  std::optional<int64_t> connect_us;        // the whole connect call
  std::optional<int64_t> first_message_us;  // REQ sent to the first relay message
  std::optional<int64_t> eose_us;           // REQ sent to EOSE
  int64_t total_us = 0;                     // start of the connect to the end of the run
};

// True when the connect failed on what the probe was given rather than on
// the relay: a URL or proxy URL the library refuses, an unreadable
// --ca-file (the stages URL and OPTIONS, which no network answer causes).
bool is_configuration_mistake(const nostr_ws_connect_report_t &report);

// The run's exit status with --json: its outcome's, except 3 (as a usage
// error) for a connect that a configuration mistake stopped.
int json_exit_status(const ProbeReport &report);

// One line for a person from a failure report: "stage: text".
std::string describe_failure(const nostr_ws_connect_report_t &report);

// The record as one line of compact JSON, or null when memory ran out.
Text print_record(const ProbeReport &report);

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD, so
// that a relay's bytes cannot make the record unreadable to a JSON parser.
std::string as_utf8(std::string_view text);

}  // namespace probe

#endif  // NOSTR_WS_PROBE_PROBE_REPORT_H
