// Fail at N: one connect, send, receive, ping and close sequence against
// the scripted server, plain and TLS, run again and again with the N-th
// system call the client makes on its socket failing (or moving fewer
// bytes), for N = 0, 1, 2, ... until a run passes the last call. Real bytes
// flow over a real loopback socket; only that one call is changed.
//
// The calls are interposed in this executable: socket, connect and poll,
// and send, recv, read and write (OpenSSL's socket BIO reads and writes
// with them), counted only on the test's own thread and only on sockets the
// client opened, so the server's thread and every other descriptor are left
// alone.
//
// Every run: each call gives one of its documented results; a failed write
// that may have sent part of a frame makes every later send and ping fail
// at once, and the server never sees a byte behind the part frame; a failed
// receive is followed by one that fails at once or gives the message; a run
// whose changed call only moved fewer bytes on a read succeeds; nostr_ws_close
// gives 0; no descriptor is left open, and (in the sanitizer build) no
// allocation left behind. The compressed rows send texts that deflate and
// refer back to each other, and two more after the sequence: every text the
// server gets must inflate to what was sent, so a compressor whose window
// took in a text that never left shows.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "tests/support/deflate_peer.h"
#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

enum class Fault {
  kFail,   // the call fails: -1 (poll: nothing ready)
  kShort,  // a send, recv, read or write moves half the bytes asked for (a 1-byte one is left alone)
};

// What the interposed calls do on the test's thread.
struct Injection {
  bool armed = false;
  Fault fault = Fault::kFail;
  long fail_at = -1;  // index among the counted calls; -1: none
  long calls = 0;     // counted so far
  bool fired = false;
  bool fired_on_write = false;
  bool fired_on_read = false;
  std::set<int> sockets;  // opened by the client while armed
};
thread_local Injection injection;

bool counts(int fd) {
  return injection.armed && injection.sockets.count(fd) != 0;
}

// True when this counted call is the one to change.
bool take_turn() {
  const bool now = injection.calls++ == injection.fail_at;
  injection.fired = injection.fired || now;
  return now;
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using SocketFn = int (*)(int, int, int);
using ConnectFn = int (*)(int, const sockaddr *, socklen_t);
using PollFn = int (*)(pollfd *, nfds_t, int);
using SendFn = ssize_t (*)(int, const void *, size_t, int);
using RecvFn = ssize_t (*)(int, void *, size_t, int);
using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);

// A data call's length under the fault, or -1 when it is to fail instead.
long changed_length(size_t len) {
  if (injection.fault == Fault::kShort) {
    return static_cast<long>(len >= 2 ? len / 2 : len);
  }
  return -1;
}

enum class Side { kRead, kWrite };

// One interposed send, recv, read or write: passed on whole, or, when it is
// the call to change, failed or passed on with fewer bytes.
template <typename PassOn>
ssize_t data_call(int fd, size_t len, Side side, PassOn pass_on) {
  if (!counts(fd) || !take_turn()) {
    return pass_on(len);
  }
  (side == Side::kWrite ? injection.fired_on_write : injection.fired_on_read) = true;
  const long shorter = changed_length(len);
  if (shorter < 0) {
    errno = ECONNRESET;
    return -1;
  }
  return pass_on(static_cast<size_t>(shorter));
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
  static const auto next = real<SocketFn>("socket");
  const bool stream = (domain == AF_INET || domain == AF_INET6) && (type & 0xF) == SOCK_STREAM;
  if (injection.armed && stream && injection.fault == Fault::kFail && take_turn()) {
    errno = EMFILE;
    return -1;
  }
  const int fd = next(domain, type, protocol);
  if (injection.armed && stream && fd >= 0) {
    injection.sockets.insert(fd);
  }
  return fd;
}

int connect(int fd, const sockaddr *addr, socklen_t len) {
  static const auto next = real<ConnectFn>("connect");
  if (counts(fd) && injection.fault == Fault::kFail && take_turn()) {
    errno = ECONNREFUSED;
    return -1;
  }
  return next(fd, addr, len);
}

int poll(pollfd *fds, nfds_t n, int timeout) {
  static const auto next = real<PollFn>("poll");
  if (n == 1 && counts(fds[0].fd) && injection.fault == Fault::kFail && take_turn()) {
    fds[0].revents = 0;
    return 0;
  }
  return next(fds, n, timeout);
}

ssize_t send(int fd, const void *data, size_t len, int flags) {
  static const auto next = real<SendFn>("send");
  return data_call(fd, len, Side::kWrite, [&](size_t n) { return next(fd, data, n, flags); });
}

ssize_t write(int fd, const void *data, size_t len) {
  static const auto next = real<WriteFn>("write");
  return data_call(fd, len, Side::kWrite, [&](size_t n) { return next(fd, data, n); });
}

ssize_t recv(int fd, void *buf, size_t len, int flags) {
  static const auto next = real<RecvFn>("recv");
  return data_call(fd, len, Side::kRead, [&](size_t n) { return next(fd, buf, n, flags); });
}

ssize_t read(int fd, void *buf, size_t len) {
  static const auto next = real<ReadFn>("read");
  return data_call(fd, len, Side::kRead, [&](size_t n) { return next(fd, buf, n); });
}

}  // extern "C"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr char kWelcome[] = "welcome";

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// How one run went.
struct RunResult {
  long calls = 0;  // counted calls the client made
  bool fired = false;
  bool completed = false;  // every call of the sequence succeeded
};

struct Mode {
  bool tls;
  Fault fault;
  bool compressed = false;
};

std::string mode_name(const Mode &m) {
  return std::string(m.tls ? "tls" : "plain") + (m.fault == Fault::kFail ? "_fail" : "_short") +
         (m.compressed ? "_compressed" : "");
}

// Texts long enough to be deflated, each referring back into the ones before.
std::string compressible_text(int i) {
  return R"(["EVENT",{"id":"0123456789abcdef0123456789abcdef","kind":1,"content":"note )" + std::to_string(i) +
         R"( of the sequence"}])";
}

void PrintTo(const Mode &m, std::ostream *out) {
  *out << mode_name(m);
}

// The frames the server got must be ones the client sent, whole, in order;
// a part frame may end the bytes, and nothing follows it.
// A compressed text is inflated as the server's context-takeover inflater
// would, in order.
void expect_only_whole_frames_sent(const ScriptedServer &server, const std::vector<ParsedFrame> &sent) {
  const ConnectionRecord record = server.record(0);
  if (record.request_end == 0) {
    return;  // the request never arrived whole
  }
  std::string rest;
  const std::vector<ParsedFrame> got = parse_frames(record.received.substr(record.request_end), &rest);
  ASSERT_LE(got.size(), sent.size()) << escape_bytes(record.received.substr(record.request_end));
  InflatePeer inflater(15, true);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].masked && got[i].fin && (got[i].rsv == 0 || (got[i].rsv == 4 && got[i].opcode == kText)))
        << "frame " << i;
    EXPECT_EQ(got[i].opcode, sent[i].opcode) << "frame " << i;
    std::string payload = got[i].payload;
    if (got[i].rsv == 4) {
      try {
        payload = inflater.inflate(payload);
      } catch (const std::exception &e) {
        payload = e.what();
      }
    }
    EXPECT_EQ(payload, sent[i].payload) << "frame " << i;
  }
}

// The 101 answer of the compressed rows: permessage-deflate with takeover.
Step accept_compressed() {
  return send_with_accept(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
}

ParsedFrame sent_frame(std::uint8_t opcode, std::string payload) {
  ParsedFrame f;
  f.opcode = opcode;
  f.payload = std::move(payload);
  return f;
}

// One run of the sequence with the given call changed (-1: none).
RunResult run_sequence(const Mode &mode, long fail_at, const ServerOptions &options) {
  RunResult run;
  const size_t fds_before = open_fd_count();
  {
    ScriptedServer server({mode.compressed ? accept_compressed() : accept_handshake(), read_frames(1),
                           send(frame(kText, kWelcome)), read_until_eof()},
                          options);
    const std::string url =
        std::string(mode.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::vector<ParsedFrame> sent;  // frames the client reported sent, in order
    bool write_side_lost = false;   // a failed write may have sent part of a frame

    injection = Injection{};
    injection.fault = mode.fault;
    injection.fail_at = fail_at;
    injection.armed = true;
    auto disarm = [&] {
      run.calls = injection.calls;
      run.fired = injection.fired;
      injection.armed = false;
    };

    nostr_ws_options_t connect_options{};
    connect_options.size = sizeof connect_options;
    connect_options.compression = mode.compressed ? 1 : 0;
    nostr_ws_client_t *client = nostr_ws_connect_with_options(url.c_str(), &connect_options);
    if (client == nullptr) {
      disarm();
      EXPECT_TRUE(run.fired) << "connect failed with nothing changed";
      EXPECT_FALSE(mode.fault == Fault::kShort && !injection.fired_on_write) << "a short read failed the connect";
      return run;  // the server is stopped on leaving the block
    }
    EXPECT_EQ(nostr_ws_get_state(client), NOSTR_WS_CONNECTED);

    // A failed write: over TLS any, over TCP a short one may have sent part
    // of the frame.
    auto after_failed_write = [&] { write_side_lost = mode.tls || mode.fault == Fault::kShort; };
    auto send_text = [&](const std::string &text) {
      if (nostr_ws_send_text(client, text.c_str()) == 0) {
        sent.push_back(sent_frame(kText, text));
        return true;
      }
      EXPECT_TRUE(injection.fired_on_write) << "send failed with no write changed";
      after_failed_write();
      return false;
    };
    EXPECT_EQ(nostr_ws_is_compressed(client), mode.compressed ? 1 : 0);
    bool ok = send_text(mode.compressed ? compressible_text(0) : "hello");
    if (ok) {
      char buffer[64];
      const int got = nostr_ws_receive(client, buffer, sizeof buffer, 2000);
      if (got == static_cast<int>(sizeof kWelcome - 1)) {
        EXPECT_STREQ(buffer, kWelcome);
      } else {
        EXPECT_EQ(got, -1);
        EXPECT_TRUE(injection.fired) << "receive failed with nothing changed";
        EXPECT_FALSE(mode.fault == Fault::kShort) << "a short read failed a receive";
        ok = false;
        // Either the stream's place is lost and the next call fails at once,
        // or nothing of the frame was taken and it is read whole. Over TLS a
        // socket error inside a read ends the session, so only the first.
        const auto start = Clock::now();
        const int again = nostr_ws_receive(client, buffer, sizeof buffer, 2000);
        if (again == -1) {
          EXPECT_LT(ms_since(start), 500) << "a receive after a lost place waits";
        } else {
          EXPECT_FALSE(mode.tls) << "a TLS session read on after a socket error";
          EXPECT_EQ(again, static_cast<int>(sizeof kWelcome - 1));
          EXPECT_STREQ(buffer, kWelcome);
        }
      }
    }
    if (ok) {
      if (nostr_ws_ping(client) == 0) {
        sent.push_back(sent_frame(kPing, "ping"));
      } else {
        EXPECT_TRUE(injection.fired_on_write) << "ping failed with no write changed";
        after_failed_write();
        ok = false;
      }
    }
    // Over TLS a failed read has ended the session, and every send fails.
    if (mode.compressed && !write_side_lost && (ok || !mode.tls) && nostr_ws_get_state(client) == NOSTR_WS_CONNECTED) {
      for (int i = 1; i <= 2 && send_text(compressible_text(i)); ++i) {
      }
    }
    if (write_side_lost) {
      // Every later frame writes nothing.
      EXPECT_EQ(nostr_ws_send_text(client, "after"), -1) << "a send after a part frame";
      EXPECT_EQ(nostr_ws_ping(client), -1) << "a ping after a part frame";
    } else if (nostr_ws_get_state(client) == NOSTR_WS_CONNECTED) {
      sent.push_back(sent_frame(kClose, ""));  // nostr_ws_close writes it
    }
    run.completed = ok;
    EXPECT_EQ(nostr_ws_close(client), 0);
    disarm();
    server.wait_done(5000);
    expect_only_whole_frames_sent(server, sent);
  }
  EXPECT_EQ(open_fd_count(), fds_before) << "descriptors left open";
  if (__lsan_do_recoverable_leak_check != nullptr) {
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "allocations left behind";
  }
  return run;
}

class FailAtN : public ::testing::TestWithParam<Mode> {};

TEST_P(FailAtN, EveryCallOfTheSequenceFailsCleanly) {
  const Mode mode = GetParam();
  TestPki pki;
  pki.trust_ca_via_env();
  const ServerOptions options =
      mode.tls ? TestPki::server_options(pki.localhost(), {.timeout_ms = 2000}) : ServerOptions{.timeout_ms = 2000};

  // Unchanged, the sequence succeeds; this also opens what is opened once
  // per process (the trust store), which does not count.
  const RunResult clean = run_sequence(mode, -1, options);
  ASSERT_TRUE(clean.completed);
  ASSERT_GT(clean.calls, 0);

  long n = 0;
  for (;; ++n) {
    SCOPED_TRACE(mode_name(mode) + ": call " + std::to_string(n) + " changed");
    const RunResult run = run_sequence(mode, n, options);
    if (::testing::Test::HasFailure()) {
      break;
    }
    if (!run.fired) {
      EXPECT_TRUE(run.completed);
      break;  // N is past the last call: the sequence ran unchanged
    }
    // Short reads are ordinary, and OpenSSL finishes a short write itself;
    // only a short write over TCP may fail the sequence.
    if (mode.fault == Fault::kShort && (mode.tls || !injection.fired_on_write)) {
      EXPECT_TRUE(run.completed) << "a short read or TLS write failed the sequence";
    }
    ASSERT_LT(n, 500) << "the sequence does not end";
  }
  RecordProperty("changed_calls", std::to_string(n));
  printf("[ fail-at-N ] %s: %ld runs, the unchanged sequence makes %ld counted calls\n", mode_name(mode).c_str(), n,
         clean.calls);
}

INSTANTIATE_TEST_SUITE_P(Sequence, FailAtN,
                         ::testing::Values(Mode{false, Fault::kFail}, Mode{false, Fault::kShort},
                                           Mode{true, Fault::kFail}, Mode{true, Fault::kShort},
                                           Mode{false, Fault::kFail, true}, Mode{false, Fault::kShort, true},
                                           Mode{true, Fault::kFail, true}),
                         [](const ::testing::TestParamInfo<Mode> &param) { return mode_name(param.param); });

}  // namespace
