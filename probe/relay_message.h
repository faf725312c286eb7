// What the probe makes of one relay message (NIP-01): its type, and the
// machine-readable prefix that relays put before the text of CLOSED, OK
// and often NOTICE messages.
#ifndef NOSTR_WS_PROBE_RELAY_MESSAGE_H
#define NOSTR_WS_PROBE_RELAY_MESSAGE_H

#include <string>
#include <string_view>

#include "probe/json_tree.h"

namespace probe {

enum class MessageType { kNone, kOther, kEvent, kEose, kNotice, kClosed, kAuth };

struct RelayMessage {
  MessageType type = MessageType::kNone;  // kNone: not an array with a string first
  Json tree;
};

RelayMessage read_relay_message(const char *text);

// The known prefix ("rate-limited" for "rate-limited: slow down"), or an
// empty view when the text has none of them.
std::string_view machine_prefix(std::string_view text);

// The element at index as text: a string as it is, any other value printed
// compactly; false when there is no such element.
bool element_text(const cJSON *array, int index, std::string &out);

}  // namespace probe

#endif  // NOSTR_WS_PROBE_RELAY_MESSAGE_H
