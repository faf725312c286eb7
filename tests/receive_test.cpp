// Receiving: one message per call, control frames, oversized frames, and a
// byte stream kept intact whatever its split.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "tests/client_helpers.h"
#include "tests/support/fresh_case.h"
#include "tests/support/process.h"

namespace {

using namespace testsupport;

struct Expect {
  int result;
  std::string data = {};  // compared when result >= 0
};

struct StreamCase {
  const char *name;
  std::string stream;  // server bytes after the 101 answer
  size_t capacity;
  std::vector<Expect> calls;
};

std::string long_text(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('A' + i % 23);
  }
  return s;
}

std::vector<StreamCase> stream_cases() {
  const std::string t300 = long_text(300);
  const std::string t70k = long_text(70000);
  return {
      {"text", frame(kText, "hello"), 64, {{5, "hello"}}},
      {"capacity - 1 fits", frame(kText, "hello"), 6, {{5, "hello"}}},
      {"capacity is drained", frame(kText, "hello") + frame(kText, "ok"), 5, {{-1}, {2, "ok"}}},
      {"16-bit length", frame(kText, t300), 400, {{300, t300}}},
      {"64-bit length form", frame(kText, "hi", {.length_form = LengthForm::k64}), 8, {{2, "hi"}}},
      {"16-bit form for a short text", frame(kText, "abc", {.length_form = LengthForm::k16}), 8, {{3, "abc"}}},
      {"large frame", frame(kText, t70k) + frame(kText, "next"), 70001, {{70000, t70k}, {4, "next"}}},
      {"masked server frame", frame(kText, "secret", {.masked = true}), 16, {{6, "secret"}}},
      {"empty text", frame(kText, "") + frame(kText, "a"), 4, {{0, ""}, {1, "a"}}},
      {"close with status 1000", frame(kClose, close_payload(1000)), 16, {{2, "\x03\xE8"}}},
      {"ping then text in one call", frame(kPing, "abc") + frame(kText, "after"), 16, {{5, "after"}}},
      {"pong of 90 marked", frame(kPong, std::string(90, 'p')), 100, {{98, "__PONG__" + std::string(90, 'p')}}},
      {"pong of 91 unmarked", frame(kPong, std::string(91, 'p')), 100, {{91, std::string(91, 'p')}}},
      {"empty pong", frame(kPong, ""), 100, {{8, "__PONG__"}}},
      {"capacity 1", frame(kPong, "") + frame(kText, "") + frame(kText, "x"), 1, {{0, ""}, {0, ""}, {-1}}},
      {"binary refused, then text", frame(kBinary, "bin") + frame(kText, "t"), 16, {{-3}, {1, "t"}}},
      {"stray continuation refused", frame(kContinuation, "c") + frame(kText, "t"), 16, {{-3}, {1, "t"}}},
      {"reserved opcode refused", frame(0x3, "r") + frame(0xB, "") + frame(kText, "t"), 16, {{-3}, {-3}, {1, "t"}}},
      {"rsv bits ignored", frame(kText, "r", {.rsv = 7}), 16, {{1, "r"}}},
      {"fragments",
       frame(kText, "ab", {.fin = false}) + frame(kContinuation, "cd", {.fin = false}) + frame(kPing, "p") +
           frame(kContinuation, "ef"),
       16,
       {{6, "abcdef"}}},
      {"fragments exceeding capacity",
       frame(kText, "abcd", {.fin = false}) + frame(kContinuation, "efgh", {.fin = false}) +
           frame(kContinuation, "ijkl") + frame(kText, "ok"),
       10,
       {{-1}, {2, "ok"}}},
      {"first fragment too large",
       frame(kText, "abcdefghijkl", {.fin = false}) + frame(kContinuation, "z") + frame(kText, "ok"),
       10,
       {{-1}, {2, "ok"}}},
      {"new message inside a fragmented one",
       frame(kText, "ab", {.fin = false}) + frame(kText, "cd") + frame(kText, "ok"),
       16,
       {{-3}, {2, "ok"}}},
      // A new message before the last one ended is refused whether it fits
      // or not, and the stream stays at the next frame. (One larger than the
      // room left used to be drained as part of the message, and the message
      // after it was refused in its place.)
      {"new message larger than the room left inside a fragmented one",
       frame(kText, "ab", {.fin = false}) + frame(kText, t300) + frame(kText, "ok"),
       16,
       {{-3}, {2, "ok"}}},
      {"binary frame larger than the room left inside a fragmented message",
       frame(kText, "ab", {.fin = false}) + frame(kBinary, t300) + frame(kText, "ok"),
       16,
       {{-3}, {2, "ok"}}},
      {"close inside a fragmented message",
       frame(kText, "ab", {.fin = false}) + frame(kClose, close_payload(1001)),
       16,
       {{2, "\x03\xE9"}}},
      {"fragmented message fills capacity - 1",
       frame(kText, "abc", {.fin = false}) + frame(kContinuation, "de"),
       6,
       {{5, "abcde"}}},
  };
}

void run_case(const StreamCase &c, Split split) {
  ScriptedServer server({accept_handshake(), send(c.stream).with_split(split), idle(3000)});
  Client client = connect_to(server);
  ASSERT_TRUE(client) << c.name;
  std::vector<char> buf(c.capacity + 8, '\x7f');
  for (size_t i = 0; i < c.calls.size(); ++i) {
    const Expect &e = c.calls[i];
    int r = nostr_ws_receive(client.get(), buf.data(), c.capacity, 3000);
    ASSERT_EQ(r, e.result) << c.name << ", call " << i;
    if (r >= 0) {
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(r)), e.data) << c.name << ", call " << i;
      EXPECT_EQ(buf[static_cast<size_t>(r)], '\0') << c.name;
    }
    EXPECT_EQ(buf[c.capacity], '\x7f') << c.name << ": wrote past the capacity";
  }
}

TEST(Receive, StreamTableWholeWrites) {
  for (const StreamCase &c : stream_cases()) {
    run_case(c, Split::whole());
  }
}

// A relay's bytes may arrive in any split: one byte per segment changes nothing.
TEST(Receive, StreamTableByteByByte) {
  for (const StreamCase &c : stream_cases()) {
    if (c.stream.size() < 2000) {
      run_case(c, Split::byte_by_byte(0));
    }
  }
}

// The receive that says what it returned: nothing is told apart by its
// bytes, so a text that starts with the pong marker stays a text, a pong
// too long for the marker is still a pong, and a close gives its code and
// reason. Failures give what nostr_ws_receive gives, and their cause.
TEST(ReceiveMessage, KindsCodesDataAndCauses) {
  struct Call {
    int result;
    int kind;
    std::string data;  // message.data
    int close_code = 0;
    int cause = NOSTR_WS_FAILURE_NONE;
    int timeout_ms = 3000;
  };
  const std::string text_with_nul("a\0b", 3);
  const std::vector<Call> calls = {
      {10, NOSTR_WS_MESSAGE_TEXT, "__PONG__hi"},
      {3, NOSTR_WS_MESSAGE_TEXT, text_with_nul},
      {2, NOSTR_WS_MESSAGE_PONG, "pp"},
      {120, NOSTR_WS_MESSAGE_PONG, std::string(120, 'q')},  // no room for the marker: a pong all the same
      {0, NOSTR_WS_MESSAGE_PONG, ""},
      {-3, NOSTR_WS_MESSAGE_NONE, "", 0, NOSTR_WS_FAILURE_REFUSED_FRAME},  // binary
      {6, NOSTR_WS_MESSAGE_TEXT, "joined"},
      // The server waits for the client's text before it sends the rest.
      {-1, NOSTR_WS_MESSAGE_NONE, "", 0, NOSTR_WS_FAILURE_TIMEOUT, 200},
      {7, NOSTR_WS_MESSAGE_CLOSE, "going", 1001},
      {1, NOSTR_WS_MESSAGE_CLOSE, "", 1005},  // a lone byte is no status code
      {0, NOSTR_WS_MESSAGE_CLOSE, "", 1005},
      {-1, NOSTR_WS_MESSAGE_NONE, "", 0, NOSTR_WS_FAILURE_END_OF_STREAM},
  };
  const std::string first = frame(kText, "__PONG__hi") + frame(kText, text_with_nul) + frame(kPong, "pp") +
                            frame(kPong, std::string(120, 'q')) + frame(kPong, "") + frame(kBinary, "b") +
                            frame(kText, "joi", {.fin = false}) + frame(kPing, "x") + frame(kContinuation, "ned");
  const std::string rest = frame(kClose, close_payload(1001, "going")) + frame(kClose, "z") + frame(kClose, "");
  // The first frame read is the pong that answers the ping.
  ScriptedServer server({accept_handshake(first), read_frames(2), send(rest), close()});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  std::vector<char> buf(125);
  for (size_t i = 0; i < calls.size(); ++i) {
    nostr_ws_message_t m{};
    m.size = sizeof m;
    const int r = nostr_ws_receive_message(c.get(), buf.data(), buf.size(), calls[i].timeout_ms, &m);
    ASSERT_EQ(r, calls[i].result) << "call " << i;
    EXPECT_EQ(m.kind, calls[i].kind) << "call " << i;
    EXPECT_EQ(m.close_code, calls[i].close_code) << "call " << i;
    EXPECT_EQ(m.cause, calls[i].cause) << "call " << i;
    if (r < 0) {
      EXPECT_EQ(m.cause, nostr_ws_last_failure(c.get())) << "call " << i;
      EXPECT_EQ(m.data, nullptr);
      if (calls[i].cause == NOSTR_WS_FAILURE_TIMEOUT) {
        ASSERT_EQ(nostr_ws_send_text(c.get(), "more"), 0);
      }
      continue;
    }
    EXPECT_EQ(std::string(m.data, m.data_length), calls[i].data) << "call " << i;
    EXPECT_EQ(buf[static_cast<size_t>(r)], '\0') << "call " << i;
  }
  nostr_ws_message_t m{};
  m.size = offsetof(nostr_ws_message_t, cause);
  m.cause = 77;
  EXPECT_EQ(nostr_ws_receive_message(c.get(), buf.data(), buf.size(), 200, &m), -1) << "too small a struct";
  EXPECT_EQ(m.cause, 77) << "nothing is written into too small a struct";
  EXPECT_EQ(nostr_ws_receive_message(c.get(), buf.data(), buf.size(), 200, nullptr), -1);
  m.size = sizeof m;
  EXPECT_EQ(nostr_ws_receive_message(nullptr, buf.data(), buf.size(), 200, &m), -1);
  EXPECT_EQ(m.cause, NOSTR_WS_FAILURE_INVALID_CALL);
}

TEST(Receive, BytesInTheSameWriteAsTheHandshakeAreKept) {
  const std::string auth = R"(["AUTH","challenge-1"])";
  ScriptedServer server({accept_handshake(frame(kText, auth) + frame(kText, "second")), idle(2000)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[64];
  ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), static_cast<int>(auth.size()));
  EXPECT_EQ(std::string(buf), auth);
  ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), 6);
  EXPECT_STREQ(buf, "second");
}

TEST(Receive, PingIsAnsweredWithItsPayload) {
  ScriptedServer server({accept_handshake(frame(kPing, "abc") + frame(kText, "t")), read_frames(1)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[16];
  ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), 1);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, kPong);
  EXPECT_TRUE(frames[0].masked && frames[0].fin);
  EXPECT_EQ(frames[0].payload, "abc");
  EXPECT_EQ(frames[0].raw.size(), 9u);
}

TEST(Receive, PingInClosingStateIsStillAnswered) {
  ScriptedServer server(
      {accept_handshake(frame(kClose, "") + frame(kPing, "late") + frame(kText, "t")), read_frames(1)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[16];
  ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), 0);
  EXPECT_EQ(nostr_ws_get_state(c.get()), NOSTR_WS_CLOSING);
  ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), 1);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  ASSERT_EQ(frames.size(), 1u);  // the pong, and no close frame from state 2
  EXPECT_EQ(frames[0].payload, "late");
}

TEST(Receive, PongOfOurPing) {
  ScriptedServer server({accept_handshake(), read_frames(1), send(frame(kPong, "ping")), idle(2000)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  ASSERT_EQ(nostr_ws_ping(c.get()), 0);
  char buf[32];
  ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), 12);
  EXPECT_STREQ(buf, "__PONG__ping");
}

TEST(Receive, TimeoutBeforeAFrameLeavesTheHandleUsable) {
  ScriptedServer server({accept_handshake(), pause(1500), send(frame(kText, "late")), idle(2000)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[16];
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 300), -1);
  EXPECT_EQ(nostr_ws_get_state(c.get()), NOSTR_WS_CONNECTED);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 3000), 4);
  EXPECT_STREQ(buf, "late");
}

// After a read fails inside a frame, the rest of that frame must never be
// taken for a header or returned as a message.
TEST(Receive, FailureInsideAFrameLeavesTheStreamOutOfStep) {
  const std::string inner = frame(kText, "INNER");  // looks like a frame inside the payload
  const std::string outer = frame(kText, "abc" + inner);
  struct Cut {
    const char *name;
    size_t at;  // bytes of `outer` sent before the pause
  };
  const Cut cuts[] = {{"header", 1}, {"payload", 4}};
  for (const Cut &cut : cuts) {
    ScriptedServer server({accept_handshake(outer.substr(0, cut.at)), pause(800), send(outer.substr(cut.at)),
                           send(frame(kText, "good")), idle(2000)});
    Client c = connect_to(server);
    ASSERT_TRUE(c);
    char buf[64];
    EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 300), -1) << cut.name;
    const time_t start = time(nullptr);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), -1) << cut.name;
    }
    EXPECT_LE(difftime(time(nullptr), start), 1) << "out-of-step calls must fail at once";
  }
}

TEST(Receive, OversizedFrameIsDrainedWithItsOwnTimeout) {
  // The frame announces 50 bytes, sends 10 and stalls: each drain read
  // waits at least 5 s, whatever the call's timeout.
  std::string head = frame(kText, std::string(50, 'z')).substr(0, 2 + 10);
  ScriptedServer server({accept_handshake(head), idle(8000)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[16];
  const time_t start = time(nullptr);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 500), -1);
  const double waited = difftime(time(nullptr), start);
  EXPECT_GE(waited, 4);
  EXPECT_LE(waited, 7);
}

TEST(Receive, HugeDeclaredLengthIsDrainedNotAllocated) {
  // 00 00 00 01 00 00 00 0A: 4294967306 bytes, read as one 64-bit number.
  std::string huge = frame(kText, "", {.declared_length = 4294967306ull});
  EXPECT_EQ(huge.substr(2), std::string("\x00\x00\x00\x01\x00\x00\x00\x0A", 8));
  ScriptedServer server({accept_handshake(huge + std::string(3000, 'q')), shutdown_write(), idle(2000)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[4096];
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), -1);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), -1);
}

TEST(Receive, RecvLineForWholeTextMessagesOnly) {
  ScriptedServer server({accept_handshake(frame(kText, "hello") + frame(kText, "") + frame(kBinary, "b") +
                                          frame(kText, "fr", {.fin = false}) + frame(kContinuation, "ag")),
                         idle(2000)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  start_log_recording();
  char buf[16];
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), 5);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), 0);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), -3);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 1000), 4);
  nostr_set_log_callback(nullptr, nullptr);
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(recorded_log(),
            (std::vector<std::string>{"5|websocket|RECV " + peer + ": hello", "5|websocket|RECV " + peer + ": frag"}));
}

TEST(Receive, InvalidArguments) {
  ScriptedServer server({accept_handshake(frame(kText, "x")), idle(1000)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[4];
  EXPECT_EQ(nostr_ws_receive(nullptr, buf, sizeof buf, 100), -1);
  EXPECT_EQ(nostr_ws_receive(c.get(), nullptr, sizeof buf, 100), -1);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, 0, 100), -1);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 100), 1);  // nothing was read by those
}

TEST(Receive, EndOfStreamFailsAtOnceEveryTime) {
  ScriptedServer server({accept_handshake(), close()});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[16];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), -1);
  }
}

// A capacity above INT_MAX counts as INT_MAX + 1, so no message can come
// back with a length that wraps: a frame of 2^31 bytes is too large even for
// the largest buffer a caller can name (it used to be read as a message).
TEST(Receive, CapacityAboveIntMaxCountsAsIntMaxPlusOne) {
  if (fresh_case_args()) {
    ScriptedServer server(
        {accept_handshake(frame(kText, "hello") + frame(kText, "", {.declared_length = uint64_t{1} << 31}) +
                          std::string(10, 'z')),
         close()});
    Client client = connect_to(server);
    ASSERT_TRUE(client);
    char buf[4096];  // the bytes that arrive fit; the capacity only says what may
    EXPECT_EQ(nostr_ws_receive(client.get(), buf, SIZE_MAX, 2000), 5);
    EXPECT_EQ(std::string_view(buf), "hello");
    EXPECT_EQ(nostr_ws_receive(client.get(), buf, SIZE_MAX, 2000), -1);
    return;
  }
  const ProcessResult r = run_case_in_fresh_process(kDiagnosticsOn);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.err.find(" payload_too_large host=127.0.0.1 port="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" frame_len=2147483648 buffer_cap=2147483647 "), std::string::npos) << r.err;
}

}  // namespace
