// The pieces of JSON text (RFC 8259) that the relay view and the event
// reader both read: white space, digits, hex digits and string escapes.
// Inline, so that each reader's scan keeps them in its own loops.
#ifndef NOSTR_WEBSOCKET_NOSTR_JSON_TEXT_H
#define NOSTR_WEBSOCKET_NOSTR_JSON_TEXT_H

#include <cstdint>

namespace nostr_ws_detail::json_text {

inline constexpr auto kHexValues = [] {
  struct Table {
    int8_t at[256];
  } t{};
  for (int c = 0; c < 256; ++c) {
    t.at[c] = -1;
  }
  for (int c = '0'; c <= '9'; ++c) {
    t.at[c] = static_cast<int8_t>(c - '0');
  }
  for (int c = 'a'; c <= 'f'; ++c) {
    t.at[c] = static_cast<int8_t>(c - 'a' + 10);
    t.at[c - 'a' + 'A'] = static_cast<int8_t>(c - 'a' + 10);
  }
  return t;
}();

// RFC 8259 white space: space, tab, line feed, carriage return; nothing else.
inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool is_digit(unsigned char c) {
  return static_cast<unsigned>(c - '0') < 10u;
}

// Four hex digits of a \u escape at p; -1 when they are not all there.
inline long hex4(const unsigned char *p, const unsigned char *end) {
  if (end - p < 4) {
    return -1;
  }
  long value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = kHexValues.at[p[i]];
    if (digit < 0) {
      return -1;
    }
    value = value << 4 | digit;
  }
  return value;
}

inline bool is_high_surrogate(long unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool is_low_surrogate(long unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// One escape at p (on the backslash): its code point, and p moved behind
// it; -1 for a malformed escape. A high surrogate must be followed by an
// escaped low one, and a low one must not stand alone, because neither
// can be written as UTF-8.
inline long decode_escape(const unsigned char *&p, const unsigned char *end) {
  if (end - p < 2) {
    return -1;
  }
  long cp;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
      cp = p[1];
      break;
    case 'b':
      cp = '\b';
      break;
    case 'f':
      cp = '\f';
      break;
    case 'n':
      cp = '\n';
      break;
    case 'r':
      cp = '\r';
      break;
    case 't':
      cp = '\t';
      break;
    case 'u': {
      const long unit = hex4(p + 2, end);
      if (unit < 0 || is_low_surrogate(unit)) {
        return -1;
      }
      if (!is_high_surrogate(unit)) {
        p += 6;
        return unit;
      }
      if (end - p < 12 || p[6] != '\\' || p[7] != 'u') {
        return -1;
      }
      const long low = hex4(p + 8, end);
      if (!is_low_surrogate(low)) {
        return -1;
      }
      p += 12;
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    default:
      return -1;
  }
  p += 2;
  return cp;
}

// A run of UTF-8 sequences at p (a byte of 0x80 or more): p at the first
// ASCII byte behind it or at the end, or nullptr for an invalid sequence
// (a stray continuation byte, an overlong form, a surrogate, beyond
// U+10FFFF, cut short). Text in a script other than Latin is sequence
// after sequence, so the whole run is read in one loop.
inline const unsigned char *utf8_run_end(const unsigned char *p, const unsigned char *end) {
  do {
    const unsigned lead = *p;
    if (lead < 0xE0) {
      if (lead < 0xC2 || end - p < 2 || (p[1] & 0xC0) != 0x80) {
        return nullptr;  // 0x80..0xC1 lead nothing: continuation bytes, overlong forms
      }
      p += 2;
    } else if (lead < 0xF0) {
      // The second byte's range: above 0x9F after 0xE0 (overlong below
      // U+0800), below 0xA0 after 0xED (U+D800..U+DFFF are surrogates).
      const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = lead == 0xED ? 0x9F : 0xBF;
      if (end - p < 3 || p[1] < low || p[1] > high || (p[2] & 0xC0) != 0x80) {
        return nullptr;
      }
      p += 3;
    } else {
      // Above 0x8F after 0xF0 (overlong below U+10000), below 0x90 after
      // 0xF4 (beyond U+10FFFF); no lead above 0xF4.
      const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
      if (lead > 0xF4 || end - p < 4 || p[1] < low || p[1] > high || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
        return nullptr;
      }
      p += 4;
    }
  } while (p != end && *p >= 0x80);
  return p;
}

}  // namespace nostr_ws_detail::json_text

#endif
