// Relay protocol messages: REQ, EVENT and CLOSE (NIP-01), AUTH (NIP-42) and
// COUNT (NIP-45) built from the caller's JSON trees, and incoming messages
// split into type and array.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

struct JsonDeleter {
  void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

struct TextDeleter {
  void operator()(char *text) const { free(text); }
};
using PrintedText = std::unique_ptr<char, TextDeleter>;

// Appends an item to the array; false (and the item freed) when it could
// not be allocated.
bool append(cJSON *array, cJSON *item) {
  if (item == nullptr) {
    return false;
  }
  if (!cJSON_AddItemToArray(array, item)) {
    cJSON_Delete(item);
    return false;
  }
  return true;
}

bool append_copy(cJSON *array, const cJSON *item) {
  return append(array, cJSON_Duplicate(item, 1));
}

Json start_message(const char *type) {
  Json array(cJSON_CreateArray());
  if (array && !append(array.get(), cJSON_CreateString(type))) {
    array.reset();
  }
  return array;
}

// Prints the array with the formatted printer and sends it as one text
// message. The array and the printed text are released here.
int send_message(nostr_ws_client_t *client, const Json &array) {
  PrintedText text(cJSON_Print(array.get()));
  if (!text) {
    return NOSTR_WS_ERR_MEMORY;
  }
  return nostr_ws_send_text(client, text.get());
}

// The same, printed compactly and without the 64 KB limit of a text.
int send_large_message(nostr_ws_client_t *client, const Json &array) {
  PrintedText text(cJSON_PrintUnformatted(array.get()));
  if (!text) {
    return NOSTR_WS_ERR_MEMORY;
  }
  return nostr_ws_send_text_n(client, text.get(), strlen(text.get()));
}

using MessageSender = int (*)(nostr_ws_client_t *client, const Json &array);

// [type, subscription_id, filters...]: each element of a filters array
// becomes an element of its own (nested arrays stay whole), any other
// filters item is the one element.
int send_with_filters(nostr_ws_client_t *client, const char *type, const char *subscription_id, const cJSON *filters) {
  if (client == nullptr || subscription_id == nullptr || filters == nullptr) {
    return NOSTR_WS_ERR_INVALID;
  }
  Json array = start_message(type);
  if (!array || !append(array.get(), cJSON_CreateString(subscription_id))) {
    return NOSTR_WS_ERR_MEMORY;
  }
  if (cJSON_IsArray(filters)) {
    for (const cJSON *filter = filters->child; filter != nullptr; filter = filter->next) {
      if (!append_copy(array.get(), filter)) {
        return NOSTR_WS_ERR_MEMORY;
      }
    }
  } else if (!append_copy(array.get(), filters)) {
    return NOSTR_WS_ERR_MEMORY;
  }
  return send_message(client, array);
}

// [type, event]: the event is not examined.
int send_with_event(nostr_ws_client_t *client, const char *type, const cJSON *event,
                    MessageSender send = send_message) {
  if (client == nullptr || event == nullptr) {
    return NOSTR_WS_ERR_INVALID;
  }
  Json array = start_message(type);
  if (!array || !append_copy(array.get(), event)) {
    return NOSTR_WS_ERR_MEMORY;
  }
  return send(client, array);
}

}  // namespace

extern "C" {

int nostr_relay_send_req(nostr_ws_client_t *client, const char *subscription_id, const cJSON *filters) noexcept {
  return send_with_filters(client, "REQ", subscription_id, filters);
}

int nostr_relay_send_count(nostr_ws_client_t *client, const char *subscription_id, const cJSON *filters) noexcept {
  return send_with_filters(client, "COUNT", subscription_id, filters);
}

int nostr_relay_send_event(nostr_ws_client_t *client, const cJSON *event) noexcept {
  return send_with_event(client, "EVENT", event);
}

int nostr_relay_send_large_event(nostr_ws_client_t *client, const cJSON *event) noexcept {
  return send_with_event(client, "EVENT", event, send_large_message);
}

int nostr_relay_send_auth(nostr_ws_client_t *client, const cJSON *event) noexcept {
  return send_with_event(client, "AUTH", event);
}

int nostr_relay_send_close(nostr_ws_client_t *client, const char *subscription_id) noexcept {
  if (client == nullptr || subscription_id == nullptr) {
    return NOSTR_WS_ERR_INVALID;
  }
  Json array = start_message("CLOSE");
  if (!array || !append(array.get(), cJSON_CreateString(subscription_id))) {
    return NOSTR_WS_ERR_MEMORY;
  }
  return send_message(client, array);
}

int nostr_parse_relay_message(const char *message, char **type_out, cJSON **json_out) noexcept {
  if (message == nullptr || type_out == nullptr || json_out == nullptr) {
    return NOSTR_WS_ERR_INVALID;
  }
  *type_out = nullptr;
  *json_out = nullptr;
  Json tree(cJSON_Parse(message));
  if (!tree || !cJSON_IsArray(tree.get())) {
    return NOSTR_WS_ERR_PROTOCOL;
  }
  const cJSON *first = cJSON_GetArrayItem(tree.get(), 0);
  if (!cJSON_IsString(first) || first->valuestring == nullptr) {
    return NOSTR_WS_ERR_PROTOCOL;
  }
  const size_t len = strlen(first->valuestring);
  char *type = static_cast<char *>(malloc(len + 1));
  if (type == nullptr) {
    return NOSTR_WS_ERR_MEMORY;
  }
  memcpy(type, first->valuestring, len + 1);
  *type_out = type;
  *json_out = tree.release();
  return NOSTR_WS_OK;
}

}  // extern "C"
