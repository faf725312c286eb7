// Shared pieces of the fuzz targets: a client record built by hand, and a
// transport that serves the peer's bytes from memory in a chosen split.
//
// The record is the library's own, and every call the targets make is the
// library's own code; only the transport under the frame reader, the
// writer and the handshake is replaced. Its recv takes the next piece of
// the peer's bytes on every call and hands out at most what the caller has
// room for, so a read sees what a socket fed one piece per read would hold;
// once every piece is out, the stream ends. A read at a stall offset, with
// everything before it taken, times out once, as a quiet socket would. Its
// send keeps every byte the client writes, or fails having written nothing
// when told to, as a send that timed out on a full socket does. No system call, no wait: a run costs only the library's
// work and the checks.
#ifndef NOSTR_WS_FUZZ_FUZZ_SUPPORT_H
#define NOSTR_WS_FUZZ_FUZZ_SUPPORT_H

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nostr_websocket/client.h"
#include "nostr_websocket/http/handshake.h"
#include "nostr_websocket/transport.h"
#include "nostr_websocket/url.h"
#include "nostr_websocket/ws/frame.h"
#include "tests/support/frames.h"

namespace fuzzsupport {

// A failed check: print it and abort, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char *what, long a = 0, long b = 0) {
  fprintf(stderr, "fuzz check failed: %s (%ld, %ld)\n", what, a, b);
  abort();
}
inline void check(bool ok, const char *what, long a = 0, long b = 0) {
  if (!ok) {
    fail(what, a, b);
  }
}

// Reads the fuzz input front to back; past the end every byte reads as 0.
struct Reader {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::string_view rest() {
    std::string_view r(reinterpret_cast<const char *>(data) + pos, size - pos);
    pos = size;
    return r;
  }
};

// ASCII letters in lower case, for header names.
inline std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Piece sizes for the peer's bytes, into `sizes`. The selector byte picks
// the kind in its low 3 bits and a parameter in the high 5.
inline void split_sizes(size_t total, uint8_t selector, std::vector<size_t> &sizes) {
  const unsigned kind = selector & 7;
  const unsigned param = selector >> 3;
  sizes.clear();
  if (total == 0) {
    return;
  }
  // Small pieces for long streams would only make runs slow.
  const size_t floor = total / 1000 + 1;
  uint32_t state = 0x9E3779B9u ^ (param * 0x85EBCA6Bu) ^ static_cast<uint32_t>(total);
  auto next_random = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  static constexpr size_t kRandomMax[] = {7, 300, 20000, 70000};
  size_t left = total;
  while (left > 0) {
    size_t n;
    switch (kind) {
      case 0:
        n = left;
        break;
      case 1:
        n = 1;
        break;
      case 2:
        n = param + 1;
        break;
      case 3:
        n = (param + 1) * 97;
        break;
      default:
        n = 1 + next_random() % kRandomMax[kind - 4];
        break;
    }
    n = n < floor ? floor : n;
    n = n > left ? left : n;
    sizes.push_back(n);
    left -= n;
  }
}

// The peer: the bytes it sends, in pieces, and what the client wrote to it.
// A feed can serve run after run (reset between them), so that its buffers
// are made once.
struct Feed {
  std::string stream;          // every byte the peer sends
  std::vector<size_t> pieces;  // in order, summing to stream.size()
  size_t next_piece = 0;
  size_t arrived = 0;  // bytes of stream that have come in so far
  size_t taken = 0;    // bytes of stream the client has read
  bool closed = false;
  std::string client_bytes;    // everything the client sent
  std::vector<size_t> stalls;  // stream offsets, ascending, where one read times out
  size_t next_stall = 0;
  bool fail_next_send = false;

  void reset() {
    stream.clear();
    pieces.clear();
    next_piece = arrived = taken = 0;
    closed = false;
    client_bytes.clear();
    stalls.clear();
    next_stall = 0;
    fail_next_send = false;
  }
  // Cuts the stream into pieces as the selector byte says, with a piece
  // ending at each stall.
  void split(uint8_t selector) {
    split_sizes(stream.size(), selector, pieces);
    size_t end = 0;
    size_t s = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      while (s < stalls.size() && stalls[s] <= end) {
        ++s;
      }
      if (s < stalls.size() && stalls[s] < end + pieces[i]) {
        const size_t first = stalls[s] - end;
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, pieces[i] - first);
        pieces[i] = first;
      }
      end += pieces[i];
    }
  }
  // True when this read is to time out.
  bool stalls_now() {
    if (next_stall < stalls.size() && taken == arrived && taken == stalls[next_stall]) {
      ++next_stall;
      return true;
    }
    return false;
  }

  // One read: the next piece comes in, then the reader takes what it has
  // room for; 0 once everything has come in and been taken. Nothing behind
  // a stall comes in before the stall's timeout, whatever the reader's
  // read sizes, as on a quiet socket.
  size_t read(void *buf, size_t cap) {
    const bool held_back = next_stall < stalls.size() && arrived == stalls[next_stall];
    if (next_piece < pieces.size() && !held_back) {
      arrived += pieces[next_piece++];
    }
    const size_t n = std::min(cap, arrived - taken);
    memcpy(buf, stream.data() + taken, n);
    taken += n;
    return n;
  }
};

inline Feed *current_feed = nullptr;

inline int feed_connect(nostr_ws_detail::transport_ctx_t *, const nostr_ws_detail::ConnectParams &) {
  return -1;
}
inline int feed_send(nostr_ws_detail::transport_ctx_t *, const void *data, size_t len, int) {
  if (current_feed == nullptr || current_feed->closed || len > INT_MAX) {
    return -1;
  }
  if (current_feed->fail_next_send) {
    current_feed->fail_next_send = false;
    errno = EAGAIN;
    return -1;
  }
  current_feed->client_bytes.append(static_cast<const char *>(data), len);
  return static_cast<int>(len);
}
inline int feed_recv(nostr_ws_detail::transport_ctx_t *, void *buf, size_t cap, int) {
  if (current_feed == nullptr || current_feed->closed) {
    return -1;
  }
  if (current_feed->stalls_now()) {
    errno = EAGAIN;
    return -1;
  }
  return static_cast<int>(current_feed->read(buf, std::min<size_t>(cap, INT_MAX)));
}
inline int feed_close(nostr_ws_detail::transport_ctx_t *) {
  if (current_feed != nullptr) {
    current_feed->closed = true;
  }
  return 0;
}
inline void feed_cleanup(nostr_ws_detail::transport_ctx_t *ctx) {
  (void)feed_close(ctx);
}

inline void feed_release_idle(nostr_ws_detail::transport_ctx_t *) {}

inline constexpr nostr_ws_detail::transport_ops_t kFeedTransport = {
    .connect = feed_connect,
    .send = feed_send,
    .recv = feed_recv,
    .release_idle = feed_release_idle,
    .close = feed_close,
    .cleanup = feed_cleanup,
};

inline char *copy_string(const char *s) {
  const size_t n = strlen(s) + 1;
  char *copy = static_cast<char *>(malloc(n));
  check(copy != nullptr, "malloc");
  memcpy(copy, s, n);
  return copy;
}

// A client record as nostr_ws_connect leaves it, with the feed as its
// peer. nostr_ws_close releases the record.
inline nostr_ws_client *make_client(Feed &feed, int state, const char *host = "relay.invalid", int port = 80) {
  auto *client = static_cast<nostr_ws_client *>(calloc(1, sizeof(nostr_ws_client)));
  check(client != nullptr, "calloc");
  client->state = state;
  client->host = copy_string(host);
  client->port = port;
  client->path = copy_string("/");
  client->timeout_ms = 1000;
  client->transport = &kFeedTransport;
  nostr_ws_detail::transport_ctx_clear(client->transport_ctx);
  client->mask_pool_pos = nostr_ws_detail::kMaskPoolBytes;
  current_feed = &feed;
  return client;
}

// Runs the opening handshake on a client from make_client, with the
// parameters of a plain connect.
inline int perform_handshake(nostr_ws_client *client, const char *key) {
  nostr_ws_detail::ConnectReport report(nullptr);
  const nostr_ws_detail::ConnectParams params{.host = client->host, .port = client->port, .report = &report};
  return nostr_ws_detail::ws_perform_handshake(client, key, params);
}

inline void end_feed(Feed &) {
  current_feed = nullptr;
}

// One frame as the client writes it: final, masked, shortest length form;
// RSV1 only on a text deflated on a compressed connection.
struct ClientFrame {
  int opcode;
  std::string payload;  // unmasked
  bool deflated;
};

// Parses everything the client sent as client frames; a byte that breaks
// the writer's rules fails the run.
inline std::vector<ClientFrame> parse_client_frames(std::string_view bytes) {
  std::string rest;
  std::vector<testsupport::ParsedFrame> parsed = testsupport::parse_frames(bytes, &rest);
  check(rest.empty(), "client frame: cut short", static_cast<long>(rest.size()));
  std::vector<ClientFrame> frames;
  for (testsupport::ParsedFrame &f : parsed) {
    check(f.fin && (f.rsv == 0 || (f.rsv == 4 && f.opcode == testsupport::kText)),
          "client frame: FIN set, RSV clear but RSV1 on a text", f.rsv);
    check(f.masked, "client frame: masked");
    check(f.payload_length <= nostr_ws_detail::kMaxFramePayload, "client frame: no 64-bit length",
          static_cast<long>(f.payload_length));
    check(f.header_length == testsupport::shortest_header_length(f.payload_length, true),
          "client frame: shortest length form", static_cast<long>(f.payload_length));
    frames.push_back({f.opcode, std::move(f.payload), f.rsv == 4});
  }
  return frames;
}

}  // namespace fuzzsupport

#endif  // NOSTR_WS_FUZZ_FUZZ_SUPPORT_H
