// The benchmark's loopback WebSocket server. It must never be what limits a
// client: frames to send are encoded once and handed to the kernel by page
// reference (vmsplice, then splice into the socket), so the server copies
// nothing; over TLS one thread encrypts a megabyte at a time into memory
// while another writes the records out, so encryption and the kernel's
// work run on two cores. Frames received are
// only walked header by header, never copied or unmasked, except on the
// compressed send, whose messages are inflated and checked. One thread per
// connection.
//
// bench_server <cert.pem> <key.pem>
// Listens on two ephemeral ports of 127.0.0.1, plain and TLS, and prints
// "ports <ws> <wss>" once both accept.
//
// On /sendz it prints one JSON line per connection when the messages are in
// (what came, its bytes on the wire, whether all were right).
//
// bench_server --deflate-sizes <n> <size>
// Prints the bytes on the wire of the /recvz stream for n events of `size`
// bytes, compressed and not, as one JSON line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/uio.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zlib.h>

#include "bench/bench_common.h"
#include "bench/relay_events.h"
#include "nostr_websocket/nostr_websocket_tls.h"
#include "tests/support/frames.h"

namespace {

constexpr size_t kChunkBytes = 1 << 20;
constexpr size_t kReadBytes = 1 << 18;

// Printable text that looks a little like a relay's event message.
std::string payload_text(size_t size) {
  static const std::string_view pattern =
      "[\"EVENT\",\"sub\",{\"id\":\"5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36\","
      "\"kind\":1,\"content\":\"hello nostr\",\"tags\":[]}]";
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    out += pattern.substr(0, std::min(pattern.size(), size - out.size()));
  }
  return out;
}

// ---- permessage-deflate stream (/recvz)
//
// Relay events (relay_events.h), kEventPool different ones.
constexpr size_t kEventPool = bench::kEventPoolSize;

// The stream of n compressed events with context takeover, as one deflate
// stream with a sync flush after each message. It is made for two rounds of
// the pool and then repeats the second round: from then on the window holds
// the same text before each event, so its compressed bytes stay valid.
struct DeflatedStream {
  std::string first_round;   // frames of the first kEventPool events
  std::string later_rounds;  // frames of the next kEventPool events, repeated
  size_t plain_frame_bytes = 0;

  DeflatedStream(size_t size) {
    const std::vector<std::string> pool = bench::relay_event_pool(kEventPool, size);
    plain_frame_bytes = testsupport::frame(testsupport::kText, pool[0]).size();
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    for (std::string *out : {&first_round, &later_rounds}) {
      for (const std::string &event : pool) {
        std::string payload(deflateBound(&zs, event.size()) + 16, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(event.data()));
        zs.avail_in = static_cast<uInt>(event.size());
        zs.next_out = reinterpret_cast<Bytef *>(payload.data());
        zs.avail_out = static_cast<uInt>(payload.size());
        deflate(&zs, Z_SYNC_FLUSH);
        payload.resize(payload.size() - zs.avail_out - 4);                    // without 00 00 ff ff
        *out += testsupport::frame(testsupport::kText, payload, {.rsv = 4});  // RSV1: compressed
      }
    }
    deflateEnd(&zs);
  }

  std::string stream(long n) const {
    std::string out = first_round.substr(0, frame_offset(first_round, std::min<long>(n, kEventPool)));
    for (long left = n - static_cast<long>(kEventPool); left > 0; left -= static_cast<long>(kEventPool)) {
      out += later_rounds.substr(0, frame_offset(later_rounds, std::min<long>(left, kEventPool)));
    }
    return out;
  }

  // Where frame number `count` starts.
  static size_t frame_offset(const std::string &frames, long count) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(frames.data());
    size_t at = 0;
    for (long i = 0; i < count; ++i) {
      testsupport::FrameHeader h;
      if (!testsupport::read_frame_header(bytes + at, frames.size() - at, &h)) {
        break;
      }
      at += h.header_length + static_cast<size_t>(h.payload_length);
    }
    return at;
  }
};

// ---- compressed send (/sendz)
//
// The client sends n relay events of `size` bytes, the pool's in order and
// repeated, compressed as its permessage-deflate does. Every message is
// inflated (one stream with context takeover, 32 KiB window: any client
// window fits) and compared with the event it must be, so that a client is
// charged only for messages that arrive whole and right.
struct SentEvents {
  std::vector<std::string> pool;
  z_stream zs{};
  std::string text;  // the message inflated, one byte of room more
  long messages = 0;
  long compressed = 0;
  size_t wire_bytes = 0;
  bool all_right = true;

  explicit SentEvents(size_t size) : pool(bench::relay_event_pool(kEventPool, size)), text(size + 1, '\0') {
    inflateInit2(&zs, -15);
  }
  ~SentEvents() { inflateEnd(&zs); }
  SentEvents(const SentEvents &) = delete;
  SentEvents &operator=(const SentEvents &) = delete;

  // One message as it came off the wire, unmasked.
  void check(std::string &payload, bool deflated) {
    const std::string &expected = pool[static_cast<size_t>(messages++) % kEventPool];
    if (!deflated) {
      all_right = all_right && payload == expected;
      return;
    }
    ++compressed;
    payload.append("\x00\x00\xff\xff", 4);
    zs.next_in = reinterpret_cast<Bytef *>(payload.data());
    zs.avail_in = static_cast<uInt>(payload.size());
    zs.next_out = reinterpret_cast<Bytef *>(text.data());
    zs.avail_out = static_cast<uInt>(text.size());
    const int rc = inflate(&zs, Z_SYNC_FLUSH);
    const size_t produced = text.size() - zs.avail_out;
    all_right = all_right && rc == Z_OK && zs.avail_in == 0 && produced == expected.size() &&
                memcmp(text.data(), expected.data(), produced) == 0;
  }

  // One JSON line on standard output for the runner, before the answer
  // goes out, so that it is there once the client has finished.
  void report(size_t size) const {
    static std::mutex stdout_mutex;
    const size_t plain = testsupport::frame(testsupport::kText, pool[0], {.masked = true}).size();
    std::lock_guard lock(stdout_mutex);
    printf(
        "{\"sendz\": {\"messages\": %ld, \"compressed\": %ld, \"wire_bytes\": %zu, \"plain_bytes\": %zu, "
        "\"size\": %zu, \"ok\": %s}}\n",
        messages, compressed, wire_bytes, plain * static_cast<size_t>(messages), size, all_right ? "true" : "false");
    fflush(stdout);
  }
};

// The answer's extension line: permessage-deflate with context takeover
// both ways, and the client's window as its offer capped it (without a
// value the client picks).
std::string deflate_answer(const std::string &offer) {
  std::string line = "Sec-WebSocket-Extensions: permessage-deflate";
  const std::string name = "client_max_window_bits=";
  if (const size_t at = offer.find(name); at != std::string::npos) {
    line += "; " + name + std::to_string(atoi(offer.c_str() + at + name.size()));
  }
  return line + "\r\n";
}

long query_value(std::string_view target, std::string_view name) {
  size_t at = target.find(std::string(name) + "=");
  if (at == std::string_view::npos) {
    return 0;
  }
  return atol(std::string(target.substr(at + name.size() + 1)).c_str());
}

// Walks incoming frames without touching their payloads.
struct FrameWalker {
  std::vector<unsigned char> buf = std::vector<unsigned char>(kReadBytes);
  size_t pos = 0;
  size_t len = 0;
  uint64_t skip = 0;  // payload bytes of the current frame still to pass

  // Reads frames until `messages` data messages have ended (FIN on a text,
  // binary or continuation frame) or a close frame came. Returns false at
  // end of stream or error; `closed` tells whether a close frame ended it.
  bool walk(bench::Stream &s, long messages, bool &closed) {
    closed = false;
    long seen = 0;
    while (messages < 0 || seen < messages) {
      if (skip > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(skip, len - pos));
        pos += n;
        skip -= n;
        if (skip > 0 && !fill(s, 1)) {
          return false;
        }
        continue;
      }
      testsupport::FrameHeader h;
      while (!testsupport::read_frame_header(buf.data() + pos, len - pos, &h)) {
        if (!fill(s, len - pos + 1)) {
          return false;
        }
      }
      pos += h.header_length;
      skip = h.payload_length;
      if (h.opcode == testsupport::kClose) {
        closed = true;
        return true;
      }
      if (h.fin && h.opcode <= testsupport::kBinary) {
        ++seen;
      }
    }
    return true;
  }

  // Reads one message whole, fragments joined and unmasked, into `payload`;
  // `compressed` is its first frame's RSV1 and `wire_bytes` grows by its
  // frames' bytes, headers included. False at a close frame (`closed` set),
  // end of stream or error.
  bool read_message(bench::Stream &s, std::string &payload, bool &compressed, size_t &wire_bytes, bool &closed) {
    payload.clear();
    closed = false;
    for (bool first = true;;) {
      testsupport::FrameHeader h;
      while (!testsupport::read_frame_header(buf.data() + pos, len - pos, &h)) {
        if (!fill(s, len - pos + 1)) {
          return false;
        }
      }
      pos += h.header_length;
      if (h.opcode == testsupport::kClose) {
        skip = h.payload_length;
        closed = true;
        return false;
      }
      const bool control = h.opcode >= testsupport::kClose;
      const size_t start = payload.size();
      payload.resize(start + static_cast<size_t>(h.payload_length));
      for (size_t at = start; at < payload.size();) {
        if (pos == len && !fill(s, 1)) {
          return false;
        }
        const size_t n = std::min(payload.size() - at, len - pos);
        memcpy(payload.data() + at, buf.data() + pos, n);
        pos += n;
        at += n;
      }
      if (control) {  // a ping or pong between fragments: not part of the message
        payload.resize(start);
        continue;
      }
      wire_bytes += h.header_length + static_cast<size_t>(h.payload_length);
      for (size_t i = start; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(payload[i] ^ h.mask_key[(i - start) & 3]);
      }
      if (first) {
        compressed = (h.rsv & 4) != 0;
        first = false;
      }
      if (h.fin) {
        return true;
      }
    }
  }

  // Makes sure at least `need` unread bytes are held.
  bool fill(bench::Stream &s, size_t need) {
    if (pos == len) {
      pos = len = 0;
    }
    while (len - pos < need) {
      if (pos > 0) {
        memmove(buf.data(), buf.data() + pos, len - pos);
        len -= pos;
        pos = 0;
      }
      long r = s.read_some(buf.data() + len, buf.size() - len);
      if (r <= 0) {
        return false;
      }
      len += static_cast<size_t>(r);
    }
    return true;
  }
};

// Reads the upgrade request; bytes after it go to the walker.
struct Request {
  std::string target;
  std::string key;
  std::string extensions;  // Sec-WebSocket-Extensions, as offered
};

bool read_request(bench::Stream &s, Request &request, FrameWalker &walker) {
  std::string req;
  char tmp[4096];
  size_t end;
  while ((end = req.find("\r\n\r\n")) == std::string::npos) {
    if (req.size() > 65536) {
      return false;
    }
    long r = s.read_some(tmp, sizeof tmp);
    if (r <= 0) {
      return false;
    }
    req.append(tmp, static_cast<size_t>(r));
  }
  std::string rest = req.substr(end + 4);
  memcpy(walker.buf.data(), rest.data(), rest.size());
  walker.len = rest.size();
  req.resize(end + 2);
  size_t sp1 = req.find(' ');
  size_t sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    return false;
  }
  request.target = req.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t line = 0;
  while (line < req.size()) {
    size_t eol = req.find("\r\n", line);
    std::string h = req.substr(line, eol - line);
    line = eol + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string name = h.substr(0, colon);
    for (char &c : name) {
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    const size_t v = h.find_first_not_of(" \t", colon + 1);
    const size_t ve = h.find_last_not_of(" \t");
    const std::string value = v == std::string::npos ? "" : h.substr(v, ve - v + 1);
    if (name == "sec-websocket-key") {
      request.key = value;
    } else if (name == "sec-websocket-extensions") {
      request.extensions = value;
    }
  }
  return !request.key.empty();
}

// Hands bytes that stay unchanged until the connection ends to the socket
// without copying them: the pages go into a pipe by reference and from there
// into the socket. Falls back to plain writes where splicing is refused.
// No SPLICE_F_MORE: like MSG_MORE it lets TCP hold back the last partial
// segment, for up to 200 ms, which the client would be charged for.
class Splicer {
 public:
  Splicer() {
    if (pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    (void)fcntl(pipe_[1], F_SETPIPE_SZ, static_cast<int>(kChunkBytes));
  }
  ~Splicer() {
    if (pipe_[0] >= 0) {
      close(pipe_[0]);
      close(pipe_[1]);
    }
  }
  Splicer(const Splicer &) = delete;
  Splicer &operator=(const Splicer &) = delete;

  bool send(bench::Stream &s, const char *data, size_t len) {
    while (len > 0 && pipe_[0] >= 0) {
      iovec iov{const_cast<char *>(data), std::min(len, kChunkBytes)};
      ssize_t in = vmsplice(pipe_[1], &iov, 1, 0);
      if (in <= 0) {
        break;
      }
      ssize_t left = in;
      while (left > 0) {
        ssize_t out = splice(pipe_[0], nullptr, s.fd, nullptr, static_cast<size_t>(left), 0);
        if (out <= 0) {
          return false;
        }
        left -= out;
      }
      data += in;
      len -= static_cast<size_t>(in);
    }
    return len == 0 || s.write_all(data, len);
  }

 private:
  int pipe_[2];
};

// `count` copies of one frame, as chunks of about a megabyte.
struct FrameStream {
  std::string chunk;
  size_t frame_bytes;
  size_t per_chunk;

  explicit FrameStream(const std::string &one) : frame_bytes(one.size()) {
    per_chunk = std::max<size_t>(1, kChunkBytes / one.size());
    chunk.reserve(per_chunk * one.size());
    for (size_t i = 0; i < per_chunk; ++i) {
      chunk += one;
    }
  }

  template <class Sink>
  bool each_chunk(long count, Sink sink) const {
    long left = count;
    while (left > 0) {
      const size_t frames = std::min<size_t>(per_chunk, static_cast<size_t>(left));
      if (!sink(chunk.data(), frames * frame_bytes)) {
        return false;
      }
      left -= static_cast<long>(frames);
    }
    return true;
  }
};

// Writes raw bytes to the socket under a TLS session: records made elsewhere.
bool write_raw(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Over TLS: records are encrypted into memory on a second thread, a few
// chunks ahead of the writes, so that they are still in cache when written.
bool stream_tls(bench::Stream &s, const FrameStream &frames, long count) {
  constexpr size_t kAhead = 4;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> ready;
  std::vector<std::string> spare;
  bool produced = false;
  bool failed = false;

  BIO *memory = BIO_new(BIO_s_mem());
  SSL_set0_wbio(s.ssl, memory);
  std::thread encrypter([&] {
    auto hand_over = [&] {
      std::string records;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready.size() < kAhead || failed; });
        if (!spare.empty()) {
          records = std::move(spare.back());
          spare.pop_back();
        }
      }
      records.resize(static_cast<size_t>(BIO_ctrl_pending(memory)));
      BIO_read(memory, records.data(), static_cast<int>(records.size()));
      std::lock_guard lock(mutex);
      ready.push_back(std::move(records));
      changed.notify_all();
      return !failed;
    };
    bool ok = frames.each_chunk(
        count, [&](const char *p, size_t n) { return SSL_write(s.ssl, p, static_cast<int>(n)) > 0 && hand_over(); });
    std::lock_guard lock(mutex);
    produced = true;
    failed = failed || !ok;
    changed.notify_all();
  });
  for (;;) {
    std::string records;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !ready.empty() || produced; });
      if (ready.empty()) {
        break;
      }
      records = std::move(ready.front());
      ready.pop_front();
      changed.notify_all();
    }
    const bool ok = write_raw(s.fd, records.data(), records.size());
    std::lock_guard lock(mutex);
    spare.push_back(std::move(records));
    if (!ok) {
      failed = true;
      changed.notify_all();
      break;
    }
  }
  encrypter.join();
  SSL_set0_wbio(s.ssl, BIO_new_socket(s.fd, BIO_NOCLOSE));  // frees the memory BIO
  return !failed;
}

// Sends the frames. The kernel holds the pages of what was spliced until
// the client has read it, so `frames` must outlive the stream's reading.
bool stream_frames(bench::Stream &s, const FrameStream &frames, long count) {
  if (s.ssl != nullptr) {
    return stream_tls(s, frames, count);
  }
  Splicer splicer;
  return frames.each_chunk(count, [&](const char *p, size_t n) { return splicer.send(s, p, n); });
}

// Waits for the client's close frame (answering it) or the end of the stream.
void finish(bench::Stream &s, FrameWalker &walker) {
  bool closed = false;
  if (walker.walk(s, -1, closed) && closed) {
    const std::string reply = testsupport::frame(testsupport::kClose, testsupport::close_payload(1000));
    (void)s.write_all(reply.data(), reply.size());
  }
}

// The frames of the pool's relay events of `size` bytes, each signed by one
// key: made once per size (signing a pool takes tens of milliseconds) and
// kept while the server runs.
const std::string &signed_event_frames(size_t size) {
  static std::mutex lock;
  static std::deque<std::pair<size_t, std::string>> made;
  const std::lock_guard<std::mutex> hold(lock);
  for (const auto &[made_size, frames] : made) {
    if (made_size == size) {
      return frames;
    }
  }
  const unsigned char key[32] = {42, 7, 7};
  std::string frames;
  for (const std::string &message : bench::relay_event_pool(kEventPool, size)) {
    cJSON *parsed = cJSON_Parse(message.c_str());
    cJSON *event = cJSON_GetArrayItem(parsed, 2);
    char *text =
        event != nullptr && nostr_event_sign(event, key) == NOSTR_WS_OK ? cJSON_PrintUnformatted(event) : nullptr;
    if (text == nullptr) {
      bench::die("a relay event could not be signed");
    }
    frames += testsupport::frame(testsupport::kText, std::string("[\"EVENT\",\"sub1\",") + text + "]");
    cJSON_free(text);
    cJSON_Delete(parsed);
  }
  return made.emplace_back(size, std::move(frames)).second;
}

void serve(int fd, SSL_CTX *tls) {
  bench::Stream s;
  s.fd = fd;
  int nodelay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  if (tls != nullptr) {
    s.ssl = SSL_new(tls);
    SSL_set_fd(s.ssl, fd);
    if (SSL_accept(s.ssl) != 1) {
      s.close_all();
      return;
    }
  }
  FrameWalker walker;
  Request request;
  if (!read_request(s, request, walker)) {
    s.close_all();
    return;
  }
  const std::string &target = request.target;
  const long n = query_value(target, "n");
  const long size = query_value(target, "size");
  const bool deflated = target.starts_with("/recvz");
  const bool sends_deflated = target.starts_with("/sendz");
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      testsupport::websocket_accept(request.key) + "\r\n" +
      (deflated ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "") +
      (sends_deflated ? deflate_answer(request.extensions) : "") + "\r\n";
  if (sends_deflated) {
    SentEvents events(static_cast<size_t>(size));
    std::string payload;
    payload.reserve(static_cast<size_t>(size) + 64);
    bool compressed = false;
    bool closed = false;
    bool whole = s.write_all(answer.data(), answer.size());
    for (long i = 0; whole && i < n; ++i) {
      whole = walker.read_message(s, payload, compressed, events.wire_bytes, closed);
      if (whole) {
        events.check(payload, compressed);
      }
    }
    events.all_right = events.all_right && whole;
    events.report(static_cast<size_t>(size));
    const std::string done = testsupport::frame(testsupport::kText, events.all_right ? "done" : "wrong messages");
    if (!closed && s.write_all(done.data(), done.size())) {
      finish(s, walker);
    }
    s.close_all();
    return;
  }
  if (deflated) {
    // The client's "go" arrives compressed or not; only its end is looked for.
    const FrameStream frames(DeflatedStream(static_cast<size_t>(size)).stream(n));
    bool closed = false;
    if (s.write_all(answer.data(), answer.size()) && walker.walk(s, 1, closed) && !closed &&
        stream_frames(s, frames, 1)) {
      finish(s, walker);
    }
    s.close_all();
    return;
  }
  if (target.starts_with("/recvsig")) {
    // The pool's relay events signed (their ids and signatures valid), for
    // clients that check every event; otherwise as /recvev.
    const FrameStream frames(signed_event_frames(static_cast<size_t>(size)));
    bool closed = false;
    if (s.write_all(answer.data(), answer.size()) && walker.walk(s, 1, closed) && !closed &&
        stream_frames(s, frames, (n + static_cast<long>(kEventPool) - 1) / static_cast<long>(kEventPool))) {
      finish(s, walker);
    }
    s.close_all();
    return;
  }
  if (target.starts_with("/recvev")) {
    // The pool's relay events as plain frames, the pool repeated: n is
    // rounded up to whole pools, and the client stops reading after n.
    std::string block;
    for (const std::string &event : bench::relay_event_pool(kEventPool, static_cast<size_t>(size))) {
      block += testsupport::frame(testsupport::kText, event);
    }
    const FrameStream frames(block);
    bool closed = false;
    if (s.write_all(answer.data(), answer.size()) && walker.walk(s, 1, closed) && !closed &&
        stream_frames(s, frames, (n + static_cast<long>(kEventPool) - 1) / static_cast<long>(kEventPool))) {
      finish(s, walker);
    }
    s.close_all();
    return;
  }
  if (target.starts_with("/recv")) {
    // The stream starts when the client asks for it with one text message,
    // as a relay's answer follows the client's request. Streaming right
    // after the upgrade would fill the socket buffers while a client is
    // still connecting (nostr_ws pauses before it reads the upgrade
    // answer), and a window closed before the first read can stall
    // loopback TCP for a retransmission timeout, charged to that client.
    const FrameStream frames(testsupport::frame(testsupport::kText, payload_text(static_cast<size_t>(size))));
    bool closed = false;
    if (s.write_all(answer.data(), answer.size()) && walker.walk(s, 1, closed) && !closed &&
        stream_frames(s, frames, n)) {
      finish(s, walker);
    }
    s.close_all();
    return;
  } else if (target.starts_with("/send")) {
    bool closed = false;
    if (s.write_all(answer.data(), answer.size()) && walker.walk(s, n, closed) && !closed) {
      const std::string done = testsupport::frame(testsupport::kText, "done");
      if (s.write_all(done.data(), done.size())) {
        finish(s, walker);
      }
    }
  } else if (s.write_all(answer.data(), answer.size())) {
    finish(s, walker);
  }
  s.close_all();
}

int listen_on_loopback(int &port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    bench::die("cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void accept_loop(int listener, SSL_CTX *tls) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    std::thread(serve, fd, tls).detach();
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--deflate-sizes") {
    const long n = atol(argv[2]);
    const DeflatedStream stream(static_cast<size_t>(atol(argv[3])));
    printf("{\"wire_bytes\": %zu, \"plain_bytes\": %zu}\n", stream.stream(n).size(),
           stream.plain_frame_bytes * static_cast<size_t>(n));
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: %s <cert.pem> <key.pem>\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX *tls = SSL_CTX_new(TLS_server_method());
  if (tls == nullptr || SSL_CTX_use_certificate_chain_file(tls, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls, argv[2], SSL_FILETYPE_PEM) != 1) {
    bench::die("cannot load the server certificate");
  }
  int ws_port = 0;
  int wss_port = 0;
  int ws = listen_on_loopback(ws_port);
  int wss = listen_on_loopback(wss_port);
  std::thread(accept_loop, wss, tls).detach();
  printf("ports %d %d\n", ws_port, wss_port);
  fflush(stdout);
  accept_loop(ws, nullptr);
}
