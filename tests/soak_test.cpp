// Soak: many connect/send/receive/close cycles against the scripted server,
// in plain and TLS mode, with the descriptor count the same at the end as
// at the start; and one connection that receives a million messages with
// flat memory. Leaks are caught by LeakSanitizer in the sanitizer build of
// the suite, and by the memcheck entry that runs a smaller count under
// valgrind (NOSTR_WS_SOAK_CYCLES sets the count, NOSTR_WS_SOAK_WORKERS the
// connections at a time).
//
// Every connect pauses 100 ms before it reads the answer, so the cycles run
// on several connections at once, one thread and one server each (a handle
// is used by one thread at a time; the library has no process-wide state
// that calls share).
//
// What the soak measures is work: the count of cycles and messages that
// went right, and the descriptors and memory left. Its waits are only there
// to end a hang, and are long: valgrind runs one thread at a time and a
// loaded machine slows every step, which may make the soak slower but never
// makes it fail. (Under valgrind the memcheck entry also runs fewer
// connections at a time, so that each step waits behind fewer others.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/client_helpers.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

// Each wait of a step that should take milliseconds: a receive, a server
// step, the end of a server's script.
constexpr int kPatientMs = 60000;

size_t count_from_env(const char *name, size_t fallback) {
  const char *value = getenv(name);
  return value != nullptr && *value != '\0' ? static_cast<size_t>(strtoul(value, nullptr, 10)) : fallback;
}

size_t cycles_from_env(size_t fallback) {
  return count_from_env("NOSTR_WS_SOAK_CYCLES", fallback);
}

ServerOptions patient(ServerOptions options) {
  options.timeout_ms = kPatientMs;
  options.final_wait_ms = kPatientMs;
  return options;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long current_rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string reply_text(size_t worker, size_t cycle) {
  return "reply " + std::to_string(worker) + "/" + std::to_string(cycle);
}

// One worker: its own server, `cycles` connections one after another, each
// sending one text, receiving the server's answer and closing. Returns the
// number of cycles that went as they should; details go to `failures`.
size_t run_worker(size_t worker, size_t cycles, const ServerOptions &options, std::vector<std::string> &failures) {
  std::vector<Step> script;
  for (size_t i = 0; i < cycles; ++i) {
    if (i > 0) {
      script.push_back(accept_next());
    }
    script.push_back(accept_handshake());
    script.push_back(read_frames(1));
    script.push_back(send(frame(kText, reply_text(worker, i))));
    script.push_back(read_until_eof());  // the client's close frame, then the end
  }
  ScriptedServer server(script, options);
  size_t good = 0;
  char buffer[128];
  for (size_t i = 0; i < cycles; ++i) {
    const std::string text = "cycle " + std::to_string(worker) + "/" + std::to_string(i);
    nostr_ws_client_t *client = nostr_ws_connect(server.url("/").c_str());
    if (client == nullptr) {
      failures.push_back(text + ": connect failed");
      break;
    }
    const int sent = nostr_ws_send_text(client, text.c_str());
    const int got = nostr_ws_receive(client, buffer, sizeof buffer, kPatientMs);
    const bool ok = sent == 0 && got >= 0 && std::string(buffer, static_cast<size_t>(got)) == reply_text(worker, i);
    if (nostr_ws_close(client) != 0 || !ok) {
      failures.push_back(text + ": send " + std::to_string(sent) + ", receive " + std::to_string(got));
      break;
    }
    ++good;
  }
  if (!server.wait_done(kPatientMs)) {
    failures.push_back("worker " + std::to_string(worker) + ": script did not end");
  }
  for (const std::string &e : server.errors()) {
    failures.push_back("worker " + std::to_string(worker) + ": " + e);
  }
  for (size_t i = 0; i < good && i < server.connection_count(); ++i) {
    const auto frames = server.client_frames(i);
    const std::string text = "cycle " + std::to_string(worker) + "/" + std::to_string(i);
    if (frames.size() != 2 || frames[0].payload != text || frames[1].opcode != kClose) {
      failures.push_back(text + ": the server saw other frames");
      break;
    }
  }
  return good;
}

void soak_cycles(size_t total, size_t default_workers, const ServerOptions &options) {
  const size_t workers = std::max<size_t>(1, count_from_env("NOSTR_WS_SOAK_WORKERS", default_workers));
  std::vector<std::vector<std::string>> failures(workers);
  std::vector<size_t> good(workers, 0);
  const size_t before = open_fd_count();
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    const size_t share = total / workers + (w < total % workers ? 1 : 0);
    threads.emplace_back([&, w, share] { good[w] = run_worker(w, share, options, failures[w]); });
  }
  size_t done = 0;
  for (size_t w = 0; w < workers; ++w) {
    threads[w].join();
    done += good[w];
    for (const std::string &f : failures[w]) {
      ADD_FAILURE() << f;
    }
  }
  EXPECT_EQ(done, total);
  EXPECT_EQ(open_fd_count(), before);
  ::testing::Test::RecordProperty("cycles", static_cast<int>(done));
  ::testing::Test::RecordProperty("peak_rss_kb", static_cast<int>(peak_rss_kb()));
  printf("soak: %zu cycles on %zu connections at a time, descriptors %zu before and %zu after, peak RSS %ld KB\n", done,
         workers, before, open_fd_count(), peak_rss_kb());
}

TEST(Soak, ConnectSendReceiveCloseCycles) {
  soak_cycles(cycles_from_env(2000), 16, patient(ServerOptions{}));
}

TEST(Soak, ConnectSendReceiveCloseCyclesOverTls) {
  TestPki pki;
  pki.trust_ca_via_env();
  soak_cycles(cycles_from_env(200), 8, patient(TestPki::server_options(pki.localhost())));
}

// A peer that answers the upgrade, writes `first`, then the same batch of
// bytes over and over, as fast as the client takes them, then ends the
// stream. Its memory stays that of one batch, however long the stream.
class StreamingPeer {
 public:
  StreamingPeer(std::string first, std::string batch, size_t rounds)
      : first_(std::move(first)), batch_(std::move(batch)), rounds_(rounds) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      throw std::runtime_error("StreamingPeer: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingPeer() {
    (void)finish();
    ::close(listener_);
  }
  StreamingPeer(const StreamingPeer &) = delete;
  StreamingPeer &operator=(const StreamingPeer &) = delete;

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Waits until the client has closed; true when every byte went out.
  bool finish() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return ok_;
  }

 private:
  bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve() {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, kPatientMs) != 1) {
      return;  // nobody came
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string key_header = "Sec-WebSocket-Key: ";
    const size_t at = request.find(key_header) + key_header.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at);
    bool ok = write_all(fd,
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                            websocket_accept(key) + "\r\n\r\n" + first_);
    for (size_t r = 0; ok && r < rounds_; ++r) {
      ok = write_all(fd, batch_);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {  // until the client closes
    }
    ::close(fd);
    ok_ = ok;
  }

  std::string first_;
  std::string batch_;
  size_t rounds_;
  int listener_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::thread thread_;
};

TEST(Soak, AMillionMessagesWithFlatMemory) {
  constexpr size_t kBatch = 1000;
  const size_t total = cycles_from_env(1000) * kBatch;
  std::vector<std::string> texts;
  std::string batch;
  for (size_t i = 0; i < kBatch; ++i) {
    // Sizes from 1 to 300 bytes: short and 16-bit length forms.
    texts.push_back(std::string(1 + i * 7 % 300, static_cast<char>('a' + i % 26)) + std::to_string(i));
    batch += frame(kText, texts.back());
  }
  StreamingPeer peer("", batch, total / kBatch);
  Client client(nostr_ws_connect(peer.url().c_str()));
  ASSERT_TRUE(client);

  std::vector<char> buffer(512);
  long rss_at_tenth = 0;
  for (size_t i = 0; i < total; ++i) {
    const int got = nostr_ws_receive(client.get(), buffer.data(), buffer.size(), kPatientMs);
    const std::string &want = texts[i % kBatch];
    if (got != static_cast<int>(want.size()) || want.compare(0, want.size(), buffer.data(), want.size()) != 0) {
      FAIL() << "message " << i << ": got " << got;
    }
    if (i + 1 == total / 10) {
      rss_at_tenth = current_rss_kb();
    }
  }
  EXPECT_EQ(nostr_ws_receive(client.get(), buffer.data(), buffer.size(), kPatientMs), -1);  // end of stream
  const long rss_at_end = current_rss_kb();
  client.reset();
  EXPECT_TRUE(peer.finish());
  // The first tenth has touched everything a receive uses; the other nine
  // tenths must not need more.
  EXPECT_LE(rss_at_end - rss_at_tenth, 1024)
      << "RSS " << rss_at_tenth << " KB after a tenth, " << rss_at_end << " KB at the end";
  ::testing::Test::RecordProperty("messages", static_cast<int>(total));
  ::testing::Test::RecordProperty("peak_rss_kb", static_cast<int>(peak_rss_kb()));
  printf("soak: %zu messages received, RSS %ld KB after a tenth and %ld KB at the end, peak RSS %ld KB\n", total,
         rss_at_tenth, rss_at_end, peak_rss_kb());
}

// A 2^63 - 1 length, then 256 MB of payload: the drain reads through the
// read-ahead, so the client's memory does not grow with what it discards.
TEST(Soak, DrainOfAHugeFrameKeepsMemoryFlat) {
  StreamingPeer peer(frame(kText, "", {.declared_length = (uint64_t{1} << 63) - 1}), std::string(1 << 20, 'z'), 256);
  Client client(nostr_ws_connect(peer.url().c_str()));
  ASSERT_TRUE(client);
  const long before_kb = peak_rss_kb();
  char buffer[64];
  EXPECT_EQ(nostr_ws_receive(client.get(), buffer, sizeof buffer, kPatientMs), -1);  // the stream ends inside the frame
  const long grew_kb = peak_rss_kb() - before_kb;
  EXPECT_LT(grew_kb, 4 * 1024);
  client.reset();
  EXPECT_TRUE(peer.finish());
  ::testing::Test::RecordProperty("peak_rss_kb", static_cast<int>(peak_rss_kb()));
  printf("soak: drained 256 MB of a 2^63 - 1 frame, peak RSS %ld KB before and %ld KB after\n", before_kb,
         peak_rss_kb());
}

}  // namespace
