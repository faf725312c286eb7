// check_utf8: the checker on its own (every class of invalid bytes, the
// edges of each range, the vector path at every offset, pieces split
// anywhere, a randomized comparison with a plain decoder), then received
// text over loopback: plain, fragmented and compressed messages, the close
// frame with 1007 the server sees, what the handle does afterwards, and the
// option off.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "nostr_websocket/nostr_ws.hpp"
#include "nostr_websocket/ws/utf8_check.h"
#include "tests/client_helpers.h"
#include "tests/support/deflate_peer.h"

namespace {

using namespace testsupport;
using nostr_ws_detail::Utf8Check;

// The span points into the string, so the string must outlive it. A literal passed here becomes a
// temporary that lasts to the end of the full expression, long enough for a feed call in the same
// statement. The length comes from size(), so a NUL inside a std::string counts as a byte.
std::span<const unsigned char> bytes_of(const std::string &s) {
  return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

// The one-call form. The tests hold it against the incremental Utf8Check below, since both must
// give the same verdict for the same bytes.
bool valid_whole(const std::string &s) {
  return nostr_ws_detail::utf8_valid(bytes_of(s));
}

// Cuts are offsets from the start of the text, not lengths. They must ascend and stay within
// s.size(), or cut - at wraps around. Cuts {1} on a three-byte text feed bytes 0 and then 1 to 2;
// a cut equal to the one before, or to 0, feeds an empty piece.
bool valid_in_pieces(const std::string &s, const std::vector<size_t> &cuts) {
  Utf8Check check;
  size_t at = 0;
  bool ok = true;
  for (size_t cut : cuts) {
    // The feed stands left of the &&, so the checker still gets the later pieces after one has
    // failed.
    ok = check.feed(bytes_of(s).subspan(at, cut - at)) && ok;
    at = cut;
  }
  ok = check.feed(bytes_of(s).subspan(at)) && ok;
  // A feed that ends inside a character has to return true, since the next piece may complete it.
  // Only finish can tell that "ab\xC3" ended one byte short.
  return ok && check.finish();
}

// As valid_in_pieces, each piece copied by copy_and_feed, as the receive
// copies a frame out of its read-ahead; the copy must be the text.
bool valid_copied(const std::string &s, const std::vector<size_t> &cuts) {
  Utf8Check check;
  // One byte more than the text: the last one belongs to no piece, so a changed 0xEE there shows a
  // write beyond the end. It also gives an empty text a real buffer.
  std::vector<unsigned char> copy(s.size() + 1, 0xEE);
  size_t at = 0;
  bool ok = true;
  // With the text's end as the last cut, the loop covers the final piece too, and an empty cut
  // list means one piece holding everything.
  std::vector<size_t> ends = cuts;
  ends.push_back(s.size());
  for (size_t cut : ends) {
    // Source and destination advance by the same offset, so the pieces join up in the copy. The
    // comparison after the loop also runs for invalid texts: copy_and_feed has to copy every byte
    // even once the text is known to be bad.
    ok = check.copy_and_feed(copy.data() + at, bytes_of(s).subspan(at, cut - at)) && ok;
    at = cut;
  }
  EXPECT_EQ(std::string(copy.begin(), copy.end() - 1), s) << "the copy";
  EXPECT_EQ(copy.back(), 0xEE) << "written past the end";
  return ok && check.finish();
}

// A decoder written from RFC 3629's definition: decode each character's
// code point and refuse what is overlong, a surrogate or above U+10FFFF.
bool reference_valid(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes, cp collects the code point, and min is the smallest
    // code point that needs this length.
    size_t n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07u, min = 0x10000;
    } else {
      // Reached by continuation bytes without a lead (80 to BF) and by F8 to FF.
      return false;
    }
    // i + n is the index of the character's last byte, so it must be below the size. For "ab\xC3",
    // i is 2 and n is 1: 3 >= 3, cut. This also keeps the loop below within the string.
    if (i + n >= s.size()) {
      return false;  // cut by the end
    }
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits. ED A0 80 goes 0xD, 0x360, 0xD800 and is refused as a
      // surrogate; E0 9F BF ends at 0x7FF, below its min of 0x800, and is refused as overlong.
      cp = cp << 6 | (c & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// One text and its verdict as a complete message. The same rows drive the checker alone and the
// text received over loopback.
struct Utf8Case {
  const char *name;
  std::string bytes;
  bool valid;
};

// Built once and returned by reference, so callers can loop over it repeatedly without copying the
// strings.
const std::vector<Utf8Case> &utf8_cases() {
  // The verdict must also hold with ASCII directly before or behind the bytes, because the tests
  // put runs there: a cut character followed by 'a' is still invalid. When adding rows, mind that
  // a \x escape takes in every hex digit that follows it, and that a literal holding a NUL needs
  // an explicit length.
  static const std::vector<Utf8Case> cases = {
      {"empty", "", true},
      {"ASCII", "hello", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"U+007F", "\x7F", true},
      {"U+0080", "\xC2\x80", true},
      {"U+07FF", "\xDF\xBF", true},
      {"U+0800", "\xE0\xA0\x80", true},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", true},
      {"U+E000, above the surrogates", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"mixed text", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80!", true},
      {"C0", "\xC0\x80", false},
      {"C1", "\xC1\xBF", false},
      {"F5", "\xF5\x80\x80\x80", false},
      {"F8", "\xF8\x88\x80\x80\x80", false},
      {"FE", "\xFE", false},
      {"FF", "\xFF", false},
      {"overlong E0 80", "\xE0\x80\x80", false},
      {"overlong E0 9F", "\xE0\x9F\xBF", false},
      {"overlong F0 80", "\xF0\x80\x80\x80", false},
      {"overlong F0 8F", "\xF0\x8F\xBF\xBF", false},
      {"surrogate ED A0", "\xED\xA0\x80", false},
      {"surrogate ED BF", "\xED\xBF\xBF", false},
      {"above U+10FFFF: F4 90", "\xF4\x90\x80\x80", false},
      {"above U+10FFFF: F4 BF", "\xF4\xBF\xBF\xBF", false},
      {"lone continuation 80", "a\x80z", false},
      {"lone continuation BF", "\xBF", false},
      {"one continuation too many", "\xC3\xA9\xA9", false},
      {"lead followed by ASCII", "\xC3z", false},
      {"lead followed by a lead", "\xE6\xE6\x97\xA5", false},
      {"cut at the end: 2 of 2", "ab\xC3", false},
      {"cut at the end: 2 of 3", "ab\xE6\x97", false},
      {"cut at the end: 3 of 4", "ab\xF0\x9F\x98", false},
  };
  return cases;
}

// ---- the checker ------------------------------------------------------------

TEST(Utf8Check, EveryClassWholeAndSplitAnywhere) {
  for (const Utf8Case &row : utf8_cases()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(valid_whole(row.bytes), row.valid);
    EXPECT_EQ(reference_valid(row.bytes), row.valid) << "the reference disagrees";
    // Behind a run of ASCII long enough for the vector path, and before one.
    const std::string run(70, 'a');
    EXPECT_EQ(valid_whole(run + row.bytes), row.valid);
    EXPECT_EQ(valid_copied(run + row.bytes, {}), row.valid);
    EXPECT_EQ(valid_copied(row.bytes + run, {}), row.valid);
    // The cut runs from 0 to the size inclusive, so the first and the last round include an empty
    // piece, which must not change the verdict.
    for (size_t cut = 0; cut <= row.bytes.size(); ++cut) {
      EXPECT_EQ(valid_in_pieces(row.bytes, {cut}), row.valid) << "cut at " << cut;
      EXPECT_EQ(valid_copied(row.bytes, {cut}), row.valid) << "copied, cut at " << cut;
    }
    // Every byte a piece of its own.
    std::vector<size_t> every;
    // Cuts at 1 to size - 1 give one piece per byte: a four-byte character gets {1, 2, 3}. The
    // empty text gets no cuts and is fed as a single empty piece.
    for (size_t i = 1; i < row.bytes.size(); ++i) {
      every.push_back(i);
    }
    EXPECT_EQ(valid_in_pieces(row.bytes, every), row.valid);
  }
}

TEST(Utf8Check, BadByteAtEveryOffsetOfLongAsciiRuns) {
  // Lengths on and just beside 32 and 128, so the bad byte lands in full blocks as well as in the
  // leftover bytes behind them.
  for (size_t len : {31u, 32u, 33u, 64u, 127u, 128u, 129u, 300u}) {
    for (size_t at = 0; at < len; ++at) {
      for (const char *bad : {"\x80", "\xFF", "\xC0\x80", "\xED\xA0\x80"}) {
        std::string text(len, 'x');
        // The count removed is limited to what is left of the run, but the whole bad sequence is
        // put in. With len 31 and at 30, one 'x' goes and the three bytes of ED A0 80 come, giving
        // 33 bytes; further from the end the length stays at len.
        text.replace(at, std::string_view(bad).size() > len - at ? len - at : std::string_view(bad).size(), bad);
        EXPECT_FALSE(valid_whole(text)) << "len " << len << " at " << at;
        EXPECT_FALSE(valid_copied(text, {})) << "len " << len << " at " << at;
      }
      std::string good(len, 'x');
      // Inserted rather than replaced, so the text is len + 3 bytes long. With at 30 the character
      // takes bytes 30 to 32 and crosses a 32-byte boundary.
      good.insert(at, "\xE2\x82\xAC");  // U+20AC
      EXPECT_TRUE(valid_whole(good)) << "len " << len << " at " << at;
      EXPECT_TRUE(valid_copied(good, {})) << "len " << len << " at " << at;
    }
  }
}

// Inside a run of multi-byte characters, which the lookup method takes a
// block at a time: each class at every offset over the first blocks, so
// that its bytes straddle every boundary of 16 and 32 bytes, the run going
// on behind it or ending there (in a piece of its own, too).
TEST(Utf8Check, EveryClassAtEveryOffsetOfAMultiByteRun) {
  const std::string chars[] = {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xDF\xBF", "\xEF\xBF\xBF"};
  std::string filler;
  // One pass over chars is 14 bytes, and whole characters are added until 200 is reached, which
  // gives 201. That is longer than any prefix taken from it below.
  for (size_t i = 0; filler.size() < 200; ++i) {
    filler += chars[i % std::size(chars)];
  }
  // Steps back from a continuation byte to the lead of its character, so a prefix cut there holds
  // whole characters. The filler starts with characters of 2, 3 and 4 bytes: at 4 becomes 2, the
  // start of the second one.
  const auto boundary_before = [&filler](size_t at) {
    while (at > 0 && (static_cast<unsigned char>(filler[at]) & 0xC0) == 0x80) {
      --at;
    }
    return at;
  };
  for (const Utf8Case &row : utf8_cases()) {
    SCOPED_TRACE(row.name);
    for (size_t at = 0; at <= 100; ++at) {
      // The run up to `at`, ending at a character's boundary, ASCII making up the rest.
      const size_t cut = boundary_before(at);
      // Padding with 'q' keeps the head exactly `at` bytes long, so the row's bytes start at the
      // offset under test. For at 4 the head is the first two-byte character and "qq".
      const std::string head = filler.substr(0, cut) + std::string(at - cut, 'q');
      // The first tail is 89 bytes of whole characters, as offset 90 lies inside a four-byte one.
      // The empty tail puts the row's bytes at the very end of the text.
      for (const std::string &tail : {filler.substr(0, boundary_before(90)), std::string()}) {
        const std::string text = head + row.bytes + tail;
        const bool expected = reference_valid(text);
        // A valid row between whole characters has to stay valid. This fails if the head or the
        // tail was cut inside a character, before the checker could be blamed for it.
        if (row.valid) {
          ASSERT_TRUE(expected);
        }
        EXPECT_EQ(valid_whole(text), expected) << "at " << at << " tail " << tail.size();
        EXPECT_EQ(valid_copied(text, {}), expected) << "at " << at << " tail " << tail.size();
        // The row's bytes are the middle piece, with the head before and the tail behind it. With
        // the empty tail the last piece is empty too.
        EXPECT_EQ(valid_in_pieces(text, {at, at + row.bytes.size()}), expected) << "at " << at;
      }
    }
  }
}

TEST(Utf8Check, BrokenStaysBroken) {
  // A failure is sticky: good bytes, an empty piece and finish all keep reporting it. Otherwise a
  // message with a bad first fragment could pass on the strength of its last one.
  Utf8Check check;
  EXPECT_FALSE(check.feed(bytes_of("\xFF")));
  EXPECT_FALSE(check.feed(bytes_of("valid")));
  unsigned char copy[5];
  EXPECT_FALSE(check.copy_and_feed(copy, bytes_of("valid")));
  EXPECT_FALSE(check.copy_and_feed(copy, {}));
  EXPECT_FALSE(check.finish());
}

// Random texts mostly made of characters, with a damaged byte now and then,
// fed in random pieces: the checker and the reference decoder must agree.
TEST(Utf8Check, AgreesWithAReferenceDecoderOnRandomTexts) {
  // The seed is fixed and the numbers are taken straight from the generator, whose sequence the
  // C++ standard defines, so a failing round number leads back to the same text.
  std::mt19937 rng(20240611);
  const std::vector<std::string> pieces = {"a",
                                           "{\"k\":1}",
                                           "\xC3\xA9",
                                           "\xDF\xBF",
                                           "\xE6\x97\xA5",
                                           "\xED\x9F\xBF",
                                           "\xEF\xBF\xBF",
                                           "\xF0\x9F\x98\x80",
                                           "\xF4\x8F\xBF\xBF"};
  int invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t chars = rng() % 80;
    for (size_t i = 0; i < chars; ++i) {
      // About a third of the parts are ASCII runs of 0 to 39 bytes, which make the text switch
      // between long plain stretches and multi-byte characters.
      text += rng() % 3 == 0 ? std::string(rng() % 40, 'z') : pieces[rng() % pieces.size()];
    }
    // About half of the texts get one byte overwritten. The result may still be valid, for
    // instance when a 'z' becomes another ASCII byte, so the verdict is left to the reference
    // decoder.
    if (!text.empty() && rng() % 2 == 0) {
      text[rng() % text.size()] = static_cast<char>(rng() & 0xFF);
    }
    std::vector<size_t> cuts;
    // Collects up to four cuts in ascending order, as the piece helpers need them. A draw below
    // the last cut is dropped, and after ten draws the loop settles for what it has, since a cut
    // near the end could leave hardly any draw acceptable.
    for (size_t at = 0; !text.empty() && cuts.size() < 4; ++at) {
      const size_t cut = rng() % (text.size() + 1);
      if (cuts.empty() || cut >= cuts.back()) {
        cuts.push_back(cut);
      }
      if (at > 8) {
        break;
      }
    }
    const bool expected = reference_valid(text);
    invalid += expected ? 0 : 1;
    ASSERT_EQ(valid_whole(text), expected) << "round " << round;
    ASSERT_EQ(valid_in_pieces(text, cuts), expected) << "round " << round;
    ASSERT_EQ(valid_copied(text, cuts), expected) << "round " << round;
  }
  EXPECT_GT(invalid, 2000);  // both outcomes well represented
  EXPECT_LT(invalid, 18000);
}

// ---- received text ------------------------------------------------------------

nostr_ws_options_t checking_options(bool compression = false) {
  nostr_ws_options_t o{};
  // Tells the library how much of the struct the caller knows. A field beyond this size does not
  // count, which the test of the option turned off relies on.
  o.size = sizeof o;
  o.check_utf8 = 1;
  o.compression = compression ? 1 : 0;
  return o;
}

// The close frames the client wrote, as their status codes (0 for none).
std::vector<int> close_codes_sent(const ScriptedServer &server) {
  // The codes are in the order the frames were written. Callers close the handle and wait for the
  // server first, so the list includes what closing wrote.
  std::vector<int> codes;
  for (const ParsedFrame &f : server.client_frames()) {
    if (f.opcode == kClose) {
      codes.push_back(f.close_code());
    }
  }
  return codes;
}

// After the failed call: everything fails at once with the same cause and
// writes nothing; the close frame with 1007 was the client's last frame.
void expect_failed_connection(nostr_ws_client_t *c) {
  std::vector<char> buffer(64);
  // The cause is read again after each call below: a call on the failed connection must not
  // replace it with a cause of its own.
  EXPECT_EQ(nostr_ws_get_state(c), NOSTR_WS_CLOSING);
  EXPECT_EQ(nostr_ws_receive(c, buffer.data(), buffer.size(), 500), -1);
  EXPECT_EQ(nostr_ws_last_failure(c), NOSTR_WS_FAILURE_INVALID_UTF8);
  EXPECT_EQ(nostr_ws_send_text(c, "x"), -1);
  EXPECT_EQ(nostr_ws_last_failure(c), NOSTR_WS_FAILURE_INVALID_UTF8);
  EXPECT_EQ(nostr_ws_ping(c), -1);
  EXPECT_EQ(nostr_ws_last_failure(c), NOSTR_WS_FAILURE_INVALID_UTF8);
}

// Every connect waits out the handshake's fixed pause: the rows run side
// by side, one connection each.
template <typename Row, typename Check>
void each_in_parallel(std::span<const Row> rows, Check check) {
  std::vector<std::thread> threads;
  for (const Row &row : rows) {
    // The threads hold references to the rows and to check, which stay alive because all threads
    // are joined before the return. An ASSERT that fails inside check leaves only that row's call;
    // the other rows run on.
    threads.emplace_back([&row, &check] { check(row); });
  }
  // A loop of its own: joining right after each start would run the rows one after another.
  for (std::thread &t : threads) {
    t.join();
  }
}

TEST(Utf8Receive, EveryClassOnTheWire) {
  // The valid texts come one after another on one connection.
  std::vector<Utf8Case> invalid;
  std::string stream;
  std::vector<std::string> texts;
  for (const Utf8Case &row : utf8_cases()) {
    if (row.valid) {
      // Sharing a connection also shows that one message's check leaves nothing behind for the
      // next.
      stream += frame(kText, row.bytes);
      texts.push_back(row.bytes);
    } else {
      invalid.push_back(row);
    }
  }
  {
    ScriptedServer server({accept_handshake(stream), read_until_eof()});
    const nostr_ws_options_t options = checking_options();
    Client c(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
    ASSERT_TRUE(c);
    std::vector<char> buffer(128);
    for (const std::string &text : texts) {
      // The empty text comes back as 0, which is a received message and not a failure.
      ASSERT_EQ(nostr_ws_receive(c.get(), buffer.data(), buffer.size(), 2000), static_cast<int>(text.size()));
      EXPECT_EQ(std::string(buffer.data(), text.size()), text);
    }
    // The handle is closed before the wait because the server's last step reads until the client's
    // end of the stream.
    c.reset();
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(close_codes_sent(server), std::vector<int>{0});  // nostr_ws_close's own
  }
  each_in_parallel(std::span<const Utf8Case>(invalid), [](const Utf8Case &row) {
    SCOPED_TRACE(row.name);
    // The frame with "next" is already on its way when the bad text is refused. The receive inside
    // expect_failed_connection must still return -1 and not hand it over.
    ScriptedServer server({accept_handshake(frame(kText, row.bytes) + frame(kText, "next")), read_until_eof()});
    const nostr_ws_options_t options = checking_options();
    Client c(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
    ASSERT_TRUE(c);
    // Filled with a byte other than NUL, so the '\0' expected at the front must have been written
    // by the receive.
    std::vector<char> buffer(128, '\x7f');
    EXPECT_EQ(nostr_ws_receive(c.get(), buffer.data(), buffer.size(), 2000), -1);
    EXPECT_EQ(nostr_ws_last_failure(c.get()), NOSTR_WS_FAILURE_INVALID_UTF8);
    EXPECT_EQ(buffer[0], '\0') << "nothing of the text is left in the buffer";
    expect_failed_connection(c.get());
    c.reset();
    ASSERT_TRUE(server.wait_done());
    // The close frame with 1007 is the client's only frame: nostr_ws_close
    // writes no second one.
    EXPECT_EQ(close_codes_sent(server), std::vector<int>{1007});
    EXPECT_EQ(server.client_frames().size(), 1u);
  });
}

// `size` bytes of two- and three-byte characters.
std::string multi_byte_text(size_t size) {
  std::string out;
  // Adds a character while at least three bytes are free, so neither length can overshoot, and up
  // to two 'z' fill the rest. Size 4 gives one two-byte character and "zz"; size 40000 comes out
  // even.
  for (size_t i = 0; out.size() + 3 <= size; ++i) {
    out += i % 2 == 0 ? "\xC3\xA9" : "\xE6\x97\xA5";
  }
  return out + std::string(size - out.size(), 'z');
}

// One scripted stream and what the client must make of it. results needs at least one entry, since
// its last one decides whether last_text is compared.
struct StreamRow {
  const char *name;
  std::string stream;  // after the 101 answer
  size_t capacity;
  std::vector<int> results;  // of the receive calls, in order
  std::string last_text;     // the last call's buffer when it succeeded
  int cause;                 // nostr_ws_last_failure after the calls
  std::vector<int> closes;   // close codes the client wrote, nostr_ws_close's included
};

TEST(Utf8Receive, FragmentsControlFramesAndTheTooLargePath) {
  const FrameOptions more{.fin = false};
  constexpr int kNone = NOSTR_WS_FAILURE_NONE;
  // Being constexpr, this can be read in the lambda below without a capture.
  constexpr int kBad = NOSTR_WS_FAILURE_INVALID_UTF8;
  // Where a failed call is followed by a good one, cause is still the earlier failure: a
  // successful receive does not clear it. Lengths count everything put in the buffer: the pong is
  // 8 bytes of "__PONG__" and 2 of payload, the close reason 2 of code and 6 of text, and 40003 is
  // a three-byte character split between fragments plus 40000 bytes.
  const StreamRow rows[] = {
      {"a character split between fragments",
       frame(kText, "caf\xC3", more) + frame(kContinuation, "\xA9"),
       64,
       {5},
       "caf\xC3\xA9",
       kNone,
       {0}},
      {"a four-byte character over three fragments, a ping between",
       frame(kText, "\xF0\x9F", more) + frame(kPing, "p") + frame(kContinuation, "\x98", more) +
           frame(kContinuation, "\x80"),
       64,
       {4},
       "\xF0\x9F\x98\x80",
       kNone,
       {0}},
      {"a character cut by the message's end",
       frame(kText, "ab", more) + frame(kContinuation, "\xE6\x97") + frame(kText, "next"),
       64,
       {-1},
       "",
       kBad,
       {1007}},
      {"the next message does not finish a cut character",
       frame(kText, "ab\xE6\x97") + frame(kText, "\xA5"),
       64,
       {-1},
       "",
       kBad,
       {1007}},
      {"a bad byte in the first fragment",
       frame(kText, "\xFF", more) + frame(kContinuation, "ok"),
       64,
       {-1},
       "",
       kBad,
       {1007}},
      {"too large: dropped unchecked, the handle usable",
       frame(kText, std::string(40, '\xFF')) + frame(kText, "next"),
       16,
       {-1, 4},
       "next",
       NOSTR_WS_FAILURE_MESSAGE_TOO_LARGE,
       {0}},
      {"a fragmented message outgrowing the buffer: dropped unchecked",
       frame(kText, "\xFF", more) + frame(kContinuation, std::string(40, 'x')) + frame(kText, "next"),
       16,
       {-1, 4},
       "next",
       NOSTR_WS_FAILURE_MESSAGE_TOO_LARGE,
       {0}},
      {"a large frame read straight into the buffer, cut at its end",
       frame(kText, std::string(40000, 'x') + "\xC3"),
       65536,
       {-1},
       "",
       kBad,
       {1007}},
      {"a large frame of multi-byte text behind a small fragment",
       frame(kText, "\xE6", more) + frame(kContinuation, "\x97\xA5" + multi_byte_text(40000)),
       65536,
       {40003},
       "\xE6\x97\xA5" + multi_byte_text(40000),
       kNone,
       {0}},
      {"a masked frame, checked where it was put",
       frame(kText, "caf\xC3\xA9", {.masked = true}) + frame(kText, "caf\xC3", {.masked = true}),
       64,
       {5, -1},
       "caf\xC3\xA9",
       kBad,
       {1007}},
      {"a bad byte, then a binary frame inside the message: refused as before",
       frame(kText, "\xFF", more) + frame(kBinary, "b") + frame(kText, "t"),
       64,
       {-3, 1},
       "t",
       NOSTR_WS_FAILURE_REFUSED_FRAME,
       {0}},
      {"a pong is not text", frame(kPong, "\xFF\xFE"), 64, {10}, "__PONG__\xFF\xFE", kNone, {0}},
      {"a binary frame is refused as before",
       frame(kBinary, "\xFF") + frame(kText, "t"),
       64,
       {-3, 1},
       "t",
       NOSTR_WS_FAILURE_REFUSED_FRAME,
       {0}},
      {"a close reason in UTF-8",
       frame(kClose, close_payload(1000, "bye \xC3\xA9")),
       64,
       {8},
       close_payload(1000, "bye \xC3\xA9"),
       kNone,
       {}},
      {"a close reason that is not UTF-8", frame(kClose, close_payload(1001, "bye \xC3")), 64, {-1}, "", kBad, {1007}},
  };
  each_in_parallel(std::span<const StreamRow>(rows), [](const StreamRow &row) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({accept_handshake(row.stream), read_until_eof()});
    const nostr_ws_options_t options = checking_options();
    Client c(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
    ASSERT_TRUE(c);
    std::vector<char> buffer(row.capacity);
    for (size_t i = 0; i < row.results.size(); ++i) {
      EXPECT_EQ(nostr_ws_receive(c.get(), buffer.data(), buffer.size(), 2000), row.results[i]) << "call " << i;
    }
    // A negative result is no length: cast to size_t it would be huge, so the buffer is compared
    // only after a success.
    if (row.results.back() >= 0) {
      EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(row.results.back())), row.last_text);
    }
    EXPECT_EQ(nostr_ws_last_failure(c.get()), row.cause);
    if (row.cause == kBad) {
      expect_failed_connection(c.get());
    }
    c.reset();
    ASSERT_TRUE(server.wait_done());
    EXPECT_EQ(close_codes_sent(server), row.closes);
  });
}

// The wire carries deflate data, which is no text; what is checked is the
// text it inflates to, whatever fragments carry it.
TEST(Utf8Receive, CompressedMessagesAreCheckedAsInflated) {
  const std::string good = "{\"content\":\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\"} plus some text to deflate";
  DeflatePeer peer(15, true);
  // Both messages come from one peer and are compressed in the order they are sent, since
  // permessage-deflate data may refer back to earlier messages.
  const std::string good_wire = peer.compress(good);
  // If the compressed bytes happened to be valid UTF-8, a check wrongly run on the wire data would
  // go unnoticed.
  ASSERT_FALSE(valid_whole(good_wire)) << "choose a text whose deflate data is not UTF-8";
  const std::string bad_wire = peer.compress("fine so far, then a surrogate: \xED\xA0\x80");
  const size_t half = bad_wire.size() / 2;
  // The rsv value sets RSV1, which marks a message as compressed. It belongs on the first frame
  // only, so the continuation goes without it.
  const std::string stream = frame(kText, good_wire, {.rsv = 4}) +
                             frame(kText, bad_wire.substr(0, half), {.fin = false, .rsv = 4}) +
                             frame(kContinuation, bad_wire.substr(half));
  ScriptedServer server(
      {answer_with("Sec-WebSocket-Extensions: permessage-deflate\r\n"), send(stream), read_until_eof()});
  const nostr_ws_options_t options = checking_options(true);
  Client c(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
  ASSERT_TRUE(c);
  // Without an agreed extension nothing would be inflated, and the rest of the test would prove
  // nothing about it.
  ASSERT_EQ(nostr_ws_is_compressed(c.get()), 1);
  std::vector<char> buffer(256);
  ASSERT_EQ(nostr_ws_receive(c.get(), buffer.data(), buffer.size(), 2000), static_cast<int>(good.size()));
  EXPECT_EQ(std::string(buffer.data(), good.size()), good);
  EXPECT_EQ(nostr_ws_receive(c.get(), buffer.data(), buffer.size(), 2000), -1);
  EXPECT_EQ(nostr_ws_last_failure(c.get()), NOSTR_WS_FAILURE_INVALID_UTF8);
  expect_failed_connection(c.get());
  c.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(close_codes_sent(server), std::vector<int>{1007});
}

// Without the option, text is handed over as received: with
// nostr_ws_connect, with the field 0, and with options too small to hold
// the field (whatever lies behind them).
TEST(Utf8Receive, OptionOffDeliversTextAsBefore) {
  const std::string bad = "\xFF\xC0\xED\xA0\x80";
  nostr_ws_options_t zero_options = checking_options();
  zero_options.check_utf8 = 0;
  nostr_ws_options_t older_options = checking_options();
  // The size ends right where check_utf8 begins, while the field itself still holds 1. A library
  // that read it regardless of the size would refuse the text and fail the test.
  older_options.size = offsetof(nostr_ws_options_t, check_utf8);
  const nostr_ws_options_t *const zero = &zero_options;
  const nostr_ws_options_t *const older = &older_options;
  // A braced list needs elements of one type, hence the cast of nullptr and the two pointers to
  // const. The null entry stands for the connect call without options.
  for (const nostr_ws_options_t *options : {static_cast<const nostr_ws_options_t *>(nullptr), zero, older}) {
    SCOPED_TRACE(options == nullptr ? "nostr_ws_connect" : options == zero ? "check_utf8 0" : "older struct");
    ScriptedServer server(
        {accept_handshake(frame(kText, bad) + frame(kClose, close_payload(1000, "\xFF"))), read_until_eof()});
    Client c(options == nullptr ? nostr_ws_connect(server.url("/").c_str())
                                : nostr_ws_connect_with_options(server.url("/").c_str(), options));
    ASSERT_TRUE(c);
    std::vector<char> buffer(64);
    ASSERT_EQ(nostr_ws_receive(c.get(), buffer.data(), buffer.size(), 2000), static_cast<int>(bad.size()));
    EXPECT_EQ(std::string(buffer.data(), bad.size()), bad);
    // Two bytes of close code and one of reason: a reason that is not UTF-8 is delivered too while
    // the option is off.
    EXPECT_EQ(nostr_ws_receive(c.get(), buffer.data(), buffer.size(), 2000), 3);
    EXPECT_EQ(nostr_ws_last_failure(c.get()), NOSTR_WS_FAILURE_NONE);
    c.reset();
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.client_frames().empty()) << "no close frame: the peer's came first";
  }
}

TEST(Utf8Receive, MessageFormAndCppLayerReportTheCause) {
  ScriptedServer server({accept_handshake(frame(kText, "\xC0\xAF")), read_until_eof()});
  const nostr_ws_options_t options = checking_options();
  Client c(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
  ASSERT_TRUE(c);
  std::vector<char> buffer(64);
  nostr_ws_message_t m{};
  m.size = sizeof m;
  EXPECT_EQ(nostr_ws_receive_message(c.get(), buffer.data(), buffer.size(), 2000, &m), -1);
  // The failed call must leave the message without kind or data and carry the cause itself, so a
  // caller need not ask the handle for it.
  EXPECT_EQ(m.kind, NOSTR_WS_MESSAGE_NONE);
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.cause, NOSTR_WS_FAILURE_INVALID_UTF8);
  EXPECT_STREQ(nostr_ws_failure_name(m.cause), "invalid_utf8");
  c.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(close_codes_sent(server), std::vector<int>{1007});

  // The same bytes, one code point above U+10FFFF, with the option off and on: delivered as text,
  // then refused. The C++ message kind does not tell a timeout from an error, so last_failure is
  // what names the cause.
  for (bool check : {false, true}) {
    ScriptedServer cpp_server({accept_handshake(frame(kText, "\xF4\x90\x80\x80")), read_until_eof()});
    nostr_ws::connect_options cpp_options;
    cpp_options.check_utf8 = check;
    std::optional<nostr_ws::connection> conn = nostr_ws::connect(cpp_server.url("/"), cpp_options);
    ASSERT_TRUE(conn);
    const nostr_ws::message got = conn->receive(buffer, std::chrono::seconds(2));
    EXPECT_EQ(got.kind, check ? nostr_ws::message_kind::timeout_or_error : nostr_ws::message_kind::text);
    EXPECT_EQ(conn->last_failure(), check ? NOSTR_WS_FAILURE_INVALID_UTF8 : NOSTR_WS_FAILURE_NONE);
    conn.reset();
    ASSERT_TRUE(cpp_server.wait_done());
  }
}

}  // namespace
