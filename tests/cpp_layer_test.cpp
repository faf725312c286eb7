// The C++ layer: what receive reports, send refusals, ownership across
// moves, the relay helpers over JSON text, and the log sink's lifetime rule.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nostr_websocket/nostr_ws.hpp"
#include "tests/support/peer_process.h"
#include "tests/support/process.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nostr_ws::message_kind;

// Exercises the C++ wrapper against scripted servers, a Python peer and a relay process. Receive
// cases are rows that pair server steps with the messages each call must return; the send and
// relay tests note what was accepted and compare it with the frames the server recorded, which
// also exposes a refused call that wrote something. Reading those frames comes after the client is
// closed and wait_done has returned. The log sink tests share their collected lines with the
// callable through a shared_ptr and clear the sink before reading them.
std::string print(const cJSON *item) {
  char *text = cJSON_Print(item);
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

// What one receive call must return. close_code is compared only when the kind is close, so other
// rows can leave it out.
struct Received {
  message_kind kind;
  std::string data = {};
  std::uint16_t close_code = 0;
  // The time this call may wait; a row that wants a timeout sets a shorter one than the server's
  // idle step.
  std::chrono::milliseconds timeout = 3000ms;
};

// capacity is the size of the caller's buffer. The calls run in order on one connection, and the
// state is checked once, after the last of them.
struct ReceiveCase {
  const char *name;
  std::vector<Step> after_handshake;
  std::size_t capacity;
  std::vector<Received> calls;
  nostr_ws::connection_state state_after;
};

std::vector<ReceiveCase> receive_cases() {
  using K = message_kind;
  using S = nostr_ws::connection_state;
  const std::uint16_t none = nostr_ws::close_code_none;
  // Some rows depend on sizes. The marker takes 8 bytes, so "abcdef" behind it needs 14 and does
  // not fit in 12, yet the payload must still be reported. The 100-byte text exceeds its buffer of
  // 64, and the "ok" after it shows that the oversized frame was consumed whole. 0xABCD is 43981
  // unsigned and would be negative as a signed 16-bit value.
  return {
      {"text", {send(frame(kText, "hello"))}, 64, {{K::text, "hello"}}, S::connected},
      {"pong payload behind the marker", {send(frame(kPong, "abc"))}, 64, {{K::pong, "abc"}}, S::connected},
      {"empty pong", {send(frame(kPong, ""))}, 64, {{K::pong, ""}}, S::connected},
      // The kind comes from the frame, not from the bytes.
      {"text starting with the marker", {send(frame(kText, "__PONG__x"))}, 64, {{K::text, "__PONG__x"}}, S::connected},
      {"pong too long for the marker", {send(frame(kPong, "abcdef"))}, 12, {{K::pong, "abcdef"}}, S::connected},
      {"close with code and reason",
       {send(frame(kClose, close_payload(1000, "bye")))},
       64,
       {{K::close, "bye", 1000}},
       S::closing},
      {"close with code only", {send(frame(kClose, close_payload(1001)))}, 64, {{K::close, "", 1001}}, S::closing},
      {"close code read unsigned, big-endian",
       {send(frame(kClose, close_payload(0xABCD, "r")))},
       64,
       {{K::close, "r", 0xABCD}},
       S::closing},
      {"empty close", {send(frame(kClose, ""))}, 64, {{K::close, "", none}}, S::closing},
      {"close of one byte has no code", {send(frame(kClose, "\x03"))}, 64, {{K::close, "", none}}, S::closing},
      {"after the close, text is text",
       {send(frame(kClose, close_payload(1000)) + frame(kText, "late"))},
       64,
       {{K::close, "", 1000}, {K::text, "late"}},
       S::closing},
      {"binary unsupported, then text",
       {send(frame(kBinary, "bin") + frame(kText, "t"))},
       64,
       {{K::unsupported}, {K::text, "t"}},
       S::connected},
      {"too large, then text",
       {send(frame(kText, std::string(100, 'x')) + frame(kText, "ok"))},
       64,
       {{K::timeout_or_error}, {K::text, "ok"}},
       S::connected},
      {"timeout leaves the connection usable",
       {idle(1000), send(frame(kText, "later"))},
       64,
       {{K::timeout_or_error, "", 0, 200ms}, {K::text, "later"}},
       S::connected},
      {"dropped stream", {close()}, 64, {{K::timeout_or_error}, {K::timeout_or_error}}, S::connected},
  };
}

TEST(CppReceive, WhatArrived) {
  for (const ReceiveCase &row : receive_cases()) {
    SCOPED_TRACE(row.name);
    std::vector<Step> script{accept_handshake()};
    // The row's steps go behind the handshake, without which connect would not return a
    // connection.
    script.insert(script.end(), row.after_handshake.begin(), row.after_handshake.end());
    ScriptedServer server(script);
    auto conn = nostr_ws::connect(server.url("/"));
    ASSERT_TRUE(conn);
    std::vector<char> buffer(row.capacity);
    for (const Received &want : row.calls) {
      const nostr_ws::message got = conn->receive(buffer, want.timeout);
      EXPECT_EQ(got.kind, want.kind);
      EXPECT_EQ(got.data, want.data);
      if (want.kind == message_kind::close) {
        EXPECT_EQ(got.close_code, want.close_code);
      }
      // A negative result carries no bytes, so the view is checked only for the others.
      if (got.result >= 0) {
        EXPECT_EQ(got.raw.data(), buffer.data()) << "a view into the caller's buffer";
        EXPECT_EQ(got.raw.size(), static_cast<std::size_t>(got.result));
        // The terminator sits one byte behind the view, so the buffer needs room for one byte more
        // than the message.
        EXPECT_EQ(got.raw.data()[got.raw.size()], '\0');
      }
    }
    EXPECT_EQ(conn->state(), row.state_after);
  }
}

TEST(CppSend, RefusalsWriteNothingAndMatchTheCCall) {
  struct Row {
    const char *name;
    std::string text;
    int result;
  };
  // 65535 is the largest length that a 16-bit frame length can hold, and send stops there. The
  // embedded NUL is refused because the C call, which takes a C string, could not carry it.
  const Row rows[] = {
      {"short text", "hi", 0},
      {"empty text", "", 0},
      {"embedded NUL", std::string("a\0b", 3), -1},
      {"longest frame", std::string(65535, 'x'), 0},
      {"one byte too long", std::string(65536, 'x'), -1},
      {"long text copied off the stack", std::string(4000, 'y'), 0},
  };
  ScriptedServer server({accept_handshake(), read_until_eof()});
  auto conn = nostr_ws::connect(server.url("/"));
  ASSERT_TRUE(conn);
  // Holds what must appear on the wire, in order. A refused text is not added, so bytes written
  // for it would shift the comparison below.
  std::vector<std::string> sent;
  for (const Row &row : rows) {
    EXPECT_EQ(conn->send(row.text), row.result) << row.name;
    if (row.result == 0) {
      sent.push_back(row.text);
    }
  }
  EXPECT_EQ(nostr_ws_send_text(conn->native_handle(), std::string(65536, 'x').c_str()), -1) << "the C call agrees";
  // send_large takes what send refuses, up to its own limit.
  for (const std::string &large : {std::string("a\0b", 3), std::string(70000, 'z')}) {
    EXPECT_EQ(conn->send_large(large), 0) << large.size();
    sent.push_back(large);
  }
  EXPECT_EQ(conn->send_large(std::string(nostr_ws::max_message_bytes + 1, 'z')), -1);
  EXPECT_EQ(conn->ping(), 0);
  // A NUL in the subscription id is refused, and the frame count below shows that nothing was sent
  // for it.
  EXPECT_EQ(conn->send_close(std::string_view("s\0t", 3)), -1);
  EXPECT_EQ(conn->close(), 0);
  // The first close gave up the handle, so the second has nothing to act on.
  EXPECT_EQ(conn->close(), -1);
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  // Four accepted rows and two large texts make 6 text frames; the ping and the close frame bring
  // the total to 8.
  ASSERT_EQ(frames.size(), sent.size() + 2);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, kText);
    EXPECT_EQ(frames[i].payload, sent[i]);
  }
  EXPECT_EQ(frames[sent.size()].opcode, kPing);
  EXPECT_EQ(frames[sent.size() + 1].opcode, kClose);
}

TEST(CppSend, RefusedAfterThePeersClose) {
  // The server sends its close frame along with the handshake answer, so it is the first thing the
  // client can receive.
  ScriptedServer server({accept_handshake(frame(kClose, close_payload(1000))), read_until_eof()});
  auto conn = nostr_ws::connect(server.url("/"));
  ASSERT_TRUE(conn);
  char buffer[16];
  // Has to come before the sends: the connection learns of the peer's close by receiving it.
  ASSERT_EQ(conn->receive(buffer, 3000ms).kind, message_kind::close);
  EXPECT_EQ(conn->send("x"), -1);
  EXPECT_EQ(conn->ping(), -1);
  EXPECT_EQ(conn->send_req("s", "{}"), -1);
  EXPECT_EQ(conn->send_event("{}"), -1);
  EXPECT_EQ(conn->send_close("s"), -1);
  // Destroys the connection, which ends the stream the server is reading and lets its script
  // finish.
  conn.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_TRUE(server.client_frames().empty()) << "no close frame either: the peer closed first";
}

TEST(CppConnection, ConnectRefusals) {
  // No client is meant to arrive, so the script cannot complete; the short limits keep the test
  // from waiting long for it.
  ScriptedServer server({accept_handshake()}, {.timeout_ms = 500, .final_wait_ms = 0});
  EXPECT_FALSE(nostr_ws::connect("ftp://127.0.0.1/"));
  // A NUL is refused outright, not cut: the part before it names the server.
  std::string with_nul = server.url("/");
  // The length of 2 matters: appended as a plain literal, the text would end at the NUL and add
  // nothing.
  with_nul += std::string("\0x", 2);
  EXPECT_FALSE(nostr_ws::connect(with_nul));
  EXPECT_EQ(server.connection_count(), 0u);
}

// The options overload: a NUL in the URL or the bundle path is refused
// before anything is tried; compression is offered, and a server that
// compresses (python websockets) gives a compressed connection.
TEST(CppConnection, ConnectWithOptions) {
  ScriptedServer server({accept_handshake()}, {.timeout_ms = 500, .final_wait_ms = 0});
  std::string with_nul = server.url("/");
  with_nul += std::string("\0x", 2);
  EXPECT_FALSE(nostr_ws::connect(with_nul, {.compression = true}));
  EXPECT_FALSE(nostr_ws::connect(server.url("/"), {.ca_file = std::string_view("ca\0.pem", 6)}));
  EXPECT_EQ(server.connection_count(), 0u);

  PeerProcess peer({"/usr/bin/python3", std::string(NOSTR_WS_SOURCE_DIR) + "/tests/peers/deflate_echo.py"});
  auto plain = nostr_ws::connect(peer.url());
  ASSERT_TRUE(plain);
  // The same peer can compress, so this shows that the extension is used only when the options ask
  // for it.
  EXPECT_FALSE(plain->is_compressed());
  ASSERT_TRUE(plain->info());
  EXPECT_STREQ(plain->info()->extension, "");
  EXPECT_EQ(plain->info()->http_status, 101);
  auto conn = nostr_ws::connect(peer.url(), {.compression = true});
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->is_compressed());
  EXPECT_TRUE(std::string_view(conn->info()->extension).starts_with("permessage-deflate"));
  // A connection that was never opened has no info to give.
  EXPECT_FALSE(nostr_ws::connection().info());
  const std::string text(300, 'n');
  ASSERT_EQ(conn->send(text), 0);
  std::vector<char> buf(4096);
  const nostr_ws::message m = conn->receive(buf, 5s);
  EXPECT_EQ(m.kind, message_kind::text);
  EXPECT_EQ(m.data, text);
}

// Each handle is closed exactly once, by whoever holds it last; a close
// twice over would be a use after free.
TEST(CppConnection, MovesLeaveOneOwner) {
  ScriptedServer first({accept_handshake(), read_until_eof()});
  ScriptedServer second({accept_handshake(), read_until_eof()});
  auto a = nostr_ws::connect(first.url("/"));
  auto b = nostr_ws::connect(second.url("/"));
  ASSERT_TRUE(a && b);

  // Takes the handle out of *a. The outer a still holds an object, now an empty one, so the calls
  // on it below are valid and must report a closed connection.
  nostr_ws::connection moved(std::move(*a));
  EXPECT_FALSE(*a);
  EXPECT_EQ(a->state(), nostr_ws::connection_state::closed);
  EXPECT_EQ(a->send("x"), -1);
  EXPECT_EQ(a->close(), -1);
  EXPECT_EQ(moved.state(), nostr_ws::connection_state::connected);

  moved = std::move(*b);  // closes the first connection now
  // Returns only once the first server has seen its client go, while moved is still alive: the
  // assignment closed the connection, not a later destructor.
  ASSERT_TRUE(first.wait_done());
  EXPECT_EQ(first.peer_end(), PeerEnd::kEof);
  // The second connection only changed hands, so its server must still be waiting.
  EXPECT_FALSE(second.done());
  EXPECT_EQ(moved.send("on the second"), 0);

  // Destroying the emptied objects must not touch the connection that moved now holds.
  a.reset();
  b.reset();
  EXPECT_FALSE(second.done());
  { nostr_ws::connection last(std::move(moved)); }
  ASSERT_TRUE(second.wait_done());
  const auto frames_first = first.client_frames();
  // A single close frame and nothing else: the text sent after the assignment went to the second
  // server.
  ASSERT_EQ(frames_first.size(), 1u);
  EXPECT_EQ(frames_first[0].opcode, kClose);
  const auto frames_second = second.client_frames();
  ASSERT_EQ(frames_second.size(), 2u);
  EXPECT_EQ(frames_second[0].payload, "on the second");
  EXPECT_EQ(frames_second[1].opcode, kClose);
}

TEST(CppRelay, JsonTextGoesOutAsTheTreeWould) {
  struct Row {
    const char *name;
    int kind;  // 0 REQ, 1 EVENT, 2 AUTH, 3 COUNT
    std::string json;
    int result;
  };
  // Accepted texts may be padded with white space, but anything else behind the value gives -3,
  // the protocol error. A filters array and a single filter object are both taken by REQ.
  const Row rows[] = {
      {"REQ, filters array", 0, R"([{"kinds":[1]},{"limit":2}])", 0},
      {"REQ, one filter, space around", 0, " \n{\"kinds\":[0]}\t ", 0},
      {"EVENT", 1, R"({"id":"x","content":"a\"b"})", 0},
      {"REQ, not JSON", 0, "{kinds:1}", -3},
      {"REQ, trailing text", 0, R"({"kinds":[1]} {"x":1})", -3},
      {"REQ, empty", 0, "", -3},
      {"EVENT, two values", 1, "[1] 2", -3},
      {"EVENT, cut short", 1, R"({"id":)", -3},
      {"AUTH", 2, R"({"kind":22242,"tags":[["challenge","c"]]})", 0},
      {"AUTH, trailing text", 2, R"({"kind":22242} x)", -3},
      {"COUNT, filters array", 3, R"([{"kinds":[1]},{"#t":["x"]}])", 0},
      {"COUNT, not JSON", 3, "[", -3},
  };
  // item is generic, so the same switch calls the text overload for a string_view and the tree
  // overload for a cJSON pointer.
  auto send = [](nostr_ws::connection &c, int kind, const auto &item) {
    switch (kind) {
      case 0:
        return c.send_req("sub", item);
      case 1:
        return c.send_event(item);
      case 2:
        return c.send_auth(item);
      default:
        return c.send_count("sub", item);
    }
  };
  ScriptedServer server({accept_handshake(), read_until_eof()});
  auto conn = nostr_ws::connect(server.url("/"));
  ASSERT_TRUE(conn);
  std::size_t pairs = 0;
  for (const Row &row : rows) {
    const int rc = send(*conn, row.kind, std::string_view(row.json));
    EXPECT_EQ(rc, row.result) << row.name;
    if (row.result == 0) {
      // The same message from the tree, to compare on the wire.
      nostr_ws::json_ptr tree(cJSON_Parse(row.json.c_str()));
      ASSERT_TRUE(tree);
      // The cast selects the tree overload. Its frame directly follows the one from the text, and
      // the check on the frames relies on that order.
      EXPECT_EQ(send(*conn, row.kind, static_cast<const cJSON *>(tree.get())), 0);
      ++pairs;
    }
  }
  EXPECT_EQ(conn->send_req(std::string_view("s\0", 2), "{}"), -1);
  // A bare nullptr does not say which overload is meant; the cast makes this the tree call, which
  // must refuse it.
  EXPECT_EQ(conn->send_req("s", static_cast<const cJSON *>(nullptr)), -1);
  EXPECT_EQ(conn->send_event(static_cast<const cJSON *>(nullptr)), -1);
  EXPECT_EQ(conn->send_count(std::string_view("s\0", 2), "{}"), -1);
  EXPECT_EQ(conn->send_auth(static_cast<const cJSON *>(nullptr)), -1);
  conn.reset();
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  // Five rows are accepted and each sends two frames, text first and tree second; with the close
  // frame that makes 11. A frame sent by a refused call would break the count.
  ASSERT_EQ(frames.size(), 2 * pairs + 1);
  for (std::size_t i = 0; i < pairs; ++i) {
    // Pair i sits at 2i and 2i + 1, so pair 3 is frames 6 and 7.
    EXPECT_EQ(frames[2 * i].payload, frames[2 * i + 1].payload) << i;
    EXPECT_EQ(frames[2 * i].payload.front(), '[') << i;
  }
}

TEST(CppRelay, ParsedMessagesOwnTypeAndTree) {
  struct Row {
    std::string text;
    int result;
    const char *type;
    int size;
  };
  // Unlike the send helpers, this parser ignores text behind the array, as the EOSE row shows. An
  // empty array has no type and is refused, and a NUL inside the text gives -1 instead of -3. The
  // length 11 counts 6 bytes of array, the NUL and "junk".
  const Row rows[] = {
      {R"(["EVENT","sub",{"id":"x"}])", 0, "EVENT", 3},
      {R"(["EOSE","sub"] and more)", 0, "EOSE", 2},
      {R"(["",1])", 0, "", 2},
      {"[]", -3, "", 0},
      {R"({"type":"EVENT"})", -3, "", 0},
      {"", -3, "", 0},
      {std::string("[\"OK\"]\0junk", 11), -1, "", 0},
  };
  for (const Row &row : rows) {
    auto [result, message] = nostr_ws::parse_relay_message(row.text);
    EXPECT_EQ(result, row.result) << row.text;
    EXPECT_EQ(static_cast<bool>(message), row.result == 0) << row.text;
    EXPECT_EQ(message.type(), row.type) << row.text;
    EXPECT_EQ(message.size(), row.size) << row.text;
    if (row.result == 0) {
      EXPECT_EQ(message.string_at(0), row.type) << "the type stays in the array";
    }
  }
  auto [result, event] = nostr_ws::parse_relay_message(R"(["EVENT","sub",{"id":"x"}])");
  ASSERT_EQ(result, 0);
  EXPECT_EQ(event.string_at(1), "sub");
  EXPECT_EQ(event.string_at(2), "") << "not a string";
  // An index past the end gives an empty string rather than an error.
  EXPECT_EQ(event.string_at(9), "");
  EXPECT_STREQ(cJSON_GetObjectItem(event[2], "id")->valuestring, "x");
  // Hands the tree to the caller. The message tests false from then on, but its type remains
  // readable because it is kept apart from the tree.
  nostr_ws::json_ptr tree = event.release_json();
  EXPECT_EQ(cJSON_GetArraySize(tree.get()), 3);
  EXPECT_FALSE(event);
  EXPECT_EQ(event.type(), "EVENT");

  // Only text messages are parsed in place.
  nostr_ws::message pong{message_kind::pong, 8, "__PONG__", "", 0};
  // The kind is checked first: a pong gives -1, the code for invalid input, and not the -3 of text
  // that fails to parse.
  EXPECT_EQ(nostr_ws::parse_relay_message(pong).result, -1);
}

TEST(CppRelay, ViewedMessagesAreViewsIntoTheText) {
  const std::string id(64, 'a');
  const std::string ok = R"(["OK",")" + id + R"(",false,"rate-limited: caf\u00e9 closes"])";
  auto [result, view] = nostr_ws::view_relay_message(ok);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(view.type, nostr_ws::relay_type::ok);
  EXPECT_EQ(view.elements, 4u);
  EXPECT_EQ(view.name, "OK");
  EXPECT_EQ(view.event_id, id);
  // The id starts behind [,"OK", the comma and its opening quote, which is offset 7.
  EXPECT_EQ(view.event_id.data(), ok.data() + 7) << "a view into the text, not a copy";
  EXPECT_FALSE(view.accepted);
  EXPECT_EQ(view.prefix, nostr_ws::relay_prefix::rate_limited);
  EXPECT_EQ(view.prefix_word, "rate-limited");
  // The part behind the prefix stays as it was sent, with the escape still in it; decoding is left
  // to unescape, which needs a buffer from the caller.
  EXPECT_EQ(view.rest, R"(caf\u00e9 closes)");
  EXPECT_TRUE(view.subscription_id.empty());
  std::array<char, 32> buf{};
  // The six characters of the escape become the two UTF-8 bytes C3 A9, so the decoded text takes
  // 12 bytes of the 32.
  EXPECT_EQ(nostr_ws::unescape(view.rest, buf), "caf\xC3\xA9 closes");
  int rc = 0;
  // Four bytes cannot hold those 12, so the result is empty instead of cut, and rc tells this
  // apart from a text that is really empty.
  EXPECT_EQ(nostr_ws::unescape(view.rest, std::span<char>(buf).first(4), &rc), "");
  EXPECT_EQ(rc, NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(nostr_ws::unescape({}, buf), "");

  const auto count = nostr_ws::view_relay_message(R"(["COUNT","c",{"count":12,"approximate":true}])");
  ASSERT_EQ(count.result, 0);
  EXPECT_EQ(count.view.type, nostr_ws::relay_type::count);
  EXPECT_EQ(count.view.subscription_id, "c");
  EXPECT_EQ(count.view.count, 12u);
  EXPECT_TRUE(count.view.approximate);

  // The view is stricter than parse_relay_message, which accepts text behind the array.
  EXPECT_EQ(nostr_ws::view_relay_message(R"(["EOSE","s"] x)").result, NOSTR_WS_ERR_PROTOCOL);
  EXPECT_EQ(nostr_ws::view_relay_message(std::string_view()).result, NOSTR_WS_ERR_PROTOCOL);
  // The array is valid JSON, but its subscription id is a number, so the type comes back as
  // invalid.
  EXPECT_EQ(nostr_ws::view_relay_message(R"(["EOSE",1])").view.type, nostr_ws::relay_type::invalid);

  // A received text message is viewed in the caller's buffer.
  std::string text = R"(["EVENT","s",{"kind":1}])";
  nostr_ws::message received{message_kind::text, static_cast<int>(text.size()), text, text, 0};
  const auto event = nostr_ws::view_relay_message(received);
  ASSERT_EQ(event.result, 0);
  EXPECT_EQ(event.view.event, R"({"kind":1})");
  // The event object starts behind ["EVENT","s", which is 13 characters long.
  EXPECT_EQ(event.view.event.data(), text.data() + 13);
  nostr_ws::message pong{message_kind::pong, 8, "__PONG__", "", 0};
  EXPECT_EQ(nostr_ws::view_relay_message(pong).result, NOSTR_WS_ERR_INVALID);
}

// Publish a signed event with JSON text, see the relay's OK, subscribe and
// get it back, all through the C++ layer.
TEST(CppRelayEndToEnd, PublishSubscribeClose) {
  RelayOptions options;
  // With no seeded events, the subscription below can expect exactly its own event and then EOSE.
  options.seed = false;
  RelayProcess relay(NOSTR_WS_SOURCE_DIR, options);
  ProcessResult signed_event = run_command({"node", std::string(NOSTR_WS_SOURCE_DIR) + "/tests/relay/sign_event.mjs",
                                            "1", "published through nostr_ws.hpp"});
  ASSERT_EQ(signed_event.exit_code, 0) << signed_event.describe();
  // Wraps the signed event as a relay message so that the same parser can read it; the event is
  // then element 1.
  auto [parsed, event] = nostr_ws::parse_relay_message("[\"EVENT\"," + signed_event.out + "]");
  ASSERT_EQ(parsed, 0);
  const std::string id = cJSON_GetObjectItem(event[1], "id")->valuestring;
  const std::string author = cJSON_GetObjectItem(event[1], "pubkey")->valuestring;

  auto conn = nostr_ws::connect(relay.url());
  ASSERT_TRUE(conn);
  std::vector<char> buffer(262144);
  // Skips whatever is not a text message that parses, for at most 5 tries of 3 s each. If none
  // arrives it returns an empty message, whose type then fails the caller's check.
  auto next = [&]() {
    for (int tries = 0; tries < 5; ++tries) {
      nostr_ws::message m = conn->receive(buffer, 3000ms);
      if (m.kind != message_kind::text) {
        continue;
      }
      auto [rc, relay_msg] = nostr_ws::parse_relay_message(m);
      if (rc == 0) {
        // The move is needed: a name from a structured binding is not moved implicitly on return.
        return std::move(relay_msg);
      }
    }
    return nostr_ws::relay_message();
  };

  ASSERT_EQ(conn->send_event(signed_event.out), 0);
  // The parsed message owns its data, so the next receive may reuse the buffer without harming it.
  nostr_ws::relay_message ok = next();
  ASSERT_EQ(ok.type(), "OK");
  EXPECT_EQ(ok.string_at(1), id);
  EXPECT_TRUE(cJSON_IsTrue(ok[2])) << print(ok.json());

  // Sent only after the OK, so the event is already accepted when the filter runs.
  ASSERT_EQ(conn->send_req("cpp", R"({"authors":[")" + author + R"("],"limit":5})"), 0);
  nostr_ws::relay_message got = next();
  ASSERT_EQ(got.type(), "EVENT");
  EXPECT_EQ(got.string_at(1), "cpp");
  EXPECT_STREQ(cJSON_GetObjectItem(got[2], "id")->valuestring, id.c_str());
  EXPECT_EQ(next().type(), "EOSE");
  EXPECT_EQ(conn->send_close("cpp"), 0);
  EXPECT_EQ(conn->close(), 0);
}

// ---------------------------------------------------------------------------
// Log sink
// ---------------------------------------------------------------------------

struct Lines {
  // Guards lines while a callable adds to them, because log calls may come from several threads.
  // The tests read lines directly once logging has ended.
  std::mutex lock;
  std::vector<std::string> lines;
  void add(int level, std::string_view tag, std::string_view text) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(std::to_string(level) + "|" + std::string(tag) + "|" + std::string(text));
  }
};

// A callable that throws loses its line, not the program: the send and the
// receive whose lines it refused still work, and the next line arrives.
TEST(CppLogSink, AThrowingCallableLosesOnlyItsLine) {
  ScriptedServer server({accept_handshake(frame(kText, "pong?")), read_until_eof()});
  auto lines = std::make_shared<Lines>();
  nostr_ws::set_log_sink([lines](int level, std::string_view tag, std::string_view text) {
    // "websocket" is the tag of the library's own traffic lines, so the send and the receive below
    // each run into a throwing callable.
    if (text.find("throw") != std::string_view::npos || tag == "websocket") {
      throw std::runtime_error("refused");
    }
    lines->add(level, tag, text);
  });
  auto conn = nostr_ws::connect(server.url("/"));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->send("hello"), 0);
  char buffer[64];
  EXPECT_EQ(conn->receive(buffer, 3000ms).kind, message_kind::text);
  nostr_log_emitf(3, "t", "throw");
  nostr_log_emitf(3, "t", "kept");
  nostr_ws::clear_log_sink();
  EXPECT_EQ(lines->lines, (std::vector<std::string>{"3|t|kept"}));
}

TEST(CppLogSink, AnyCallableSeesTheTraffic) {
  ScriptedServer server({accept_handshake(frame(kText, "pong?")), read_until_eof()});
  auto lines = std::make_shared<Lines>();
  // Move-only, and mutable: any callable will do.
  auto owned = std::make_unique<int>(0);
  nostr_ws::set_log_sink(
      [lines, owned = std::move(owned)](int level, std::string_view tag, std::string_view text) mutable {
        ++*owned;
        lines->add(level, tag, text);
      });
  auto conn = nostr_ws::connect(server.url("/"));
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->send("hello"), 0);
  char buffer[64];
  ASSERT_EQ(conn->receive(buffer, 3000ms).kind, message_kind::text);
  // A null tag must arrive as "unknown", and the format must be expanded before the callable sees
  // the text.
  nostr_log_emitf(2, nullptr, "n=%d", 7);
  nostr_ws::clear_log_sink();
  // Sent and logged after the sink was cleared, so neither line may appear in the list below.
  ASSERT_EQ(conn->send("unheard"), 0);
  nostr_log_emitf(5, "t", "after");
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(lines->lines,
            (std::vector<std::string>{"5|websocket|SEND 127.0.0.1:" + port + ": hello",
                                      "5|websocket|RECV 127.0.0.1:" + port + ": pong?", "2|unknown|n=7"}));
}

// A callable that tells when it is destroyed and can be held inside a call.
struct Gate {
  // Guards the three flags. changed serves both directions: the test waits on it for entered, the
  // callable for release.
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  bool destroyed = false;
};

struct HeldSink {
  std::shared_ptr<Gate> gate;
  explicit HeldSink(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  // Declaring the move constructor also rules out copies. The move empties the source's gate, so
  // the destructor of a moved-from object reports nothing and destroyed means the last holder is
  // gone.
  HeldSink(HeldSink &&other) noexcept = default;
  ~HeldSink() {
    if (gate) {
      std::lock_guard<std::mutex> hold(gate->lock);
      gate->destroyed = true;
      gate->changed.notify_all();
    }
  }
  // Announces itself and then blocks until the test sets release. The wait gives up the lock
  // meanwhile, so the test can take it to look at the flags.
  void operator()(int, std::string_view, std::string_view) const {
    std::unique_lock<std::mutex> hold(gate->lock);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(hold, [&] { return gate->release; });
  }
};

// The rule the header states: a replaced callable lives until a call of it
// already under way in another thread has returned.
TEST(CppLogSink, ReplacedCallableOutlivesItsRunningCall) {
  auto gate = std::make_shared<Gate>();
  nostr_ws::set_log_sink(HeldSink(gate));
  std::thread logger([] { nostr_log_emitf(5, "t", "held"); });
  {
    std::unique_lock<std::mutex> hold(gate->lock);
    // Without this wait the sink could be replaced before the call had begun, and there would be
    // no running call to protect.
    gate->changed.wait(hold, [&] { return gate->entered; });
  }
  auto lines = std::make_shared<Lines>();
  // Must return while the held call is still running: release is set only afterwards, so waiting
  // here for the old callable would never end.
  nostr_ws::set_log_sink(
      [lines](int level, std::string_view tag, std::string_view text) { lines->add(level, tag, text); });
  {
    // The block ends before the join, because the callable needs this lock again to wake up and
    // return.
    std::lock_guard<std::mutex> hold(gate->lock);
    EXPECT_FALSE(gate->destroyed) << "destroyed while its call was still running";
    gate->release = true;
    gate->changed.notify_all();
  }
  logger.join();
  {
    std::lock_guard<std::mutex> hold(gate->lock);
    // Once the logging thread has ended, nothing may keep the old callable alive, although the
    // test itself still holds the gate.
    EXPECT_TRUE(gate->destroyed) << "kept after its last call";
  }
  nostr_log_emitf(5, "t", "new");
  EXPECT_EQ(lines->lines, std::vector<std::string>{"5|t|new"});
  nostr_ws::clear_log_sink();
}

// A callable may replace itself and go on using its own state.
TEST(CppLogSink, ReplacingFromInsideTheCall) {
  auto lines = std::make_shared<Lines>();
  // word belongs to the callable being replaced. Reading it after the inner set_log_sink shows
  // that the running callable was not destroyed under its own feet.
  nostr_ws::set_log_sink([lines, word = std::string("first sink, still alive")](int, std::string_view,
                                                                                std::string_view) {
    nostr_ws::set_log_sink([lines](int, std::string_view, std::string_view text) { lines->add(0, "second", text); });
    lines->add(0, "first", word);  // its captures are still there
    // Goes to the second sink, which is already in place, so the nested call does not recurse into
    // this one.
    nostr_log_emitf(5, "t", "from inside");
  });
  // This one call yields two lines, first's own and the nested one; its text "one" is not
  // recorded, since the first sink ignores what it is given. "two" then meets only the second
  // sink.
  nostr_log_emitf(5, "t", "one");
  nostr_log_emitf(5, "t", "two");
  nostr_ws::clear_log_sink();
  EXPECT_EQ(lines->lines,
            (std::vector<std::string>{"0|first|first sink, still alive", "0|second|from inside", "0|second|two"}));
}

// Threads logging while another keeps replacing the sink: every message
// reaches exactly one callable, and none is used after it was destroyed.
TEST(CppLogSink, ReplacementWhileOtherThreadsLog) {
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  // Installed before the threads start, so that no message can find the sink empty and go
  // uncounted.
  nostr_ws::set_log_sink([&delivered](int, std::string_view, std::string_view) { ++delivered; });
  constexpr int kThreads = 4;
  constexpr int kMessages = 2000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([] {
      for (int i = 0; i < kMessages; ++i) {
        nostr_log_emitf(5, "t", "%d", i);
      }
    });
  }
  std::thread replacer([&] {
    while (!stop.load()) {
      auto alive = std::make_shared<std::string>("captured state");
      // Each replacement captures a string of its own. Its 14 characters are checked on delivery,
      // so the callable really uses captured state that must still be alive.
      nostr_ws::set_log_sink([&delivered, alive](int, std::string_view, std::string_view) {
        if (alive->size() == 14) {
          ++delivered;
        }
      });
    }
  });
  for (std::thread &t : loggers) {
    t.join();
  }
  // Set only after the loggers have finished, so that replacing goes on for as long as messages
  // are logged.
  stop = true;
  replacer.join();
  // The callable refers to the local counter, so it has to be removed before this function
  // returns.
  nostr_ws::clear_log_sink();
  // 4 threads with 2000 messages each make 8000: a lower count means a lost message, a higher one
  // a message delivered twice.
  EXPECT_EQ(delivered.load(), kThreads * kMessages);
}

}  // namespace
