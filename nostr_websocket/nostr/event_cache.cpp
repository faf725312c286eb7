// Set-associative: an entry's set comes from its id (a SHA-256 value the
// caller has just recomputed, so it spreads evenly), and a full set gives
// up its least recently used entry. One lock guards the table; it is held
// for a lookup or a store only, tens of nanoseconds, against the tens of
// microseconds of the verification a hit saves. A kept text is compared
// under the lock too, since another thread may evict it: at most
// kMaxKeptText bytes, a few microseconds at worst and tens of nanoseconds
// for a note.
#include "nostr_websocket/nostr/event_cache.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace nostr_ws_detail {
namespace {

constexpr size_t kWays = 8;

struct Entry {
  uint64_t used;  // 0: empty; otherwise the tick of the last store or hit
  unsigned char id[32];
  unsigned char pubkey[32];
  unsigned char sig[64];
  std::unique_ptr<char[]> text;  // the valid event text, when kept
  size_t text_len;
};

struct Cache {
  std::mutex lock;
  std::unique_ptr<Entry[]> slots;
  size_t sets = 0;
  size_t wanted = kDefaultEventCacheEntries;
  bool made = false;  // slots allocated for `wanted`, or `wanted` is 0
  uint64_t tick = 0;
  size_t entries = 0;
  size_t text_bytes = 0;  // of the texts kept, at most text_budget
  size_t text_budget = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};

// Never destroyed: another thread may still check events during exit.
Cache &cache() {
  alignas(Cache) static unsigned char storage[sizeof(Cache)];
  static Cache *const instance = ::new (storage) Cache;
  return *instance;
}

size_t sets_for(size_t entries) {
  size_t sets = 1;
  while (sets * kWays < entries) {
    sets <<= 1;
  }
  return sets;
}

// The table, allocated at first use so that a program that never checks
// an event pays nothing. Called with the lock held.
bool ensure_table(Cache &c) {
  if (!c.made) {
    c.made = true;
    if (c.wanted != 0) {
      const size_t sets = sets_for(c.wanted);
      c.slots.reset(new (std::nothrow) Entry[sets * kWays]());
      c.sets = c.slots ? sets : 0;
      c.text_budget = c.sets * kWays * kKeptTextPerEntry;
    }
  }
  return c.sets != 0;
}

Entry *set_of(Cache &c, const unsigned char id[32]) {
  uint64_t index;
  std::memcpy(&index, id, sizeof index);
  return &c.slots[(index & (c.sets - 1)) * kWays];
}

bool same(const Entry &e, const unsigned char id[32], const unsigned char pubkey[32], const unsigned char sig[64]) {
  return e.used != 0 && std::memcmp(e.id, id, 32) == 0 && std::memcmp(e.sig, sig, 64) == 0 &&
         std::memcmp(e.pubkey, pubkey, 32) == 0;
}

bool holds(const Entry &e, const unsigned char id[32], std::string_view text) {
  return e.used != 0 && e.text != nullptr && e.text_len == text.size() && std::memcmp(e.id, id, 32) == 0 &&
         std::memcmp(e.text.get(), text.data(), text.size()) == 0;
}

void drop_text(Cache &c, Entry &e) {
  c.text_bytes -= e.text_len;
  e.text.reset();
  e.text_len = 0;
}

// Keeps a copy of text with an entry that has none, when it fits the
// budget (and memory can be had: else the entry simply keeps none).
void keep_text(Cache &c, Entry &e, std::string_view text) {
  if (e.text != nullptr || text.size() > kMaxKeptText || text.size() > c.text_budget - c.text_bytes) {
    return;
  }
  e.text.reset(new (std::nothrow) char[text.size()]);
  if (e.text != nullptr) {
    std::memcpy(e.text.get(), text.data(), text.size());
    e.text_len = text.size();
    c.text_bytes += text.size();
  }
}

}  // namespace

bool event_cache_holds_text(const unsigned char id[32], std::string_view text) {
  Cache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!ensure_table(c)) {
    return false;
  }
  Entry *set = set_of(c, id);
  for (size_t i = 0; i < kWays; ++i) {
    if (holds(set[i], id, text)) {
      set[i].used = ++c.tick;
      ++c.hits;
      return true;
    }
  }
  return false;  // not yet a miss: the id and the signature decide
}

bool event_cache_contains(const unsigned char id[32], const unsigned char pubkey[32], const unsigned char sig[64],
                          std::string_view text) {
  Cache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!ensure_table(c)) {
    return false;
  }
  Entry *set = set_of(c, id);
  for (size_t i = 0; i < kWays; ++i) {
    if (same(set[i], id, pubkey, sig)) {
      set[i].used = ++c.tick;
      ++c.hits;
      keep_text(c, set[i], text);
      return true;
    }
  }
  ++c.misses;
  return false;
}

void event_cache_store(const unsigned char id[32], const unsigned char pubkey[32], const unsigned char sig[64],
                       std::string_view text) {
  Cache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!ensure_table(c)) {
    return;
  }
  Entry *set = set_of(c, id);
  Entry *victim = &set[0];
  for (size_t i = 0; i < kWays; ++i) {
    if (same(set[i], id, pubkey, sig)) {
      set[i].used = ++c.tick;  // another thread stored it meanwhile
      keep_text(c, set[i], text);
      return;
    }
    if (set[i].used < victim->used) {
      victim = &set[i];
    }
  }
  if (victim->used == 0) {
    ++c.entries;
  }
  drop_text(c, *victim);
  victim->used = ++c.tick;
  std::memcpy(victim->id, id, 32);
  std::memcpy(victim->pubkey, pubkey, 32);
  std::memcpy(victim->sig, sig, 64);
  keep_text(c, *victim, text);
}

bool event_cache_resize(size_t entries) {
  Cache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.slots.reset();
  c.sets = 0;
  c.entries = 0;
  c.text_bytes = 0;
  c.text_budget = 0;
  c.hits = 0;
  c.misses = 0;
  c.wanted = entries;
  c.made = false;
  return entries == 0 || ensure_table(c);
}

EventCacheCounts event_cache_counts() {
  Cache &c = cache();
  std::lock_guard<std::mutex> hold(c.lock);
  const size_t capacity = c.made ? c.sets * kWays : (c.wanted == 0 ? 0 : sets_for(c.wanted) * kWays);
  return EventCacheCounts{.capacity = capacity, .entries = c.entries, .hits = c.hits, .misses = c.misses};
}

}  // namespace nostr_ws_detail
