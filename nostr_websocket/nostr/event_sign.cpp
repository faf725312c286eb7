// Signing events, and the NIP-42 AUTH event. Every copy of secret material
// (the key pair, the auxiliary randomness) lives in a Wiped holder, so it
// is cleansed on every way out of the call.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <string_view>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "nostr_websocket/nostr/event_json.h"
#include "nostr_websocket/nostr/secp_context.h"
#include "nostr_websocket/nostr_websocket_tls.h"

namespace nostr_ws_detail {
namespace {

// Secret bytes that are cleansed (in a way the compiler cannot drop) when
// the holder goes out of scope.
template <typename T>
struct Wiped {
  T value;
  Wiped() = default;
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;
  ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

// Members the serialization reads must each be there once: a printed
// event with a member twice means different things to different readers.
bool has_duplicate_member(const cJSON *event) {
  static constexpr std::string_view kRead[] = {"kind", "created_at", "tags", "content"};
  for (const std::string_view name : kRead) {
    int seen = 0;
    for (const cJSON *item = event->child; item != nullptr; item = item->next) {
      seen += item->string != nullptr && name == item->string;
    }
    if (seen > 1) {
      return true;
    }
  }
  return false;
}

bool set_member(cJSON *event, const char *name, cJSON *value) {
  if (cJSON_GetObjectItemCaseSensitive(event, name) != nullptr) {
    return cJSON_ReplaceItemInObjectCaseSensitive(event, name, value) != 0;
  }
  return cJSON_AddItemToObject(event, name, value) != 0;
}

int sign(cJSON *event, const unsigned char secret_key[32]) {
  if (!cJSON_IsObject(event) || has_duplicate_member(event)) {
    return NOSTR_WS_ERR_PROTOCOL;
  }
  const secp256k1_context *context = signing_context();
  if (context == nullptr) {
    return NOSTR_WS_ERR_MEMORY;
  }
  Wiped<secp256k1_keypair> keypair;
  if (secp256k1_keypair_create(context, &keypair.value, secret_key) != 1) {
    return NOSTR_WS_ERR_INVALID;
  }
  secp256k1_xonly_pubkey pubkey;
  unsigned char pubkey_bytes[32];
  if (secp256k1_keypair_xonly_pub(context, &pubkey, nullptr, &keypair.value) != 1 ||
      secp256k1_xonly_pubkey_serialize(context, pubkey_bytes, &pubkey) != 1) {
    return NOSTR_WS_ERR_INVALID;
  }
  char pubkey_hex[65] = {};
  to_hex(pubkey_bytes, sizeof pubkey_bytes, pubkey_hex);
  unsigned char id[32];
  if (!cjson_event_digest(event, std::string_view(pubkey_hex, 64), id)) {
    return NOSTR_WS_ERR_PROTOCOL;
  }
  Wiped<unsigned char[32]> aux;
  unsigned char sig[64];
  if (RAND_bytes(aux.value, sizeof aux.value) != 1 ||
      secp256k1_schnorrsig_sign32(context, sig, id, &keypair.value, aux.value) != 1) {
    return NOSTR_WS_ERR_MEMORY;
  }
  // BIP-340 advises checking a fresh signature: a fault while signing can
  // otherwise give out a value that leaks the key.
  if (secp256k1_schnorrsig_verify(verify_context(), sig, id, sizeof id, &pubkey) != 1) {
    return NOSTR_WS_ERR_MEMORY;
  }
  char id_hex[65] = {}, sig_hex[129] = {};
  to_hex(id, sizeof id, id_hex);
  to_hex(sig, sizeof sig, sig_hex);
  cJSON *values[3] = {cJSON_CreateString(pubkey_hex), cJSON_CreateString(id_hex), cJSON_CreateString(sig_hex)};
  if (values[0] == nullptr || values[1] == nullptr || values[2] == nullptr) {
    for (cJSON *value : values) {
      cJSON_Delete(value);
    }
    return NOSTR_WS_ERR_MEMORY;
  }
  // Adding to an object that exists only fails for null arguments, so the
  // three go in together.
  set_member(event, "pubkey", values[0]);
  set_member(event, "id", values[1]);
  set_member(event, "sig", values[2]);
  return NOSTR_WS_OK;
}

constexpr char kNoKey[] = "0000000000000000000000000000000000000000000000000000000000000000";

cJSON *tag_of(const char *name, const char *value) {
  const char *items[2] = {name, value};
  return cJSON_CreateStringArray(items, 2);
}

}  // namespace
}  // namespace nostr_ws_detail

extern "C" {

int nostr_event_sign(cJSON *event, const unsigned char secret_key[32]) noexcept {
  if (event == nullptr || secret_key == nullptr) {
    return NOSTR_WS_ERR_INVALID;
  }
  return nostr_ws_detail::sign(event, secret_key);
}

cJSON *nostr_event_new_auth(const char *relay_url, const char *challenge, const unsigned char *secret_key) noexcept {
  if (relay_url == nullptr || challenge == nullptr) {
    return nullptr;
  }
  cJSON *event = cJSON_CreateObject();
  cJSON *tags = cJSON_CreateArray();
  cJSON *relay_tag = nostr_ws_detail::tag_of("relay", relay_url);
  cJSON *challenge_tag = nostr_ws_detail::tag_of("challenge", challenge);
  const bool built = event != nullptr && tags != nullptr && relay_tag != nullptr && challenge_tag != nullptr;
  if (!built) {
    cJSON_Delete(event);
    cJSON_Delete(tags);
    cJSON_Delete(relay_tag);
    cJSON_Delete(challenge_tag);
    return nullptr;
  }
  cJSON_AddItemToArray(tags, relay_tag);
  cJSON_AddItemToArray(tags, challenge_tag);
  const bool filled =
      cJSON_AddNumberToObject(event, "kind", 22242) != nullptr &&
      cJSON_AddNumberToObject(event, "created_at", static_cast<double>(std::time(nullptr))) != nullptr &&
      cJSON_AddItemToObject(event, "tags", tags) != 0 && cJSON_AddStringToObject(event, "content", "") != nullptr;
  if (!filled) {
    if (cJSON_GetObjectItemCaseSensitive(event, "tags") != tags) {
      cJSON_Delete(tags);
    }
    cJSON_Delete(event);
    return nullptr;
  }
  // Unsigned, the event is still checked for the form that signing needs.
  unsigned char scratch[32];
  if (secret_key == nullptr
          ? !nostr_ws_detail::cjson_event_digest(event, std::string_view(nostr_ws_detail::kNoKey, 64), scratch)
          : nostr_event_sign(event, secret_key) != NOSTR_WS_OK) {
    cJSON_Delete(event);
    return nullptr;
  }
  return event;
}

}  // extern "C"
