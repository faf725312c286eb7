// Event objects read in place and their NIP-01 serialization streamed into
// SHA-256. The serialization is never built whole: its pieces go to the
// hash straight from the caller's text wherever the received bytes already
// are the serialized bytes (the usual case: compact tags, no \u or \/
// escape), and through a small staging buffer where they are not.
//
// OpenSSL's one-shot SHA256_* calls are used rather than EVP: EVP's
// per-digest dispatch costs about as much as hashing a short event.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "nostr_websocket/nostr/event_json.h"

#include "nostr_websocket/nostr/json_text.h"

#include <openssl/sha.h>

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nostr_ws_detail {
namespace {

using namespace json_text;

constexpr int kMaxDepth = 64;  // the event object is level 1

using Byte = const unsigned char *;

// Skips RFC 8259 white space; true when there was some.
bool skip_space(Byte &p, Byte end) {
  const Byte start = p;
  while (p < end && is_space(*p)) {
    ++p;
  }
  return p != start;
}

// The control characters NIP-01 writes as short escapes.
bool has_short_escape(long cp) {
  return cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r';
}

struct StringScan {
  bool escaped = false;        // holds a backslash
  bool rewrite = false;        // holds \/ or a \u escape
  bool other_control = false;  // decodes to a control character NIP-01 writes as itself
};

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p is a quote, a backslash, a control
// character or not ASCII (a signed compare below 0x20 also catches every
// byte >= 0x80).
inline uint32_t stop_bits16(Byte p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
}
#endif

// The first byte at or after p that is a quote, a backslash, a control
// character or not ASCII; end when there is none. Whole 64-byte blocks are
// tested with one branch: the long plain runs of a note's text are the
// usual case.
Byte next_special(Byte p, Byte end) {
#if defined(__SSE2__)
  while (end - p >= 64) {
    const uint64_t bits = stop_bits16(p) | uint64_t{stop_bits16(p + 16)} << 16 | uint64_t{stop_bits16(p + 32)} << 32 |
                          uint64_t{stop_bits16(p + 48)} << 48;
    if (bits != 0) {
      return p + __builtin_ctzll(bits);
    }
    p += 64;
  }
  while (end - p >= 16) {
    const uint32_t bits = stop_bits16(p);
    if (bits != 0) {
      return p + __builtin_ctz(bits);
    }
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) {
    ++p;
  }
  return p;
}

// A string at p (on its opening quote): validated, its raw bytes in raw and
// p behind the closing quote.
bool scan_string(Byte &p, Byte end, std::string_view &raw, StringScan &scan) {
  const Byte start = ++p;
  for (;;) {
    p = next_special(p, end);
    if (p == end) {
      return false;
    }
    const unsigned char c = *p;
    if (c == '"') {
      break;
    }
    if (c == '\\') {
      scan.escaped = true;
      const unsigned char kind = p + 1 < end ? p[1] : 0;
      // The short escapes NIP-01 writes itself (text notes are full of \n)
      // need no decoding.
      if (kind == 'n' || kind == '"' || kind == '\\' || kind == 't' || kind == 'r') {
        p += 2;
        continue;
      }
      const long cp = decode_escape(p, end);
      if (cp < 0) {
        return false;
      }
      if (kind == 'u' || kind == '/') {
        scan.rewrite = true;
        if (cp < 0x20 && !has_short_escape(cp)) {
          scan.other_control = true;
        }
      }
    } else if (c < 0x20) {
      return false;  // control characters must be escaped in JSON
    } else if (const Byte behind = utf8_run_end(p, end); behind != nullptr) {
      p = behind;
    } else {
      return false;
    }
  }
  raw = std::string_view(reinterpret_cast<const char *>(start), static_cast<size_t>(p - start));
  ++p;
  return true;
}

// Decodes a validated raw string into out; false when it does not fit.
bool unescape_into(std::string_view raw, char *out, size_t capacity, size_t &length) {
  Byte p = reinterpret_cast<Byte>(raw.data());
  const Byte end = p + raw.size();
  length = 0;
  while (p < end) {
    long cp;
    if (*p == '\\') {
      cp = decode_escape(p, end);
    } else {
      cp = *p++;
      if (cp >= 0x80) {
        return false;  // only ever asked for ASCII words and hex
      }
    }
    if (cp < 0 || cp >= 0x80 || length == capacity) {
      return false;
    }
    out[length++] = static_cast<char>(cp);
  }
  return true;
}

#if defined(__SSE2__)
// 16 lowercase hex digits at p into 8 bytes at out; false when one is not
// such a digit. The id, the pubkey and the signature are 256 of them in
// every event, a table look-up each would cost as much as the string scan.
bool decode_lower_hex16(const char *p, unsigned char *out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  // Signed compares: bytes >= 0x80 are below every bound.
  const __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('f' + 1)));
  if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) {
    return false;
  }
  // 'a' - '0' - 10 = 39 more to take from a letter than from a digit.
  const __m128i nibbles = _mm_sub_epi8(_mm_sub_epi8(v, _mm_set1_epi8('0')), _mm_and_si128(letter, _mm_set1_epi8(39)));
  // Each 16-bit lane holds (high digit, low digit) as (low byte, high byte).
  const __m128i pairs =
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4), _mm_srli_epi16(nibbles, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(pairs, pairs));
  return true;
}
#endif

// 2 * n lowercase hex digits into n bytes.
bool decode_lower_hex(std::string_view hex, unsigned char *out, size_t n) {
  if (hex.size() != 2 * n) {
    return false;
  }
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    if (!decode_lower_hex16(hex.data() + 2 * i, out + i)) {
      return false;
    }
  }
#endif
  for (; i < n; ++i) {
    const unsigned char hi = static_cast<unsigned char>(hex[2 * i]);
    const unsigned char lo = static_cast<unsigned char>(hex[2 * i + 1]);
    const int a = kHexValues.at[hi], b = kHexValues.at[lo];
    if (a < 0 || b < 0 || (hi >= 'A' && hi <= 'F') || (lo >= 'A' && lo <= 'F')) {
      return false;
    }
    out[i] = static_cast<unsigned char>(a << 4 | b);
  }
  return true;
}

// A hex member: its value (decoded when escaped) must be 2 * n lowercase
// hex digits. text receives the digits when they were escaped.
bool read_hex(std::string_view raw, bool escaped, unsigned char *out, size_t n, char *text, std::string_view *digits) {
  std::string_view hex = raw;
  if (escaped) {
    char buf[128];
    size_t length = 0;
    if (2 * n > sizeof buf || !unescape_into(raw, buf, 2 * n, length)) {
      return false;
    }
    hex = std::string_view(buf, length);
    if (!decode_lower_hex(hex, out, n)) {
      return false;
    }
    if (digits != nullptr) {
      std::memcpy(text, buf, length);
      *digits = std::string_view(text, length);
    }
    return true;
  }
  if (!decode_lower_hex(hex, out, n)) {
    return false;
  }
  if (digits != nullptr) {
    *digits = hex;
  }
  return true;
}

// Skips a JSON number (RFC 8259 grammar); its parts for read_integer.
struct NumberParts {
  std::string_view integer, fraction;
  int64_t exponent = 0;
  bool negative = false;
};

bool scan_number(Byte &p, Byte end, NumberParts &parts) {
  if (p < end && *p == '-') {
    parts.negative = true;
    ++p;
  }
  const Byte int_start = p;
  if (p < end && *p == '0') {
    ++p;
  } else if (p < end && *p >= '1' && *p <= '9') {
    while (p < end && is_digit(*p)) {
      ++p;
    }
  } else {
    return false;
  }
  parts.integer = std::string_view(reinterpret_cast<const char *>(int_start), static_cast<size_t>(p - int_start));
  if (p < end && *p == '.') {
    const Byte frac_start = ++p;
    while (p < end && is_digit(*p)) {
      ++p;
    }
    if (p == frac_start) {
      return false;
    }
    parts.fraction = std::string_view(reinterpret_cast<const char *>(frac_start), static_cast<size_t>(p - frac_start));
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool minus = false;
    if (p < end && (*p == '+' || *p == '-')) {
      minus = *p == '-';
      ++p;
    }
    const Byte exp_start = p;
    int64_t exponent = 0;
    while (p < end && is_digit(*p)) {
      exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), int64_t{1} << 40);  // saturates far past any use
      ++p;
    }
    if (p == exp_start) {
      return false;
    }
    parts.exponent = minus ? -exponent : exponent;
  }
  return true;
}

// created_at and kind: a JSON number whose exact value is an integer in
// 0..2^53-1, in any of JSON's forms (1000, 1000.0, 1e3, 1.0e3). A minus
// sign, a fraction that is not zero and larger values are refused.
bool read_integer(Byte &p, Byte end, uint64_t &value) {
  NumberParts parts;
  if (!scan_number(p, end, parts) || parts.negative) {
    return false;
  }
  if (parts.fraction.empty() && parts.exponent == 0 && parts.integer.size() <= 16) {
    uint64_t v = 0;
    for (const char c : parts.integer) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    value = v;
    return v <= kMaxEventInteger;
  }
  // The digits of integer and fraction as one sequence d, value d * 10^e.
  const size_t n = parts.integer.size() + parts.fraction.size();
  auto digit = [&](size_t i) {
    return i < parts.integer.size() ? parts.integer[i] : parts.fraction[i - parts.integer.size()];
  };
  size_t lead = 0;
  while (lead < n && digit(lead) == '0') {
    ++lead;
  }
  if (lead == n) {
    value = 0;
    return true;
  }
  size_t last = n;
  while (digit(last - 1) == '0') {
    --last;
  }
  const int64_t e = parts.exponent - static_cast<int64_t>(parts.fraction.size()) + static_cast<int64_t>(n - last);
  const size_t significant = last - lead;
  if (e < 0 || e > 16 || static_cast<int64_t>(significant) + e > 16) {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = lead; i < last; ++i) {
    v = v * 10 + static_cast<uint64_t>(digit(i) - '0');
  }
  for (int64_t i = 0; i < e; ++i) {
    v *= 10;
  }
  value = v;
  return v <= kMaxEventInteger;
}

bool skip_literal(Byte &p, Byte end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return false;
  }
  p += word.size();
  return true;
}

// A member's name and its colon at p (on the quote), p moved to its value.
bool read_member_name(Byte &p, Byte end, std::string_view &key, StringScan &scan) {
  if (p == end || *p != '"' || !scan_string(p, end, key, scan)) {
    return false;
  }
  skip_space(p, end);
  if (p == end || *p != ':') {
    return false;
  }
  ++p;
  skip_space(p, end);
  return true;
}

bool skip_value(Byte &p, Byte end, int depth);

// An array or object at p (on its bracket), its elements skipped.
bool skip_container(Byte &p, Byte end, int depth) {
  if (depth > kMaxDepth) {
    return false;
  }
  const bool object = *p == '{';
  const unsigned char close = object ? '}' : ']';
  ++p;
  skip_space(p, end);
  if (p < end && *p == close) {
    ++p;
    return true;
  }
  for (;;) {
    if (object) {
      std::string_view key;
      StringScan scan;
      if (!read_member_name(p, end, key, scan)) {
        return false;
      }
    }
    if (!skip_value(p, end, depth + 1)) {
      return false;
    }
    skip_space(p, end);
    if (p == end) {
      return false;
    }
    if (*p == close) {
      ++p;
      return true;
    }
    if (*p != ',') {
      return false;
    }
    ++p;
    skip_space(p, end);
  }
}

bool skip_value(Byte &p, Byte end, int depth) {
  if (p == end) {
    return false;
  }
  switch (*p) {
    case '"': {
      std::string_view raw;
      StringScan scan;
      return scan_string(p, end, raw, scan);
    }
    case '{':
    case '[':
      return skip_container(p, end, depth);
    case 't':
      return skip_literal(p, end, "true");
    case 'f':
      return skip_literal(p, end, "false");
    case 'n':
      return skip_literal(p, end, "null");
    default: {
      NumberParts parts;
      return scan_number(p, end, parts);
    }
  }
}

// A JSON array at p whose elements read_element reads, p moved behind it.
// compact stays true only while no white space stands between its parts.
template <typename ReadElement>
bool read_array(Byte &p, Byte end, bool &compact, ReadElement read_element) {
  if (p == end || *p != '[') {
    return false;
  }
  ++p;
  compact &= !skip_space(p, end);
  if (p < end && *p == ']') {
    ++p;
    return true;
  }
  for (;;) {
    if (!read_element(p)) {
      return false;
    }
    compact &= !skip_space(p, end);
    if (p == end) {
      return false;
    }
    if (*p == ']') {
      ++p;
      return true;
    }
    if (*p != ',') {
      return false;
    }
    ++p;
    compact &= !skip_space(p, end);
  }
}

// The tags: an array of arrays of strings.
bool read_tags(Byte &p, Byte end, EventFields &event) {
  const Byte start = p;
  bool compact = true;
  const auto read_string = [&](Byte &at) {
    std::string_view raw;
    StringScan scan;
    if (at == end || *at != '"' || !scan_string(at, end, raw, scan)) {
      return false;
    }
    compact &= !scan.rewrite;
    event.forms_differ |= scan.other_control;
    return true;
  };
  const auto read_tag = [&](Byte &at) { return read_array(at, end, compact, read_string); };
  if (!read_array(p, end, compact, read_tag)) {
    return false;
  }
  event.tags = std::string_view(reinterpret_cast<const char *>(start), static_cast<size_t>(p - start));
  event.tags_compact = compact;
  return true;
}

enum Member : unsigned { kId, kPubkey, kCreatedAt, kKind, kTags, kContent, kSig, kOther };
constexpr unsigned kAllMembers = (1u << kOther) - 1;

Member member_of(std::string_view raw, bool escaped) {
  char buf[16];
  std::string_view key = raw;
  if (escaped) {
    size_t length = 0;
    if (!unescape_into(raw, buf, sizeof buf, length)) {
      return kOther;
    }
    key = std::string_view(buf, length);
  }
  if (key == "id")
    return kId;
  if (key == "pubkey")
    return kPubkey;
  if (key == "created_at")
    return kCreatedAt;
  if (key == "kind")
    return kKind;
  if (key == "tags")
    return kTags;
  if (key == "content")
    return kContent;
  if (key == "sig")
    return kSig;
  return kOther;
}

bool read_member(Member member, Byte &p, Byte end, EventFields &event) {
  if (member == kCreatedAt || member == kKind) {
    return read_integer(p, end, member == kKind ? event.kind : event.created_at);
  }
  if (member == kTags) {
    return read_tags(p, end, event);
  }
  if (member == kOther) {
    return skip_value(p, end, 2);
  }
  std::string_view raw;
  StringScan scan;
  if (p == end || *p != '"' || !scan_string(p, end, raw, scan)) {
    return false;
  }
  switch (member) {
    case kId:
      return read_hex(raw, scan.escaped, event.id, 32, nullptr, nullptr);
    case kPubkey:
      return read_hex(raw, scan.escaped, event.pubkey, 32, event.pubkey_text, &event.pubkey_hex);
    case kSig:
      return read_hex(raw, scan.escaped, event.sig, 64, nullptr, nullptr);
    case kContent:
      event.content = RawString{raw, scan.rewrite};
      event.forms_differ |= scan.other_control;
      return true;
    default:
      return false;
  }
}

// ---- The serialization, streamed

class DigestStream {
 public:
  DigestStream() { SHA256_Init(&ctx_); }
  DigestStream(const DigestStream &) = delete;
  DigestStream &operator=(const DigestStream &) = delete;

  void put(char c) {
    if (used_ == sizeof staged_) {
      flush();
    }
    staged_[used_++] = c;
  }
  void put(std::string_view bytes) {
    if (bytes.size() >= kDirect) {
      flush();
      SHA256_Update(&ctx_, bytes.data(), bytes.size());
      return;
    }
    if (used_ + bytes.size() > sizeof staged_) {
      flush();
    }
    std::memcpy(staged_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void put_integer(uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    put(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
  }
  void finish(unsigned char out[32]) {
    flush();
    SHA256_Final(out, &ctx_);
  }

 private:
  // Pieces this long go to the hash from where they lie.
  static constexpr size_t kDirect = 64;
  void flush() {
    if (used_ != 0) {
      SHA256_Update(&ctx_, staged_, used_);
      used_ = 0;
    }
  }
  SHA256_CTX ctx_;
  char staged_[512];
  size_t used_ = 0;
};

void put_code_point(DigestStream &out, long cp, StringForm form) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (cp) {
    case '"':
      return out.put("\\\"");
    case '\\':
      return out.put("\\\\");
    case '\b':
      return out.put("\\b");
    case '\t':
      return out.put("\\t");
    case '\n':
      return out.put("\\n");
    case '\f':
      return out.put("\\f");
    case '\r':
      return out.put("\\r");
    default:
      break;
  }
  if (cp < 0x20 && form == StringForm::kJsonStringify) {
    const char escape[6] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 15]};
    return out.put(std::string_view(escape, sizeof escape));
  }
  char utf8[4];
  size_t n;
  if (cp < 0x80) {
    utf8[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    utf8[0] = static_cast<char>(0xC0 | cp >> 6);
    utf8[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    utf8[0] = static_cast<char>(0xE0 | cp >> 12);
    utf8[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    utf8[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    utf8[0] = static_cast<char>(0xF0 | cp >> 18);
    utf8[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    utf8[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    utf8[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.put(std::string_view(utf8, n));
}

// A validated raw string's contents in the serialized form: runs without a
// backslash as they are, each escape decoded and written again.
void put_rewritten(DigestStream &out, std::string_view raw, StringForm form) {
  Byte p = reinterpret_cast<Byte>(raw.data());
  const Byte end = p + raw.size();
  while (p < end) {
    const Byte backslash = static_cast<Byte>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    const Byte run_end = backslash != nullptr ? backslash : end;
    out.put(std::string_view(reinterpret_cast<const char *>(p), static_cast<size_t>(run_end - p)));
    p = run_end;
    if (p < end) {
      put_code_point(out, decode_escape(p, end), form);
    }
  }
}

void put_string(DigestStream &out, const RawString &s, StringForm form) {
  out.put('"');
  if (s.rewrite) {
    put_rewritten(out, s.raw, form);
  } else {
    out.put(s.raw);
  }
  out.put('"');
}

// Validated tags text that is not compact: white space dropped, strings
// written again.
void put_tags(DigestStream &out, std::string_view tags, StringForm form) {
  Byte p = reinterpret_cast<Byte>(tags.data());
  const Byte end = p + tags.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c == '"') {
      const Byte start = ++p;
      bool escaped = false;
      while (*p != '"') {
        if (*p == '\\') {
          escaped = true;
          ++p;
        }
        ++p;
      }
      const std::string_view raw(reinterpret_cast<const char *>(start), static_cast<size_t>(p - start));
      ++p;
      put_string(out, RawString{raw, escaped}, form);
    } else {
      if (!is_space(c)) {
        out.put(static_cast<char>(c));
      }
      ++p;
    }
  }
}

// A decoded UTF-8 string (from cJSON) in the serialized form.
void put_decoded(DigestStream &out, std::string_view text) {
  out.put('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) {
      out.put(text.substr(run, i - run));
      put_code_point(out, c, StringForm::kNip01);
      run = i + 1;
    }
  }
  out.put(text.substr(run));
  out.put('"');
}

bool is_utf8(std::string_view text) {
  Byte p = reinterpret_cast<Byte>(text.data());
  const Byte end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
    } else if (const Byte behind = utf8_run_end(p, end); behind != nullptr) {
      p = behind;
    } else {
      return false;
    }
  }
  return true;
}

bool cjson_integer(const cJSON *item, uint64_t &value) {
  if (!cJSON_IsNumber(item)) {
    return false;
  }
  const double v = item->valuedouble;
  if (!(v >= 0 && v <= static_cast<double>(kMaxEventInteger)) || std::floor(v) != v) {
    return false;
  }
  value = static_cast<uint64_t>(v);
  return true;
}

bool cjson_string(const cJSON *item, std::string_view &text) {
  if (!cJSON_IsString(item) || item->valuestring == nullptr) {
    return false;
  }
  text = item->valuestring;
  return is_utf8(text);
}

}  // namespace

bool read_event(std::string_view text, EventFields &event) {
  Byte p = reinterpret_cast<Byte>(text.data());
  const Byte end = p + text.size();
  unsigned seen = 0;
  event.forms_differ = false;
  skip_space(p, end);
  if (p == end || *p != '{') {
    return false;
  }
  ++p;
  skip_space(p, end);
  if (p < end && *p == '}') {
    return false;  // no members at all
  }
  for (;;) {
    std::string_view key;
    StringScan scan;
    if (!read_member_name(p, end, key, scan)) {
      return false;
    }
    const Member member = member_of(key, scan.escaped);
    if (member != kOther) {
      if ((seen & (1u << member)) != 0) {
        return false;  // a member given twice has no one meaning
      }
      seen |= 1u << member;
    }
    if (!read_member(member, p, end, event)) {
      return false;
    }
    skip_space(p, end);
    if (p == end) {
      return false;
    }
    if (*p == '}') {
      ++p;
      break;
    }
    if (*p != ',') {
      return false;
    }
    ++p;
    skip_space(p, end);
  }
  skip_space(p, end);
  return p == end && seen == kAllMembers;
}

void event_digest(const EventFields &event, StringForm form, unsigned char out[32]) {
  DigestStream stream;
  stream.put("[0,\"");
  stream.put(event.pubkey_hex);
  stream.put("\",");
  stream.put_integer(event.created_at);
  stream.put(',');
  stream.put_integer(event.kind);
  stream.put(',');
  if (event.tags_compact) {
    stream.put(event.tags);
  } else {
    put_tags(stream, event.tags, form);
  }
  stream.put(',');
  put_string(stream, event.content, form);
  stream.put(']');
  stream.finish(out);
}

bool cjson_event_digest(const cJSON *event, std::string_view pubkey_hex, unsigned char out[32]) {
  uint64_t created_at = 0, kind = 0;
  std::string_view content;
  const cJSON *tags = cJSON_GetObjectItemCaseSensitive(event, "tags");
  if (!cJSON_IsObject(event) || !cjson_integer(cJSON_GetObjectItemCaseSensitive(event, "created_at"), created_at) ||
      !cjson_integer(cJSON_GetObjectItemCaseSensitive(event, "kind"), kind) ||
      !cjson_string(cJSON_GetObjectItemCaseSensitive(event, "content"), content) || !cJSON_IsArray(tags)) {
    return false;
  }
  for (const cJSON *tag = tags->child; tag != nullptr; tag = tag->next) {
    if (!cJSON_IsArray(tag)) {
      return false;
    }
    for (const cJSON *item = tag->child; item != nullptr; item = item->next) {
      std::string_view text;
      if (!cjson_string(item, text)) {
        return false;
      }
    }
  }
  DigestStream stream;
  stream.put("[0,\"");
  stream.put(pubkey_hex);
  stream.put("\",");
  stream.put_integer(created_at);
  stream.put(',');
  stream.put_integer(kind);
  stream.put(",[");
  for (const cJSON *tag = tags->child; tag != nullptr; tag = tag->next) {
    stream.put('[');
    for (const cJSON *item = tag->child; item != nullptr; item = item->next) {
      put_decoded(stream, item->valuestring);
      if (item->next != nullptr) {
        stream.put(',');
      }
    }
    stream.put(']');
    if (tag->next != nullptr) {
      stream.put(',');
    }
  }
  stream.put("],");
  put_decoded(stream, content);
  stream.put(']');
  stream.finish(out);
  return true;
}

void to_hex(const unsigned char *bytes, size_t n, char *out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
}

}  // namespace nostr_ws_detail
