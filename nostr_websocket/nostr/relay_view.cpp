// Relay messages classified in place: one pass that validates the whole
// text as a JSON value and remembers where the top-level elements are,
// then a look at those elements to name the message and its parts. Nothing
// is allocated and nothing copied; the parts are spans into the caller's
// text, so a span is only handed out once every byte of the text is known
// to be well-formed.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

// NOSTR_WS_RELAY_VIEW_PATH, set only by the tests, builds the view with
// the code another machine would run, so that every path runs on every
// machine: 1 scans whole blocks with SSE2 (a processor without AVX2), 2
// uses no vector code at all (a processor without SSE2), 3 reads digits one
// at a time (a big-endian processor).
#ifndef NOSTR_WS_RELAY_VIEW_PATH
#define NOSTR_WS_RELAY_VIEW_PATH 0
#endif
#if defined(__SSE2__) && NOSTR_WS_RELAY_VIEW_PATH != 2
#include <emmintrin.h>
#define RELAY_VIEW_SSE2 1
#endif
// Where the compiler can build AVX2 code for one function, whole blocks are
// scanned with it on the machines that have it (chosen once, at run time).
#if defined(__x86_64__) && defined(__GNUC__) && NOSTR_WS_RELAY_VIEW_PATH != 1 && NOSTR_WS_RELAY_VIEW_PATH != 2
#include <immintrin.h>
#define RELAY_VIEW_AVX2 1
#endif
// Digits go eight to a word only where a word's first byte in memory is
// its lowest, which the digit test of the word counts on.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && NOSTR_WS_RELAY_VIEW_PATH != 3
#define RELAY_VIEW_DIGIT_WORDS 1
#endif

#include "nostr_websocket/nostr/json_text.h"
#include "nostr_websocket/nostr_websocket_tls.h"

namespace nostr_ws_detail {
namespace {

using namespace json_text;

// For the few functions of the scan that must be inlined into their
// caller: only there do the position and the stop masks stay in registers.
#if defined(__GNUC__)
#define RELAY_VIEW_INLINE inline __attribute__((always_inline))
#else
#define RELAY_VIEW_INLINE inline
#endif

// ---- JSON validation (RFC 8259)

// The bytes that end a run of plain string characters: the quote, the
// backslash, control characters and the bytes of UTF-8 sequences.
constexpr auto kStopBytes = [] {
  struct Table {
    bool at[256];
  } t{};
  for (int c = 0; c < 256; ++c) {
    t.at[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  }
  return t;
}();

#if !defined(RELAY_VIEW_SSE2)
// 0 for the digits of lowercase hex, 1 for every other byte.
constexpr auto kNotLowerHex = [] {
  struct Table {
    uint8_t at[256];
  } t{};
  for (int c = 0; c < 256; ++c) {
    t.at[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ? 0 : 1;
  }
  return t;
}();
#endif

// Where a top-level element of the message is: its first byte and one past
// its last. No member initialisers: the message keeps an array of these,
// and clearing it would cost as much as reading a short message.
struct Element {
  const unsigned char *begin;
  const unsigned char *end;
  bool escaped;  // a string holding a backslash, which must be decoded to be read

  unsigned char first() const { return *begin; }
  bool is_string() const { return *begin == '"'; }
  bool is_object() const { return *begin == '{'; }
  // A string's bytes between its quotes.
  std::string_view raw() const {
    return {reinterpret_cast<const char *>(begin + 1), static_cast<size_t>(end - begin - 2)};
  }
};

// The elements a message type looks at; the longest form has four.
constexpr size_t kKeptElements = 4;

// Bytes of text are looked at in blocks of 64, counted from the start of
// the text: one vector pass over a block finds every byte that can end a
// run of plain string characters (quote, backslash, control character, a
// byte of 0x80 or more), and the block keeps that as a 64-bit mask. A
// string then costs a shift and a bit scan for each such byte instead of a
// fresh vector scan from its first byte, which for the many short strings
// of relay messages (keys, ids, the type word) was most of the work.
constexpr size_t kBlock = 64;

// A bit for each of the n bytes at p (n at most 64) that ends a run of
// plain ASCII, one byte at a time.
inline uint64_t stop_bits_bytewise(const unsigned char *p, size_t n) {
  uint64_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    bits |= static_cast<uint64_t>(kStopBytes.at[p[i]]) << i;
  }
  return bits;
}

#if defined(RELAY_VIEW_SSE2)
// A bit for each of the 16 bytes at p that ends a run of plain ASCII.
inline uint64_t stop_bits16(const unsigned char *p) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // A signed compare: bytes of 0x80 and more are negative, so control
  // characters and UTF-8 both count.
  const __m128i stop =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
                   _mm_cmpgt_epi8(_mm_set1_epi8(0x20), chunk));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}

inline uint64_t stop_bits(const unsigned char *block) {
  return stop_bits16(block) | stop_bits16(block + 16) << 16 | stop_bits16(block + 32) << 32 |
         stop_bits16(block + 48) << 48;
}

// The stop bits of the `left` bytes (fewer than 64) from p to the end of
// a text of at least 16 bytes: whole vectors from p, and the last 16 bytes
// of the text for the rest, so that nothing before the text or past its
// end is read (and nothing is copied, which would cost a stalled load).
inline uint64_t stop_bits_tail(const unsigned char *p, size_t left) {
  uint64_t bits = 0;
  size_t k = 0;
  for (; k + 16 <= left; k += 16) {
    bits |= stop_bits16(p + k) << k;
  }
  if (k < left) {
    const uint64_t last = stop_bits16(p + left - 16);  // ends where the text ends
    bits |= left >= 16 ? last << (left - 16) : last >> (16 - left);
  }
  return bits;
}
#else
inline uint64_t stop_bits(const unsigned char *block) {
  return stop_bits_bytewise(block, kBlock);
}

inline uint64_t stop_bits_tail(const unsigned char *p, size_t left) {
  return stop_bits_bytewise(p, left);
}
#endif

// The stop mask of the block at `at` in [begin, end). In the block the
// text ends in, every bit from the end on is set: the end stops every
// string there.
uint64_t block_stops(const unsigned char *begin, const unsigned char *end, size_t at) {
  const size_t size = static_cast<size_t>(end - begin);
  const size_t left = size - at;
  if (left >= kBlock) {
    return stop_bits(begin + at);
  }
  const uint64_t past_end = ~uint64_t{0} << left;
  if (size < 16) {
    return stop_bits_bytewise(begin + at, left) | past_end;
  }
  return stop_bits_tail(begin + at, left) | past_end;
}

using BlockStops = uint64_t (*)(const unsigned char *begin, const unsigned char *end, size_t at);

#if defined(RELAY_VIEW_AVX2)
// block_stops with whole blocks in two 32-byte vectors; the block the text
// ends in as above.
__attribute__((target("avx2"))) uint64_t block_stops_avx2(const unsigned char *begin, const unsigned char *end,
                                                          size_t at) {
  if (static_cast<size_t>(end - begin) - at < kBlock) {
    return block_stops(begin, end, at);
  }
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(begin + at));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(begin + at + 32));
  // Signed compares, as in stop_bits16: 0x80 and more count as below 0x20.
  const __m256i low_stops = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(low, backslash)), _mm256_cmpgt_epi8(space, low));
  const __m256i high_stops =
      _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(high, quote), _mm256_cmpeq_epi8(high, backslash)),
                      _mm256_cmpgt_epi8(space, high));
  return static_cast<uint32_t>(_mm256_movemask_epi8(low_stops)) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high_stops))) << 32;
}
#endif

// The block scan for this machine, chosen on first use.
BlockStops block_stops_here() {
#if defined(RELAY_VIEW_AVX2)
  static const BlockStops chosen = __builtin_cpu_supports("avx2") ? block_stops_avx2 : block_stops;
  return chosen;
#else
  return block_stops;
#endif
}

// The stop masks of one text, kept for the block last looked at. Strings
// are read front to back, so the block kept is the one a string goes on
// in, or one before it.
class Stops {
 public:
  Stops(const unsigned char *begin, const unsigned char *end)
      : begin_(begin), end_(end), block_stops_(block_stops_here()) {}

  const unsigned char *end() const { return end_; }

  // The first stop byte at or after p, or end when the text ends first.
  RELAY_VIEW_INLINE const unsigned char *next(const unsigned char *p) {
    for (;;) {
      const size_t at = static_cast<size_t>(p - begin_);
      if (at >= block_end_) {
        const size_t block = at & ~(kBlock - 1);
        stops_ = block_stops_(begin_, end_, block);
        block_end_ = block + kBlock;
      }
      const uint64_t ahead = stops_ >> (at & (kBlock - 1));
      if (ahead != 0) {
        const unsigned char *stop = p + __builtin_ctzll(ahead);
        return stop < end_ ? stop : end_;
      }
      p = begin_ + block_end_;  // not the block the text ends in: its tail stops
    }
  }

 private:
  const unsigned char *begin_;
  const unsigned char *end_;
  BlockStops block_stops_;
  size_t block_end_ = 0;  // one past the block whose stops are kept; 0 before the first
  uint64_t stops_ = 0;
};

// The first byte at or after p that is not RFC 8259 white space (space,
// tab, line feed, carriage return; nothing else). Relay text is written
// without white space between its tokens, so one compare settles the
// common case: only a byte of 0x20 or less may be space.
RELAY_VIEW_INLINE const unsigned char *skip_space(const unsigned char *p, const unsigned char *end) {
  if (p != end && *p <= ' ') {
    while (p != end && is_space(*p)) {
      ++p;
    }
  }
  return p;
}

// p on the opening quote: p behind the closing one, or nullptr for a
// string that is malformed or not closed. `escaped` is set when the string
// holds a backslash.
RELAY_VIEW_INLINE const unsigned char *string_end(const unsigned char *p, Stops &stops, bool &escaped) {
  const unsigned char *const end = stops.end();
  ++p;
  for (;;) {
    p = stops.next(p);
    if (p == end) {
      return nullptr;
    }
    if (*p == '"') {
      return p + 1;
    }
    if (*p == '\\') {
      escaped = true;
      if (decode_escape(p, end) < 0) {
        return nullptr;
      }
    } else if (*p >= 0x80) {
      if ((p = utf8_run_end(p, end)) == nullptr) {
        return nullptr;
      }
    } else {
      return nullptr;  // a raw control character
    }
  }
}

// One or more digits at p: p behind them, or nullptr. Eight at a time
// while eight bytes are left (timestamps have ten), where the first byte
// in memory is the word's lowest.
inline const unsigned char *digits_end(const unsigned char *p, const unsigned char *end) {
  const unsigned char *start = p;
#if defined(RELAY_VIEW_DIGIT_WORDS)
  while (end - p >= 8) {
    uint64_t word;
    memcpy(&word, p, 8);
    // A byte is a digit when its high half is 3 and stays 3 with 6 added.
    // A carry out of a byte only reaches bytes behind a non-digit, which
    // are not counted.
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
    constexpr uint64_t kThree = 0x3030303030303030ull;
    const uint64_t not_digit = ((word & kHigh) ^ kThree) | (((word + 0x0606060606060606ull) & kHigh) ^ kThree);
    if (not_digit != 0) {
      p += __builtin_ctzll(not_digit) / 8;
      return p != start ? p : nullptr;
    }
    p += 8;
  }
#endif
  while (p != end && is_digit(*p)) {
    ++p;
  }
  return p != start ? p : nullptr;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? at p (not at the end):
// p behind it, or nullptr.
const unsigned char *number_end(const unsigned char *p, const unsigned char *end) {
  if (*p == '-') {
    ++p;
  }
  if (p == end) {
    return nullptr;
  }
  if (*p == '0') {
    ++p;
  } else if ((p = digits_end(p, end)) == nullptr) {
    return nullptr;
  }
  if (p != end && *p == '.') {
    if ((p = digits_end(p + 1, end)) == nullptr) {
      return nullptr;
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) {
      ++p;
    }
    p = digits_end(p, end);
  }
  return p;
}

// The literal word at p: p behind it, or nullptr.
inline const unsigned char *literal_end(const unsigned char *p, const unsigned char *end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

// A string, literal or number at p: p behind it, or nullptr.
RELAY_VIEW_INLINE const unsigned char *scalar_end(const unsigned char *p, Stops &stops, bool &escaped) {
  const unsigned char *const end = stops.end();
  switch (*p) {
    case '"':
      return string_end(p, stops, escaped);
    case 't':
      return literal_end(p, end, "true");
    case 'f':
      return literal_end(p, end, "false");
    case 'n':
      return literal_end(p, end, "null");
    default:
      return number_end(p, end);  // refuses any other byte
  }
}

static_assert(NOSTR_RELAY_VIEW_MAX_DEPTH <= 64, "the open containers are kept as the bits of one word");

// One JSON value at p (not white space, not the end) whose containers
// would be nested from `level` on: p behind it, or nullptr when it is
// malformed or nested too deep.
//
// Containers are walked with an explicit stack, a bit for each open one
// (object or array), rather than by recursion: the position, the stop
// masks and the stack then stay in registers, and a value costs no call.
// White space is looked for only where the byte expected is not there,
// since relay text has none between its tokens.
RELAY_VIEW_INLINE const unsigned char *value_end(const unsigned char *p, Stops &stops, int level, bool &escaped) {
  if (*p != '{' && *p != '[') {
    return scalar_end(p, stops, escaped);
  }
  const unsigned char *const end = stops.end();
  const int room = NOSTR_RELAY_VIEW_MAX_DEPTH - level + 1;  // containers that may be open at once
  uint64_t objects = 0;                                     // bit k: the container k + 1 levels in is an object
  int open = 0;
  unsigned char close = 0;  // the byte that closes the innermost open container
  goto open_container;

value:  // in a container, where a value must follow
  if (p == end) {
    return nullptr;
  }
  if (*p == '"') {
    if ((p = string_end(p, stops, escaped)) == nullptr) {
      return nullptr;
    }
    goto after_value;
  }
  if (*p == '{' || *p == '[') {
    goto open_container;
  }
  if (is_space(*p)) {
    p = skip_space(p, end);
    goto value;
  }
  if ((p = scalar_end(p, stops, escaped)) == nullptr) {
    return nullptr;
  }
  goto after_value;

open_container:  // on a '{' or '['
  if (open == room) {
    return nullptr;
  }
  close = *p == '{' ? '}' : ']';
  objects = (objects & ~(uint64_t{1} << open)) | uint64_t{close == '}'} << open;
  ++open;
  p = skip_space(p + 1, end);
  if (p != end && *p == close) {
    goto close_container;
  }
  if (close == '}') {
    goto key;
  }
  goto value;

close_container:  // on the byte that closes the innermost container
  ++p;
  if (--open == 0) {
    return p;
  }
  close = (objects >> (open - 1) & 1) != 0 ? '}' : ']';
  goto after_value;

after_value:  // behind a value in a container
  if (p == end) {
    return nullptr;
  }
  if (*p == ',') {
    p = skip_space(p + 1, end);
    if (close == '}') {
      goto key;
    }
    goto value;
  }
  if (*p == close) {
    goto close_container;
  }
  if (!is_space(*p)) {
    return nullptr;
  }
  p = skip_space(p, end);
  goto after_value;

key:  // an object's member at p: its key, the colon, then its value
  if (p == end || *p != '"' || (p = string_end(p, stops, escaped)) == nullptr) {
    return nullptr;
  }
  if (p != end && *p != ':') {
    p = skip_space(p, end);
  }
  if (p == end || *p != ':') {
    return nullptr;
  }
  ++p;
  goto value;
}

// The validator of one message over [begin, end).
class Validator {
 public:
  Validator(const unsigned char *begin, const unsigned char *end) : begin_(begin), end_(end) {}

  // The whole text as one array led by a string, its first elements kept.
  bool message(Element (&kept)[kKeptElements], size_t &elements) {
    const unsigned char *const end = end_;
    Stops stops(begin_, end);
    const unsigned char *p = skip_space(begin_, end);
    if (p == end || *p != '[') {
      return false;
    }
    p = skip_space(p + 1, end);
    elements = 0;
    if (p != end && *p == ']') {
      return false;  // an empty array names no type
    }
    for (;;) {
      const unsigned char *begin = p;
      bool escaped = false;
      // Most elements are strings: those go to the string scan at once.
      if (p == end) {
        return false;
      }
      p = *p == '"' ? string_end(p, stops, escaped) : value_end(p, stops, 2, escaped);
      if (p == nullptr) {
        return false;
      }
      if (elements < kKeptElements) {
        kept[elements] = {begin, p, escaped};
      }
      ++elements;
      p = skip_space(p, end);
      if (p == end) {
        return false;
      }
      if (*p == ']') {
        break;
      }
      if (*p != ',') {
        return false;
      }
      p = skip_space(p + 1, end);
    }
    return skip_space(p + 1, end) == end && kept[0].is_string();
  }

  // An object already known to be well-formed, member by member: calls
  // member(key, value) for each until it returns false.
  template <typename Member>
  void members(const Element &object, Member member) {
    Stops stops(begin_, end_);  // a fresh one: the kept block may lie ahead of the object
    const unsigned char *const end = end_;
    const unsigned char *p = skip_space(object.begin + 1, end);
    while (p < object.end && *p == '"') {
      const unsigned char *key = p;
      bool escaped = false;
      p = string_end(p, stops, escaped);
      const Element key_element{key, p, escaped};
      p = skip_space(skip_space(p, end) + 1, end);  // the colon between
      const unsigned char *begin = p;
      bool ignored = false;
      p = value_end(p, stops, 2, ignored);
      if (!member(key_element, Element{begin, p, false})) {
        return;
      }
      p = skip_space(p, end);
      if (*p == ',') {
        p = skip_space(p + 1, end);
      }
    }
  }

 private:
  const unsigned char *const begin_;
  const unsigned char *const end_;
};

// ---- Reading validated strings

// Decodes one character of a validated string at p: its code point, p
// moved behind it.
long next_char(const unsigned char *&p, const unsigned char *end) {
  if (*p == '\\') {
    return decode_escape(p, end);
  }
  return *p++;  // a UTF-8 byte of 0x80 or more counts as one non-ASCII unit
}

// The string's value as the words and ids of the protocol are compared:
// in place when it holds no escape, else decoded into buf. False when an
// escaped string is not all ASCII or does not fit; no word or id would.
template <size_t N>
bool ascii_value(const Element &string, char (&buf)[N], std::string_view &value) {
  value = string.raw();
  if (!string.escaped) {
    return true;
  }
  const auto *p = reinterpret_cast<const unsigned char *>(value.data());
  const auto *end = p + value.size();
  size_t n = 0;
  while (p != end) {
    const long c = next_char(p, end);
    if (c < 0 || c > 0x7F || n == N) {
      return false;
    }
    buf[n++] = static_cast<char>(c);
  }
  value = std::string_view(buf, n);
  return true;
}

// The string's value equals the ASCII word.
bool string_equals(const Element &string, std::string_view word) {
  char buf[32];
  std::string_view value;
  return ascii_value(string, buf, value) && value == word;
}

// ---- Message forms

struct TypeWord {
  std::string_view word;
  int type;
};
constexpr TypeWord kTypeWords[] = {
    {"EVENT", NOSTR_RELAY_MSG_EVENT},   {"OK", NOSTR_RELAY_MSG_OK},           {"EOSE", NOSTR_RELAY_MSG_EOSE},
    {"CLOSED", NOSTR_RELAY_MSG_CLOSED}, {"NOTICE", NOSTR_RELAY_MSG_NOTICE},   {"AUTH", NOSTR_RELAY_MSG_AUTH},
    {"COUNT", NOSTR_RELAY_MSG_COUNT},   {"NEG-MSG", NOSTR_RELAY_MSG_NEG_MSG}, {"NEG-ERR", NOSTR_RELAY_MSG_NEG_ERR},
};

int type_of(const Element &name) {
  char buf[16];
  std::string_view word;
  if (!ascii_value(name, buf, word)) {
    return NOSTR_RELAY_MSG_UNKNOWN;
  }
  for (const TypeWord &known : kTypeWords) {
    if (word == known.word) {
      return known.type;
    }
  }
  return NOSTR_RELAY_MSG_UNKNOWN;
}

struct PrefixWord {
  std::string_view word;
  int prefix;
};
constexpr PrefixWord kPrefixWords[] = {
    {"duplicate", NOSTR_RELAY_PREFIX_DUPLICATE},
    {"pow", NOSTR_RELAY_PREFIX_POW},
    {"blocked", NOSTR_RELAY_PREFIX_BLOCKED},
    {"rate-limited", NOSTR_RELAY_PREFIX_RATE_LIMITED},
    {"invalid", NOSTR_RELAY_PREFIX_INVALID},
    {"restricted", NOSTR_RELAY_PREFIX_RESTRICTED},
    {"mute", NOSTR_RELAY_PREFIX_MUTE},
    {"error", NOSTR_RELAY_PREFIX_ERROR},
    {"auth-required", NOSTR_RELAY_PREFIX_AUTH_REQUIRED},
};
constexpr size_t kMaxPrefixWord = 32;

// The characters of a prefix word: a-z, 0-9 and "-".
constexpr auto kPrefixChars = [] {
  struct Table {
    bool at[128];
  } t{};
  for (int c = 0; c < 128; ++c) {
    t.at[c] = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  }
  return t;
}();

bool is_prefix_char(long c) {
  return c >= 0 && c < 128 && kPrefixChars.at[c];
}

nostr_relay_span_t span_of(std::string_view raw) {
  return {raw.data(), raw.size()};
}

int prefix_of_word(std::string_view word) {
  for (const PrefixWord &known : kPrefixWords) {
    if (word == known.word) {
      return known.prefix;
    }
  }
  return NOSTR_RELAY_PREFIX_OTHER;
}

// The machine-readable prefix of an OK, CLOSED or NOTICE message. A string
// without escapes is read byte by byte; one with escapes on its decoded
// characters (a relay may escape any of them), the spans kept on the raw
// bytes either way.
void read_prefix(const Element &string, nostr_relay_view_t &view) {
  const std::string_view raw = string.raw();
  view.message = span_of(raw);
  view.prefix = NOSTR_RELAY_PREFIX_NONE;
  view.rest = span_of(raw);
  if (!string.escaped) {
    size_t n = 0;
    while (n < raw.size() && n < kMaxPrefixWord && is_prefix_char(static_cast<unsigned char>(raw[n]))) {
      ++n;
    }
    if (n == 0 || n == raw.size() || raw[n] != ':') {
      return;
    }
    size_t rest = n + 1;
    while (rest < raw.size() && raw[rest] == ' ') {
      ++rest;  // spaces after the colon belong to neither part
    }
    view.prefix_word = span_of(raw.substr(0, n));
    view.rest = span_of(raw.substr(rest));
    view.prefix = prefix_of_word(raw.substr(0, n));
    return;
  }
  const auto *begin = reinterpret_cast<const unsigned char *>(raw.data());
  const auto *end = begin + raw.size();
  const unsigned char *p = begin;
  char word[kMaxPrefixWord];
  size_t n = 0;
  for (;;) {
    if (p == end) {
      return;
    }
    const unsigned char *at = p;
    const long c = next_char(p, end);
    if (c == ':' && n > 0) {
      view.prefix_word = span_of(raw.substr(0, static_cast<size_t>(at - begin)));
      break;
    }
    if (!is_prefix_char(c) || n == kMaxPrefixWord) {
      return;
    }
    word[n++] = static_cast<char>(c);
  }
  for (const unsigned char *at = p; at != end;) {
    if (next_char(at, end) != ' ') {
      break;
    }
    p = at;
  }
  view.rest = span_of(raw.substr(static_cast<size_t>(p - begin)));
  view.prefix = prefix_of_word(std::string_view(word, n));
}

// 64 lowercase hex digits, as NIP-01 writes event ids.
bool is_event_id(const Element &string) {
  char buf[64];
  std::string_view id;
  if (!ascii_value(string, buf, id) || id.size() != 64) {
    return false;
  }
  // Random digits would defeat a branch per character: sixteen at a time
  // and one test at the end.
#if defined(RELAY_VIEW_SSE2)
  int all = 0xFFFF;
  for (size_t i = 0; i < 64; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(id.data() + i));
    // Signed compares: bytes of 0x80 and more are negative, below '0'.
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('f' + 1)));
    all &= _mm_movemask_epi8(_mm_or_si128(digit, letter));
  }
  return all == 0xFFFF;
#else
  unsigned bad = 0;
  for (const char c : id) {
    bad |= kNotLowerHex.at[static_cast<unsigned char>(c)];
  }
  return bad == 0;
#endif
}

// A JSON integer without sign, fraction or exponent that fits 64 bits.
bool read_count(const Element &number, uint64_t &count) {
  count = 0;
  for (const unsigned char *p = number.begin; p != number.end; ++p) {
    if (!is_digit(*p)) {
      return false;
    }
    const uint64_t digit = *p - '0';
    if (count > (UINT64_MAX - digit) / 10) {
      return false;
    }
    count = count * 10 + digit;
  }
  return number.begin != number.end;
}

bool is_bool(const Element &e) {
  return e.first() == 't' || e.first() == 'f';
}

// {"count": n, "approximate": b}: the first member of each name counts.
bool read_count_object(Validator &validator, const Element &object, nostr_relay_view_t &view) {
  const Element *count = nullptr;
  const Element *approximate = nullptr;
  Element count_value{};
  Element approximate_value{};
  validator.members(object, [&](const Element &key, const Element &value) {
    if (count == nullptr && string_equals(key, "count")) {
      count_value = value;
      count = &count_value;
    } else if (approximate == nullptr && string_equals(key, "approximate")) {
      approximate_value = value;
      approximate = &approximate_value;
    }
    return count == nullptr || approximate == nullptr;
  });
  if (count == nullptr || !read_count(*count, view.count)) {
    return false;
  }
  if (approximate != nullptr) {
    if (!is_bool(*approximate)) {
      return false;
    }
    view.approximate = approximate->first() == 't' ? 1 : 0;
  }
  return true;
}

// Whether the elements have the form of the message `type` names, and its
// parts in the view when they do.
bool read_form(int type, const Element *e, size_t elements, Validator &validator, nostr_relay_view_t &view) {
  auto strings = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!e[i].is_string()) {
        return false;
      }
    }
    return true;
  };
  switch (type) {
    case NOSTR_RELAY_MSG_EVENT:
      if (elements != 3 || !strings(1, 2) || !e[2].is_object()) {
        return false;
      }
      view.subscription_id = span_of(e[1].raw());
      view.event = {reinterpret_cast<const char *>(e[2].begin), static_cast<size_t>(e[2].end - e[2].begin)};
      return true;
    case NOSTR_RELAY_MSG_OK:
      if (elements != 4 || !strings(1, 2) || !is_bool(e[2]) || !strings(3, 4) || !is_event_id(e[1])) {
        return false;
      }
      view.event_id = span_of(e[1].raw());
      view.accepted = e[2].first() == 't' ? 1 : 0;
      read_prefix(e[3], view);
      return true;
    case NOSTR_RELAY_MSG_EOSE:
      if (elements != 2 || !strings(1, 2)) {
        return false;
      }
      view.subscription_id = span_of(e[1].raw());
      return true;
    case NOSTR_RELAY_MSG_CLOSED:
      if (elements != 3 || !strings(1, 3)) {
        return false;
      }
      view.subscription_id = span_of(e[1].raw());
      read_prefix(e[2], view);
      return true;
    case NOSTR_RELAY_MSG_NOTICE:
      if (elements != 2 || !strings(1, 2)) {
        return false;
      }
      read_prefix(e[1], view);
      return true;
    case NOSTR_RELAY_MSG_AUTH:
      if (elements != 2 || !strings(1, 2)) {
        return false;
      }
      view.challenge = span_of(e[1].raw());
      return true;
    case NOSTR_RELAY_MSG_COUNT:
      if (elements != 3 || !strings(1, 2) || !e[2].is_object() || !read_count_object(validator, e[2], view)) {
        return false;
      }
      view.subscription_id = span_of(e[1].raw());
      return true;
    case NOSTR_RELAY_MSG_NEG_MSG:
    case NOSTR_RELAY_MSG_NEG_ERR:
      if (elements != 3 || !strings(1, 3)) {
        return false;
      }
      view.subscription_id = span_of(e[1].raw());
      (type == NOSTR_RELAY_MSG_NEG_MSG ? view.payload : view.reason) = span_of(e[2].raw());
      return true;
    default:
      return true;  // an unknown word has no form to check
  }
}

// Appends code point cp as UTF-8.
char *put_utf8(char *out, long cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | cp >> 6);
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | cp >> 12);
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | cp >> 18);
    *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Every field but size cleared. A plain clear of the struct becomes a
// string instruction whose start-up costs as much as reading a short
// message, so the zeros go out as a few vector stores (and GCC is kept from
// turning them back into that instruction).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
void clear_view(nostr_relay_view_t *view) {
  const size_t size = view->size;
#if defined(RELAY_VIEW_SSE2)
  static_assert(sizeof(nostr_relay_view_t) % 8 == 0);
  auto *bytes = reinterpret_cast<unsigned char *>(view);
  size_t at = 0;
  for (; at + 16 <= sizeof *view; at += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + at), _mm_setzero_si128());
  }
  if (at < sizeof *view) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(bytes + at), _mm_setzero_si128());
  }
#else
  *view = nostr_relay_view_t{};
#endif
  view->size = size;
}

#undef RELAY_VIEW_INLINE
#undef RELAY_VIEW_AVX2
#undef RELAY_VIEW_SSE2
#undef RELAY_VIEW_DIGIT_WORDS

}  // namespace
}  // namespace nostr_ws_detail

using namespace nostr_ws_detail;

extern "C" {

int nostr_parse_relay_view(const char *text, size_t len, nostr_relay_view_t *view) noexcept {
  if (text == nullptr || view == nullptr || view->size < sizeof(nostr_relay_view_t)) {
    return NOSTR_WS_ERR_INVALID;
  }
  clear_view(view);
  const auto *begin = reinterpret_cast<const unsigned char *>(text);
  Validator validator(begin, begin + len);
  Element e[kKeptElements];
  size_t elements = 0;
  if (!validator.message(e, elements)) {
    return NOSTR_WS_ERR_PROTOCOL;
  }
  view->elements = elements;
  view->name = span_of(e[0].raw());
  view->type = type_of(e[0]);
  if (!read_form(view->type, e, elements, validator, *view)) {
    // Only the name stays: no part of a message of the wrong form is
    // handed out as if it meant what the form says.
    clear_view(view);
    view->elements = elements;
    view->name = span_of(e[0].raw());
    view->type = NOSTR_RELAY_MSG_INVALID;
  }
  return NOSTR_WS_OK;
}

int nostr_relay_unescape(const char *raw, size_t len, char *out, size_t capacity) noexcept {
  if ((raw == nullptr && len > 0) || out == nullptr || capacity == 0 || len > INT_MAX) {
    return NOSTR_WS_ERR_INVALID;
  }
  out[0] = '\0';
  const auto *p = reinterpret_cast<const unsigned char *>(raw);
  const auto *end = p + len;
  const size_t room = capacity - 1;  // bytes of text that fit before the NUL
  size_t written = 0;
  while (p != end) {
    const unsigned char *plain_end = p;
    while (plain_end != end && *plain_end != '\\') {
      ++plain_end;
    }
    const size_t plain = static_cast<size_t>(plain_end - p);
    if (plain > room - written) {
      out[0] = '\0';
      return NOSTR_WS_ERR_INVALID;
    }
    if (plain > 0) {
      memcpy(out + written, p, plain);
      written += plain;
      p = plain_end;
    }
    if (p == end) {
      break;
    }
    const long cp = decode_escape(p, end);
    if (cp < 0) {
      out[0] = '\0';
      return NOSTR_WS_ERR_PROTOCOL;
    }
    const size_t need = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (need > room - written) {
      out[0] = '\0';
      return NOSTR_WS_ERR_INVALID;
    }
    written = static_cast<size_t>(put_utf8(out + written, cp) - out);
  }
  out[written] = '\0';
  return static_cast<int>(written);
}

}  // extern "C"
