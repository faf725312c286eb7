// Fuzz target: the relay's byte stream after the handshake.
//
// The input becomes a stream of server bytes (taken as they are, or built
// from compact frame descriptions so that long and lying frames are cheap to
// reach), split into pieces, and read with nostr_ws_receive until the stream
// is used up, with a capacity that changes from call to call. The stream is
// also cut into frames by an independent decoder (wslay's), with no
// read-ahead and no splitting, and every result is compared with what the
// documented receive rules make of those frames: so any frame boundary,
// opcode or payload byte the library gets wrong (the middle of a frame read
// as a header, a payload returned from the wrong place) shows as a
// difference. Besides: never more than capacity - 1 bytes, always
// NUL-terminated, every ping answered by its pong, and the close frame
// written at the end only while the handle is still connected.
//
// Input: byte 0 bit 0 picks built frames over raw bytes; byte 1 is the
// split selector; bytes 2 and 3 hold four capacity indexes (one nibble
// each); the rest is the stream or its frame descriptions.
//
// With byte 0 bit 2 set and bit 3 clear (a quarter of the inputs: such a
// run costs about three plain ones, since the test deflates what the
// library inflates) the connection has negotiated permessage-deflate, and
// the rest describes compressed messages instead (see run_compressed): each
// must come back inflated when it fits capacity - 1 and as -1 when not, with
// the stream and the inflater in step for the next one; optional raw bytes
// behind them may be anything, and then only the invariants are checked.
// Twists on single messages hold the fail-closed rules: a timeout between
// fragments, RSV1 on a ping or a continuation, deflate data cut short; and
// the client's own compressed texts, some of whose sends fail with nothing
// written, must all inflate on the server's side.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/stream_oracle.h"
#include "nostr_websocket/ws/permessage_deflate.h"
#include "tests/support/deflate_peer.h"
#include "tests/support/frames.h"

namespace {

using fuzzsupport::check;
using nostr_ws_detail::kOpClose;
using nostr_ws_detail::kOpPong;

constexpr size_t kCapacities[16] = {1, 2, 3, 9, 10, 16, 64, 126, 127, 200, 4096, 16385, 65536, 65545, 70000, 131072};
constexpr size_t kMaxBuiltStream = 1 << 17;
constexpr int kTimeoutMs = 1000;
constexpr size_t kMaxDeflatedText = 8 << 10;  // per run; zero runs reach further

// Payload bytes of built frames, as they stand in the stream, cut from a
// fixed pattern that looks like a text frame header every 8 bytes, so that
// a reader that loses its place finds plausible frames where there are
// none. Each states a 16-bit length of 24 to 31 KB, and read from any other
// place the pattern gives frames of about 100 bytes whose ends fall in
// changing places, so a stream read from the wrong place runs through few
// frames, not thousands. Masked frames carry the pattern as their masked
// bytes. kKey is the masking key.
constexpr char kKey[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
const std::string &pattern() {
  static const std::string p = [] {
    std::string made;
    const size_t n = 65535 + 256;
    for (size_t k = 0; k < n; ++k) {
      const size_t at = k % 8;
      made.push_back(at == 0   ? static_cast<char>(0x81)
                     : at == 1 ? static_cast<char>(126)
                               : static_cast<char>('a' + k % 26));
    }
    return made;
  }();
  return p;
}

// Frame descriptions, 4 bytes each:
//   b0: opcode (bits 0-3), FIN (bit 4), masked (bit 5), length form (bits 6-7:
//       shortest, 16-bit, 64-bit, or a header that states more than follows)
//   b1, b2: payload length, little-endian
//   b3: where the payload starts in the pattern; for the lying form also
//       which length is stated
void build_stream(std::string_view desc, std::string &out) {
  for (size_t i = 0; i + 4 <= desc.size(); i += 4) {
    const auto b0 = static_cast<uint8_t>(desc[i]);
    const size_t len = static_cast<uint8_t>(desc[i + 1]) | static_cast<size_t>(static_cast<uint8_t>(desc[i + 2])) << 8;
    if (out.size() + len + 14 > kMaxBuiltStream) {
      break;
    }
    const auto fill = static_cast<uint8_t>(desc[i + 3]);
    const unsigned form = b0 >> 6;
    const bool masked = (b0 & 0x20) != 0;
    uint64_t stated = len;
    if (form == 3) {
      static constexpr uint64_t kLies[4] = {1, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x100000000ull};
      stated = (fill & 3) == 0 ? len + 1 + (fill >> 2) : kLies[fill & 3];
    }
    out.push_back(static_cast<char>((b0 & 0x10 ? 0x80 : 0) | (b0 & 0x0F)));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (form == 0 && stated <= 125) {
      out.push_back(static_cast<char>(mask_bit | static_cast<char>(stated)));
    } else if ((form == 0 || form == 1) && stated <= 0xFFFF) {
      out.push_back(static_cast<char>(mask_bit | 126));
      out.push_back(static_cast<char>(stated >> 8));
      out.push_back(static_cast<char>(stated));
    } else {
      out.push_back(static_cast<char>(mask_bit | 127));
      for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(stated >> shift));
      }
    }
    if (masked) {
      out.append(kKey, 4);
    }
    out.append(pattern(), fill, len);
  }
}

// The receive buffers, one per capacity, each exactly that long so that a
// write past the end is caught; made once for the whole run.
char *buffer_for(size_t index) {
  static const std::vector<std::unique_ptr<char[]>> buffers = [] {
    std::vector<std::unique_ptr<char[]>> made;
    for (size_t capacity : kCapacities) {
      made.push_back(std::make_unique<char[]>(capacity));
    }
    return made;
  }();
  return buffers[index].get();
}

// ---- compressed messages

// What a compressed message does besides arriving.
enum class Twist {
  kNone,
  kStall,             // a read times out after its first fragment (and the ping behind it)
  kRsv1Ping,          // a ping with RSV1 follows its first fragment: the stream fails
  kRsv1Continuation,  // its second fragment has RSV1: the stream fails
  kTruncated,         // its deflate data lacks its last bytes
};

struct CompressedMessage {
  std::string text;
  size_t ping_len;  // of the ping between its first two fragments; 0 for none
  Twist twist;
};

// A message with a failing twist is the last one; this text follows it, so
// that a stream that failed is seen to give nothing more.
constexpr std::string_view kAfterBroken = "after";

// After the 4 header bytes:
//   p: bit 0 server_no_context_takeover, bits 1-3 the server's window bits
//      (8 + value, 15 at most), bit 4: the bytes behind the messages are raw,
//      bit 5: the client sends a text after each receive, and bits 6-7 pick
//      which of those sends fail having written nothing (one in 2 + value)
//   then messages, 4 bytes each, until a raw tail or the end:
//   b0: fragments (1 + bits 0-1), a ping between the first two (bit 2),
//       masked frames (bit 3), ended by a final block (bit 4), sent
//       uncompressed (bit 5), zeros instead of the pattern (bit 6: a long
//       run, the length times 4), a twist (bit 7, without a raw tail; b3's
//       low 2 bits pick it: stall, RSV1 ping, RSV1 continuation, truncated
//       by 1 to 4 bytes as bits 2-3 say)
//   b1, b2: text length, little-endian; b3: offset into the pattern
// Returns whether raw bytes follow the messages.
bool build_compressed(fuzzsupport::Reader &in, fuzzsupport::Feed &feed, std::vector<CompressedMessage> &messages,
                      std::vector<std::string> &pings, nostr_ws_detail::DeflateParams &params, uint8_t &p) {
  std::string &stream = feed.stream;
  p = in.byte();
  params.server_no_context_takeover = (p & 1) != 0;
  params.server_max_window_bits = std::min(15, 8 + ((p >> 1) & 7));
  // One peer per setting, made once and reset for each run.
  static std::unique_ptr<testsupport::DeflatePeer> peers[8][2];
  auto &peer = peers[params.server_max_window_bits - 8][params.server_no_context_takeover ? 1 : 0];
  if (!peer) {
    peer = std::make_unique<testsupport::DeflatePeer>(params.server_max_window_bits, !params.server_no_context_takeover,
                                                      1);
  }
  peer->reset();
  testsupport::DeflatePeer &server = *peer;
  const bool raw_tail = (p & 0x10) != 0;
  const std::string_view rest = in.rest();
  size_t at = 0;
  size_t plain_bytes = 0;  // what the peer deflates, bounded so that a run stays quick
  for (; at + 4 <= rest.size() && stream.size() < kMaxBuiltStream && plain_bytes < kMaxDeflatedText; at += 4) {
    const auto b0 = static_cast<uint8_t>(rest[at]);
    if (raw_tail && (b0 & 0x80)) {
      break;  // the rest is raw
    }
    size_t len = static_cast<uint8_t>(rest[at + 1]) | static_cast<size_t>(static_cast<uint8_t>(rest[at + 2])) << 8;
    const auto b3 = static_cast<uint8_t>(rest[at + 3]);
    const bool zeros = (b0 & 0x40) != 0;
    if (zeros) {
      len *= 4;
    }
    plain_bytes += len;
    const std::string text = zeros ? std::string(len, '\0') : pattern().substr(b3, len);
    const bool plain = (b0 & 0x20) != 0;
    const Twist twist = (b0 & 0x80) == 0 || plain ? Twist::kNone : static_cast<Twist>(1 + (b3 & 3));
    std::string payload = plain ? text : server.compress(text, (b0 & 0x10) != 0);
    if (twist == Twist::kTruncated) {
      // Cut with substr, not resize: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
      payload = payload.substr(0, payload.size() - std::min<size_t>(payload.size(), 1 + ((b3 >> 2) & 3)));
    }
    // A twist between fragments needs two of them.
    const size_t wanted = std::max<size_t>(1 + (b0 & 3), twist == Twist::kNone || twist == Twist::kTruncated ? 1 : 2);
    const size_t fragments = std::min<size_t>(wanted, payload.size() + (twist == Twist::kNone ? 1 : 2));
    size_t ping_len = 0;
    testsupport::FrameOptions options{.masked = (b0 & 8) != 0};
    for (size_t f = 0; f < fragments; ++f) {
      const size_t from = payload.size() * f / fragments;
      const size_t to = payload.size() * (f + 1) / fragments;
      options.fin = f + 1 == fragments;
      options.rsv = (f == 0 && !plain) || (f == 1 && twist == Twist::kRsv1Continuation) ? 4 : 0;
      stream += testsupport::frame(f == 0 ? testsupport::kText : testsupport::kContinuation,
                                   std::string_view(payload).substr(from, to - from), options);
      if (f == 0 && fragments > 1 && (b0 & 4)) {
        // Appended, not "p" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
        std::string name(1, 'p');
        name += std::to_string(pings.size());
        pings.push_back(std::move(name));
        stream += testsupport::frame(testsupport::kPing, pings.back());
        ping_len = pings.back().size();
      }
      if (f == 0 && twist == Twist::kStall) {
        feed.stalls.push_back(stream.size());
      }
      if (f == 0 && twist == Twist::kRsv1Ping) {
        stream += testsupport::frame(testsupport::kPing, "bad", {.rsv = 4});  // never answered
      }
    }
    messages.push_back({text, ping_len, twist});
    if (twist != Twist::kNone && twist != Twist::kStall) {
      stream += testsupport::frame(testsupport::kText, kAfterBroken);
      break;
    }
  }
  if (raw_tail && at < rest.size()) {
    stream += rest.substr(at);
  }
  return raw_tail;
}

// Texts the client sends on a compressed connection: long enough to be
// deflated, and referring back into the ones before, so that a compressor
// whose window took in a text that never left makes the server's inflater
// read wrong text.
std::string client_text(size_t i) {
  return R"(["REQ","sub",{"kinds":[1],"limit":)" + std::to_string(i) + R"(,"authors":[")" + std::string(64, 'a') +
         R"(",")" + std::string(64, 'b') + R"("]}])";
}

void run_compressed(fuzzsupport::Reader &in, uint8_t split, const size_t (&capacity_index)[4]) {
  static fuzzsupport::Feed feed;
  feed.reset();
  std::vector<CompressedMessage> messages;
  std::vector<std::string> pings;
  nostr_ws_detail::DeflateParams params;
  uint8_t p = 0;
  const bool raw_tail = build_compressed(in, feed, messages, pings, params, p);
  feed.split(split);
  nostr_ws_client *client = fuzzsupport::make_client(feed, NOSTR_WS_CONNECTED);
  client->pmd = nostr_ws_detail::pmd_create(params);
  check(client->pmd != nullptr, "inflater");
  client->read_extended = true;  // as the handshake sets it beside the inflater
  const bool sends = (p & 0x20) != 0;
  const size_t failing_send = 2 + (p >> 6);
  std::vector<std::string> texts_sent;
  size_t sends_made = 0;

  size_t message = 0;
  bool second_call = false;  // the call after a twist's first
  bool lost = false;
  bool after_seen = false;
  for (size_t call = 0;; ++call) {
    check(call < 4 * feed.stream.size() + 8, "calls bounded by the stream", static_cast<long>(call));
    const size_t capacity = kCapacities[capacity_index[call % 4]];
    char *buffer = buffer_for(capacity_index[call % 4]);
    const size_t taken_before = feed.taken;
    const int got = nostr_ws_receive(client, buffer, capacity, kTimeoutMs);
    if (got >= 0) {
      check(static_cast<size_t>(got) <= capacity - 1, "at most capacity - 1 bytes", got, static_cast<long>(capacity));
      check(buffer[static_cast<size_t>(got)] == '\0', "NUL-terminated", got);
    }
    if (sends) {
      feed.fail_next_send = sends_made++ % failing_send == 0;
      const std::string text = client_text(sends_made);
      if (nostr_ws_send_text(client, text.c_str()) == 0) {
        texts_sent.push_back(text);
      }
      feed.fail_next_send = false;
    }
    if (lost) {
      check(got == -1, "nothing once the stream failed", got);
      break;
    }
    if (message < messages.size()) {
      const CompressedMessage &m = messages[message];
      // A ping between the fragments that does not fit the buffer (nor the
      // control area) is drained unanswered, and the message goes with it.
      const bool ping_fits = m.ping_len <= std::min<size_t>(capacity - 1, 125);
      const bool fits = m.text.size() <= capacity - 1 && ping_fits;
      auto check_message = [&] {
        if (fits) {
          check(got == static_cast<int>(m.text.size()), "compressed message length", got,
                static_cast<long>(m.text.size()));
          check(std::string_view(buffer, m.text.size()) == m.text, "compressed message bytes", static_cast<long>(call));
        } else {
          check(got == -1, "a message beyond capacity - 1, or with a ping too large, is dropped", got,
                static_cast<long>(m.text.size()));
        }
      };
      switch (m.twist) {
        case Twist::kNone:
          check_message();
          ++message;
          break;
        case Twist::kStall:
          // The timeout leaves the stream in step; the next call inflates
          // the message's rest and gives -3, as for a stray continuation.
          check(got == (second_call ? NOSTR_WS_ERR_PROTOCOL : -1), "a message cut by a timeout", got);
          check(client->read_side != nostr_ws_detail::ReadSide::kLost, "a timeout keeps the stream");
          message += second_call ? 1 : 0;
          second_call = !second_call;
          break;
        case Twist::kRsv1Ping:
        case Twist::kRsv1Continuation:
          check(got == NOSTR_WS_ERR_PROTOCOL, "RSV1 where it may not be", got);
          lost = true;
          break;
        case Twist::kTruncated:
          // Refused with the stream failing, or, when what is left still
          // ends where a message must, the message itself; never other bytes.
          if (client->read_side == nostr_ws_detail::ReadSide::kLost) {
            check(got == -1, "truncated deflate data", got);
            lost = true;
          } else {
            check_message();
            ++message;
          }
          break;
      }
      continue;
    }
    if (!messages.empty() && messages.back().twist == Twist::kTruncated && !after_seen) {
      const int after = kAfterBroken.size() <= capacity - 1 ? static_cast<int>(kAfterBroken.size()) : -1;
      check(got == after, "the text after a message that ended in step", got);
      after_seen = true;
      continue;  // then the end
    }
    // Done at the end of the stream, or once a failed call read nothing (the
    // handle has given the stream up).
    if (!raw_tail || (got < 0 && (feed.taken == feed.stream.size() || feed.taken == taken_before))) {
      if (!raw_tail) {
        check(got == -1, "nothing after the last message", got);
      }
      break;
    }
  }
  const bool connected_at_close = nostr_ws_get_state(client) == NOSTR_WS_CONNECTED;
  check(nostr_ws_close(client) == 0, "close");
  fuzzsupport::end_feed(feed);
  // Pings are answered in order; one too large for a tiny buffer is drained
  // unanswered, as on any connection. Every text the client sent inflates,
  // in order, to what it sent.
  auto sent = fuzzsupport::parse_client_frames(feed.client_bytes);
  if (connected_at_close) {
    check(!sent.empty() && sent.back().opcode == kOpClose, "close frame at the end");
    sent.pop_back();
  }
  size_t next_ping = 0;
  size_t next_text = 0;
  testsupport::InflatePeer server(15, true);
  for (const fuzzsupport::ClientFrame &f : sent) {
    if (f.opcode == testsupport::kText) {
      check(next_text < texts_sent.size(), "only texts that were reported sent");
      std::string text = f.payload;
      if (f.deflated) {
        try {
          text = server.inflate(f.payload);
        } catch (const std::runtime_error &) {
          check(false, "a sent text is valid deflate data", static_cast<long>(next_text));
        }
      }
      check(text == texts_sent[next_text], "a sent text inflates to itself", static_cast<long>(next_text));
      ++next_text;
      continue;
    }
    if (raw_tail) {
      continue;  // the raw bytes may hold pings of their own
    }
    check(f.opcode == kOpPong, "only pongs and texts before the close");
    while (next_ping < pings.size() && pings[next_ping] != f.payload) {
      ++next_ping;
    }
    check(next_ping < pings.size(), "pong echoes a ping, in order");
    ++next_ping;
  }
  check(next_text == texts_sent.size(), "every text reported sent was written", static_cast<long>(next_text));
}

void log_sink(int level, const char *tag, const char *message, void *) {
  check(level == 5 && tag != nullptr && message != nullptr, "log line");
  check(strlen(message) <= 4095, "log line length", static_cast<long>(strlen(message)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzsupport::Reader in{data, size};
  const uint8_t mode = in.byte();
  const uint8_t split = in.byte();
  const uint8_t caps_lo = in.byte();
  const uint8_t caps_hi = in.byte();
  const size_t capacity_index[4] = {size_t{caps_lo} & 15, size_t{caps_lo} >> 4, size_t{caps_hi} & 15,
                                    size_t{caps_hi} >> 4};
  if (mode & 2) {
    nostr_set_log_level(5);
    nostr_set_log_callback(log_sink, nullptr);
  } else {
    nostr_set_log_callback(nullptr, nullptr);
  }

  if ((mode & 0x0C) == 0x04) {
    run_compressed(in, split, capacity_index);
    return 0;
  }
  // Made once: with the sanitizers, buffers of this size made afresh in
  // every run cost more than the run's own work.
  static fuzzsupport::Feed feed;
  static streamoracle::WireStream wire;
  feed.reset();
  if (mode & 1) {
    build_stream(in.rest(), feed.stream);
  } else {
    feed.stream = in.rest();
  }
  feed.split(split);
  streamoracle::decode_stream(feed.stream, wire);
  streamoracle::Expected expected(wire);
  nostr_ws_client *client = fuzzsupport::make_client(feed, NOSTR_WS_CONNECTED);

  // Read until every frame has been accounted for and the library says so
  // too; a last call checks that the end stays the end.
  for (size_t call = 0;; ++call) {
    check(call < 4 * feed.stream.size() + 8, "calls bounded by the stream", static_cast<long>(call));
    const bool was_finished = expected.finished();
    const size_t capacity = kCapacities[capacity_index[call % 4]];
    char *buffer = buffer_for(capacity_index[call % 4]);
    const int got = nostr_ws_receive(client, buffer, capacity, kTimeoutMs);
    const streamoracle::Outcome want = expected.receive(capacity);
    check(got == want.result, "result", got, want.result);
    if (got >= 0) {
      check(static_cast<size_t>(got) <= capacity - 1, "at most capacity - 1 bytes", got, static_cast<long>(capacity));
      check(buffer[static_cast<size_t>(got)] == '\0', "NUL-terminated", got);
      check(std::string_view(buffer, static_cast<size_t>(got)) == want.data, "message bytes", got);
    }
    check(nostr_ws_get_state(client) == expected.state(), "state", nostr_ws_get_state(client), expected.state());
    if (was_finished) {
      break;
    }
  }

  const bool connected_at_close = nostr_ws_get_state(client) == NOSTR_WS_CONNECTED;
  check(nostr_ws_close(client) == 0, "close");
  fuzzsupport::end_feed(feed);

  const auto sent = fuzzsupport::parse_client_frames(feed.client_bytes);
  const auto &pongs = expected.pongs();
  check(sent.size() == pongs.size() + (connected_at_close ? 1 : 0), "frames written", static_cast<long>(sent.size()),
        static_cast<long>(pongs.size()));
  for (size_t i = 0; i < pongs.size(); ++i) {
    check(sent[i].opcode == kOpPong && sent[i].payload == pongs[i] && !sent[i].deflated, "pong echoes its ping",
          static_cast<long>(i));
  }
  if (connected_at_close) {
    check(sent.back().opcode == kOpClose && sent.back().payload.empty(), "close frame at the end");
  }
  return 0;
}
