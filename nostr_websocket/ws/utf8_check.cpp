// The UTF-8 check: vector loads skip ASCII, the lookup method (Keiser and
// Lemire) takes runs of multi-byte characters where pshufb is at hand, a
// state machine takes the rest.
#include "nostr_websocket/ws/utf8_check.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NOSTR_WS_UTF8_X86 1
#endif

namespace nostr_ws_detail {

namespace {

// Below this many bytes the state machine takes the rest: a vector load
// would look past the end.
constexpr size_t kBlock = 16;

// Skips ASCII from p in the piece [begin, end).
using SkipAscii = const unsigned char *(*)(const unsigned char *begin, const unsigned char *p,
                                           const unsigned char *end);
// Checks the text from p, which begins a character and is not ASCII, a
// block at a time while there is room for a load: text with a character
// beyond ASCII often has more, and every block through the lookup tables
// costs less than a mispredicted branch between ASCII and the rest would.
// Returns where the state machine goes on, at the beginning of a
// character, or nullptr when the text is not UTF-8.
using CheckRun = const unsigned char *(*)(const unsigned char *p, const unsigned char *end);
// Copies n bytes from src to dest; true when they are all ASCII. The loop
// does not branch on what it copies: text that is not all ASCII is checked
// afterwards where it was put, still hot.
using CopyAscii = bool (*)(unsigned char *dest, const unsigned char *src, size_t n);

// The paths this processor takes, chosen once.
struct Paths {
  SkipAscii skip_ascii;
  CheckRun check_run;  // nullptr: the state machine takes every multi-byte character
  CopyAscii copy_ascii;
};

// Each flag names a fault that a pair of bytes (the one before, the one
// after) may show; the lookup method ANDs what three tables say of the
// pair's nibbles, so a flag survives only where all three agree.
constexpr uint8_t kTooShort = 1 << 0;      // a lead, then no continuation
constexpr uint8_t kTooLong = 1 << 1;       // ASCII, then a continuation
constexpr uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF 90..BF
constexpr uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;     // C0 and C1, then a continuation
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 80..8F (shares the bit: F0 and F5..FF differ in the low nibble)
constexpr uint8_t kTwoConts = 1 << 7;      // two continuations: right only as a character's third or fourth byte
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;  // faults the first byte's low nibble does not decide

// By the high nibble of the byte before.
constexpr uint8_t kFirstHigh[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
};
// By the low nibble of the byte before.
constexpr uint8_t kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry,
    kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};
// By the high nibble of the byte after.
constexpr uint8_t kSecondHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
};

// Where a vector run stopped at q: the last character it saw may go on
// behind q, which the blocks could not tell. The state machine takes it up
// from its lead, the last byte at or above C0 among the three before q (a
// character that ended there was checked whole, and going over it again
// does no harm).
const unsigned char *resume_point(const unsigned char *q) {
  for (int back = 1; back <= 3; ++back) {
    if (q[-back] >= 0xC0) {
      return q - back;
    }
  }
  return q;
}

// Fewer bytes than a vector: copied, and the state machine takes them.
bool copy_ascii_short(unsigned char *dest, const unsigned char *src, size_t n) {
  if (n != 0) {  // an empty piece may have no place at all
    memcpy(dest, src, n);
  }
  return false;
}

#if defined(NOSTR_WS_UTF8_X86)

// Each returns where a byte at or above 0x80 may be: its exact place when
// a load found one, otherwise the first byte of a tail too short for a load
// (possibly `end`). Everything from p to the result is ASCII.

// A tail shorter than a load, in a piece that is not: one load of the
// piece's last 16 bytes covers it. The bytes before p in that load were
// checked already; when one of them is not ASCII, the state machine takes
// the tail instead.
bool last_block_ascii(const unsigned char *begin, const unsigned char *p, const unsigned char *end) {
  return p != end && end - begin >= static_cast<ptrdiff_t>(kBlock) &&
         _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(end - kBlock))) == 0;
}

__m128i load16(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

void store16(unsigned char *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

[[maybe_unused]] const unsigned char *skip_ascii_sse2(const unsigned char *begin, const unsigned char *p,
                                                      const unsigned char *end) {
  // Four loads OR-ed together test 64 bytes with one branch.
  while (end - p >= 64) {
    const __m128i a = load16(p);
    const __m128i b = load16(p + 16);
    const __m128i c = load16(p + 32);
    const __m128i d = load16(p + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      break;
    }
    p += 64;
  }
  while (end - p >= static_cast<ptrdiff_t>(kBlock)) {
    const int high = _mm_movemask_epi8(load16(p));
    if (high != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(high));
    }
    p += kBlock;
  }
  return last_block_ascii(begin, p, end) ? end : p;
}

[[maybe_unused]] bool copy_ascii_sse2(unsigned char *dest, const unsigned char *src, size_t n) {
  if (n < kBlock) {
    return copy_ascii_short(dest, src, n);
  }
  __m128i high = _mm_setzero_si128();
  size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m128i a = load16(src + i);
    const __m128i b = load16(src + i + 16);
    const __m128i c = load16(src + i + 32);
    const __m128i d = load16(src + i + 48);
    store16(dest + i, a);
    store16(dest + i + 16, b);
    store16(dest + i + 32, c);
    store16(dest + i + 48, d);
    high = _mm_or_si128(high, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
  }
  for (; n - i >= kBlock; i += kBlock) {
    const __m128i a = load16(src + i);
    store16(dest + i, a);
    high = _mm_or_si128(high, a);
  }
  // The tail: the last 16 bytes again, overlapping what was copied.
  const __m128i last = load16(src + n - kBlock);
  store16(dest + n - kBlock, last);
  return _mm_movemask_epi8(_mm_or_si128(high, last)) == 0;
}

[[gnu::target("avx2")]] __m256i load32(const unsigned char *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

[[gnu::target("avx2")]] void store32(unsigned char *p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

[[gnu::target("avx2"), maybe_unused]] const unsigned char *skip_ascii_avx2(const unsigned char *begin,
                                                                           const unsigned char *p,
                                                                           const unsigned char *end) {
  while (end - p >= 128) {
    const __m256i a = load32(p);
    const __m256i b = load32(p + 32);
    const __m256i c = load32(p + 64);
    const __m256i d = load32(p + 96);
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) != 0) {
      break;
    }
    p += 128;
  }
  while (end - p >= 32) {
    const int high = _mm256_movemask_epi8(load32(p));
    if (high != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(high));
    }
    p += 32;
  }
  if (end - p >= static_cast<ptrdiff_t>(kBlock)) {
    const int high = _mm_movemask_epi8(load16(p));
    if (high != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(high));
    }
    p += kBlock;
  }
  return last_block_ascii(begin, p, end) ? end : p;
}

[[gnu::target("avx2"), maybe_unused]] bool copy_ascii_avx2(unsigned char *dest, const unsigned char *src, size_t n) {
  if (n < 32) {
    return copy_ascii_sse2(dest, src, n);
  }
  __m256i high = _mm256_setzero_si256();
  size_t i = 0;
  for (; n - i >= 128; i += 128) {
    const __m256i a = load32(src + i);
    const __m256i b = load32(src + i + 32);
    const __m256i c = load32(src + i + 64);
    const __m256i d = load32(src + i + 96);
    store32(dest + i, a);
    store32(dest + i + 32, b);
    store32(dest + i + 64, c);
    store32(dest + i + 96, d);
    high = _mm256_or_si256(high, _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)));
  }
  for (; n - i >= 32; i += 32) {
    const __m256i a = load32(src + i);
    store32(dest + i, a);
    high = _mm256_or_si256(high, a);
  }
  const __m256i last = load32(src + n - 32);
  store32(dest + n - 32, last);
  return _mm256_movemask_epi8(_mm256_or_si256(high, last)) == 0;
}

// The lookup method on one block: non-zero where `in`, behind `prev`, is not
// UTF-8, leaving aside a character that goes on behind the block.
// prev1..prev3 are the blocks shifted back by one to three bytes.
[[gnu::target("ssse3"), maybe_unused]] __m128i block_faults_ssse3(__m128i in, __m128i prev) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
  const __m128i first_high = _mm_shuffle_epi8(load16(kFirstHigh), _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
  const __m128i first_low = _mm_shuffle_epi8(load16(kFirstLow), _mm_and_si128(prev1, nibble));
  const __m128i second_high = _mm_shuffle_epi8(load16(kSecondHigh), _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
  const __m128i pair_faults = _mm_and_si128(_mm_and_si128(first_high, first_low), second_high);
  // A third byte (two behind E0..EF or later) and a fourth (three behind
  // F0..FF) must be continuations: those are exactly the kTwoConts pairs
  // that are right.
  const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 14), _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 13), _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i owed = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(owed, pair_faults);
}

[[gnu::target("ssse3"), maybe_unused]] const unsigned char *check_run_ssse3(const unsigned char *p,
                                                                            const unsigned char *end) {
  const unsigned char *q = p;
  __m128i prev = _mm_setzero_si128();  // p begins a character: what lies before counts as ASCII
  __m128i faults = _mm_setzero_si128();
  while (end - q >= static_cast<ptrdiff_t>(kBlock)) {
    const __m128i in = load16(q);
    faults = _mm_or_si128(faults, block_faults_ssse3(in, prev));
    prev = in;
    q += kBlock;
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(faults, _mm_setzero_si128())) != 0xFFFF) {
    return nullptr;
  }
  return q == p ? p : resume_point(q);
}

[[gnu::target("avx2"), maybe_unused]] __m256i block_faults_avx2(__m256i in, __m256i prev) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // alignr works within each 128-bit lane: the lane before each lane of
  // `in` is put beside it first.
  const __m256i before = _mm256_permute2x128_si256(prev, in, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(in, before, 15);
  const __m256i first_high = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(load16(kFirstHigh)),
                                                 _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
  const __m256i first_low =
      _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(load16(kFirstLow)), _mm256_and_si256(prev1, nibble));
  const __m256i second_high = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(load16(kSecondHigh)),
                                                  _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble));
  const __m256i pair_faults = _mm256_and_si256(_mm256_and_si256(first_high, first_low), second_high);
  const __m256i third =
      _mm256_subs_epu8(_mm256_alignr_epi8(in, before, 14), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth =
      _mm256_subs_epu8(_mm256_alignr_epi8(in, before, 13), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i owed = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(owed, pair_faults);
}

[[gnu::target("avx2"), maybe_unused]] const unsigned char *check_run_avx2(const unsigned char *p,
                                                                          const unsigned char *end) {
  const unsigned char *q = p;
  __m256i prev = _mm256_setzero_si256();
  __m256i faults = _mm256_setzero_si256();
  while (end - q >= 32) {
    const __m256i in = load32(q);
    faults = _mm256_or_si256(faults, block_faults_avx2(in, prev));
    prev = in;
    q += 32;
  }
  if (_mm256_testz_si256(faults, faults) == 0) {
    return nullptr;
  }
  return q == p ? p : resume_point(q);
}

#endif

// Eight bytes a word, where there are no vector loads to use.
[[maybe_unused]] const unsigned char *skip_ascii_words(const unsigned char *, const unsigned char *p,
                                                       const unsigned char *end) {
  while (end - p >= static_cast<ptrdiff_t>(kBlock)) {
    uint64_t a = 0;
    uint64_t b = 0;
    memcpy(&a, p, 8);
    memcpy(&b, p + 8, 8);
    if (((a | b) & 0x8080808080808080u) != 0) {
      while (*p < 0x80) {
        ++p;
      }
      return p;
    }
    p += kBlock;
  }
  return p;
}

[[maybe_unused]] bool copy_ascii_words(unsigned char *dest, const unsigned char *src, size_t n) {
  if (n < kBlock) {
    return copy_ascii_short(dest, src, n);
  }
  uint64_t high = 0;
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t a = 0;
    memcpy(&a, src + i, 8);
    memcpy(dest + i, &a, 8);
    high |= a;
  }
  uint64_t last = 0;
  memcpy(&last, src + n - 8, 8);
  memcpy(dest + n - 8, &last, 8);
  return ((high | last) & 0x8080808080808080u) == 0;
}

// NOSTR_WS_UTF8_PATH, set only by the tests, builds the checker with one
// path alone (1: words, 2: SSE2, 3: SSE2 with the SSSE3 lookup), so that
// each runs on every machine that has it.
#ifndef NOSTR_WS_UTF8_PATH
#define NOSTR_WS_UTF8_PATH 0
#endif
Paths pick_paths() {
#if NOSTR_WS_UTF8_PATH == 1 || !defined(NOSTR_WS_UTF8_X86)
  return {skip_ascii_words, nullptr, copy_ascii_words};
#elif NOSTR_WS_UTF8_PATH == 2
  return {skip_ascii_sse2, nullptr, copy_ascii_sse2};
#elif NOSTR_WS_UTF8_PATH == 3
  return {skip_ascii_sse2, check_run_ssse3, copy_ascii_sse2};
#else
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    return {skip_ascii_avx2, check_run_avx2, copy_ascii_avx2};
  }
  return {skip_ascii_sse2, __builtin_cpu_supports("ssse3") ? check_run_ssse3 : nullptr, copy_ascii_sse2};
#endif
}

// Chosen once per process; the guard of a function-local static makes
// that race-free.
const Paths &paths() {
  static const Paths chosen = pick_paths();
  return chosen;
}

}  // namespace

bool Utf8Check::feed(std::span<const unsigned char> piece) {
  if (pending_ == kBroken) {
    return false;
  }
  const Paths &path = paths();
  const unsigned char *p = piece.data();
  const unsigned char *const end = p + piece.size();
  unsigned pending = pending_;
  unsigned low = low_;
  unsigned high = high_;
  while (p != end) {
    if (pending == 0) {
      p = path.skip_ascii(piece.data(), p, end);
      if (p == end) {
        break;
      }
      if (path.check_run != nullptr) {
        p = path.check_run(p, end);
        if (p == nullptr) {
          pending_ = kBroken;
          return false;
        }
        if (p == end) {
          break;
        }
      }
    }
    // One byte at a time until ASCII comes again with room for a load.
    do {
      const unsigned b = *p;
      if (pending != 0) {
        if (b < low || b > high) {
          pending_ = kBroken;
          return false;
        }
        --pending;
        low = 0x80;
        high = 0xBF;
      } else if (b < 0x80) {
        if (end - p >= static_cast<ptrdiff_t>(kBlock)) {
          break;
        }
      } else if (b < 0xC2) {
        // A continuation byte without a lead, or C0/C1 (overlong two-byte forms).
        pending_ = kBroken;
        return false;
      } else if (b < 0xE0) {
        pending = 1;
      } else if (b < 0xF0) {
        pending = 2;
        low = b == 0xE0 ? 0xA0 : 0x80;   // E0 80..9F: overlong
        high = b == 0xED ? 0x9F : 0xBF;  // ED A0..BF: surrogates
      } else if (b < 0xF5) {
        pending = 3;
        low = b == 0xF0 ? 0x90 : 0x80;   // F0 80..8F: overlong
        high = b == 0xF4 ? 0x8F : 0xBF;  // F4 90..BF: above U+10FFFF
      } else {
        pending_ = kBroken;  // F5..FF: never in UTF-8
        return false;
      }
      ++p;
    } while (p != end);
  }
  pending_ = static_cast<uint8_t>(pending);
  low_ = static_cast<uint8_t>(low);
  high_ = static_cast<uint8_t>(high);
  return true;
}

bool Utf8Check::copy_and_feed(unsigned char *dest, std::span<const unsigned char> piece) {
  // Inside a character the next bytes are not ASCII.
  if (paths().copy_ascii(dest, piece.data(), piece.size()) && pending_ == 0) {
    return true;
  }
  return feed({dest, piece.size()});
}

}  // namespace nostr_ws_detail
