#include "probe/probe_report.h"

#include <cmath>
#include <string_view>

namespace probe {

namespace {

struct OutcomeInfo {
  Outcome outcome;
  const char *name;
  int exit_status;
};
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
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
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

cJSON *text_or_null(const std::optional<std::string> &text) {
  return text ? cJSON_CreateString(as_utf8(*text).c_str()) : cJSON_CreateNull();
}

cJSON *prefix_or_null(const std::string &prefix) {
  return prefix.empty() ? cJSON_CreateNull() : cJSON_CreateString(prefix.c_str());
}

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
  return cJSON_CreateNumber(std::round(static_cast<double>(*micros) / 100.0) / 10.0);
}

bool add_messages(cJSON *record, const ProbeReport &report) {
  cJSON *notices = cJSON_CreateArray();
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
  return add(record, "closed", closed) && add(closed, "subscription", text_or_null(report.closed_subscription));
}

bool add_close_frame(cJSON *record, const std::optional<CloseFrame> &frame) {
  if (!frame) {
    return add(record, "close_frame", cJSON_CreateNull());
  }
  cJSON *object = cJSON_CreateObject();
  return add(record, "close_frame", object) &&
         add(object, "code", frame->code ? cJSON_CreateNumber(*frame->code) : cJSON_CreateNull()) &&
         add(object, "reason", cJSON_CreateString(as_utf8(frame->reason).c_str()));
}

bool add_timing(cJSON *record, const ProbeReport &report) {
  cJSON *timing = cJSON_CreateObject();
  return add(record, "timing", timing) && add(timing, "connect_ms", millis(report.connect_us)) &&
         add(timing, "first_message_ms", millis(report.first_message_us)) &&
         add(timing, "eose_ms", millis(report.eose_us)) && add(timing, "total_ms", millis(report.total_us));
}

}  // namespace

const char *outcome_name(Outcome outcome) {
  return info_of(outcome).name;
}

int json_exit_status(Outcome outcome) {
  return info_of(outcome).exit_status;
}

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

Text print_record(const ProbeReport &report) {
  Json record(cJSON_CreateObject());
  cJSON *r = record.get();
  const bool built = r != nullptr && add(r, "schema", cJSON_CreateNumber(1)) &&
                     add(r, "url", cJSON_CreateString(as_utf8(report.url).c_str())) &&
                     add(r, "outcome", cJSON_CreateString(outcome_name(report.outcome))) &&
                     add(r, "request_sent", cJSON_CreateBool(report.request_sent)) &&
                     add(r, "compressed", cJSON_CreateBool(report.compressed)) &&
                     add(r, "events", cJSON_CreateNumber(report.events)) &&
                     add(r, "eose", cJSON_CreateBool(report.eose)) &&
                     add(r, "messages", cJSON_CreateNumber(report.messages)) &&
                     add(r, "receive_errors", cJSON_CreateNumber(report.receive_errors)) && add_messages(r, report) &&
                     add(r, "auth_challenge", text_or_null(report.auth_challenge)) &&
                     add_close_frame(r, report.close_frame) && add_timing(r, report);
  if (!built) {
    return nullptr;
  }
  return Text(cJSON_PrintUnformatted(r));
}

}  // namespace probe
