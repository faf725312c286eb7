// The cache of checked events: signatures already verified, so that an
// event that arrives from several relays costs one verification.
//
// An entry is the whole fact that was verified: (id, pubkey, signature)
// with a valid BIP-340 signature over that id by that key. A hit says only
// that this fact holds again; it never says anything about the content, so
// the caller recomputes the id from the content before asking. A forged
// copy with the genuine id and another signature, key or content either
// misses or fails its id check.
//
// An entry may also keep the exact text of the event it was verified from.
// A check of the very same bytes then has the same outcome without the id
// being recomputed: the outcome is a function of the bytes alone. Only
// byte equality counts (memcmp of the whole text), never a fingerprint,
// which an attacker could collide. The texts kept are bounded: each at
// most kMaxKeptText bytes, all together at most kKeptTextPerEntry bytes
// per entry of the capacity; a text that does not fit is not kept, and its
// repeats recompute the id.
#ifndef NOSTR_WS_EVENT_CACHE_H
#define NOSTR_WS_EVENT_CACHE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nostr_ws_detail {

inline constexpr size_t kDefaultEventCacheEntries = 8192;
inline constexpr size_t kKeptTextPerEntry = 1024;
inline constexpr size_t kMaxKeptText = 64 * 1024;

// true when an entry for this id keeps exactly this text, which was found
// valid. The id is the one the text claims, not yet recomputed: it only
// says where to look. Safe from any thread.
bool event_cache_holds_text(const unsigned char id[32], std::string_view text);

// true when (id, pubkey, sig) was stored as verified; the entry then keeps
// text when it kept none and the text fits. Safe from any thread.
bool event_cache_contains(const unsigned char id[32], const unsigned char pubkey[32], const unsigned char sig[64],
                          std::string_view text);

// Stores a verified (id, pubkey, sig) and the valid event text it came
// from, evicting the oldest entry of its set when full. Safe from any
// thread.
void event_cache_store(const unsigned char id[32], const unsigned char pubkey[32], const unsigned char sig[64],
                       std::string_view text);

// Replaces the cache by an empty one of at least `entries` slots (rounded
// up to a power of two, at least 8); 0 turns it off. false when it could
// not be allocated (the cache is then off).
bool event_cache_resize(size_t entries);

struct EventCacheCounts {
  size_t capacity;
  size_t entries;
  uint64_t hits;
  uint64_t misses;
};
EventCacheCounts event_cache_counts();

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_EVENT_CACHE_H
