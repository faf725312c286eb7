// UTF-8 as RFC 3629 defines it: the check a received text message passes
// when the connection asks for it (RFC 6455 section 8.1). No overlong form,
// no surrogate (U+D800 to U+DFFF), nothing above U+10FFFF; C0, C1 and F5 to
// FF never appear. The text may come in pieces: a character split between
// two pieces is fine, one cut by the end of the text is not.
//
// Runs of ASCII are taken 32 bytes at a time with AVX2 where the processor
// has it, 16 with SSE2 otherwise. Runs of multi-byte characters go through
// the lookup method (three pshufb tables over each pair of bytes) with AVX2
// or SSSE3; the bytes around them, and every multi-byte character on other
// processors, through a small scalar state machine.
#ifndef NOSTR_WS_UTF8_CHECK_H
#define NOSTR_WS_UTF8_CHECK_H

#include <cstdint>
#include <span>

namespace nostr_ws_detail {

// The check of one text, fed in pieces. A zeroed Utf8Check is at the start
// of a text.
class Utf8Check {
 public:
  // Takes the next piece; false once anything fed so far is not UTF-8 (and
  // from then on, whatever follows).
  bool feed(std::span<const unsigned char> piece);
  // Copies `piece` to `dest` (as long, not overlapping it) and feeds it: the
  // copy's own loads test ASCII, so a text that is all ASCII costs the
  // check next to nothing beside the copy.
  bool copy_and_feed(unsigned char *dest, std::span<const unsigned char> piece);
  // True when everything fed is UTF-8 and the text ends at a character
  // boundary.
  bool finish() const { return pending_ == 0; }

 private:
  // pending_ when something fed was not UTF-8: finish() then needs one
  // compare.
  static constexpr uint8_t kBroken = 0xFF;

  // Continuation bytes still owed by the character under way (or kBroken),
  // and the range its next one must lie in (narrower than 80..BF only for
  // the byte after E0, ED, F0 and F4, which is where overlong forms,
  // surrogates and code points above U+10FFFF are told apart).
  uint8_t pending_ = 0;
  uint8_t low_ = 0x80;
  uint8_t high_ = 0xBF;
};

// The whole text at once.
inline bool utf8_valid(std::span<const unsigned char> text) {
  Utf8Check check;
  return check.feed(text) && check.finish();
}

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_UTF8_CHECK_H
