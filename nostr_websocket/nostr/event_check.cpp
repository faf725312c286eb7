// Checking events: read, recompute the id, then the signature (or the
// cache's word that these exact bytes, or this exact signature, were found
// valid before).
#include <cstring>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "nostr_websocket/nostr/event_cache.h"
#include "nostr_websocket/nostr/event_json.h"
#include "nostr_websocket/nostr/secp_context.h"
#include "nostr_websocket/nostr_websocket_tls.h"

namespace nostr_ws_detail {
namespace {

// At this limit the table has exactly 16,777,216 slots, and 1024 bytes of kept text per slot allow
// up to 16 GiB of texts.
constexpr size_t kMaxCacheEntries = size_t{1} << 24;

bool id_matches(const EventFields &event) {
  unsigned char digest[32];
  event_digest(event, StringForm::kNip01, digest);
  if (std::memcmp(digest, event.id, sizeof digest) == 0) {
    return true;
  }
  if (!event.forms_differ) {
    return false;
  }
  event_digest(event, StringForm::kJsonStringify, digest);
  return std::memcmp(digest, event.id, sizeof digest) == 0;
}

// The signed message is event.id as received, so the result covers the content only once
// id_matches has passed.
bool signature_verifies(const EventFields &event) {
  const secp256k1_context *context = verify_context();
  secp256k1_xonly_pubkey key;
  // Parsing fails when the 32 bytes are no valid x-only key; the event then counts as having a bad
  // signature.
  return secp256k1_xonly_pubkey_parse(context, &key, event.pubkey) == 1 &&
         secp256k1_schnorrsig_verify(context, event.sig, event.id, sizeof event.id, &key) == 1;
}

int check(const char *text, size_t len, bool verify_signature, bool use_cache) {
  const std::string_view bytes(text != nullptr ? text : "", len);
  EventFields event;
  if (!read_event(bytes, event)) {
    return NOSTR_EVENT_MALFORMED;
  }
  // The very bytes of an event found valid before are valid again: the
  // outcome depends on nothing else.
  if (use_cache && event_cache_holds_text(event.id, bytes)) {
    return NOSTR_EVENT_VALID;
  }
  if (!id_matches(event)) {
    return NOSTR_EVENT_BAD_ID;
  }
  // Here "valid" covers the form and the id only, so nothing is stored in the cache.
  if (!verify_signature) {
    return NOSTR_EVENT_VALID;
  }
  // Catches a known event whose bytes differ, say in white space.
  if (use_cache && event_cache_contains(event.id, event.pubkey, event.sig, bytes)) {
    return NOSTR_EVENT_VALID;
  }
  if (!signature_verifies(event)) {
    return NOSTR_EVENT_BAD_SIGNATURE;
  }
  // Must stay behind the signature check, since later hits skip verification on the strength of
  // this entry.
  if (use_cache) {
    event_cache_store(event.id, event.pubkey, event.sig, bytes);
  }
  return NOSTR_EVENT_VALID;
}

}  // namespace
}  // namespace nostr_ws_detail

extern "C" {

int nostr_event_verify(const char *text, size_t len, unsigned flags) noexcept {
  if ((text == nullptr && len != 0) || (flags & ~NOSTR_EVENT_VERIFY_NO_CACHE) != 0) {
    return NOSTR_WS_ERR_INVALID;
  }
  return nostr_ws_detail::check(text, len, true, (flags & NOSTR_EVENT_VERIFY_NO_CACHE) == 0);
}

// The signature is not verified, yet read_event still requires a well-formed "sig" member.
int nostr_event_check_id(const char *text, size_t len) noexcept {
  if (text == nullptr && len != 0) {
    return NOSTR_WS_ERR_INVALID;
  }
  return nostr_ws_detail::check(text, len, false, false);
}

const char *nostr_event_result_name(int result) noexcept {
  switch (result) {
    case NOSTR_EVENT_VALID:
      return "valid";
    case NOSTR_EVENT_BAD_ID:
      return "bad_id";
    case NOSTR_EVENT_BAD_SIGNATURE:
      return "bad_signature";
    case NOSTR_EVENT_MALFORMED:
      return "malformed";
    default:
      return "unknown";
  }
}

// Even an unchanged capacity empties the cache and zeroes its counters. A request for 100 gives
// 128 slots.
int nostr_event_cache_set_capacity(size_t entries) noexcept {
  if (entries > nostr_ws_detail::kMaxCacheEntries) {
    return NOSTR_WS_ERR_INVALID;
  }
  return nostr_ws_detail::event_cache_resize(entries) ? NOSTR_WS_OK : NOSTR_WS_ERR_MEMORY;
}

int nostr_event_cache_get_stats(nostr_event_cache_stats_t *stats) noexcept {
  // The caller sets size beforehand; a larger struct is accepted and its extra bytes stay
  // untouched.
  if (stats == nullptr || stats->size < sizeof(nostr_event_cache_stats_t)) {
    return NOSTR_WS_ERR_INVALID;
  }
  const nostr_ws_detail::EventCacheCounts counts = nostr_ws_detail::event_cache_counts();
  stats->capacity = counts.capacity;
  stats->entries = counts.entries;
  stats->hits = counts.hits;
  stats->misses = counts.misses;
  return NOSTR_WS_OK;
}

}  // extern "C"
