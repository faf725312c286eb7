// Faults of a hostile or failing peer, over real sockets and TLS: resets
// inside the handshake, a header, a payload and a drain; a peer that
// trickles, lies about a length, floods, closes inside a fragmented
// message, writes garbage under TLS, or vanishes while a large frame is
// being written. Every case runs in plain and TLS mode where both apply,
// states what each call must give and how long it may take, and ends with
// as many descriptors open as before. Allocations are checked by the
// sanitizer build of the suite, where LeakSanitizer fails any case that
// leaves one behind. After the table: the regression cases of faults that
// fuzzing and this table found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/client_helpers.h"
#include "tests/support/deflate_peer.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

enum class Op {
  kReceive,         // nostr_ws_receive(capacity, timeout_ms) == expect, payload == data
  kSendText,        // nostr_ws_send_text(text of `capacity` bytes) == expect
  kSendUntilFails,  // sends texts of `capacity` bytes until one fails: expect is -1; max_ms bounds each send
  kState,           // nostr_ws_get_state == expect
};

struct Call {
  Op op;
  int expect;
  std::string data = {};  // a '#' stands for the repetition's index
  size_t capacity = 64;
  int timeout_ms = 2000;
  int min_ms = 0;     // the call takes at least this long
  int max_ms = 3000;  // and at most this long
  size_t repeat = 1;
};

// The call that fails at once because an earlier one lost the stream's place.
Call out_of_step() {
  return {Op::kReceive, -1, {}, 64, 2000, 0, 100};
}

enum Modes { kPlain = 1, kTls = 2, kBoth = 3 };

struct FaultCase {
  const char *name;
  int modes;
  std::vector<Step> script;
  bool connects;
  std::vector<Call> calls;
  bool tls_client_on_plain_server = false;
};

std::string text_frames(size_t n) {
  std::string all;
  for (size_t i = 0; i < n; ++i) {
    all += frame(kText, std::to_string(i));
  }
  return all;
}

std::string with_index(const std::string &data, size_t i) {
  const size_t at = data.find('#');
  return at == std::string::npos ? data : data.substr(0, at) + std::to_string(i) + data.substr(at + 1);
}

std::vector<FaultCase> fault_cases() {
  const std::string long_frame = frame(kText, std::string(100000, 'd'));
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upg";
  const uint64_t kMaxLength = (uint64_t{1} << 63) - 1;
  return {
      {"reset inside the handshake answer", kBoth, {read_request(), send(answer), pause(100), reset()}, false, {}},
      {"reset inside the TLS handshake", kPlain, {read_bytes(5), reset()}, false, {}, true},
      {"reset inside a header",
       kBoth,
       {accept_handshake(frame(kText, std::string(300, 'h')).substr(0, 3)), pause(200), reset()},
       true,
       {{Op::kReceive, -1}, out_of_step(), {Op::kState, NOSTR_WS_CONNECTED}}},
      {"reset inside a payload",
       kBoth,
       {accept_handshake(frame(kText, "abcdefgh").substr(0, 5)), pause(200), reset()},
       true,
       {{Op::kReceive, -1}, out_of_step()}},
      {"reset inside a drain",
       kBoth,
       {accept_handshake(), send(long_frame.substr(0, 50000)), pause(200), reset()},
       true,
       {{Op::kReceive, -1}, out_of_step()}},
      // Each read waits up to 2 s and a byte comes every second: the frame
      // arrives whole, in about 3 s.
      {"peer trickles one byte per second",
       kBoth,
       {accept_handshake(), send(frame(kText, "hi")).with_split(Split::byte_by_byte(1000)), idle(3000)},
       true,
       {{Op::kReceive, 2, "hi", 64, 2000, 2500, 6000}}},
      // The drain reads without holding the payload, waiting at least 5 s
      // per read; when the peer stops sending, that wait ends it.
      {"length 2^63 - 1 drained until the peer stops",
       kBoth,
       {accept_handshake(frame(kText, "", {.declared_length = kMaxLength})),
        send(std::string(4 << 20, 'z')).with_split(Split::chunks(65536, 0)), idle(9000)},
       true,
       {{Op::kReceive, -1, {}, 64, 100, 4900, 8000}, out_of_step()}},
      {"ten thousand tiny frames",
       kBoth,
       {accept_handshake(), send(text_frames(10000)), close()},
       true,
       {{Op::kReceive, 0, "#", 64, 2000, 0, 3000, 10000}, {Op::kReceive, -1}}},
      // The close frame is delivered (the message is given up), and the
      // continuation after it has no message to belong to.
      {"close inside a fragmented message",
       kBoth,
       {accept_handshake(),
        send(frame(kText, "ab", {.fin = false}) + frame(kClose, close_payload(1001)) + frame(kContinuation, "cd"))
            .with_split(Split::byte_by_byte(1)),
        idle(2000)},
       true,
       {{Op::kReceive, 2, "\x03\xE9"},
        {Op::kState, NOSTR_WS_CLOSING},
        {Op::kReceive, NOSTR_WS_ERR_PROTOCOL},
        {Op::kSendText, -1, {}, 10}}},
      {"TLS garbage after the handshake",
       kTls,
       {accept_handshake(), send_raw_tcp(std::string("\x17\x03\x03\x00\x10garbage-garbage!", 21)), idle(3000)},
       true,
       // The bad record ends the session: the next receive fails at once.
       {{Op::kReceive, -1, {}, 64, 2000, 0, 1000}, {Op::kReceive, -1, {}, 64, 2000, 0, 100}}},
      {"TLS garbage inside a frame",
       kTls,
       {accept_handshake(frame(kText, "abcdef").substr(0, 4)), pause(100),
        send_raw_tcp(std::string("\x17\x03\x03\x00\x10garbage-garbage!", 21)), idle(3000)},
       true,
       {{Op::kReceive, -1, {}, 64, 2000, 0, 1000}, out_of_step()}},
      // The peer reads nothing and resets: the write that is under way, or
      // the next one, fails instead of blocking or raising SIGPIPE.
      {"peer vanishes while a 60 KB frame is written",
       kBoth,
       {accept_handshake(), idle(300), reset()},
       true,
       {{Op::kSendUntilFails, -1, {}, 60000, 0, 0, 6000}}},
      // The peer stays but reads nothing: the socket's 5 s send limit ends
      // the call that cannot go on. Over TLS a frame is several records and
      // a record may take several sends; each send used to get a fresh
      // limit, so the call waited out one limit per send (10 s here, and
      // without end for a peer that reads a trickle). Now the limit holds
      // for the call: once it has passed, sends no longer wait.
      {"peer stops reading while 60 KB frames are written",
       kBoth,
       {accept_handshake(), idle(25000)},
       true,
       {{Op::kSendUntilFails, -1, {}, 60000, 0, 4500, 7500}}},
  };
}

struct Param {
  size_t index;
  bool tls;
};

std::vector<Param> params() {
  std::vector<Param> all;
  const auto cases = fault_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].modes & kPlain) {
      all.push_back({i, false});
    }
    if (cases[i].modes & kTls) {
      all.push_back({i, true});
    }
  }
  return all;
}

void PrintTo(const Param &param, std::ostream *out) {
  *out << fault_cases()[param.index].name << (param.tls ? " (TLS)" : " (plain)");
}

std::string param_name(const ::testing::TestParamInfo<Param> &info) {
  std::string name = fault_cases()[info.param.index].name;
  for (char &c : name) {
    c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name + (info.param.tls ? "_tls" : "_plain");
}

void run_call(nostr_ws_client_t *client, const Call &call) {
  std::vector<char> buffer(call.capacity);
  for (size_t i = 0; i < call.repeat; ++i) {
    SCOPED_TRACE("repetition " + std::to_string(i));
    const auto start = Clock::now();
    switch (call.op) {
      case Op::kReceive: {
        const int got = nostr_ws_receive(client, buffer.data(), buffer.size(), call.timeout_ms);
        const std::string want = with_index(call.data, i);
        const int expect = call.repeat > 1 ? static_cast<int>(want.size()) : call.expect;
        ASSERT_EQ(got, expect);
        if (got >= 0) {
          ASSERT_EQ(std::string(buffer.data(), static_cast<size_t>(got)), want);
          ASSERT_EQ(buffer[static_cast<size_t>(got)], '\0');
        }
        break;
      }
      case Op::kSendText:
        EXPECT_EQ(nostr_ws_send_text(client, std::string(call.capacity, 's').c_str()), call.expect);
        break;
      case Op::kSendUntilFails: {
        const std::string text(call.capacity, 's');
        int result = 0;
        long longest = 0;
        for (int n = 0; n < 2000 && result == 0; ++n) {
          const auto send_start = Clock::now();
          result = nostr_ws_send_text(client, text.c_str());
          longest = std::max(longest, ms_since(send_start));
        }
        EXPECT_EQ(result, call.expect);
        EXPECT_LE(longest, call.max_ms) << "the longest send";
        EXPECT_GE(ms_since(start), call.min_ms);
        continue;
      }
      case Op::kState:
        EXPECT_EQ(nostr_ws_get_state(client), call.expect);
        break;
    }
    const long took = ms_since(start);
    if (call.repeat == 1) {
      EXPECT_GE(took, call.min_ms);
    }
    EXPECT_LE(took, call.max_ms);
  }
}

class Fault : public ::testing::TestWithParam<Param> {};

TEST_P(Fault, ExpectedResultsAndNothingLeftBehind) {
  const FaultCase c = fault_cases()[GetParam().index];
  const bool tls = GetParam().tls;
  TestPki pki;
  pki.trust_ca_via_env();
  const ServerOptions tls_options = TestPki::server_options(pki.localhost());
  const ServerOptions options = tls ? tls_options : ServerOptions{};
  {  // Descriptors opened once per process (the trust store) do not count.
    ScriptedServer warm_up({accept_handshake()}, tls || c.tls_client_on_plain_server ? tls_options : options);
    Client warm = connect_to(warm_up);
    ASSERT_TRUE(warm);
  }

  ScriptedServer server(c.script, options);
  const size_t before = open_fd_count();
  const std::string url =
      c.tls_client_on_plain_server ? "wss://127.0.0.1:" + std::to_string(server.port()) + "/" : server.url("/");
  nostr_ws_client_t *client = nostr_ws_connect(url.c_str());
  ASSERT_EQ(client != nullptr, c.connects);
  if (client != nullptr) {
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      run_call(client, c.calls[i]);
      if (::testing::Test::HasFatalFailure()) {
        break;
      }
    }
    EXPECT_EQ(nostr_ws_close(client), 0);
  }
  ASSERT_TRUE(server.wait_done(30000));
  EXPECT_EQ(open_fd_count(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, Fault, ::testing::ValuesIn(params()), param_name);

// A relay may ping while a fragmented message is under way, when the
// fragments held leave less room in the caller's buffer than the ping
// needs. The ping is still answered and the message, which fits, is still
// delivered; so is a close frame in that place. (Both used to be drained as
// oversized, which lost the message and left the ping unanswered.)
TEST(FaultFragments, ControlFramesNeedNoRoomBehindTheFragmentsHeld) {
  ScriptedServer server(
      {accept_handshake(frame(kText, "abcd", {.fin = false}) + frame(kPing, "123456") + frame(kContinuation, "e") +
                        frame(kText, "abcdefgh", {.fin = false}) + frame(kClose, close_payload(1000, "bye"))),
       read_frames(1), idle(2000)});
  Client client = connect_to(server);
  ASSERT_TRUE(client);
  char buffer[10];
  ASSERT_EQ(nostr_ws_receive(client.get(), buffer, sizeof buffer, 2000), 5);
  EXPECT_STREQ(buffer, "abcde");
  ASSERT_EQ(nostr_ws_receive(client.get(), buffer, sizeof buffer, 2000), 5);
  EXPECT_EQ(std::string(buffer, 5), close_payload(1000, "bye"));
  EXPECT_EQ(nostr_ws_get_state(client.get()), NOSTR_WS_CLOSING);
  client.reset();
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  ASSERT_EQ(frames.size(), 1u);  // the pong; no close frame from the closing state
  EXPECT_EQ(frames[0].opcode, kPong);
  EXPECT_EQ(frames[0].payload, "123456");
}

// A port of twenty digits reads as strtol reads it, saturated, and so names
// no port that can be connected to. The digits used to wrap past 2^64:
// "99999999999999999990" followed by a port number reached that port.
TEST(FaultUrl, AnOverlongPortDoesNotWrapToARealOne) {
  ScriptedServer server({read_request()}, {.timeout_ms = 1000});
  const std::string url = "ws://127.0.0.1:99999999999999999990" + std::to_string(server.port()) + "/";
  EXPECT_FALSE(Client(nostr_ws_connect(url.c_str())));
  server.wait_done(3000);
  EXPECT_EQ(server.connection_count(), 0u);
}

// The Upgrade header is looked for among the headers only. It used to be
// looked for in everything the first read brought, so a 101 answer without
// it was taken when the frames behind it held the text.
TEST(FaultHandshake, UpgradeTextInTheFramesBehindTheAnswerDoesNotCount) {
  ScriptedServer server({send_with_accept("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Accept: {accept}\r\n\r\n" +
                                          frame(kText, "Upgrade: websocket")),
                         idle(1000)});
  EXPECT_FALSE(Client(nostr_ws_connect(server.url("/").c_str())));
}

// A frame that left in part puts the write side out of step: whatever
// follows on the wire would be read as the rest of it. The peer stops
// reading until a 64 KB send fails at the socket's 5 s limit, then reads
// again; after that a text as long, a ping, the pong that answers the
// peer's ping and the close frame must all write nothing. (They used to go
// out, and the peer read their bytes as the rest of the partial frame; over
// TLS, OpenSSL flushed the pending record and then went on with the new
// frame from the offset where the old one had stopped.)
struct WriteSideRow {
  bool tls;
  size_t text_len;  // above 65535: the pointer-and-length send, 64-bit length form
};

void PrintTo(const WriteSideRow &row, std::ostream *os) {
  *os << (row.tls ? "wss, " : "ws, ") << row.text_len << " bytes";
}

class FaultWriteSide : public ::testing::TestWithParam<WriteSideRow> {};

int send_long_text(nostr_ws_client_t *client, const std::string &text) {
  return text.size() <= NOSTR_WS_MAX_TEXT_BYTES ? nostr_ws_send_text(client, text.c_str())
                                                : nostr_ws_send_text_n(client, text.data(), text.size());
}

TEST_P(FaultWriteSide, NothingFollowsAFrameThatLeftInPart) {
  const bool tls = GetParam().tls;
  TestPki pki;
  pki.trust_ca_via_env();
  const ServerOptions options = tls ? TestPki::server_options(pki.localhost()) : ServerOptions{};
  ScriptedServer server(
      {accept_handshake(), hold(60000), send(frame(kPing, "pp") + frame(kText, "go")), read_until_eof(10000)}, options);
  nostr_ws_client_t *client = nostr_ws_connect(server.url("/").c_str());
  ASSERT_NE(client, nullptr);
  std::string text(GetParam().text_len, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  size_t whole = 0;
  while (whole < 5000 && send_long_text(client, text) == 0) {
    ++whole;
  }
  server.release();
  ASSERT_LT(whole, 5000u);

  const auto start = Clock::now();
  EXPECT_EQ(send_long_text(client, text), -1);
  EXPECT_EQ(nostr_ws_ping(client), -1);
  EXPECT_LE(ms_since(start), 100) << "refused sends must not wait";
  EXPECT_EQ(nostr_ws_last_failure(client), NOSTR_WS_FAILURE_WRITE_OUT_OF_STEP);
  char buffer[16];
  EXPECT_EQ(nostr_ws_receive(client, buffer, sizeof buffer, 5000), 2);  // the ping is read, but not answered
  EXPECT_STREQ(buffer, "go");
  EXPECT_EQ(nostr_ws_last_failure(client), NOSTR_WS_FAILURE_WRITE_OUT_OF_STEP);
  EXPECT_EQ(nostr_ws_get_state(client), NOSTR_WS_CONNECTED);
  EXPECT_EQ(nostr_ws_close(client), 0);
  ASSERT_TRUE(server.wait_done(15000));
  EXPECT_TRUE(server.errors().empty());

  std::string rest;
  const ConnectionRecord record = server.record();
  const auto frames = parse_frames(std::string_view(record.received).substr(record.request_end), &rest);
  ASSERT_EQ(frames.size(), whole);
  for (const ParsedFrame &f : frames) {
    ASSERT_EQ(f.opcode, kText);
    ASSERT_TRUE(f.payload == text);
  }
  // What is left is a beginning of the frame that failed, and nothing more.
  const size_t header = text.size() <= 0xFFFF ? 4 : 10;
  ASSERT_LT(rest.size(), text.size() + header + 4);
  if (rest.size() > header + 4) {
    const MaskKey key = {static_cast<uint8_t>(rest[header]), static_cast<uint8_t>(rest[header + 1]),
                         static_cast<uint8_t>(rest[header + 2]), static_cast<uint8_t>(rest[header + 3])};
    EXPECT_EQ(rest.substr(0, 2), text.size() <= 0xFFFF ? "\x81\xFE" : "\x81\xFF");
    EXPECT_TRUE(unmask(std::string_view(rest).substr(header + 4), key) == text.substr(0, rest.size() - header - 4))
        << "the bytes after the partial frame's start are not its payload";
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FaultWriteSide,
                         ::testing::Values(WriteSideRow{false, 65535}, WriteSideRow{true, 65535},
                                           WriteSideRow{false, 300000}),
                         [](const ::testing::TestParamInfo<WriteSideRow> &p) {
                           return std::string(p.param.tls ? "tls" : "plain") +
                                  (p.param.text_len > 65535 ? "_64bit_length" : "");
                         });

// The same on a compressed connection, with texts that deflate to about
// half and never repeat. A send that fails having written part of its frame
// ends the write side as above; one that wrote nothing (the socket's buffer
// was full to the byte) must leave the compressor as the server's inflater
// is, which never saw that text: every text the server gets inflates to
// what was sent, the one after the failure included.
class FaultWriteSideCompressed : public ::testing::TestWithParam<bool> {};

TEST_P(FaultWriteSideCompressed, TheServersInflaterStaysInStep) {
  const bool tls = GetParam();
  TestPki pki;
  pki.trust_ca_via_env();
  const ServerOptions options = tls ? TestPki::server_options(pki.localhost()) : ServerOptions{};
  ScriptedServer server({send_with_accept("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                          "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n"
                                          "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n"),
                         hold(60000), read_until_eof(10000)},
                        options);
  nostr_ws_options_t connect_options{};
  connect_options.size = sizeof connect_options;
  connect_options.compression = 1;
  nostr_ws_client_t *client = nostr_ws_connect_with_options(server.url("/").c_str(), &connect_options);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(nostr_ws_is_compressed(client), 1);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto fresh_text = [&] {
    std::string text(65535, '\0');
    for (char &ch : text) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      ch = "abcdefghijklmnop"[x % 16];
    }
    return text;
  };
  std::vector<std::string> sent;
  std::string failed;
  while (sent.size() < 5000) {
    std::string text = fresh_text();
    if (nostr_ws_send_text(client, text.c_str()) != 0) {
      failed = std::move(text);
      break;
    }
    sent.push_back(std::move(text));
  }
  server.release();
  ASSERT_FALSE(failed.empty());
  const std::string after = fresh_text();
  const int after_result = nostr_ws_send_text(client, after.c_str());
  if (after_result == 0) {
    sent.push_back(after);
  }
  EXPECT_EQ(nostr_ws_close(client), 0);
  ASSERT_TRUE(server.wait_done(15000));
  EXPECT_TRUE(server.errors().empty());

  std::string rest;
  const ConnectionRecord record = server.record();
  const auto frames = parse_frames(std::string_view(record.received).substr(record.request_end), &rest);
  // The close frame follows only when the write side is in step.
  const size_t texts = frames.size() - (after_result == 0 ? 1 : 0);
  ASSERT_EQ(texts, sent.size());
  InflatePeer inflater(15, true);
  for (size_t i = 0; i < texts; ++i) {
    ASSERT_EQ(frames[i].rsv, 4);
    ASSERT_TRUE(inflater.inflate(frames[i].payload) == sent[i]) << "text " << i << " of " << texts;
  }
  if (after_result != 0) {
    ASSERT_LT(rest.size(), failed.size());  // a beginning of the failed frame, and nothing more
    if (rest.size() >= 2) {
      EXPECT_EQ(static_cast<unsigned char>(rest[0]), 0xC1);  // FIN, RSV1, text
    }
  } else {
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(tls) << "a TLS write failed and the next went out";
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FaultWriteSideCompressed, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "tls" : "plain"; });

}  // namespace
