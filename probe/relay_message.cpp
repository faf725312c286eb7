/*
 * Parses one relay message and sorts it by its first element, and gives callers the means to read
 * the rest. read_relay_message hands over the parsed tree with the type, so element_text can then
 * pull out single elements by index. machine_prefix works on such a text alone and needs no tree.
 */
#include "probe/relay_message.h"

namespace probe {

namespace {

struct TypeName {
  std::string_view name;
  MessageType type;
};
// Compared exactly: relay message types are case-sensitive.
constexpr TypeName kTypes[] = {
    {"EVENT", MessageType::kEvent},   {"EOSE", MessageType::kEose}, {"NOTICE", MessageType::kNotice},
    {"CLOSED", MessageType::kClosed}, {"AUTH", MessageType::kAuth},
};

// NIP-01's prefixes, and NIP-42's auth-required.
constexpr std::string_view kPrefixes[] = {
    "duplicate", "pow", "blocked", "rate-limited", "invalid", "restricted", "mute", "error", "auth-required",
};

}  // namespace

RelayMessage read_relay_message(const char *text) {
  RelayMessage message;
  message.tree.reset(cJSON_Parse(text));
  // Text that is not JSON leaves the tree null, which also fails this test, so the type stays
  // kNone.
  if (!cJSON_IsArray(message.tree.get())) {
    return message;
  }
  const cJSON *first = cJSON_GetArrayItem(message.tree.get(), 0);
  if (!cJSON_IsString(first)) {
    return message;
  }
  message.type = MessageType::kOther;
  for (const TypeName &known : kTypes) {
    if (known.name == first->valuestring) {
      message.type = known.type;
    }
  }
  return message;
}

std::string_view machine_prefix(std::string_view text) {
  for (std::string_view prefix : kPrefixes) {
    // The strict size comparison keeps the index of the colon inside the text: "pow: 20 bits"
    // gives "pow", while a bare "pow" gives nothing.
    if (text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == ':') {
      return prefix;
    }
  }
  return {};
}

bool element_text(const cJSON *array, int index, std::string &out) {
  const cJSON *item = cJSON_GetArrayItem(array, index);
  if (item == nullptr) {
    return false;
  }
  if (cJSON_IsString(item)) {
    out = item->valuestring;
    return true;
  }
  Text printed(cJSON_PrintUnformatted(item));
  // When printing runs out of memory the result is an empty string, still reported as found.
  out = printed ? printed.get() : "";
  return true;
}

}  // namespace probe
