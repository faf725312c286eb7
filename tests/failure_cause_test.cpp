// Why the last failed call on a handle failed: every cause, from the calls
// that meet it over real loopback connections, and whether the handle goes
// on working after it. (The write side out of step is asserted where the
// fault tests make it; see fault_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "nostr_websocket/nostr_ws.hpp"
#include "tests/client_helpers.h"
#include "tests/support/frames.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

// One step of a row: which call to make, what it must return, and which cause the handle must
// report once it is back. Since a success does not clear the cause, `cause` can belong to an
// earlier call in the same row.
struct Call {
  enum class Kind { kReceive, kSend, kPing } kind;
  int result;
  int cause;  // nostr_ws_last_failure afterwards
  size_t capacity = 64;
  int timeout_ms = 2000;
  // Null and empty are different inputs, so a plain string would not do: only nullopt makes run()
  // pass a null pointer.
  std::optional<std::string> text = "x";  // nullopt: a null text
};

Call receive(int result, int cause, size_t capacity = 64, int timeout_ms = 2000) {
  return {Call::Kind::kReceive, result, cause, capacity, timeout_ms};
}
// The two zeros only fill the places of capacity and timeout_ms, which run() does not read for a
// send.
Call send_text(int result, int cause, std::optional<std::string> text = "x") {
  return {Call::Kind::kSend, result, cause, 0, 0, std::move(text)};
}
Call ping(int result, int cause) {
  return {Call::Kind::kPing, result, cause};
}

// Makes the one call and hands back its raw result. The caller reads the cause from the handle
// afterwards, so nothing else may be called on the handle in between.
int run(nostr_ws_client_t *c, const Call &call) {
  switch (call.kind) {
    case Call::Kind::kReceive: {
      // The extra byte keeps the vector from being empty at capacity 0, so that row tests a zero
      // capacity with a real buffer. The contents are dropped: rows check a message by its length
      // alone, 4 for "late".
      std::vector<char> buffer(call.capacity + 1);
      return nostr_ws_receive(c, buffer.data(), call.capacity, call.timeout_ms);
    }
    case Call::Kind::kSend:
      return nostr_ws_send_text(c, call.text ? call.text->c_str() : nullptr);
    case Call::Kind::kPing:
      return nostr_ws_ping(c);
  }
  return 0;
}

// The script is the server's side and the calls are the client's, made in order on one handle.
// Their order matters, because later calls show what the earlier failure left behind.
struct Row {
  const char *name;
  bool tls;
  std::vector<Step> script;
  std::vector<Call> calls;
};

TEST(FailureCause, EveryCauseAndWhatTheHandleDoesAfterIt) {
  TestPki pki;
  pki.trust_ca_via_env();
  // The whole frame is 7 bytes, a 2-byte header and "hello". The first 4 give the client a
  // complete header and only "he" of the payload it announces.
  const std::string cut = frame(kText, "hello").substr(0, 4);
  // The explicit length of 5 is needed because the literal holds a zero byte; without it the
  // string would end after 3 bytes.
  const std::string bad_record = std::string("\x17\x03\x03\x00\x05", 5) + "hello";
  constexpr int kNone = NOSTR_WS_FAILURE_NONE;
  // The expected causes are sticky. In the first row a 200 ms receive runs out during the server's
  // 800 ms pause, then a 2000 ms receive gets "late" and returns 4, yet the cause is still the
  // timeout. Only a later failure replaces it, as when a frame cut by the end of the stream gives
  // END_OF_STREAM first and READ_OUT_OF_STEP on the next receive.
  const Row rows[] = {
      {"a timeout leaves the handle usable",
       false,
       {accept_handshake(), pause(800), send(frame(kText, "late")), read_until_eof()},
       {receive(-1, NOSTR_WS_FAILURE_TIMEOUT, 64, 200), receive(4, NOSTR_WS_FAILURE_TIMEOUT)}},
      {"the end of the stream",
       false,
       {accept_handshake(), close()},
       {receive(-1, NOSTR_WS_FAILURE_END_OF_STREAM), receive(-1, NOSTR_WS_FAILURE_END_OF_STREAM)}},
      {"the end of the stream over TLS, without the closing alert",
       true,
       {accept_handshake(), close()},
       {receive(-1, NOSTR_WS_FAILURE_END_OF_STREAM)}},
      {"the end of the stream over TLS, with the closing alert",
       true,
       {accept_handshake(), tls_close_notify(), idle(3000)},
       {receive(-1, NOSTR_WS_FAILURE_END_OF_STREAM)}},
      {"a reset connection", false, {accept_handshake(), reset()}, {receive(-1, NOSTR_WS_FAILURE_CONNECTION_ERROR)}},
      {"the peer's close frame: sending is refused, receiving goes on",
       false,
       {accept_handshake(frame(kClose, close_payload(1000, "bye")) + frame(kText, "after")), read_until_eof()},
       {receive(5, kNone), send_text(-1, NOSTR_WS_FAILURE_CLOSE_RECEIVED), ping(-1, NOSTR_WS_FAILURE_CLOSE_RECEIVED),
        receive(5, NOSTR_WS_FAILURE_CLOSE_RECEIVED)}},
      {"a frame cut short, then silence",
       false,
       {accept_handshake(), send(cut), idle(3000)},
       {receive(-1, NOSTR_WS_FAILURE_READ_OUT_OF_STEP, 64, 300), receive(-1, NOSTR_WS_FAILURE_READ_OUT_OF_STEP)}},
      {"a frame cut short by the end of the stream",
       false,
       {accept_handshake(), send(cut), close()},
       {receive(-1, NOSTR_WS_FAILURE_END_OF_STREAM), receive(-1, NOSTR_WS_FAILURE_READ_OUT_OF_STEP)}},
      {"a TLS record that does not decrypt",
       true,
       {accept_handshake(), send_raw_tcp(bad_record), read_until_eof()},
       {receive(-1, NOSTR_WS_FAILURE_TLS_FATAL), send_text(-1, NOSTR_WS_FAILURE_TLS_FATAL),
        receive(-1, NOSTR_WS_FAILURE_TLS_FATAL)}},
      {"a message too large is dropped, the next one arrives",
       false,
       {accept_handshake(frame(kText, std::string(100, 'x')) + frame(kText, "next")), read_until_eof()},
       {receive(-1, NOSTR_WS_FAILURE_MESSAGE_TOO_LARGE, 16), receive(4, NOSTR_WS_FAILURE_MESSAGE_TOO_LARGE, 16)}},
      {"a refused frame is dropped, the next one arrives",
       false,
       {accept_handshake(frame(kBinary, "b") + frame(kText, "next")), read_until_eof()},
       {receive(NOSTR_WS_ERR_PROTOCOL, NOSTR_WS_FAILURE_REFUSED_FRAME), receive(4, NOSTR_WS_FAILURE_REFUSED_FRAME)}},
      {"wrong arguments change nothing",
       false,
       {accept_handshake(), read_frames(1), read_until_eof()},
       {send_text(-1, NOSTR_WS_FAILURE_INVALID_CALL, std::string(65536, 'a')),
        receive(-1, NOSTR_WS_FAILURE_INVALID_CALL, 0), send_text(-1, NOSTR_WS_FAILURE_INVALID_CALL, std::nullopt),
        send_text(0, NOSTR_WS_FAILURE_INVALID_CALL)}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.script, row.tls ? TestPki::server_options(pki.localhost()) : ServerOptions{});
    Client c(nostr_ws_connect(server.url("/").c_str()));
    ASSERT_TRUE(c);
    // A fresh handle starts without a cause, so whatever the row sees later was set by its own
    // calls.
    EXPECT_EQ(nostr_ws_last_failure(c.get()), kNone);
    for (size_t i = 0; i < row.calls.size(); ++i) {
      const Call &call = row.calls[i];
      EXPECT_EQ(run(c.get(), call), call.result) << "call " << i;
      // Comparing names rather than numbers makes a mismatch readable. It relies on different
      // causes having different names, which NamesAndTheCppLayer checks.
      EXPECT_STREQ(nostr_ws_failure_name(nostr_ws_last_failure(c.get())), nostr_ws_failure_name(call.cause))
          << "call " << i;
    }
    // Close the client before waiting: a script ending in read_until_eof finishes only once the
    // client's side is closed.
    c.reset();
    server.wait_done();
  }
}

// A ping answered inside a receive is the library's own write: when it
// fails (here: a pong too long for a frame of the client's), the caller's
// last cause stays as it was.
TEST(FailureCause, AFailedPongIsNotTheCallersFailure) {
  ScriptedServer server(
      {accept_handshake(frame(kBinary, "b") + frame(kPing, std::string(70000, 'p')) + frame(kText, "after")),
       read_until_eof()});
  Client c(nostr_ws_connect(server.url("/").c_str()));
  ASSERT_TRUE(c);
  // Larger than the 70000-byte ping, so the buffer's size plays no part in the outcome.
  std::vector<char> buffer(80000);
  // The refused binary frame plants a known cause first. If the failed pong were recorded, it
  // would replace this one and the check after the next receive would show it.
  ASSERT_EQ(nostr_ws_receive(c.get(), buffer.data(), buffer.size(), 2000), NOSTR_WS_ERR_PROTOCOL);
  EXPECT_EQ(nostr_ws_receive(c.get(), buffer.data(), buffer.size(), 2000), 5);
  EXPECT_EQ(nostr_ws_last_failure(c.get()), NOSTR_WS_FAILURE_REFUSED_FRAME);
  c.reset();
  server.wait_done();
  // Read after the close and the wait, so that the server has recorded everything the client sent.
  EXPECT_EQ(server.client_frames().size(), 1u) << "only the close frame: the pong was not written";
}

// Each cause is named by its constant's suffix in lower case, as the
// header lists them.
struct NamedCause {
  int cause;
  std::string suffix;
};
// Builds the constant and its text from one token, so the two cannot drift apart: TLS_FATAL gives
// NOSTR_WS_FAILURE_TLS_FATAL and "TLS_FATAL".
#define NAMED_CAUSE(suffix) \
  { NOSTR_WS_FAILURE_##suffix, #suffix }

TEST(FailureCause, NamesAndTheCppLayer) {
  const NamedCause causes[] = {
      NAMED_CAUSE(NONE),
      NAMED_CAUSE(TIMEOUT),
      NAMED_CAUSE(END_OF_STREAM),
      NAMED_CAUSE(CONNECTION_ERROR),
      NAMED_CAUSE(CLOSE_RECEIVED),
      NAMED_CAUSE(READ_OUT_OF_STEP),
      NAMED_CAUSE(WRITE_OUT_OF_STEP),
      NAMED_CAUSE(TLS_FATAL),
      NAMED_CAUSE(MESSAGE_TOO_LARGE),
      NAMED_CAUSE(REFUSED_FRAME),
      NAMED_CAUSE(INVALID_CALL),
      NAMED_CAUSE(INVALID_UTF8),
  };
  // The values are dense from 0 (the library's table is indexed by them),
  // so these are all the causes there are.
  ASSERT_EQ(std::size(causes), static_cast<size_t>(NOSTR_WS_FAILURE_INVALID_UTF8 + 1));
  // With as many entries as values, all in range and none repeated, each value from 0 up is listed
  // exactly once.
  std::vector<bool> seen(std::size(causes));
  for (const NamedCause &named : causes) {
    // These two are assertions that stop the test, because the value is about to index `seen`.
    ASSERT_GE(named.cause, 0);
    ASSERT_LT(static_cast<size_t>(named.cause), seen.size());
    EXPECT_FALSE(seen[named.cause]) << named.suffix;
    seen[named.cause] = true;
    std::string name = named.suffix;
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_STREQ(nostr_ws_failure_name(named.cause), name.c_str());
  }
  // The values just outside both ends of the range must give a fixed name instead of reading past
  // the table.
  EXPECT_STREQ(nostr_ws_failure_name(-1), "unknown");
  EXPECT_STREQ(nostr_ws_failure_name(NOSTR_WS_FAILURE_INVALID_UTF8 + 1), "unknown");
  // Without a handle the answer is -1, which cannot be mistaken for NONE, since causes start at 0.
  EXPECT_EQ(nostr_ws_last_failure(nullptr), -1);

  ScriptedServer server({accept_handshake(), close()});
  std::optional<nostr_ws::connection> conn = nostr_ws::connect(server.url("/"));
  ASSERT_TRUE(conn);
  std::vector<char> buffer(64);
  // This kind covers timeouts and errors alike; last_failure() is what tells the caller that the
  // stream ended.
  EXPECT_EQ(conn->receive(buffer, std::chrono::seconds(2)).kind, nostr_ws::message_kind::timeout_or_error);
  EXPECT_EQ(conn->last_failure(), NOSTR_WS_FAILURE_END_OF_STREAM);
  // A default-constructed connection answers as a null handle does in the C interface.
  EXPECT_EQ(nostr_ws::connection().last_failure(), -1);
}

}  // namespace
