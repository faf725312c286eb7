// Relay messages classified in place by nostr_parse_relay_view, and raw
// string parts decoded by nostr_relay_unescape.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

// Tests nostr_parse_relay_view and nostr_relay_unescape, which work on raw text and report spans
// into it. Tables fix the result for hand-written messages: check_row compares the parts of
// well-formed ones, and other tests compare the whole struct as bytes after a refusal. For
// generated texts PlainReader acts as a second opinion, and expect_as_plain demands the same
// verdict and the same elements from both. Those texts lie in a GuardedText, so that reading
// outside them faults. The views start out filled with stale bytes, which shows any field that a
// call leaves unwritten.
const std::string kId = "5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36";
const std::string kEvent = R"({"id":")" + kId +
                           R"(","pubkey":"f7234bd4c1394dda46d09f35bd384dd30cc552ad5541990f98844fb06676e9ca",)"
                           R"("created_at":1734000000,"kind":1,"tags":[["p","ab"],["t","nostr"]],)"
                           R"("content":"gm \u2764\ufe0f caf\u00e9 \"quoted\" 🤙","sig":"00"})";

// An absent part and an empty one both come out as an empty view. Tests that must tell them apart
// look at data itself.
std::string_view view_of(nostr_relay_span_t span) {
  return span.data != nullptr ? std::string_view(span.data, span.len) : std::string_view();
}

nostr_relay_view_t fresh_view() {
  nostr_relay_view_t view;
  memset(&view, 0xA5, sizeof view);  // stale bytes the call must overwrite
  // Set after the fill, which also covers this field. The parser reads size to learn how much it
  // may write, so it must be right before the call.
  view.size = sizeof view;
  return view;
}

// Every part a message can have, as the raw text it must span; nullptr for
// a part the message must not have.
struct Parts {
  // Defaults mean "absent", so a row names only the parts it expects and all others are checked to
  // be missing. Designated initializers must follow the order of declaration, and moving a field
  // here breaks the rows.
  const char *sub = nullptr;
  const char *event = nullptr;
  const char *event_id = nullptr;
  int accepted = 0;
  const char *message = nullptr;
  int prefix = NOSTR_RELAY_PREFIX_NONE;
  const char *prefix_word = nullptr;
  // What follows the prefix and its spaces, or the whole message when there is no prefix.
  const char *rest = nullptr;
  const char *challenge = nullptr;
  uint64_t count = 0;
  int approximate = 0;
  const char *payload = nullptr;
  const char *reason = nullptr;
};

struct Row {
  std::string text;
  int type;
  Parts parts = {};
};

void expect_span(std::string_view text, nostr_relay_span_t span, const char *expected, const char *what,
                 const std::string &row) {
  // Null demands that the part is absent, with both data and len cleared. An empty string demands
  // a part that is there and has length 0, as for the message of ["OK",id,true,""].
  if (expected == nullptr) {
    EXPECT_TRUE(span.data == nullptr && span.len == 0) << row << ": " << what << " set";
    return;
  }
  // Stops the helper here, since the range check below compares this pointer with the bounds of
  // the text.
  ASSERT_NE(span.data, nullptr) << row << ": " << what << " missing";
  EXPECT_EQ(view_of(span), expected) << row << ": " << what;
  // A part is a span into the caller's text, never a copy.
  EXPECT_TRUE(span.data >= text.data() && span.data + span.len <= text.data() + text.size()) << row << ": " << what;
}

void check_row(const Row &row) {
  nostr_relay_view_t view = fresh_view();
  ASSERT_EQ(nostr_parse_relay_view(row.text.data(), row.text.size(), &view), 0) << row.text;
  // size is the caller's field, and the call has to leave it as it was.
  EXPECT_EQ(view.size, sizeof view);
  EXPECT_EQ(view.type, row.type) << row.text;
  const Parts &p = row.parts;
  const std::string_view text = row.text;
  expect_span(text, view.subscription_id, p.sub, "subscription_id", row.text);
  expect_span(text, view.event, p.event, "event", row.text);
  expect_span(text, view.event_id, p.event_id, "event_id", row.text);
  EXPECT_EQ(view.accepted, p.accepted) << row.text;
  expect_span(text, view.message, p.message, "message", row.text);
  EXPECT_EQ(view.prefix, p.prefix) << row.text;
  expect_span(text, view.prefix_word, p.prefix_word, "prefix_word", row.text);
  expect_span(text, view.rest, p.rest, "rest", row.text);
  expect_span(text, view.challenge, p.challenge, "challenge", row.text);
  EXPECT_EQ(view.count, p.count) << row.text;
  EXPECT_EQ(view.approximate, p.approximate) << row.text;
  expect_span(text, view.payload, p.payload, "payload", row.text);
  expect_span(text, view.reason, p.reason, "reason", row.text);
}

TEST(RelayView, EveryMessageTypeAndPart) {
  const std::string ok_head = R"(["OK",")" + kId + R"(",)";
  const std::string escaped_id = R"(\u0035)" + kId.substr(1);
  // Some rules seen only in the rows: of two "count" keys the first wins, so 0 stands and 5 is
  // ignored; the largest count is UINT64_MAX; unknown keys are skipped with their values; and the
  // type word is matched by case, which makes "event" unknown and not invalid.
  const Row rows[] = {
      {R"(["EVENT","sub1",)" + kEvent + "]", NOSTR_RELAY_MSG_EVENT, {.sub = "sub1", .event = kEvent.c_str()}},
      // Whitespace anywhere JSON allows it; the event span is the object alone.
      {" \r\n\t[ \"EVENT\" , \"s\" ,\n { \"a\" : [ 1 , -2.5e+3 , true , null ] } \n] \n",
       NOSTR_RELAY_MSG_EVENT,
       {.sub = "s", .event = R"({ "a" : [ 1 , -2.5e+3 , true , null ] })"}},
      {ok_head + R"(true,""])",
       NOSTR_RELAY_MSG_OK,
       {.event_id = kId.c_str(), .accepted = 1, .message = "", .rest = ""}},
      {ok_head + R"(false,"duplicate: already have this event"])",
       NOSTR_RELAY_MSG_OK,
       {.event_id = kId.c_str(),
        .message = "duplicate: already have this event",
        .prefix = NOSTR_RELAY_PREFIX_DUPLICATE,
        .prefix_word = "duplicate",
        .rest = "already have this event"}},
      {R"(["EOSE","feed"])", NOSTR_RELAY_MSG_EOSE, {.sub = "feed"}},
      {R"(["CLOSED","feed","auth-required: we only serve members"])",
       NOSTR_RELAY_MSG_CLOSED,
       {.sub = "feed",
        .message = "auth-required: we only serve members",
        .prefix = NOSTR_RELAY_PREFIX_AUTH_REQUIRED,
        .prefix_word = "auth-required",
        .rest = "we only serve members"}},
      {R"(["NOTICE","slow down, please"])",
       NOSTR_RELAY_MSG_NOTICE,
       {.message = "slow down, please", .rest = "slow down, please"}},
      {R"(["AUTH","challenge-\u00e9"])", NOSTR_RELAY_MSG_AUTH, {.challenge = R"(challenge-\u00e9)"}},
      {R"(["COUNT","c",{"count":238}])", NOSTR_RELAY_MSG_COUNT, {.sub = "c", .count = 238}},
      {R"(["COUNT","c",{"approximate":true,"extra":[{}],"count":18446744073709551615}])",
       NOSTR_RELAY_MSG_COUNT,
       {.sub = "c", .count = UINT64_MAX, .approximate = 1}},
      {R"(["COUNT","c",{"count":0,"approximate":false,"count":5}])", NOSTR_RELAY_MSG_COUNT, {.sub = "c"}},
      {R"(["NEG-MSG","n","6100000200"])", NOSTR_RELAY_MSG_NEG_MSG, {.sub = "n", .payload = "6100000200"}},
      {R"(["NEG-ERR","n","closed: too slow"])", NOSTR_RELAY_MSG_NEG_ERR, {.sub = "n", .reason = "closed: too slow"}},
      // A type word this library does not know, of any form.
      {R"(["NEG-OPEN","n",{},"00"])", NOSTR_RELAY_MSG_UNKNOWN},
      {R"([""])", NOSTR_RELAY_MSG_UNKNOWN},
      {R"(["event","s",{}])", NOSTR_RELAY_MSG_UNKNOWN},
      {R"(["EVENT\u0000","s",{}])", NOSTR_RELAY_MSG_UNKNOWN},
      // The type word and the object keys count after unescaping.
      {R"(["\u0045OSE","s"])", NOSTR_RELAY_MSG_EOSE, {.sub = "s"}},
      {R"(["COUNT","c",{"\u0063ount":7}])", NOSTR_RELAY_MSG_COUNT, {.sub = "c", .count = 7}},
      {R"(["OK",")" + escaped_id + R"(",true,"x"])",
       NOSTR_RELAY_MSG_OK,
       {.event_id = escaped_id.c_str(), .accepted = 1, .message = "x", .rest = "x"}},
  };
  for (const Row &row : rows) {
    check_row(row);
  }
}

TEST(RelayView, Prefixes) {
  struct Case {
    const char *message;  // raw, as inside the quotes
    int prefix;
    const char *word;
    const char *rest;
  };
  const Case cases[] = {
      {"duplicate: x", NOSTR_RELAY_PREFIX_DUPLICATE, "duplicate", "x"},
      {"pow: difficulty 25>=24", NOSTR_RELAY_PREFIX_POW, "pow", "difficulty 25>=24"},
      {"blocked: you are banned", NOSTR_RELAY_PREFIX_BLOCKED, "blocked", "you are banned"},
      {"rate-limited: slow down", NOSTR_RELAY_PREFIX_RATE_LIMITED, "rate-limited", "slow down"},
      {"invalid: bad signature", NOSTR_RELAY_PREFIX_INVALID, "invalid", "bad signature"},
      {"restricted: not allowed", NOSTR_RELAY_PREFIX_RESTRICTED, "restricted", "not allowed"},
      {"mute: no one listens", NOSTR_RELAY_PREFIX_MUTE, "mute", "no one listens"},
      {"error: could not store", NOSTR_RELAY_PREFIX_ERROR, "error", "could not store"},
      {"auth-required: sign in", NOSTR_RELAY_PREFIX_AUTH_REQUIRED, "auth-required", "sign in"},
      {"payment-required: 21 sats", NOSTR_RELAY_PREFIX_OTHER, "payment-required", "21 sats"},
      {"error:no space", NOSTR_RELAY_PREFIX_ERROR, "error", "no space"},
      {"error:   ", NOSTR_RELAY_PREFIX_ERROR, "error", ""},
      {R"(\u0065rror:\u0020x)", NOSTR_RELAY_PREFIX_ERROR, R"(\u0065rror)", "x"},
      {"Error: capital", NOSTR_RELAY_PREFIX_NONE, nullptr, "Error: capital"},
      {": empty word", NOSTR_RELAY_PREFIX_NONE, nullptr, ": empty word"},
      {"two words: no", NOSTR_RELAY_PREFIX_NONE, nullptr, "two words: no"},
      {"duplicate", NOSTR_RELAY_PREFIX_NONE, nullptr, "duplicate"},
      {"abcdefghijklmnopqrstuvwxyz012345: 32", NOSTR_RELAY_PREFIX_OTHER, "abcdefghijklmnopqrstuvwxyz012345", "32"},
      {"abcdefghijklmnopqrstuvwxyz0123456: 33", NOSTR_RELAY_PREFIX_NONE, nullptr,
       "abcdefghijklmnopqrstuvwxyz0123456: 33"},
  };
  // NOTICE, CLOSED and OK each carry a message, and the same text has to be split the same way in
  // each of them.
  const std::string heads[] = {R"(["NOTICE",")", R"(["CLOSED","s",")", R"(["OK",")" + kId + R"(",false,")"};
  for (const Case &c : cases) {
    for (const std::string &head : heads) {
      const std::string text = head + c.message + "\"]";
      nostr_relay_view_t view = fresh_view();
      ASSERT_EQ(nostr_parse_relay_view(text.data(), text.size(), &view), 0) << text;
      EXPECT_EQ(view.prefix, c.prefix) << text;
      EXPECT_EQ(view_of(view.message), c.message) << text;
      EXPECT_EQ(view_of(view.prefix_word), c.word != nullptr ? c.word : "") << text;
      // view_of turns an absent word into "", so the pointer is checked as well: with no prefix it
      // must be null.
      EXPECT_EQ(view.prefix_word.data == nullptr, c.word == nullptr) << text;
      EXPECT_EQ(view_of(view.rest), c.rest) << text;
    }
  }
}

// A known type word with elements that do not fit its form: only the name.
TEST(RelayView, WrongFormIsInvalidWithOnlyTheName) {
  const std::string id = kId;
  // The JSON is well formed in each row, so the call succeeds and only the type says INVALID. A
  // count must be a plain unsigned integer: 1.0 and 1e3 are refused although their values are
  // whole, and 18446744073709551616 is one more than UINT64_MAX.
  std::vector<std::string> rows = {
      R"(["EVENT","s"])",
      R"(["EVENT",1,{}])",
      R"(["EVENT","s",[]])",
      R"(["EVENT","s",{},"extra"])",
      R"(["OK","abc",true,""])",
      R"(["OK",")" + id + R"(","true",""])",
      R"(["OK",")" + id + R"(",true])",
      R"(["OK",")" + id + R"(",true,null])",
      R"(["EOSE"])",
      R"(["EOSE",5])",
      R"(["CLOSED","s"])",
      R"(["NOTICE",{}])",
      R"(["NOTICE","a","b"])",
      R"(["AUTH",{"kind":22242}])",
      R"(["COUNT","c",{"count":-1}])",
      R"(["COUNT","c",{"count":1.0}])",
      R"(["COUNT","c",{"count":1e3}])",
      R"(["COUNT","c",{"count":"3"}])",
      R"(["COUNT","c",{"count":18446744073709551616}])",
      R"(["COUNT","c",{"approximate":true}])",
      R"(["COUNT","c",{"count":3,"approximate":1}])",
      R"(["COUNT","c",3])",
      R"(["NEG-MSG","n"])",
      R"(["NEG-ERR","n",false])",
  };
  // An id with one byte just outside the digits and the lowercase hex
  // letters, or in uppercase, in each quarter of the id.
  for (const char wrong : {'/', ':', '`', 'g', 'A', 'F'}) {
    for (const size_t at : {0, 21, 42, 63}) {
      std::string bad_id = id;
      bad_id[at] = wrong;
      rows.push_back(R"(["OK",")" + bad_id + R"(",true,""])");
    }
  }
  for (const std::string &text : rows) {
    nostr_relay_view_t view = fresh_view();
    ASSERT_EQ(nostr_parse_relay_view(text.data(), text.size(), &view), 0) << text;
    EXPECT_EQ(view.type, NOSTR_RELAY_MSG_INVALID) << text;
    // Each row starts with [" and so its name starts at index 2. For ["EVENT","s"] the next quote
    // is at 7, which leaves the five characters of EVENT.
    const size_t quote = text.find('"', 2);
    EXPECT_EQ(view_of(view.name), text.substr(2, quote - 2)) << text;
    // The view as it should be: zero everywhere except size, type, elements and name. elements and
    // name are copied from the result, so the comparison is about the remaining bytes, padding
    // included. A field added to the struct is covered without a change here.
    nostr_relay_view_t expected;
    memset(&expected, 0, sizeof expected);
    expected.size = sizeof expected;
    expected.type = NOSTR_RELAY_MSG_INVALID;
    expected.elements = view.elements;
    expected.name = view.name;
    EXPECT_EQ(memcmp(&view, &expected, sizeof view), 0) << text << ": a part of the wrong form was set";
  }
}

TEST(RelayView, MalformedTextGivesProtocolErrorAndAClearedView) {
  // The outer array is level 1. MAX - 1 brackets inside it therefore reach exactly the limit, and
  // MAX brackets go one level past it.
  const std::string deep_ok = R"(["EVENT","s",)" + std::string(NOSTR_RELAY_VIEW_MAX_DEPTH - 1, '[') +
                              std::string(NOSTR_RELAY_VIEW_MAX_DEPTH - 1, ']') + "]";
  const std::string too_deep = R"(["EVENT","s",)" + std::string(NOSTR_RELAY_VIEW_MAX_DEPTH, '[') +
                               std::string(NOSTR_RELAY_VIEW_MAX_DEPTH, ']') + "]";
  nostr_relay_view_t view = fresh_view();
  ASSERT_EQ(nostr_parse_relay_view(deep_ok.data(), deep_ok.size(), &view), 0) << "the bound itself is allowed";
  EXPECT_EQ(view.type, NOSTR_RELAY_MSG_INVALID);  // an array where the event must be

  using namespace std::string_literals;
  // One defect in each row. The row with the NUL byte needs its s suffix: built from a plain
  // literal, the string would end before that byte and be a valid message.
  const std::string rows[] = {
      "",
      "   ",
      "[]",
      "[ ]",
      "{}",
      R"("EOSE")",
      R"([1,"EOSE"])",
      R"([null])",
      R"([["EOSE"]])",
      R"(["EOSE","s")",                   // truncated
      R"(["EOSE","s)",                    // truncated inside a string
      R"(["EOSE","s"],)",                 // trailing garbage
      R"(["EOSE","s"] ["EOSE","t"])",     // a second value
      R"(["EOSE","s"]x)",                 // trailing garbage
      R"(["EOSE",,"s"])",                 // empty element
      R"(["EOSE","s",])",                 // trailing comma
      R"(["EOSE" "s"])",                  // missing comma
      R"(["EOSE","a\x"])",                // bad escape
      R"(["EOSE","a\u12"])",              // short \u escape
      R"(["EOSE","a\u12G4"])",            // not hex
      R"(["EOSE","\ud83d"])",             // high surrogate alone
      R"(["EOSE","\ud83d\u0041"])",       // high surrogate, then no low one
      R"(["EOSE","\ude00"])",             // low surrogate alone
      "[\"EOSE\",\"a\tb\"]",              // raw control character in a string
      "[\"EOSE\",\"a\nb\"]",              //
      "[\"EOSE\",\"\x80\"]",              // stray continuation byte
      "[\"EOSE\",\"\xC0\xAF\"]",          // overlong
      "[\"EOSE\",\"\xE0\x80\xAF\"]",      // overlong, three bytes
      "[\"EOSE\",\"\xED\xA0\x80\"]",      // encoded surrogate
      "[\"EOSE\",\"\xF4\x90\x80\x80\"]",  // beyond U+10FFFF
      "[\"EOSE\",\"\xE2\x82\"]",          // cut short
      "[\"EOSE\",\"\xFF\"]",              //
      "[\"EOSE\"\x0B,\"s\"]",             // vertical tab is no JSON whitespace
      "[\"EOSE\",\"s\"]\0"s,              // a NUL byte
      R"(["COUNT","c",{"count":01}])",    // leading zero
      R"(["COUNT","c",{"count":+1}])",    //
      R"(["COUNT","c",{"count":1.}])",    //
      R"(["COUNT","c",{"count":.5}])",    //
      R"(["COUNT","c",{"count":1e}])",    //
      R"(["COUNT","c",{"count":-}])",     //
      R"(["COUNT","c",{"count" 1}])",     // missing colon
      R"(["COUNT","c",{count:1}])",       // bare key
      R"(["COUNT","c",{"count":1,}])",    // trailing comma
      R"(["EVENT","s",{"a":tru}])",       // cut literal
      R"(["EVENT","s",{"a":True}])",      //
      R"(["EVENT","s",{"a":nul)",         //
      too_deep,
  };
  for (const std::string &text : rows) {
    view = fresh_view();
    EXPECT_EQ(nostr_parse_relay_view(text.data(), text.size(), &view), NOSTR_WS_ERR_PROTOCOL) << text;
    // After a protocol error only size may differ from zero. This includes parts that were already
    // found before the defect, such as the name in most rows.
    nostr_relay_view_t cleared;
    memset(&cleared, 0, sizeof cleared);
    cleared.size = sizeof cleared;
    EXPECT_EQ(memcmp(&view, &cleared, sizeof view), 0) << text << ": a field was left set";
  }
  // A message cut anywhere is malformed, and nothing past len is read.
  const std::string whole = R"(["EVENT","sub1",)" + kEvent + "]";
  // The loop stops one short of the full length, which is the only valid one. The cuts also fall
  // inside escapes, numbers and the emoji's four bytes.
  for (size_t len = 0; len < whole.size(); ++len) {
    const std::string cut = whole.substr(0, len);
    view = fresh_view();
    EXPECT_EQ(nostr_parse_relay_view(cut.data(), cut.size(), &view), NOSTR_WS_ERR_PROTOCOL) << cut;
  }
}

// ---- The scan against a plain one

// A byte-by-byte RFC 8259 reader, written for clarity: whether the whole
// text is one array led by a string and nested at most
// NOSTR_RELAY_VIEW_MAX_DEPTH deep, and where its top-level elements are.
class PlainReader {
 public:
  // Keeps a view and not a copy, so the text has to outlive the reader. The elements it reports
  // are views into that text too.
  explicit PlainReader(std::string_view text) : t_(text) {}

  // Fills elements as it goes, so after false they are incomplete and not to be used. An empty
  // array is refused because the first element must be a string.
  bool message(std::vector<std::string_view> &elements) {
    space();
    if (!eat('[')) {
      return false;
    }
    space();
    if (peek() == ']') {
      return false;
    }
    for (;;) {
      const size_t from = i_;
      // The message's own array is level 1, so its elements are read at level 2.
      if (!value(2)) {
        return false;
      }
      // Whitespace has been skipped before from was taken and is skipped again only after this
      // line, so an element is the value alone.
      elements.push_back(t_.substr(from, i_ - from));
      space();
      if (eat(']')) {
        break;
      }
      if (!eat(',')) {
        return false;
      }
      space();
    }
    space();
    // Nothing but whitespace may follow the array. elements[0] exists here, because the loop adds
    // an element before it can end.
    return i_ == t_.size() && elements[0][0] == '"';
  }

 private:
  // The cast keeps bytes from 0x80 up positive. Otherwise 0xFF could be taken for -1, the mark for
  // the end of the text.
  int peek() const { return i_ < t_.size() ? static_cast<unsigned char>(t_[i_]) : -1; }
  bool eat(char c) {
    if (peek() != static_cast<unsigned char>(c)) {
      return false;
    }
    ++i_;
    return true;
  }
  void space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') {
      ++i_;
    }
  }
  // Expects to stand on the value's first byte. Anything that starts no other kind of value goes
  // to number(), which refuses it. This is also how a comma followed by a closing bracket fails.
  bool value(int depth) {
    switch (peek()) {
      case '"':
        return string();
      case '[':
      case '{':
        return container(depth);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }
  bool container(int depth) {
    const bool object = peek() == '{';
    const char close = object ? '}' : ']';
    // Tested before the bracket is consumed and also for an empty container, so depth counts
    // brackets and not contents.
    if (depth > NOSTR_RELAY_VIEW_MAX_DEPTH) {
      return false;
    }
    ++i_;
    space();
    if (eat(close)) {
      return true;
    }
    for (;;) {
      if (object) {
        // string() steps over its first byte without looking at it, so the quote has to be checked
        // here. It also refuses a bare key, and a comma right before the closing brace.
        if (peek() != '"' || !string()) {
          return false;
        }
        space();
        if (!eat(':')) {
          return false;
        }
        space();
      }
      if (!value(depth + 1)) {
        return false;
      }
      space();
      if (eat(close)) {
        return true;
      }
      if (!eat(',')) {
        return false;
      }
      space();
    }
  }
  bool word(std::string_view w) {
    // substr stops at the end of the text, so a cut literal such as "nul" is shorter than the word
    // and compares unequal.
    if (t_.substr(i_, w.size()) != w) {
      return false;
    }
    i_ += w.size();
    return true;
  }
  bool digits() {
    const size_t from = i_;
    while (peek() >= '0' && peek() <= '9') {
      ++i_;
    }
    return i_ > from;
  }
  bool number() {
    eat('-');
    // A leading zero stands alone. For 01 the 0 is the whole number, and the 1 left over is then
    // neither a comma nor a closing bracket, so the container refuses it.
    if (!eat('0') && !digits()) {
      return false;
    }
    // A point needs a digit after it. The case .5 has already failed above, where a digit has to
    // come before the point.
    if (eat('.') && !digits()) {
      return false;
    }
    // At most one sign is taken, and then at least one digit has to follow: 2.5e+3 passes and 1e
    // does not.
    if (eat('e') || eat('E')) {
      if (!eat('+')) {
        eat('-');
      }
      return digits();
    }
    return true;
  }
  // Returns the four digits as a number from 0 to 0xFFFF, or -1 at the first character that is no
  // hex digit, the end of the text included.
  int hex4() {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = peek();
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) {
        return -1;
      }
      v = v * 16 + d;
      ++i_;
    }
    return v;
  }
  bool escape() {
    const int c = peek();
    ++i_;
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      return true;
    }
    if (c != 'u') {
      return false;
    }
    const int unit = hex4();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
      return false;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
      return true;
    }
    if (!eat('\\') || !eat('u')) {
      return false;
    }
    const int low = hex4();
    return low >= 0xDC00 && low <= 0xDFFF;
  }
  // Collects the code point first and judges it afterwards, so one condition covers several
  // defects. C0 AF gives 0x2F, below the 0x80 that two bytes must reach; ED A0 80 gives 0xD800, a
  // surrogate; F4 90 80 80 gives 0x110000, past the last code point.
  bool utf8() {
    const int lead = peek();
    int n;
    uint32_t cp;
    if (lead >= 0xC0 && lead <= 0xDF) {
      n = 2, cp = static_cast<uint32_t>(lead & 0x1F);
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3, cp = static_cast<uint32_t>(lead & 0x0F);
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      n = 4, cp = static_cast<uint32_t>(lead & 0x07);
    } else {
      return false;
    }
    ++i_;
    for (int k = 1; k < n; ++k) {
      const int c = peek();
      // At the end of the text peek() is -1, which is below 0x80, so a character that is cut short
      // fails here as well.
      if (c < 0x80 || c > 0xBF) {
        return false;
      }
      cp = cp << 6 | static_cast<uint32_t>(c & 0x3F);
      ++i_;
    }
    // The smallest code point that needs n bytes, indexed by n. Entries 0 and 1 are never used,
    // because n is at least 2.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= least[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  }
  bool string() {
    ++i_;
    for (;;) {
      const int c = peek();
      if (c < 0x20) {
        return false;  // the end of the text, or a raw control character
      }
      ++i_;
      if (c == '"') {
        return true;
      }
      if (c == '\\') {
        if (!escape()) {
          return false;
        }
      } else if (c >= 0x80) {
        // utf8() reads the lead byte itself, so the step past it is taken back.
        --i_;
        if (!utf8()) {
          return false;
        }
      }
    }
  }

  std::string_view t_;
  // The next byte to read. Each method leaves it just after what it accepted; after a failure its
  // place means nothing, since false is passed straight up to message().
  size_t i_ = 0;
};

// Pages around a text, with no access before or after it: a read past
// either end of the text is a fault.
class GuardedText {
 public:
  // Three pages are mapped and the outer two lose all access, which leaves the middle one for the
  // text.
  GuardedText() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *map = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    base_ = static_cast<char *>(map);
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + 2 * page_, page_, PROT_NONE);
  }
  ~GuardedText() { munmap(base_, 3 * page_); }
  // The destructor unmaps the pages, so a copy would unmap them a second time.
  GuardedText(const GuardedText &) = delete;
  GuardedText &operator=(const GuardedText &) = delete;

  // The longest text that fits. Neither placing method checks it, so callers with texts of unknown
  // length have to.
  size_t room() const { return page_; }
  // The text copied to end where the page ends, or to start where it starts.
  std::string_view at_end(std::string_view text) {
    // Puts the last byte right before the closed page. With pages of 4096 bytes, a text of 100
    // starts at offset 3996 of the middle page, and reading one byte too many faults.
    char *at = base_ + 2 * page_ - text.size();
    memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }
  // Here it is a read before the first byte that faults. Both methods use the same page, so each
  // call overwrites the text of the one before and its view must no longer be used.
  std::string_view at_start(std::string_view text) {
    memcpy(base_ + page_, text.data(), text.size());
    return {base_ + page_, text.size()};
  }

 private:
  size_t page_;
  char *base_ = nullptr;
};

// The view accepts exactly what the plain reader accepts, with the same
// top-level elements: the name, and for an EVENT its two parts.
void expect_as_plain(std::string_view text, const std::string &what) {
  std::vector<std::string_view> elements;
  const bool well_formed = PlainReader(text).message(elements);
  nostr_relay_view_t view = fresh_view();
  const int result = nostr_parse_relay_view(text.data(), text.size(), &view);
  // The verdicts must agree in both directions: a text the plain reader refuses has to give the
  // protocol error, and one it accepts has to succeed, whatever its type.
  ASSERT_EQ(result, well_formed ? NOSTR_WS_OK : NOSTR_WS_ERR_PROTOCOL) << what;
  if (!well_formed) {
    return;
  }
  ASSERT_EQ(view.elements, elements.size()) << what;
  // The element includes its quotes and the name does not: "EOSE" has 6 bytes with them, and
  // substr(1, 4) removes both.
  EXPECT_EQ(view_of(view.name), elements[0].substr(1, elements[0].size() - 2)) << what;
  if (view.type == NOSTR_RELAY_MSG_EVENT) {
    EXPECT_EQ(view_of(view.subscription_id), elements[1].substr(1, elements[1].size() - 2)) << what;
    // Pointers are compared, not contents, so the span must lie at the very place where the plain
    // reader found the element. Equal text elsewhere in the message would not do.
    EXPECT_EQ(view.event.data, elements[2].data()) << what;
    EXPECT_EQ(view.event.len, elements[2].size()) << what;
  }
}

// Only for failure messages. The cast to unsigned char keeps a byte such as 0x80 from being
// widened to a negative number and printed as eight hex digits.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

// What may follow a run of plain bytes in a string: each kind of byte that
// ends such a run, well-formed and not.
const char *const kStringEndings[] = {
    "",                  // the closing quote itself
    R"(\n)",             // escapes
    R"(\")",             //
    R"(\\)",             //
    R"(\u00e9)",         //
    R"(\ud83d\ude00)",   // a surrogate pair
    R"(\x)",             // a bad escape
    R"(\u12)",           // a short one
    R"(\ud83d)",         // a high surrogate alone
    "\\",                // a backslash before the closing quote
    "\xC3\xA9",          // UTF-8 of two, three and four bytes
    "\xE2\x9D\xA4",      //
    "\xF0\x9F\xA4\x99",  //
    "\x7F",              // DEL is no control character in JSON
    "\x80",              // a stray continuation byte
    "\xC0\xAF",          // overlong
    "\xED\xA0\x80",      // an encoded surrogate
    "\xF4\x90\x80\x80",  // beyond U+10FFFF
    "\xE2\x82",          // cut short
    "\xFF",              //
    "\t",                // raw control characters
    "\x01",              //
    "\x1F",              //
};

// A string ending, and any of the stops above, at every offset of the scan's
// 64-byte blocks and 16-byte vectors; each text placed against a page
// boundary at either end, and cut short at every length near its end.
TEST(RelayView, StringsEndingAtEveryOffsetReadAsByAPlainReader) {
  GuardedText page;
  for (const char *ending : kStringEndings) {
    // 140 goes past two blocks of 64 bytes. Whatever the length of the text before the run, its
    // end therefore meets each offset within a block.
    for (size_t pad = 0; pad < 140; ++pad) {
      // The string under test is in turn an element of the message, a value inside the event
      // object and the type word itself, since these may be read by different paths.
      const std::string texts[] = {
          R"(["EOSE",")" + std::string(pad, 'a') + ending + R"("])",
          R"(["EVENT","s",{"content":")" + std::string(pad, 'b') + ending + R"(","k":[1]}])",
          "[\"" + std::string(pad, 'c') + ending + "\"]",
      };
      for (const std::string &text : texts) {
        expect_as_plain(page.at_end(text), printable(text));
        expect_as_plain(page.at_start(text), printable(text));
        // The last 12 lengths short of the full text, or all of them when it is shorter: a text of
        // 20 bytes is cut to 8 up to 19. The cuts pass through the ending, the quote and the
        // brackets.
        for (size_t cut = text.size() > 12 ? text.size() - 12 : 0; cut < text.size(); ++cut) {
          expect_as_plain(page.at_end(std::string_view(text).substr(0, cut)), printable(text.substr(0, cut)));
        }
      }
    }
  }
}

// Random messages from the pieces relay text is made of, some of them
// broken by one changed, removed or added byte, against the plain reader;
// a fixed seed, so that a failure repeats.
TEST(RelayView, RandomMessagesReadAsByAPlainReader) {
  const char *const kWellFormedEndings[] = {
      R"(\n)", R"(\")", R"(\\)", R"(\u00e9)", R"(\ud83d\ude00)", "\xC3\xA9", "\xE2\x9D\xA4", "\xF0\x9F\xA4\x99",
      "\x7F"};
  std::mt19937 rng(20261221);
  // A remainder is used in place of a library distribution, whose results the standard leaves
  // open, while the numbers of mt19937 itself are fixed. n must not be 0.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Up to five runs of one letter, a third of them drawn from lengths up to 79, so that some cross
  // a 64-byte block. Malformed endings are rare on purpose, as otherwise hardly any message would
  // be accepted by both readers.
  auto string_piece = [&] {
    std::string s = "\"";
    const size_t parts = pick(6);
    for (size_t i = 0; i < parts; ++i) {
      s += std::string(pick(3) == 0 ? pick(80) : pick(8), static_cast<char>('a' + pick(26)));
      if (pick(4) == 0) {
        s += kWellFormedEndings[pick(std::size(kWellFormedEndings))];
      } else if (pick(40) == 0) {
        s += kStringEndings[pick(std::size(kStringEndings))];  // most likely a malformed one
      }
    }
    return s + "\"";
  };
  // Mostly nothing, otherwise one or two characters of JSON whitespace. Starting at the last of
  // the four, substr has just one to give.
  auto space = [&] { return pick(6) == 0 ? std::string(" \n\t\r").substr(pick(4), 1 + pick(2)) : std::string(); };
  const char *const scalars[] = {"0", "-1", "1734000000", "2.5e+3", "1E-2", "true", "false", "null"};
  // A std::function, because the lambda calls itself. Below level 4 only strings and scalars are
  // drawn, which bounds the nesting and lets the recursion end.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const size_t kind = depth > 4 ? pick(2) : pick(4);
    if (kind == 0) {
      return string_piece();
    }
    if (kind == 1) {
      return scalars[pick(std::size(scalars))];
    }
    const bool object = kind == 2;
    std::string s = object ? "{" : "[";
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) {
        s += ',';
      }
      s += space();
      if (object) {
        s += string_piece();
        s += space();
        s += ':';
        s += space();
      }
      s += value(depth + 1);
    }
    return s + space() + (object ? "}" : "]");
  };
  const char *const names[] = {"\"EVENT\"", "\"EOSE\"", "\"OK\"", "\"NOTICE\"", "\"X\""};
  GuardedText page;
  for (int round = 0; round < 20000; ++round) {
    std::string text = space() + "[" + space() + names[pick(std::size(names))];
    const size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      text += space() + "," + space() + value(2);
    }
    text += space() + "]" + space();
    // Three of four messages get one byte replaced, removed or inserted, and the fourth stays as
    // built. The change may still leave a valid message, and that is why the plain reader and not
    // this switch decides what to expect.
    switch (pick(4)) {
      case 0:
        // 14 bytes to choose from. The space after \xC3 is needed: a hex escape takes all hex
        // digits that follow, and without the space it would swallow the a and the 0.
        text[pick(text.size())] = "\"\\{}[]:,\x01\x80\xC3 a0"[pick(14)];
        break;
      case 1:
        text.erase(pick(text.size()), 1);
        break;
      case 2:
        text.insert(pick(text.size() + 1), 1, "\"\\{}[]:,\x01\x80\xC3 a0"[pick(14)]);
        break;
      default:
        break;
    }
    // at_end and at_start need a text no longer than one page, so the few longer ones are left
    // out.
    if (text.size() > page.room()) {
      continue;
    }
    expect_as_plain(page.at_end(text), printable(text));
    // An ASSERT in expect_as_plain leaves only that function. Without this check the first
    // disagreement would be followed by the remaining rounds.
    if (HasFatalFailure()) {
      return;
    }
  }
}

TEST(RelayView, RefusedArgumentsLeaveTheViewAlone) {
  const std::string text = R"(["EOSE","s"])";
  nostr_relay_view_t view = fresh_view();
  EXPECT_EQ(nostr_parse_relay_view(nullptr, 3, &view), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(nostr_parse_relay_view(text.data(), text.size(), nullptr), NOSTR_WS_ERR_INVALID);
  // One byte too small for the struct this library knows, so it must refuse to write at all.
  view.size = sizeof view - 1;
  EXPECT_EQ(nostr_parse_relay_view(text.data(), text.size(), &view), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(view.type, static_cast<int>(0xA5A5A5A5)) << "a refused view is not written";
  // A later, larger struct: the fields this library knows are set, the
  // rest is not touched.
  struct Larger {
    nostr_relay_view_t view;
    unsigned char more[16];
  } larger;
  memset(&larger, 0x5A, sizeof larger);
  // The caller states the size of its whole struct, and that number has to come back unchanged.
  // The 16 bytes behind the known fields keep their fill.
  larger.view.size = sizeof larger;
  ASSERT_EQ(nostr_parse_relay_view(text.data(), text.size(), &larger.view), 0);
  EXPECT_EQ(larger.view.size, sizeof larger);
  EXPECT_EQ(larger.view.type, NOSTR_RELAY_MSG_EOSE);
  for (unsigned char b : larger.more) {
    EXPECT_EQ(b, 0x5A);
  }
}

TEST(RelayUnescape, Table) {
  struct Case {
    std::string raw;
    int result;  // the decoded length, or an error
    std::string decoded;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"", 0, ""},
      {"plain text", 10, "plain text"},
      {R"(\"\\\/\b\f\n\r\t)", 8, "\"\\/\b\f\n\r\t"},
      {R"(caf\u00e9)", 5, "caf\xC3\xA9"},
      {R"(\u2764\ufe0f)", 6, "\xE2\x9D\xA4\xEF\xB8\x8F"},
      {R"(\ud83e\udd19)", 4, "\xF0\x9F\xA4\x99"},
      {R"(\uD83E\uDD19)", 4, "\xF0\x9F\xA4\x99"},
      {R"(a\u0000b)", 3, "a\0b"s},
      {"\xF0\x9F\xA4\x99 raw", 8, "\xF0\x9F\xA4\x99 raw"},
      {R"(\x)", NOSTR_WS_ERR_PROTOCOL, ""},
      {R"(trailing\)", NOSTR_WS_ERR_PROTOCOL, ""},
      {R"(\u12)", NOSTR_WS_ERR_PROTOCOL, ""},
      {R"(\ud83e)", NOSTR_WS_ERR_PROTOCOL, ""},
      {R"(\ud83ex)", NOSTR_WS_ERR_PROTOCOL, ""},
      {R"(\udd19)", NOSTR_WS_ERR_PROTOCOL, ""},
  };
  for (const Case &c : cases) {
    char out[64];
    // Filled with a letter, so that the NUL found below must have been written by the call.
    memset(out, 'z', sizeof out);
    const int n = nostr_relay_unescape(c.raw.data(), c.raw.size(), out, sizeof out);
    EXPECT_EQ(n, c.result) << c.raw;
    const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    EXPECT_EQ(std::string(out, len), c.decoded) << c.raw;
    // The result is terminated in each case. After an error len is 0, so the first byte has to be
    // NUL and the caller sees an empty string.
    EXPECT_EQ(out[len], '\0') << c.raw;
  }
}

TEST(RelayUnescape, CapacityIsABound) {
  const std::string raw = R"(ab\u00e9\ud83e\udd19)";  // 2 + 2 + 4 bytes decoded
  char out[16];
  // Eight bytes of text and the terminator need 9. Each smaller capacity is refused, 8 included,
  // where the text alone would fit.
  for (size_t capacity = 1; capacity <= 9; ++capacity) {
    memset(out, 'z', sizeof out);
    const int n = nostr_relay_unescape(raw.data(), raw.size(), out, capacity);
    if (capacity < 9) {
      EXPECT_EQ(n, NOSTR_WS_ERR_INVALID) << capacity;
      // The output is emptied even when some characters had room, so a partial result never looks
      // like a whole one.
      EXPECT_EQ(out[0], '\0') << capacity;
    } else {
      EXPECT_EQ(n, 8);
      // Nine characters are compared, so the terminator is checked together with the text.
      EXPECT_EQ(std::string(out, 9), std::string("ab\xC3\xA9\xF0\x9F\xA4\x99\0", 9));
    }
    for (size_t i = capacity; i < sizeof out; ++i) {
      ASSERT_EQ(out[i], 'z') << "written past the capacity of " << capacity;
    }
  }
  // The room left is counted, never pointed at, so even the largest capacity
  // is safe to compute with (only the 9 bytes needed are written).
  EXPECT_EQ(nostr_relay_unescape(raw.data(), raw.size(), out, SIZE_MAX), 8);
  EXPECT_EQ(nostr_relay_unescape(raw.data(), raw.size(), nullptr, 4), NOSTR_WS_ERR_INVALID);
  // With a capacity of 0 there is no room even for the terminator, so this is refused for any
  // input.
  EXPECT_EQ(nostr_relay_unescape(raw.data(), raw.size(), out, 0), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(nostr_relay_unescape(nullptr, 1, out, sizeof out), NOSTR_WS_ERR_INVALID);
  // A null input is accepted when its length is 0 and gives an empty, terminated string. This
  // matches the absent parts of a view, whose data is null and len 0.
  EXPECT_EQ(nostr_relay_unescape(nullptr, 0, out, sizeof out), 0);
  EXPECT_EQ(out[0], '\0');
}

}  // namespace
