// The UTF-8 check: vector loads skip ASCII, a state machine takes the rest.
#include "nostr_websocket/utf8_check.h"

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

[[maybe_unused]] const unsigned char *skip_ascii_sse2(const unsigned char *begin, const unsigned char *p,
                                                      const unsigned char *end) {
  // Four loads OR-ed together test 64 bytes with one branch.
  while (end - p >= 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      break;
    }
    p += 64;
  }
  while (end - p >= static_cast<ptrdiff_t>(kBlock)) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    if (high != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(high));
    }
    p += kBlock;
  }
  return last_block_ascii(begin, p, end) ? end : p;
}

[[gnu::target("avx2"), maybe_unused]] const unsigned char *skip_ascii_avx2(const unsigned char *begin,
                                                                           const unsigned char *p,
                                                                           const unsigned char *end) {
  while (end - p >= 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 96));
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) != 0) {
      break;
    }
    p += 128;
  }
  while (end - p >= 32) {
    const int high = _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    if (high != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(high));
    }
    p += 32;
  }
  if (end - p >= static_cast<ptrdiff_t>(kBlock)) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    if (high != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(high));
    }
    p += kBlock;
  }
  return last_block_ascii(begin, p, end) ? end : p;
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

// NOSTR_WS_UTF8_PATH, set only by the tests, builds the checker with one
// path alone (1: words, 2: SSE2), so that each runs on every machine.
#ifndef NOSTR_WS_UTF8_PATH
#define NOSTR_WS_UTF8_PATH 0
#endif
SkipAscii pick_skip_ascii() {
#if NOSTR_WS_UTF8_PATH == 1 || !defined(NOSTR_WS_UTF8_X86)
  return skip_ascii_words;
#elif NOSTR_WS_UTF8_PATH == 2
  return skip_ascii_sse2;
#else
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? skip_ascii_avx2 : skip_ascii_sse2;
#endif
}

}  // namespace

bool Utf8Check::feed(std::span<const unsigned char> piece) {
  if (broken_) {
    return false;
  }
  // Chosen once per process; the guard of a function-local static makes
  // that race-free.
  static const SkipAscii skip_ascii = pick_skip_ascii();
  const unsigned char *p = piece.data();
  const unsigned char *const end = p + piece.size();
  unsigned pending = pending_;
  unsigned low = low_;
  unsigned high = high_;
  while (p != end) {
    if (pending == 0) {
      p = skip_ascii(piece.data(), p, end);
      if (p == end) {
        break;
      }
    }
    // One byte at a time until ASCII comes again with room for a load.
    do {
      const unsigned b = *p;
      if (pending != 0) {
        if (b < low || b > high) {
          broken_ = true;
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
        broken_ = true;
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
        broken_ = true;  // F5..FF: never in UTF-8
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

}  // namespace nostr_ws_detail
