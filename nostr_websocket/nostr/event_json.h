// The event layer's JSON side: an event object read where it lies (its
// members as spans into the text, every byte validated), and the NIP-01
// serialization `[0,<pubkey>,<created_at>,<kind>,<tags>,<content>]` streamed
// into SHA-256 from those spans, or from a cJSON event for signing.
#ifndef NOSTR_WS_EVENT_JSON_H
#define NOSTR_WS_EVENT_JSON_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <cjson/cJSON.h>

namespace nostr_ws_detail {

// The largest created_at and kind taken: JavaScript's largest exact integer
// (2^53 - 1), so that every value here means the same in nostr-tools.
inline constexpr uint64_t kMaxEventInteger = (uint64_t{1} << 53) - 1;

// How strings are written in the serialization. NIP-01 escapes exactly
// \n \" \\ \r \t \b \f and writes every other character as itself;
// JSON.stringify (nostr-tools, most JavaScript clients) writes the other
// control characters U+0000..U+001F as \u00xx. The two differ only for
// those characters.
enum class StringForm { kNip01, kJsonStringify };

// A JSON string member: the raw bytes between its quotes.
struct RawString {
  std::string_view raw;
  // Holds an escape other than the seven short ones NIP-01 writes (\/ or a
  // \u form): the raw bytes are not the serialized form and are rewritten.
  bool rewrite = false;
};

// An event object, read and validated.
struct EventFields {
  unsigned char id[32];
  unsigned char pubkey[32];
  unsigned char sig[64];
  std::string_view pubkey_hex;  // 64 lowercase hex digits, decoded if escaped
  uint64_t created_at = 0;
  uint64_t kind = 0;
  std::string_view tags;  // the tags array's raw text, brackets included
  // The tags text is already its own serialization: no white space and
  // no escape that needs rewriting.
  bool tags_compact = false;
  RawString content;
  // Some string holds a control character other than the seven that NIP-01
  // escapes, so the two string forms give different ids.
  bool forms_differ = false;
  char pubkey_text[64];  // the decoded pubkey when the raw one was escaped
};

// Reads the event object text[0..len): exactly one JSON object (white space
// around it allowed, valid UTF-8, nested at most 64 levels) with the seven
// members id, pubkey, created_at, kind, tags, content and sig, each once and
// of its type; other members are skipped. false when it is not so.
bool read_event(std::string_view text, EventFields &event);

// SHA-256 of the serialization of a read event in the given string form.
void event_digest(const EventFields &event, StringForm form, unsigned char out[32]);

// SHA-256 of the NIP-01 serialization of a cJSON event whose pubkey is
// given as 64 hex digits (the event's own pubkey member is not read).
// false when kind, created_at, tags or content is missing or of the wrong
// form, or a string is not valid UTF-8.
bool cjson_event_digest(const cJSON *event, std::string_view pubkey_hex, unsigned char out[32]);

// Lowercase hex digits of bytes into out (2 * n chars, no terminator).
void to_hex(const unsigned char *bytes, size_t n, char *out);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_EVENT_JSON_H
