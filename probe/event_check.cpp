#include "probe/event_check.h"

#include "nostr_websocket/nostr_websocket_tls.h"
#include "probe/probe_report.h"

namespace probe {
namespace {

// The result of the message's event: an EVENT whose form the view does not
// accept (no object in third place, extra elements) is malformed too.
int check(const char *text, std::size_t len) {
  nostr_relay_view_t view{};
  view.size = sizeof view;
  if (nostr_parse_relay_view(text, len, &view) != NOSTR_WS_OK || view.type != NOSTR_RELAY_MSG_EVENT) {
    return NOSTR_EVENT_MALFORMED;
  }
  // Each event is seen once here: the cache would only hold what a
  // one-shot run never asks again.
  return nostr_event_verify(view.event.data, view.event.len, NOSTR_EVENT_VERIFY_NO_CACHE);
}

std::optional<std::string> claimed_id(const cJSON *array) {
  const cJSON *id = cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(array, 2), "id");
  if (!cJSON_IsString(id) || id->valuestring == nullptr) {
    return std::nullopt;
  }
  return as_utf8(id->valuestring);
}

}  // namespace

void check_event_message(const char *text, std::size_t len, const cJSON *array, EventChecks &checks) {
  const int result = check(text, len);
  if (result == NOSTR_EVENT_VALID) {
    return;
  }
  ++checks.invalid;
  if (checks.first_invalid.size() < kInvalidEventsListed) {
    checks.first_invalid.push_back({claimed_id(array), nostr_event_result_name(result)});
  }
}

bool add_event_checks(cJSON *record, const EventChecks &checks) {
  if (!add(record, "invalid_events", cJSON_CreateNumber(checks.invalid))) {
    return false;
  }
  cJSON *list = cJSON_CreateArray();
  if (!add(record, "invalid", list)) {
    return false;
  }
  for (const InvalidEvent &event : checks.first_invalid) {
    cJSON *entry = cJSON_CreateObject();
    if (!add(list, nullptr, entry) ||
        !add(entry, "id", event.id ? cJSON_CreateString(event.id->c_str()) : cJSON_CreateNull()) ||
        !add(entry, "result", cJSON_CreateString(event.result))) {
      return false;
    }
  }
  return true;
}

}  // namespace probe
