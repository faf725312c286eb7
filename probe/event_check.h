// --verify: the id and signature of every EVENT the relay sends, checked
// with the library's event checks; what the record and the text lines say
// about the ones that fail.
#ifndef NOSTR_WS_PROBE_EVENT_CHECK_H
#define NOSTR_WS_PROBE_EVENT_CHECK_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "probe/json_tree.h"

namespace probe {

// The invalid events the record lists by id; the count covers them all.
inline constexpr std::size_t kInvalidEventsListed = 5;

struct InvalidEvent {
  std::optional<std::string> id;  // the event's "id" string as sent; absent when it has none
  const char *result;             // "bad_id", "bad_signature", "malformed"
};

struct EventChecks {
  int invalid = 0;
  std::vector<InvalidEvent> first_invalid;  // at most kInvalidEventsListed
};

// Checks the event of the EVENT message text[0..len) (its tree is `array`).
void check_event_message(const char *text, std::size_t len, const cJSON *array, EventChecks &checks);

// "invalid_events" and "invalid" added to the record; false when memory ran out.
bool add_event_checks(cJSON *record, const EventChecks &checks);

}  // namespace probe

#endif  // NOSTR_WS_PROBE_EVENT_CHECK_H
