// test_ws_raw [options] <relay_url> <pubkey_hex> [limit]
//
// Subscribes to one author's recent events on a relay and counts them until
// the relay reports the end of its stored events (EOSE), answers CLOSED,
// hands back an empty message, or the deadline (35 seconds) has passed.
// Without options it prints the text lines it always has and exits 0 only
// when EOSE arrived; --json prints one record for monitoring instead (see
// probe_report.h and test_ws_raw(1)).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <cjson/cJSON.h>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "probe/command_line.h"
#include "probe/json_tree.h"
#include "probe/probe_report.h"
#include "probe/relay_message.h"

namespace {

using namespace probe;

constexpr int kKinds[] = {0, 1, 3, 6, 10000, 10002, 30023};
constexpr size_t kBufferBytes = 262144;
constexpr size_t kReceiveCapacity = kBufferBytes - 1;
constexpr int kReceiveTimeoutMs = 2000;
constexpr int kProgressEvery = 50;

// The text lines, printed unless the run writes a JSON record instead.
class TextOutput {
 public:
  explicit TextOutput(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  __attribute__((format(printf, 2, 3))) void line(const char *format, ...) const {
    if (!enabled_) {
      return;
    }
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
  }
  void flush() const {
    if (enabled_) {
      fflush(stdout);
    }
  }

 private:
  bool enabled_;
};

// How the loop reads its clock. Without options: whole seconds of the wall
// clock, as the probe always did. With options: the monotonic clock, so a
// deadline of any length is kept to the millisecond and the receive wait
// never runs past it.
class RunClock {
 public:
  RunClock(bool precise, double deadline_seconds) : precise_(precise), deadline_seconds_(deadline_seconds) {}
  void start() {
    wall_start_ = time(nullptr);
    start_ = Clock::now();
  }
  double elapsed_seconds() const {
    if (!precise_) {
      return difftime(time(nullptr), wall_start_);
    }
    return std::floor(std::chrono::duration<double>(Clock::now() - start_).count());
  }
  bool deadline_passed() const {
    if (!precise_) {
      return elapsed_seconds() > deadline_seconds_;
    }
    return std::chrono::duration<double>(Clock::now() - start_).count() > deadline_seconds_;
  }
  int receive_timeout_ms() const {
    if (!precise_) {
      return kReceiveTimeoutMs;
    }
    const double left_ms = (deadline_seconds_ - std::chrono::duration<double>(Clock::now() - start_).count()) * 1000;
    return left_ms >= kReceiveTimeoutMs ? kReceiveTimeoutMs : std::max(1, static_cast<int>(std::ceil(left_ms)));
  }
  double deadline_seconds() const { return deadline_seconds_; }

 private:
  bool precise_;
  double deadline_seconds_;
  time_t wall_start_ = 0;
  Clock::time_point start_;
};

// ["REQ","test_raw",{"authors":[pubkey],"kinds":[...],"limit":limit,"until":now}]
// printed compactly; null when memory runs out.
Text build_request(const char *pubkey, int limit) {
  Json req(cJSON_CreateArray());
  if (!req || !add(req.get(), nullptr, cJSON_CreateString("REQ")) ||
      !add(req.get(), nullptr, cJSON_CreateString("test_raw"))) {
    return nullptr;
  }
  cJSON *filter = cJSON_CreateObject();
  if (!add(req.get(), nullptr, filter)) {
    return nullptr;
  }
  cJSON *authors = cJSON_CreateArray();
  if (!add(filter, "authors", authors) || !add(authors, nullptr, cJSON_CreateString(pubkey))) {
    return nullptr;
  }
  cJSON *kinds = cJSON_CreateArray();
  if (!add(filter, "kinds", kinds)) {
    return nullptr;
  }
  for (int kind : kKinds) {
    if (!add(kinds, nullptr, cJSON_CreateNumber(static_cast<double>(kind)))) {
      return nullptr;
    }
  }
  if (!add(filter, "limit", cJSON_CreateNumber(static_cast<double>(limit))) ||
      !add(filter, "until", cJSON_CreateNumber(static_cast<double>(time(nullptr))))) {
    return nullptr;
  }
  return Text(cJSON_PrintUnformatted(req.get()));
}

RelayText reason_at(const cJSON *array, int index) {
  RelayText text;
  (void)element_text(array, index, text.message);
  text.prefix = machine_prefix(text.message);
  return text;
}

void print_notice(const cJSON *array, const TextOutput &out) {
  const cJSON *text = cJSON_GetArrayItem(array, 1);
  if (text == nullptr) {
    out.line("  >>> NOTICE: ?\n");
  } else if (cJSON_IsString(text)) {
    out.line("  >>> NOTICE: %s\n", text->valuestring);
  } else {
    Text shown(cJSON_PrintUnformatted(text));
    out.line("  >>> NOTICE: %s\n", shown ? shown.get() : "?");
  }
}

// Acts on one relay message; true when the loop should end.
bool classify(const char *text, ProbeReport &report, const TextOutput &out) {
  const RelayMessage message = read_relay_message(text);
  const cJSON *array = message.tree.get();
  switch (message.type) {
    case MessageType::kEvent:
      if (report.event_checks) {
        check_event_message(text, strlen(text), array, *report.event_checks);
      }
      if (++report.events % kProgressEvery == 0) {
        out.line("  >>> %d events so far\n", report.events);
      }
      return false;
    case MessageType::kEose:
      report.eose = true;
      report.outcome = Outcome::kEose;
      out.line("  >>> EOSE received! total events=%d\n", report.events);
      return true;
    case MessageType::kNotice:
      print_notice(array, out);
      report.notices.push_back(reason_at(array, 1));
      return false;
    case MessageType::kClosed:
      out.line("  >>> CLOSED\n");
      report.outcome = Outcome::kClosed;
      report.closed = reason_at(array, 2);
      if (std::string subscription; element_text(array, 1, subscription)) {
        report.closed_subscription = subscription;
      }
      return true;
    case MessageType::kAuth:
      out.line("  >>> AUTH challenge received\n");
      if (std::string challenge; !report.auth_challenge && element_text(array, 1, challenge)) {
        report.auth_challenge = challenge;
      }
      return false;
    case MessageType::kNone:
    case MessageType::kOther:
      return false;
  }
  return false;
}

// True when the receive failed because the connection is gone: the peer
// ended it, a socket call or the TLS session failed, or the stream lost its
// place. A timeout, a dropped oversized message and a refused frame leave
// the loop going.
bool connection_gone(const nostr_ws_client_t *ws) {
  switch (nostr_ws_last_failure(ws)) {
    case NOSTR_WS_FAILURE_END_OF_STREAM:
    case NOSTR_WS_FAILURE_CONNECTION_ERROR:
    case NOSTR_WS_FAILURE_READ_OUT_OF_STEP:
    case NOSTR_WS_FAILURE_TLS_FATAL:
      return true;
    default:
      return false;
  }
}

// The close frame's payload: a status code in network order, then the
// reason (RFC 6455 section 5.5.1).
CloseFrame read_close_payload(const char *payload, int len) {
  CloseFrame frame;
  if (len >= 2) {
    frame.code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    frame.reason.assign(payload + 2, static_cast<size_t>(len - 2));
  }
  return frame;
}

void receive_loop(nostr_ws_client_t *ws, char *buffer, RunClock &clock, Clock::time_point request_sent,
                  ProbeReport &report, const TextOutput &out) {
  clock.start();
  out.line("\n--- Receiving messages ---\n");
  out.flush();
  for (;;) {
    double elapsed = clock.elapsed_seconds();
    if (clock.deadline_passed()) {
      out.line("[%.0fs] *** %gs total timeout reached ***\n", elapsed, clock.deadline_seconds());
      report.outcome = Outcome::kDeadline;
      break;
    }
    const int timeout_ms = clock.receive_timeout_ms();
    out.line("[%.0fs] calling nostr_ws_receive (timeout=%dms)...\n", elapsed, timeout_ms);
    out.flush();
    const bool was_open = nostr_ws_get_state(ws) == NOSTR_WS_CONNECTED;
    const int len = nostr_ws_receive(ws, buffer, kReceiveCapacity, timeout_ms);
    const Clock::time_point received = Clock::now();
    const bool close_frame = was_open && nostr_ws_get_state(ws) == NOSTR_WS_CLOSING;
    elapsed = clock.elapsed_seconds();
    if (len < 0) {
      ++report.receive_errors;
      out.line("[%.0fs] nostr_ws_receive returned %d (error/timeout)\n", elapsed, len);
      out.flush();
      if (connection_gone(ws)) {
        // Every later receive would fail at once, until the deadline.
        report.outcome = Outcome::kConnectionLost;
        break;
      }
      continue;
    }
    if (close_frame) {
      report.close_frame = read_close_payload(buffer, len);
    } else {
      ++report.messages;
      if (!report.first_message_us) {
        report.first_message_us = micros_between(request_sent, received);
      }
    }
    if (len == 0) {
      out.line("[%.0fs] nostr_ws_receive returned 0 (connection closed)\n", elapsed);
      report.outcome = Outcome::kEmptyMessage;
      break;
    }
    buffer[len] = '\0';
    out.line("[%.0fs] received %d bytes: %.200s\n", elapsed, len, buffer);
    out.flush();
    // After the relay's close frame no message can follow (RFC 6455
    // section 5.5.1): the record ends there. The text lines go on as they
    // always have.
    if (close_frame && !out.enabled()) {
      report.outcome = Outcome::kConnectionLost;
      break;
    }
    if (!close_frame && classify(buffer, report, out)) {
      if (report.eose) {
        report.eose_us = micros_between(request_sent, received);
      }
      break;
    }
  }
  out.line("\n=== RESULTS ===\n");
  out.line("Events: %d\n", report.events);
  out.line("EOSE:   %s\n", report.eose ? "YES" : "NO");
  out.line("Elapsed: %.0fs\n", clock.elapsed_seconds());
  if (report.event_checks) {
    out.line("  >>> invalid events: %d\n", report.event_checks->invalid);
  }
}

// The connect options the probe's options give, with `report` to fill.
nostr_ws_options_t connect_options(const ProbeOptions &options, nostr_ws_connect_report_t &report) {
  report = {};
  report.size = sizeof report;
  nostr_ws_options_t connect_options{};
  connect_options.size = sizeof connect_options;
  connect_options.compression = options.compress ? 1 : 0;
  connect_options.ca_file = options.ca_file;
  connect_options.report = &report;
  connect_options.proxy = options.proxy;
  return connect_options;
}

nostr_ws_client_t *connect_to_relay(const ProbeOptions &options, ProbeReport &report) {
  if (!options.any_option) {
    return nostr_ws_connect(options.relay_url);
  }
  nostr_ws_connect_report_t failure;
  const nostr_ws_options_t with = connect_options(options, failure);
  nostr_ws_client_t *ws = nostr_ws_connect_with_options(options.relay_url, &with);
  if (ws == nullptr) {
    report.connect_error = failure;
    return nullptr;
  }
  nostr_ws_connection_info_t info{};
  info.size = sizeof info;
  if (nostr_ws_get_connection_info(ws, &info) == 0) {
    report.connection = info;
  }
  return ws;
}

// The relay information document, over a connection of its own.
void fetch_nip11(const ProbeOptions &options, ProbeReport &report) {
  report.nip11_asked = true;
  nostr_ws_connect_report_t failure;
  const nostr_ws_options_t with = connect_options(options, failure);
  cJSON *document = nullptr;
  const int timeout_ms = static_cast<int>(options.deadline_seconds * 1000);
  if (nostr_ws_fetch_relay_info(options.relay_url, &with, timeout_ms, &document) == 0) {
    report.nip11.reset(document);
  } else {
    report.nip11_error = failure;
  }
}

void print_nip11(const ProbeReport &report, const TextOutput &out) {
  out.line("\n=== NIP-11 ===\n");
  if (!report.nip11) {
    out.line("FAILED to fetch: %s\n", report.nip11_error ? describe_failure(*report.nip11_error).c_str() : "?");
    return;
  }
  Text shown(cJSON_Print(report.nip11.get()));
  out.line("%s\n", shown ? shown.get() : "?");
}

int finish(ProbeReport &report, const ProbeOptions &options) {
  if (options.nip11) {
    fetch_nip11(options, report);
    print_nip11(report, TextOutput(!options.json));
  }
  if (!options.json) {
    return report.eose ? 0 : 1;
  }
  Text record = print_record(report);
  if (!record) {
    fprintf(stderr, "out of memory while writing the record\n");
    return json_exit_status(Outcome::kConnectFailed);
  }
  printf("%s\n", record.get());
  return json_exit_status(report);
}

int run(const ProbeOptions &options) {
  const TextOutput out(!options.json);
  ProbeReport report;
  report.url = options.relay_url;
  if (options.verify) {
    report.event_checks.emplace();
  }
  const Clock::time_point run_start = Clock::now();

  out.line("Connecting to %s ...\n", options.relay_url);
  out.flush();
  nostr_ws_client_t *ws = connect_to_relay(options, report);
  report.connect_us = micros_between(run_start, Clock::now());
  if (ws == nullptr) {
    out.line("FAILED to connect\n");
    if (report.connect_error) {
      out.line("Cause: %s\n", describe_failure(*report.connect_error).c_str());
    }
    report.outcome = Outcome::kConnectFailed;
    report.total_us = micros_between(run_start, Clock::now());
    return finish(report, options);
  }
  out.line("Connected!\n");
  report.compressed = nostr_ws_is_compressed(ws) == 1;
  if (options.compress) {
    out.line(report.compressed ? "Compression: permessage-deflate negotiated\n"
                               : "Compression: not negotiated (the relay declined permessage-deflate)\n");
  }
  out.flush();

  Text req_str = build_request(options.pubkey, options.limit);
  if (!req_str) {
    fprintf(stderr, "out of memory while building the request\n");
    nostr_ws_close(ws);
    return 1;
  }
  out.line("Sending REQ: %.200s...\n", req_str.get());
  out.flush();
  const int send_ret = nostr_ws_send_text(ws, req_str.get());
  const Clock::time_point request_sent = Clock::now();
  report.request_sent = send_ret == 0;
  out.line("send_text returned: %d\n", send_ret);
  out.flush();
  req_str.reset();

  static char buffer[kBufferBytes];
  RunClock clock(options.any_option, options.deadline_seconds);
  receive_loop(ws, buffer, clock, request_sent, report, out);
  nostr_ws_close(ws);
  report.total_us = micros_between(run_start, Clock::now());
  return finish(report, options);
}

}  // namespace

int main(int argc, char **argv) {
  ProbeOptions options;
  std::string error;
  switch (parse_command_line(argc, argv, options, error)) {
    case Parsed::kHelp:
      print_help(stdout, argv[0]);
      return 0;
    case Parsed::kUsageError:
      if (!error.empty()) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      }
      print_usage_line(stderr, argv[0]);
      return options.json ? 3 : 1;
    case Parsed::kRun:
      break;
  }
  // The argument itself is not shown: it may be a proxy URL with a password.
  if (options.option_after_url) {
    fprintf(stderr, "%s: the third argument is read as the limit: options go before the URL\n", argv[0]);
  }
  return run(options);
}
