// Owned cJSON trees and printed texts for the probe.
#ifndef NOSTR_WS_PROBE_JSON_TREE_H
#define NOSTR_WS_PROBE_JSON_TREE_H

#include <cstdlib>
#include <memory>

#include <cjson/cJSON.h>

namespace probe {

struct JsonDeleter {
  void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

struct TextDeleter {
  void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// Adds item to object under key, or to an array when key is null; false
// when item is null (an allocation failed).
inline bool add(cJSON *parent, const char *key, cJSON *item) {
  if (item == nullptr) {
    return false;
  }
  return key != nullptr ? cJSON_AddItemToObject(parent, key, item) : cJSON_AddItemToArray(parent, item);
}

}  // namespace probe

#endif  // NOSTR_WS_PROBE_JSON_TREE_H
