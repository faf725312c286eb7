// nostr_ws_connect_with_options: the permessage-deflate offer and the
// server's answer, the options struct's size rule; and compressed messages
// in both directions against the scripted server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nostr_websocket/client.h"
#include "nostr_websocket/ws/permessage_deflate.h"
#include "tests/client_helpers.h"
#include "tests/support/deflate_peer.h"
#include "tests/support/fresh_case.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;
using testsupport::DeflatePeer;
using testsupport::InflatePeer;

constexpr char kOfferLine[] = "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";

nostr_ws_options_t compressed_options() {
  nostr_ws_options_t o{};
  o.size = sizeof o;
  o.compression = 1;
  return o;
}

Client connect_with(const ScriptedServer &server, const nostr_ws_options_t *options) {
  return Client(nostr_ws_connect_with_options(server.url("/").c_str(), options));
}

std::string rsv1_frame(std::uint8_t opcode, const std::string &payload, FrameOptions options = {}) {
  options.rsv = 4;
  return frame(opcode, payload, options);
}

// A correct 101 answer carrying the given extension header lines.

// ---- the offer --------------------------------------------------------------

TEST(CompressionOffer, RequestCarriesOneMoreHeaderOnlyWhenAsked) {
  struct Row {
    const char *name;
    bool use_options;
    nostr_ws_options_t options;
    bool offers;
  };
  nostr_ws_options_t off = compressed_options();
  off.compression = 0;
  const Row rows[] = {
      {"nostr_ws_connect", false, {}, false},
      {"null options", true, {}, false},
      {"compression off", true, off, false},
      {"compression on", true, compressed_options(), true},
  };
  std::string plain_request;
  for (const Row &row : rows) {
    ScriptedServer server({accept_handshake()});
    const bool null_options = row.use_options && row.options.size == 0;
    Client c = !row.use_options ? connect_to(server)
               : null_options   ? connect_with(server, nullptr)
                                : connect_with(server, &row.options);
    ASSERT_TRUE(c) << row.name;
    EXPECT_EQ(nostr_ws_is_compressed(c.get()), 0) << row.name;  // the server did not accept
    c.reset();
    ASSERT_TRUE(server.wait_done());
    std::string request = server.request();
    const size_t at = request.find(kOfferLine);
    EXPECT_EQ(at != std::string::npos, row.offers) << row.name;
    if (row.offers) {
      // The line sits right before the empty line; nothing else changes.
      EXPECT_EQ(at + strlen(kOfferLine) + 2, request.size());
      request.erase(at, strlen(kOfferLine));
    }
    // Every request is today's, apart from its key and the offer.
    request.replace(request.find(server.key()), server.key().size(), "KEY");
    const std::string port = std::to_string(server.port());
    request.replace(request.find(port), port.size(), "PORT");
    if (plain_request.empty()) {
      plain_request = request;
    }
    EXPECT_EQ(request, plain_request) << row.name;
  }
  EXPECT_EQ(nostr_ws_is_compressed(nullptr), -1);
}

TEST(CompressionOffer, OptionsSizeRule) {
  ScriptedServer server({accept_handshake()});
  nostr_ws_options_t small = compressed_options();
  small.size = offsetof(nostr_ws_options_t, ca_file);  // ca_file would lie outside it
  EXPECT_EQ(nostr_ws_connect_with_options(server.url("/").c_str(), &small), nullptr);
  EXPECT_EQ(nostr_ws_connect_with_options(nullptr, nullptr), nullptr);
  // A struct from a later version, larger than this one: accepted.
  struct Larger {
    nostr_ws_options_t known;
    long future_field;
  } larger{compressed_options(), 42};
  larger.known.size = sizeof larger;
  Client c = connect_with(server, &larger.known);
  EXPECT_TRUE(c);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.connection_count(), 1u);  // the refused call never connected
}

// ---- the answer -------------------------------------------------------------

TEST(CompressionAnswer, AcceptedRefusedOrAbsent) {
  struct Row {
    const char *name;
    std::string lines;
    int compressed;  // -1: the connect fails
  };
  const std::string h = "Sec-WebSocket-Extensions: ";
  const Row rows[] = {
      {"no extension header", "", 0},
      {"accepted", h + "permessage-deflate\r\n", 1},
      {"accepted with every parameter",
       h + "permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=9; "
           "client_max_window_bits=8\r\n",
       1},
      {"extension not offered", h + "permessage-deflate, x-other\r\n", -1},
      {"repeated parameter", h + "permessage-deflate; server_max_window_bits=9; server_max_window_bits=9\r\n", -1},
      {"value out of range", h + "permessage-deflate; client_max_window_bits=16\r\n", -1},
      {"leading zero", h + "permessage-deflate; server_max_window_bits=010\r\n", -1},
      {"unknown parameter", h + "permessage-deflate; level=9\r\n", -1},
      {"two acceptances", h + "permessage-deflate\r\n" + h + "permessage-deflate\r\n", -1},
  };
  const nostr_ws_options_t options = compressed_options();
  for (const Row &row : rows) {
    ScriptedServer server({answer_with(row.lines)});
    Client c = connect_with(server, &options);
    if (row.compressed < 0) {
      EXPECT_FALSE(c) << row.name;
    } else {
      ASSERT_TRUE(c) << row.name;
      EXPECT_EQ(nostr_ws_is_compressed(c.get()), row.compressed) << row.name;
    }
    c.reset();
    EXPECT_TRUE(server.wait_done()) << row.name;
  }
}

// RFC 6455 section 4.1: an answer naming an extension the client never
// offered fails the connect, with or without the options struct; a header
// that names none is harmless. The request itself is as it always was (see
// RequestCarriesOneMoreHeaderOnlyWhenAsked).
TEST(CompressionAnswer, UnofferedExtensionFailsTheConnect) {
  struct Row {
    const char *name;
    std::string lines;
    bool connects;
  };
  const Row rows[] = {
      {"permessage-deflate", "Sec-WebSocket-Extensions: permessage-deflate\r\n", false},
      {"with parameters", "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n", false},
      {"white space around the name", " sec-websocket-extensions \t: permessage-deflate\r\n", false},
      {"another extension", "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", false},
      {"an empty list", "Sec-WebSocket-Extensions: \r\n", true},
  };
  nostr_ws_options_t off = compressed_options();
  off.compression = 0;
  for (const Row &row : rows) {
    for (bool with_options : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (with_options ? ", compression 0" : ", nostr_ws_connect"));
      ScriptedServer server({answer_with(row.lines), send(rsv1_frame(kText, std::string(1, '\0')))});
      Client c = with_options ? connect_with(server, &off) : connect_to(server);
      EXPECT_EQ(static_cast<bool>(c), row.connects);
      c.reset();
      EXPECT_TRUE(server.wait_done());
    }
  }
}

// The servers are made in the fresh process, the one that connects: their
// ports are its arguments.
TEST(CompressionAnswer, RefusalIsDescribedOnStandardError) {
  if (fresh_case_args()) {
    ScriptedServer server({answer_with("Sec-WebSocket-Extensions: permessage-deflate; mystery\r\n")});
    const nostr_ws_options_t options = compressed_options();
    EXPECT_FALSE(connect_with(server, &options));
    ScriptedServer unoffered({answer_with("Sec-WebSocket-Extensions: permessage-deflate\r\n")});
    EXPECT_FALSE(connect_to(unoffered));
    fprintf(stderr, "ports %d %d\n", server.port(), unoffered.port());
    return;
  }
  const ProcessResult r = run_case_in_fresh_process(kDiagnosticsOn);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  int port = 0, unoffered_port = 0;
  const size_t at = r.err.find("ports ");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(sscanf(r.err.c_str() + at, "ports %d %d", &port, &unoffered_port), 2) << r.err;
  for (const int p : {port, unoffered_port}) {
    EXPECT_NE(r.err.find("[nostr_ws][connect] extension_refused host=127.0.0.1 port=" + std::to_string(p) + "\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(CompressionOffer, TooSmallOptionsAreDescribedOnStandardError) {
  if (fresh_case_args()) {
    nostr_ws_options_t small = compressed_options();
    small.size = offsetof(nostr_ws_options_t, ca_file);
    EXPECT_EQ(nostr_ws_connect_with_options("ws://127.0.0.1:1/", &small), nullptr);
    return;
  }
  const ProcessResult r = run_case_in_fresh_process(kDiagnosticsOn);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.err, "[nostr_ws][connect] options_refused size=" + std::to_string(offsetof(nostr_ws_options_t, ca_file)) +
                       " needed=" + std::to_string(offsetof(nostr_ws_options_t, ca_file) + sizeof(const char *)) +
                       "\n");
}

// ---- compressed messages from the server -------------------------------------

std::string relay_event(int i) {
  std::string id(64, '0');
  for (size_t k = 0; k < id.size(); ++k) {
    id[k] = "0123456789abcdef"[(static_cast<size_t>(i) * 7 + k * 13) % 16];
  }
  return R"(["EVENT","sub",{"id":")" + id + R"(","kind":1,"created_at":)" + std::to_string(1700000000 + i) +
         R"(,"content":"note )" + std::to_string(i) + R"( from the relay's stream"}])";
}

std::string extension_line(bool server_takeover, int server_bits) {
  std::string line = "Sec-WebSocket-Extensions: permessage-deflate";
  if (!server_takeover) {
    line += "; server_no_context_takeover";
  }
  if (server_bits != 15) {
    line += "; server_max_window_bits=" + std::to_string(server_bits);
  }
  return line + "\r\n";
}

struct Received {
  int result;
  std::string text;
  int cause;  // nostr_ws_last_failure after a failed call
};

// Connects with compression to a scripted server that accepts with `ext`
// and then sends `stream`; makes one receive per entry of `capacities`.
std::vector<Received> receive_all(const std::string &ext, const std::string &stream, std::vector<size_t> capacities,
                                  Split split = Split::whole(), int timeout_ms = 3000) {
  ScriptedServer server({answer_with(ext), send(stream).with_split(split), idle(5000)});
  const nostr_ws_options_t options = compressed_options();
  Client c = connect_with(server, &options);
  EXPECT_TRUE(c);
  std::vector<Received> out;
  if (!c) {
    return out;
  }
  EXPECT_EQ(nostr_ws_is_compressed(c.get()), 1);
  for (size_t capacity : capacities) {
    std::vector<char> buf(capacity + 1, '\x7f');
    const int r = nostr_ws_receive(c.get(), buf.data(), capacity, timeout_ms);
    EXPECT_EQ(buf[capacity], '\x7f') << "wrote past the capacity";
    out.push_back({r, r >= 0 ? std::string(buf.data(), static_cast<size_t>(r)) : "",
                   r < 0 ? nostr_ws_last_failure(c.get()) : NOSTR_WS_FAILURE_NONE});
    if (r >= 0) {
      EXPECT_EQ(buf[static_cast<size_t>(r)], '\0');
    }
  }
  return out;
}

TEST(CompressedReceive, TakeoverAndWindowsInAnySplit) {
  for (bool takeover : {true, false}) {
    for (int bits : {8, 15}) {
      for (Split split : {Split::whole(), Split::chunks(7, 0), Split::byte_by_byte(0)}) {
        SCOPED_TRACE(std::string(takeover ? "takeover" : "no takeover") + ", window " + std::to_string(bits) +
                     ", split " + std::to_string(split.chunk));
        DeflatePeer server(bits, takeover);
        std::string stream;
        std::vector<std::string> texts;
        for (int i = 0; i < 12; ++i) {
          texts.push_back(relay_event(i));
          stream += rsv1_frame(kText, server.compress(texts.back()));
        }
        texts.push_back("");  // an empty message is the single byte 00
        stream += rsv1_frame(kText, server.compress(""));
        texts.push_back("plain, RSV1 clear");
        stream += frame(kText, texts.back());
        const auto got =
            receive_all(extension_line(takeover, bits), stream, std::vector<size_t>(texts.size(), 1024), split);
        ASSERT_EQ(got.size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
          EXPECT_EQ(got[i].result, static_cast<int>(texts[i].size())) << i;
          EXPECT_EQ(got[i].text, texts[i]) << i;
        }
      }
    }
  }
}

TEST(CompressedReceive, FragmentedWithControlFramesBetweenAndMasked) {
  DeflatePeer server(15, true);
  const std::string text = relay_event(1) + relay_event(2);
  const std::string payload = server.compress(text);
  const size_t a = payload.size() / 3;
  const size_t b = 2 * payload.size() / 3;
  const std::string stream = rsv1_frame(kText, payload.substr(0, a), {.fin = false}) + frame(kPing, "abc") +
                             frame(kContinuation, payload.substr(a, b - a), {.fin = false, .masked = true}) +
                             frame(kPong, "x") + frame(kContinuation, payload.substr(b)) +
                             rsv1_frame(kText, server.compress(text), {.masked = true});
  ScriptedServer srv({answer_with(extension_line(true, 15)), send(stream).with_split(Split::chunks(5, 0)),
                      read_frames(1), idle(3000)});
  const nostr_ws_options_t options = compressed_options();
  Client c = connect_with(srv, &options);
  ASSERT_TRUE(c);
  std::vector<char> buf(4096);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 3000), static_cast<int>(text.size()));
  EXPECT_EQ(std::string(buf.data()), text);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 3000), static_cast<int>(text.size()));
  EXPECT_EQ(std::string(buf.data()), text);
  c.reset();
  ASSERT_TRUE(srv.wait_done());
  const auto frames = srv.client_frames();
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, kPong);
  EXPECT_EQ(frames[0].rsv, 0);  // control frames are never compressed
  EXPECT_EQ(frames[0].payload, "abc");
}

// capacity - 1 after inflating fits; one byte more is dropped, and the next
// message, which with takeover refers back into the dropped one, is right.
TEST(CompressedReceive, CapacityEdgeAfterInflating) {
  for (bool takeover : {true, false}) {
    for (bool fragmented : {false, true}) {
      SCOPED_TRACE(std::string(takeover ? "takeover" : "no takeover") + (fragmented ? ", fragmented" : ""));
      DeflatePeer server(15, takeover);
      auto message = [&](const std::string &text) {
        const std::string p = server.compress(text);
        if (!fragmented) {
          return rsv1_frame(kText, p);
        }
        return rsv1_frame(kText, p.substr(0, p.size() / 2), {.fin = false}) +
               frame(kContinuation, p.substr(p.size() / 2));
      };
      const std::string fits = std::string(199, 'a') + relay_event(3).substr(0, 100);  // 299 bytes
      const std::string over = fits + "b";
      const std::string next = over.substr(0, 250) + "!";
      std::string stream = message(fits);  // in this order: with takeover each refers to the one before
      stream += message(over);
      stream += message(next);
      const auto got = receive_all(extension_line(takeover, 15), stream, {300, 300, 300});
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0].result, 299);
      EXPECT_EQ(got[0].text, fits);
      EXPECT_EQ(got[1].result, -1);
      EXPECT_EQ(got[2].text, next);
    }
  }
}

// A dropped message is inflated to its end to keep the window in step, but
// only up to its budget (16 MiB here): one of 8 MiB is dropped and the next
// message is intact; 1 MiB that inflates to 1 GiB ends the stream after
// the budget, not after the whole gigabyte. Neither holds more than the
// inflater's own state.
TEST(CompressedReceive, BombIsDroppedWithinItsBudget) {
  for (const size_t inflated : {size_t{8} << 20, size_t{1} << 30}) {
    SCOPED_TRACE(inflated);
    const bool within_budget = inflated <= nostr_ws_detail::kDropBudgetFloor;
    DeflatePeer server(15, true);
    const std::string bomb = server.compress_zeros(inflated);
    const std::string next = relay_event(9);
    const std::string stream = rsv1_frame(kText, bomb.substr(0, 1000), {.fin = false}) +
                               frame(kContinuation, bomb.substr(1000)) + rsv1_frame(kText, server.compress(next));
    ScriptedServer srv({answer_with(extension_line(true, 15)), send(stream), idle(20000)});
    const nostr_ws_options_t options = compressed_options();
    Client c = connect_with(srv, &options);
    ASSERT_TRUE(c);
    std::vector<char> buf(65536);
    EXPECT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 10000), -1);
    EXPECT_LT(c.get()->pmd->zlib_bytes(), 64u * 1024);
    const int after = nostr_ws_receive(c.get(), buf.data(), buf.size(), 10000);
    if (within_budget) {
      EXPECT_EQ(after, static_cast<int>(next.size()));
      EXPECT_EQ(std::string(buf.data()), next);
    } else {
      EXPECT_EQ(after, -1);
      EXPECT_EQ(c.get()->read_side, nostr_ws_detail::ReadSide::kLost);
    }
  }
}

TEST(CompressedReceive, BrokenMessagesLeaveTheStreamFailing) {
  DeflatePeer server(15, true);
  const std::string ok = server.compress(relay_event(1));
  struct Row {
    const char *name;
    std::string stream;
    int first;
  };
  const std::string long_text = relay_event(2) + relay_event(3);
  const std::string cut = server.compress(long_text);
  DeflatePeer storing(15, true, /*level=*/0);
  const std::string stored = storing.compress(long_text);
  const std::string after = frame(kText, "after");
  const Row rows[] = {
      {"corrupt deflate data", rsv1_frame(kText, "\xff\xff\xff") + after, -1},
      {"a new message inside a compressed one",
       rsv1_frame(kText, ok.substr(0, 5), {.fin = false}) + frame(kText, "new") + after, -3},
      // Data that stops inside its last block: zlib reports no error.
      {"last block cut short", rsv1_frame(kText, cut.substr(0, cut.size() - 3)) + after, -1},
      {"last byte missing", rsv1_frame(kText, cut.substr(0, cut.size() - 1)) + after, -1},
      // The tail's four bytes taken as the last four of a stored block.
      {"stored block cut short", rsv1_frame(kText, stored.substr(0, stored.size() - 5)) + after, -1},
      {"an empty compressed payload", rsv1_frame(kText, "") + rsv1_frame(kText, server.compress("x")) + after, -1},
      // RSV1 on a control frame or a continuation fails the connection
      // (RFC 7692 section 6.1): the ping is not answered, the close frame
      // not taken, the text behind never returned.
      {"ping with RSV1", rsv1_frame(kPing, "pp") + after, -3},
      {"pong with RSV1", rsv1_frame(kPong, "pp") + after, -3},
      {"close with RSV1", rsv1_frame(kClose, "\x03\xe8") + after, -3},
      {"continuation with RSV1 in a compressed message",
       rsv1_frame(kText, ok.substr(0, 5), {.fin = false}) + rsv1_frame(kContinuation, ok.substr(5)) + after, -3},
      {"continuation with RSV1 in a plain message",
       frame(kText, "ab", {.fin = false}) + rsv1_frame(kContinuation, "cd") + after, -3},
      {"stray continuation with RSV1", rsv1_frame(kContinuation, "cd") + after, -3},
      {"ping with RSV1 between compressed fragments",
       rsv1_frame(kText, ok.substr(0, 5), {.fin = false}) + rsv1_frame(kPing, "pp") +
           frame(kContinuation, ok.substr(5)) + after,
       -3},
  };
  for (const Row &row : rows) {
    const auto got = receive_all(extension_line(true, 15), row.stream, {256, 256});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].result, row.first) << row.name;
    EXPECT_EQ(got[1].result, -1) << row.name;
  }
  // A compressed message inside an uncompressed one is refused as any new
  // message there is; it was never inflated, so the windows part.
  const auto inside = receive_all(
      extension_line(true, 15),
      frame(kText, "ab", {.fin = false}) + rsv1_frame(kText, ok) + rsv1_frame(kText, server.compress("a plain note")),
      {256, 256});
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0].result, -3);
  EXPECT_EQ(inside[1].result, -1);
}

// Deflate data cut inside its last block fails the stream however much room
// the call gives, also when the output that only the appended tail brings
// out is what overflows the room; sound data too large for the room is
// dropped with the stream kept. 633 "a" deflate to a literal and matches of
// 258 bytes; cut by 3 bytes, the data gives 518 of them, the tail 117 more.
TEST(CompressedReceive, CutDataFailsTheStreamWhateverTheRoom) {
  struct Row {
    const char *name;
    size_t cut;
    size_t capacity;
    int first;
    int cause;
  };
  const Row rows[] = {
      {"cut, the tail's output overflows", 3, 634, -1, NOSTR_WS_FAILURE_READ_OUT_OF_STEP},
      {"cut, the tail's output fills the room", 3, 636, -1, NOSTR_WS_FAILURE_READ_OUT_OF_STEP},
      {"cut, room to spare", 3, 4096, -1, NOSTR_WS_FAILURE_READ_OUT_OF_STEP},
      {"sound, one byte over", 0, 633, -1, NOSTR_WS_FAILURE_MESSAGE_TOO_LARGE},
      {"sound, fits", 0, 634, 633, NOSTR_WS_FAILURE_NONE},
  };
  const std::string text(633, 'a');
  for (bool takeover : {false, true}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.name) + (takeover ? ", takeover" : ", no takeover"));
      DeflatePeer server(15, takeover);
      const std::string data = server.compress(text);
      const std::string stream = rsv1_frame(kText, data.substr(0, data.size() - row.cut)) + frame(kText, "after");
      const auto got = receive_all(extension_line(takeover, 15), stream, {row.capacity, 256});
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].result, row.first);
      EXPECT_EQ(got[0].cause, row.cause);
      const bool kept = row.cause != NOSTR_WS_FAILURE_READ_OUT_OF_STEP;
      EXPECT_EQ(got[1].result, kept ? 5 : -1);
      if (row.first > 0) {
        EXPECT_EQ(got[0].text, text);
      }
    }
  }
}

// A timeout, or a close frame, between the fragments of a compressed
// message leaves the handle usable, as on a plain connection: the next call
// inflates the message's rest into scratch (keeping the window in step) and
// gives -3 for it, as for a stray continuation; the message after it, which
// refers back into the first, arrives intact. The harmless timeout's
// diagnostic does not report the stream lost.
TEST(CompressedReceive, MessageLeftByACallIsFinishedByTheNext) {
  if (const auto args = fresh_case_args()) {
    const bool close_between = args->at(0) == "close frame";
    DeflatePeer server(15, true);
    const std::string first = relay_event(5) + relay_event(6);
    const std::string next = relay_event(6) + relay_event(5);
    const std::string p = server.compress(first);
    const size_t a = p.size() / 3;
    std::string head = rsv1_frame(kText, p.substr(0, a), {.fin = false});
    if (close_between) {
      head += frame(kClose, "\x03\xe8");
    }
    const std::string rest = frame(kContinuation, p.substr(a, a), {.fin = false}) + frame(kPong, "pg") +
                             frame(kContinuation, p.substr(2 * a)) + rsv1_frame(kText, server.compress(next));
    ScriptedServer srv({answer_with(extension_line(true, 15)), send(head), pause(600), send(rest), idle(5000)});
    const nostr_ws_options_t options = compressed_options();
    Client c = connect_with(srv, &options);
    ASSERT_TRUE(c);
    std::vector<char> buf(4096);
    EXPECT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 200), close_between ? 2 : -1);
    // The pong between the rest's fragments is given, as it would be
    // outside a message; then the rest, then the next message.
    EXPECT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 3000), 10);
    EXPECT_STREQ(buf.data(), "__PONG__pg");
    EXPECT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 3000), NOSTR_WS_ERR_PROTOCOL);
    EXPECT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 3000), static_cast<int>(next.size()));
    EXPECT_EQ(std::string(buf.data()), next);
    EXPECT_EQ(c.get()->read_side, nostr_ws_detail::ReadSide::kInStep);
    return;
  }
  for (const char *between : {"timeout", "close frame"}) {
    SCOPED_TRACE(between);
    const ProcessResult r = run_case_in_fresh_process(kDiagnosticsOn, {between});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_NE(r.err.find("[nostr_ws][connect] tcp_connect_start"), std::string::npos) << "no lines at all: " << r.err;
    EXPECT_EQ(r.err.find("out_of_step"), std::string::npos) << r.err;
  }
}

// The call that began a compressed message owns its buffer only for the
// call: the rest, taken up by a later call with a buffer of its own, goes to
// scratch and never into the first buffer, whether the message had fitted so
// far or had already outgrown that buffer, with or without takeover.
TEST(CompressedReceive, RestOfAMessageNeverWritesIntoTheEarlierBuffer) {
  for (bool takeover : {true, false}) {
    for (size_t first_capacity : {size_t{4096}, size_t{64}}) {
      SCOPED_TRACE(std::string(takeover ? "takeover" : "no takeover") + ", first buffer " +
                   std::to_string(first_capacity));
      DeflatePeer server(15, takeover);
      const std::string text = relay_event(7) + relay_event(8);
      const std::string next = relay_event(8) + relay_event(7);
      const std::string p = server.compress(text);
      const size_t a = p.size() / 3;
      ScriptedServer srv(
          {answer_with(extension_line(takeover, 15)), send(rsv1_frame(kText, p.substr(0, a), {.fin = false})), hold(),
           send(frame(kContinuation, p.substr(a))), send(rsv1_frame(kText, server.compress(next))), idle(5000)});
      const nostr_ws_options_t options = compressed_options();
      Client c = connect_with(srv, &options);
      ASSERT_TRUE(c);
      std::vector<char> first(first_capacity, '\x7f');
      ASSERT_EQ(nostr_ws_receive(c.get(), first.data(), first.size(), 100), -1);
      ASSERT_EQ(nostr_ws_last_failure(c.get()), NOSTR_WS_FAILURE_TIMEOUT);
      const std::vector<char> after_first = first;
      srv.release();
      std::vector<char> second(4096);
      EXPECT_EQ(nostr_ws_receive(c.get(), second.data(), second.size(), 3000), NOSTR_WS_ERR_PROTOCOL);
      std::vector<char> third(4096);
      EXPECT_EQ(nostr_ws_receive(c.get(), third.data(), third.size(), 3000), static_cast<int>(next.size()));
      EXPECT_EQ(std::string(third.data()), next);
      EXPECT_TRUE(first == after_first) << "the rest was written into the first call's buffer";
    }
  }
}

TEST(CompressedReceive, RecvLineShowsTheInflatedText) {
  DeflatePeer server(15, true);
  const std::string text = relay_event(4);
  ScriptedServer srv(
      {answer_with(extension_line(true, 15)), send(rsv1_frame(kText, server.compress(text))), idle(3000)});
  const nostr_ws_options_t options = compressed_options();
  Client c = connect_with(srv, &options);
  ASSERT_TRUE(c);
  start_log_recording();
  std::vector<char> buf(1024);
  EXPECT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 3000), static_cast<int>(text.size()));
  ASSERT_EQ(recorded_log().size(), 1u);
  EXPECT_EQ(recorded_log()[0], "5|websocket|RECV 127.0.0.1:" + std::to_string(srv.port()) + ": " + text);
  nostr_set_log_callback(nullptr, nullptr);
}

// ---- compressed messages to the server ----------------------------------------

TEST(CompressedSend, TextsAreDeflatedAsTheAnswerSays) {
  struct Row {
    const char *name;
    std::string ext;
    bool takeover;
    bool compresses;
  };
  const std::string h = "Sec-WebSocket-Extensions: permessage-deflate";
  const Row rows[] = {
      {"takeover", h + "\r\n", true, true},
      {"client_no_context_takeover", h + "; client_no_context_takeover\r\n", false, true},
      {"client window 9", h + "; client_max_window_bits=9\r\n", true, true},
      {"client window 8: sent plainly", h + "; client_max_window_bits=8\r\n", true, false},
  };
  std::string noise(65535, '\0');
  uint32_t x = 7;
  for (char &ch : noise) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>('!' + (x >> 16) % 90);  // printable, little structure: the largest text
  }
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) {
      texts.push_back(relay_event(i));
    }
    texts.push_back("short");  // below the threshold: RSV1 clear
    texts.push_back(noise);
    ScriptedServer srv({answer_with(row.ext), read_frames(texts.size())});
    const nostr_ws_options_t options = compressed_options();
    Client c = connect_with(srv, &options);
    ASSERT_TRUE(c);
    start_log_recording();
    for (const std::string &t : texts) {
      EXPECT_EQ(nostr_ws_send_text(c.get(), t.c_str()), 0);
    }
    EXPECT_EQ(nostr_ws_send_text(c.get(), (noise + "x").c_str()), -1);  // the limit is on the text as given
    ASSERT_EQ(recorded_log().size(), texts.size());
    EXPECT_EQ(recorded_log()[0], "5|websocket|SEND 127.0.0.1:" + std::to_string(srv.port()) + ": " + texts[0]);
    nostr_set_log_callback(nullptr, nullptr);
    c.reset();
    ASSERT_TRUE(srv.wait_done());
    const auto frames = srv.client_frames();
    ASSERT_GE(frames.size(), texts.size());
    InflatePeer inflater(15, row.takeover);
    for (size_t i = 0; i < texts.size(); ++i) {
      const bool deflated = row.compresses && texts[i].size() >= 64;
      EXPECT_EQ(frames[i].rsv, deflated ? 4 : 0) << i;
      EXPECT_TRUE(frames[i].fin && frames[i].masked);
      EXPECT_EQ(deflated ? inflater.inflate(frames[i].payload) : frames[i].payload, texts[i]) << i;
    }
  }
}

// Text that deflate cannot shrink goes out plainly (RSV1 clear, the 16-bit
// length form), and the compressed text after it still inflates with the
// server's window: the compressor started afresh.
TEST(CompressedSend, IncompressibleTextGoesOutPlainAndTheNextIsCompressed) {
  ScriptedServer srv({answer_with("Sec-WebSocket-Extensions: permessage-deflate\r\n"), read_frames(3)});
  const nostr_ws_options_t options = compressed_options();
  Client c = connect_with(srv, &options);
  ASSERT_TRUE(c);
  // Bytes 1..255 without structure: no NUL, so the whole text is sent.
  std::string noise(65535, '\0');
  uint64_t x = 88172645463325252ull;
  for (char &ch : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(1 + x % 255);
  }
  const std::string before = std::string(200, 'a') + "before";
  const std::string after = std::string(200, 'a') + "after";
  EXPECT_EQ(nostr_ws_send_text(c.get(), before.c_str()), 0);
  EXPECT_EQ(nostr_ws_send_text(c.get(), noise.c_str()), 0);
  EXPECT_EQ(nostr_ws_send_text(c.get(), after.c_str()), 0);
  c.reset();
  ASSERT_TRUE(srv.wait_done());
  const auto frames = srv.client_frames();
  ASSERT_GE(frames.size(), 3u);
  InflatePeer inflater(15, true);
  EXPECT_EQ(frames[0].rsv, 4);
  EXPECT_EQ(inflater.inflate(frames[0].payload), before);
  EXPECT_EQ(frames[1].rsv, 0);
  EXPECT_EQ(frames[1].payload_length, 65535u);
  EXPECT_EQ(frames[1].header_length, 8u);
  EXPECT_EQ(frames[1].payload, noise);
  EXPECT_EQ(frames[2].rsv, 4);
  EXPECT_EQ(inflater.inflate(frames[2].payload), after);
}

}  // namespace
