/*
 * Turns a finished ProbeReport into one line of JSON and an exit status. print_record builds a
 * cJSON tree through helpers that each add their part of the record; a null item or a false result
 * means that building failed, and it travels up the && chains until the whole record is dropped. A
 * JSON null, in contrast, is a real value that says something was absent. Text from the relay goes
 * through as_utf8 on its way in, since it may hold any bytes.
 */
#include "probe/probe_report.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>

namespace probe {

namespace {

// As a usage error: the status monitoring plugins read as "unknown".
constexpr int kConfigurationMistakeStatus = 3;

// Ties an outcome to its name in the record and its exit status under --json, so that the two
// cannot drift apart.
struct OutcomeInfo {
  Outcome outcome;
  const char *name;
  int exit_status;
};
// A new Outcome needs a row here: info_of falls back to the first row for one it does not find.
constexpr OutcomeInfo kOutcomes[] = {
    {Outcome::kEose, "eose", 0},
    {Outcome::kClosed, "closed", 1},
    {Outcome::kEmptyMessage, "empty_message", 1},
    {Outcome::kDeadline, "deadline", 1},
    {Outcome::kConnectionLost, "connection_lost", 2},
    {Outcome::kConnectFailed, "connect_failed", 2},
};

const OutcomeInfo &info_of(Outcome outcome) {
  for (const OutcomeInfo &info : kOutcomes) {
    if (info.outcome == outcome) {
      return info;
    }
  }
  return kOutcomes[0];
}

// Length of the UTF-8 sequence at text[i], or 0 when none starts there
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    return 1;
  }
  size_t length = 0;
  // The range allowed for the second byte. Only some lead bytes narrow it; later bytes may be
  // anything in 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 would begin an overlong form, so after E0 the second byte starts at A0. ED A0 would
    // begin U+D800, the first surrogate, so after ED it ends at 9F.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After F0, a second byte below 90 would be an overlong form; after F4, one above 8F would
    // pass U+10FFFF (F4 90 80 80 is U+110000).
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // The length test must come first, as it keeps byte(i + 1) and the loop below inside the text.
  // E2 82 at the very end needs three bytes, has two, and gives 0.
  if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
    return 0;
  }
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// Null only when there is no text at all; an empty string stays "". The overload for C strings
// below treats empty as absent instead.
cJSON *text_or_null(const std::optional<std::string> &text) {
  return text ? cJSON_CreateString(as_utf8(*text).c_str()) : cJSON_CreateNull();
}

cJSON *prefix_or_null(const std::string &prefix) {
  return prefix.empty() ? cJSON_CreateNull() : cJSON_CreateString(prefix.c_str());
}

// The Json owner frees a half-built object on an early return; release() hands a complete one to
// the caller, who must attach it to a tree or delete it.
cJSON *relay_text(const RelayText &text) {
  Json object(cJSON_CreateObject());
  if (!object || !add(object.get(), "message", cJSON_CreateString(as_utf8(text.message).c_str())) ||
      !add(object.get(), "prefix", prefix_or_null(text.prefix))) {
    return nullptr;
  }
  return object.release();
}

// Milliseconds rounded to 0.1 ms.
cJSON *millis(std::optional<int64_t> micros) {
  if (!micros) {
    return cJSON_CreateNull();
  }
  // Dividing by 100 gives tenths of a millisecond, which are rounded and then scaled: 12345 us is
  // 123.45 tenths, rounds to 123 and prints as 12.3.
  return cJSON_CreateNumber(std::round(static_cast<double>(*micros) / 100.0) / 10.0);
}

bool add_messages(cJSON *record, const ProbeReport &report) {
  cJSON *notices = cJSON_CreateArray();
  // The array joins the record before it is filled, so the record already owns it if a notice
  // below fails.
  if (!add(record, "notices", notices)) {
    return false;
  }
  for (const RelayText &notice : report.notices) {
    if (!add(notices, nullptr, relay_text(notice))) {
      return false;
    }
  }
  if (!report.closed) {
    return add(record, "closed", cJSON_CreateNull());
  }
  cJSON *closed = relay_text(*report.closed);
  // The order matters: add refuses a null `closed`, and the && then keeps it from being used as a
  // parent.
  return add(record, "closed", closed) && add(closed, "subscription", text_or_null(report.closed_subscription));
}

bool add_close_frame(cJSON *record, const std::optional<CloseFrame> &frame) {
  if (!frame) {
    return add(record, "close_frame", cJSON_CreateNull());
  }
  cJSON *object = cJSON_CreateObject();
  // A frame that carried no code gets a null code, which differs from a null close_frame, where no
  // frame was recorded.
  return add(record, "close_frame", object) &&
         add(object, "code", frame->code ? cJSON_CreateNumber(*frame->code) : cJSON_CreateNull()) &&
         add(object, "reason", cJSON_CreateString(as_utf8(frame->reason).c_str()));
}

// A connect phase as the library measured it; -1: it did not take place.
cJSON *phase(const std::optional<nostr_ws_connection_info_t> &info, int64_t nostr_ws_connection_info_t::*slot) {
  // The member pointer lets one function serve all the library's phases. Missing connection info
  // and a negative value both print as null, while a measured 0 stays 0.
  return millis(info && (*info).*slot >= 0 ? std::optional<int64_t>((*info).*slot) : std::nullopt);
}

// The connect phases come from the library's connection info; connect_ms and the entries after it
// come from the report itself, so they can be present when the phases are null.
bool add_timing(cJSON *record, const ProbeReport &report) {
  cJSON *timing = cJSON_CreateObject();
  const auto &info = report.connection;
  return add(record, "timing", timing) &&
         add(timing, "resolve_ms", phase(info, &nostr_ws_connection_info_t::resolve_us)) &&
         add(timing, "tcp_ms", phase(info, &nostr_ws_connection_info_t::tcp_us)) &&
         add(timing, "proxy_ms", phase(info, &nostr_ws_connection_info_t::proxy_us)) &&
         add(timing, "tls_ms", phase(info, &nostr_ws_connection_info_t::tls_us)) &&
         add(timing, "upgrade_ms", phase(info, &nostr_ws_connection_info_t::upgrade_us)) &&
         add(timing, "connect_ms", millis(report.connect_us)) &&
         add(timing, "first_message_ms", millis(report.first_message_us)) &&
         add(timing, "eose_ms", millis(report.eose_us)) && add(timing, "total_ms", millis(report.total_us));
}

cJSON *text_or_null(const char *text) {
  return text[0] != '\0' ? cJSON_CreateString(as_utf8(text).c_str()) : cJSON_CreateNull();
}

// "2027-03-01T12:00:00Z"
cJSON *utc_time(int64_t seconds) {
  const time_t when = static_cast<time_t>(seconds);
  tm parts{};
  char text[32];
  // gmtime_r fails when the year does not fit its field, and strftime returns 0 when the text does
  // not fit the buffer. Either gives a null date rather than a failed record; the example above
  // takes 21 bytes with its terminator.
  if (gmtime_r(&when, &parts) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return cJSON_CreateNull();
  }
  return cJSON_CreateString(text);
}

// Two kinds of null leave here: a JSON null for a connection without TLS, and a null pointer when
// building failed, which makes the caller's add return false. A peer_not_after of 0 counts as
// unknown and prints as null in both its forms.
cJSON *tls_object(const nostr_ws_connection_info_t &info) {
  if (!info.tls) {
    return cJSON_CreateNull();
  }
  Json tls(cJSON_CreateObject());
  cJSON *t = tls.get();
  const bool built =
      t != nullptr && add(t, "version", text_or_null(info.tls_version)) &&
      add(t, "cipher", text_or_null(info.tls_cipher)) && add(t, "peer_subject", text_or_null(info.peer_subject)) &&
      add(t, "peer_issuer", text_or_null(info.peer_issuer)) &&
      add(t, "peer_not_after", info.peer_not_after != 0 ? utc_time(info.peer_not_after) : cJSON_CreateNull()) &&
      add(t, "peer_not_after_epoch",
          info.peer_not_after != 0 ? cJSON_CreateNumber(static_cast<double>(info.peer_not_after))
                                   : cJSON_CreateNull()) &&
      add(t, "verify_result", cJSON_CreateNumber(static_cast<double>(info.verify_result)));
  return built ? tls.release() : nullptr;
}

bool add_connection(cJSON *record, const std::optional<nostr_ws_connection_info_t> &info) {
  if (!info) {
    return add(record, "connection", cJSON_CreateNull());
  }
  cJSON *connection = cJSON_CreateObject();
  return add(record, "connection", connection) &&
         add(connection, "http_status", cJSON_CreateNumber(info->http_status)) &&
         add(connection, "extension", text_or_null(info->extension)) && add(connection, "tls", tls_object(*info));
}

// Builds the object for a failed connect, used for both connect_error and nip11_error. The Json
// owner drops it if a field cannot be added.
cJSON *failure_object(const nostr_ws_connect_report_t &report) {
  Json failure(cJSON_CreateObject());
  cJSON *f = failure.get();
  const bool built = f != nullptr && add(f, "stage", cJSON_CreateString(nostr_ws_stage_name(report.stage))) &&
                     add(f, "system_error", cJSON_CreateNumber(report.system_error)) &&
                     add(f, "resolver_error", cJSON_CreateNumber(report.resolver_error)) &&
                     add(f, "http_status", cJSON_CreateNumber(report.http_status)) &&
                     add(f, "verify_result", cJSON_CreateNumber(static_cast<double>(report.verify_result))) &&
                     add(f, "text", cJSON_CreateString(as_utf8(report.text).c_str()));
  return built ? failure.release() : nullptr;
}

cJSON *failure_or_null(const std::optional<nostr_ws_connect_report_t> &report) {
  return report ? failure_object(*report) : cJSON_CreateNull();
}

// A relay's strings may hold any bytes: keys and values become UTF-8.
void make_utf8(cJSON *item) {
  // Siblings are walked by the loop and children by recursion, so the stack grows with the nesting
  // of the document, not with its length.
  for (; item != nullptr; item = item->next) {
    // A constant key is not owned by the item, so it must not be freed or replaced.
    if (item->string != nullptr && !(item->type & cJSON_StringIsConst)) {
      if (const std::string key = as_utf8(item->string); key != item->string) {
        // The new key must come from cJSON's allocator, because cJSON frees it with the tree. It
        // can be longer than the old one, as one bad byte becomes three. If the allocation fails,
        // the old key stays.
        char *copy = static_cast<char *>(cJSON_malloc(key.size() + 1));
        if (copy != nullptr) {
          memcpy(copy, key.c_str(), key.size() + 1);
          cJSON_free(item->string);
          item->string = copy;
        }
      }
    }
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
      // Only a changed value is written back. The result of the call is ignored, so a failed
      // replacement does not stop the record.
      if (const std::string value = as_utf8(item->valuestring); value != item->valuestring) {
        (void)cJSON_SetValuestring(item, value.c_str());
      }
    }
    make_utf8(item->child);
  }
}

// Without --nip11 the record has neither key; with it, it has both, and the one that does not
// apply is null.
bool add_nip11(cJSON *record, const ProbeReport &report) {
  if (!report.nip11_asked) {
    return true;
  }
  // The report is const and keeps its document, so the conversion in place works on a deep copy.
  cJSON *document = report.nip11 ? cJSON_Duplicate(report.nip11.get(), true) : cJSON_CreateNull();
  if (document != nullptr && report.nip11) {
    make_utf8(document->child);
  }
  return add(record, "nip11", document) && add(record, "nip11_error", failure_or_null(report.nip11_error));
}

}  // namespace

std::string describe_failure(const nostr_ws_connect_report_t &report) {
  return std::string(nostr_ws_stage_name(report.stage)) + ": " + report.text;
}

const char *outcome_name(Outcome outcome) {
  return info_of(outcome).name;
}

// These two stages mean that the URL or the options were refused, so trying again with the same
// command line cannot help.
bool is_configuration_mistake(const nostr_ws_connect_report_t &report) {
  return report.stage == NOSTR_WS_STAGE_URL || report.stage == NOSTR_WS_STAGE_OPTIONS;
}

int json_exit_status(Outcome outcome) {
  return info_of(outcome).exit_status;
}

// Takes the whole report because the outcome alone cannot tell a refused URL (status 3) from a
// relay that could not be reached (status 2): both are kConnectFailed.
int json_exit_status(const ProbeReport &report) {
  if (report.outcome == Outcome::kConnectFailed && report.connect_error &&
      is_configuration_mistake(*report.connect_error)) {
    return kConfigurationMistakeStatus;
  }
  return json_exit_status(report.outcome);
}

// Replaces what is not UTF-8 with U+FFFD (EF BF BD) and copies the rest unchanged. After a bad
// byte it moves on by one byte only, so that a good character right behind it is kept: E2 82 41
// becomes two replacement characters and "A". Valid text comes back equal, which make_utf8 relies
// on to skip strings that need no change.
std::string as_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

// Returns the record as unformatted JSON, or null when building or printing it failed. The &&
// chain adds the keys in the order in which they are printed and stops at the first failure; the
// tree is freed on return either way. The keys for event checks appear only when the report holds
// such checks.
Text print_record(const ProbeReport &report) {
  Json record(cJSON_CreateObject());
  cJSON *r = record.get();
  const bool built =
      r != nullptr && add(r, "schema", cJSON_CreateNumber(1)) &&
      add(r, "url", cJSON_CreateString(as_utf8(report.url).c_str())) &&
      add(r, "outcome", cJSON_CreateString(outcome_name(report.outcome))) &&
      add(r, "request_sent", cJSON_CreateBool(report.request_sent)) &&
      add(r, "compressed", cJSON_CreateBool(report.compressed)) &&
      add(r, "events", cJSON_CreateNumber(report.events)) && add(r, "eose", cJSON_CreateBool(report.eose)) &&
      add(r, "messages", cJSON_CreateNumber(report.messages)) &&
      add(r, "receive_errors", cJSON_CreateNumber(report.receive_errors)) && add_messages(r, report) &&
      add(r, "auth_challenge", text_or_null(report.auth_challenge)) && add_close_frame(r, report.close_frame) &&
      add_timing(r, report) && add_connection(r, report.connection) &&
      add(r, "connect_error", failure_or_null(report.connect_error)) && add_nip11(r, report) &&
      (!report.event_checks || add_event_checks(r, *report.event_checks));
  if (!built) {
    return nullptr;
  }
  // Text releases this with free(), which matches cJSON's default allocator; custom cJSON hooks
  // would need another deleter.
  return Text(cJSON_PrintUnformatted(r));
}

}  // namespace probe
