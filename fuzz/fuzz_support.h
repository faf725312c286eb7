// Shared pieces of the fuzz targets: a client record built by hand on one
// end of a socket pair, and a transport that feeds the other end from the
// fuzz input in a chosen split.
//
// The client's reads and writes still go through the TCP transport's own
// recv and send on a real socket. The feeding transport only decides when
// the next piece of the peer's bytes enters the socket: one piece before
// each read, and the end of the stream (shutdown) once all are in. That
// keeps every run deterministic and free of waits, whatever the split.
#ifndef NOSTR_WS_FUZZ_FUZZ_SUPPORT_H
#define NOSTR_WS_FUZZ_FUZZ_SUPPORT_H

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nostr_websocket/client.h"
#include "nostr_websocket/frame.h"
#include "nostr_websocket/handshake.h"
#include "nostr_websocket/transport.h"
#include "nostr_websocket/url.h"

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

// Piece sizes for the peer's bytes. The selector byte picks the kind in its
// low 3 bits and a parameter in the high 5.
inline std::vector<size_t> split_sizes(size_t total, uint8_t selector) {
  const unsigned kind = selector & 7;
  const unsigned param = selector >> 3;
  std::vector<size_t> sizes;
  if (total == 0) {
    return sizes;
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
  return sizes;
}

// The peer's side of the socket pair, and what the client wrote to it.
struct Feed {
  int peer = -1;
  std::string stream;          // every byte the peer will send
  std::vector<size_t> pieces;  // in order, summing to stream.size()
  size_t next_piece = 0;
  size_t target = 0;   // end of the pieces taken so far
  size_t written = 0;  // bytes of stream in the socket so far
  bool ended = false;
  std::string client_bytes;  // everything the client sent

  void drain_client_bytes() {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        return;
      }
      client_bytes.append(buf, static_cast<size_t>(n));
    }
  }

  // Puts the next piece into the socket (the rest of the last one first,
  // when the socket was full), or ends the stream once everything is in.
  void push() {
    if (ended) {
      return;
    }
    if (written == target && next_piece < pieces.size()) {
      target += pieces[next_piece++];
    }
    if (written < target) {
      ssize_t n = send(peer, stream.data() + written, target - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<size_t>(n);
      }
      return;
    }
    shutdown(peer, SHUT_WR);
    ended = true;
  }
};

inline Feed *current_feed = nullptr;

inline int feed_connect(nostr_ws_detail::transport_ctx_t *, const char *, int) {
  return -1;
}
inline int feed_send(nostr_ws_detail::transport_ctx_t *ctx, const void *data, size_t len) {
  int n = nostr_ws_detail::tcp_transport_ops.send(ctx, data, len);
  current_feed->drain_client_bytes();
  return n;
}
inline int feed_recv(nostr_ws_detail::transport_ctx_t *ctx, void *buf, size_t cap, int timeout_ms) {
  current_feed->push();
  return nostr_ws_detail::tcp_transport_ops.recv(ctx, buf, cap, timeout_ms);
}
inline int feed_close(nostr_ws_detail::transport_ctx_t *ctx) {
  if (current_feed != nullptr) {
    current_feed->drain_client_bytes();
  }
  return nostr_ws_detail::tcp_transport_ops.close(ctx);
}
inline void feed_cleanup(nostr_ws_detail::transport_ctx_t *ctx) {
  nostr_ws_detail::tcp_transport_ops.cleanup(ctx);
}

inline constexpr nostr_ws_detail::transport_ops_t kFeedTransport = {
    .connect = feed_connect,
    .send = feed_send,
    .recv = feed_recv,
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

// A client record as nostr_ws_connect leaves it, on one end of a new socket
// pair; the feed gets the other end. nostr_ws_close releases the record.
inline nostr_ws_client *make_client(Feed &feed, int state, const char *host = "relay.invalid", int port = 80) {
  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair", errno);
  auto *client = static_cast<nostr_ws_client *>(calloc(1, sizeof(nostr_ws_client)));
  check(client != nullptr, "calloc");
  client->state = state;
  client->host = copy_string(host);
  client->port = port;
  client->path = copy_string("/");
  client->timeout_ms = 1000;
  client->transport = &kFeedTransport;
  nostr_ws_detail::transport_ctx_clear(client->transport_ctx);
  client->transport_ctx.sock = fds[0];
  client->mask_pool_pos = nostr_ws_detail::kMaskPoolBytes;
  feed.peer = fds[1];
  current_feed = &feed;
  return client;
}

inline void end_feed(Feed &feed) {
  feed.drain_client_bytes();
  close(feed.peer);
  feed.peer = -1;
  current_feed = nullptr;
}

// One frame as the client writes it: final, masked, shortest length form.
struct ClientFrame {
  int opcode;
  std::string payload;  // unmasked
};

// Parses everything the client sent as client frames; a byte that breaks
// the writer's rules fails the run.
inline std::vector<ClientFrame> parse_client_frames(std::string_view bytes) {
  std::vector<ClientFrame> frames;
  size_t pos = 0;
  while (pos < bytes.size()) {
    check(bytes.size() - pos >= 6, "client frame: short header", static_cast<long>(bytes.size() - pos));
    const auto b0 = static_cast<uint8_t>(bytes[pos]);
    const auto b1 = static_cast<uint8_t>(bytes[pos + 1]);
    check((b0 & 0xF0) == 0x80, "client frame: FIN set, RSV clear", b0);
    check((b1 & 0x80) != 0, "client frame: masked", b1);
    size_t len = b1 & 0x7F;
    size_t header = 2;
    check(len != 127, "client frame: no 64-bit length");
    if (len == 126) {
      len = static_cast<size_t>(static_cast<uint8_t>(bytes[pos + 2])) << 8 | static_cast<uint8_t>(bytes[pos + 3]);
      check(len > 125, "client frame: shortest length form", static_cast<long>(len));
      header = 4;
    }
    check(bytes.size() - pos >= header + 4 + len, "client frame: short payload");
    const char *key = bytes.data() + pos + header;
    std::string payload(bytes.substr(pos + header + 4, len));
    for (size_t i = 0; i < len; ++i) {
      payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    frames.push_back({b0 & 0x0F, std::move(payload)});
    pos += header + 4 + len;
  }
  return frames;
}

}  // namespace fuzzsupport

#endif  // NOSTR_WS_FUZZ_FUZZ_SUPPORT_H
