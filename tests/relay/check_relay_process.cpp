// Manual check of testsupport::RelayProcess (not part of the test suite).
//
//   g++ -std=c++20 -Wall -Wextra -Wpedantic -Wshadow -I tests/support
//       tests/relay/check_relay_process.cpp tests/support/relay_process.cpp
//       -lcjson -o /tmp/check_relay_process      (one command line)
//   /tmp/check_relay_process "$PWD" [CERT.pem KEY.pem]
//
// Starts a seeded relay, prints its manifest values, talks to it once over
// TCP, stops it and checks that no relay process is left. Then starts one in
// a child process that dies without cleaning up, and checks the relay ends by
// itself once its stdin pipe closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "relay_process.h"

namespace {

// Counts failed checks for the whole run. main turns it into the final summary line and the exit
// code.
int failures = 0;

// Prints a line for a pass as well as a failure and then carries on, so one failed check does not
// hide the results of later ones.
void check(bool ok, const std::string &what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok)
    ++failures;
}

// Signal 0 delivers nothing and only tests whether the pid exists. An error other than ESRCH, such
// as EPERM, still means there is a process, so it counts as alive. So does a child that has exited
// but has not been waited for.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Polls every 20 ms until the limit. The last look after the loop catches a process that ended
// during the final sleep.
bool wait_gone(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!alive(pid))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive(pid);
}

// Sends a plain WebSocket upgrade request and returns the status line.
std::string upgrade_status(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::write(fd, req.data(), req.size()) < 0) {
    ::close(fd);
    return "write failed";
  }
  char buf[512];
  // A single read is enough because only the first line of the answer is used. One byte of the
  // buffer is kept back for the terminator.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0)
    return "no answer";
  buf[n] = '\0';
  std::string s(buf);
  // If the bytes hold no line end, find gives npos and substr returns all of them.
  return s.substr(0, s.find("\r\n"));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s REPO_DIR [CERT.pem KEY.pem]\n", argv[0]);
    return 2;
  }
  const std::string repo = argv[1];
  testsupport::RelayOptions opts;
  if (argc == 4) {
    opts.tls_cert = argv[2];
    opts.tls_key = argv[3];
  }

  // Declared outside the block so that the pid can still be tested once the relay object has been
  // destroyed.
  pid_t relay_pid = -1;
  {
    auto t0 = std::chrono::steady_clock::now();
    testsupport::RelayProcess relay(repo, opts);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    relay_pid = relay.pid();
    std::printf("url=%s pid=%d start+seed=%lld ms\n", relay.url().c_str(), static_cast<int>(relay_pid),
                static_cast<long long>(ms));
    std::printf("author_a=%s\nauthor_b=%s\nunknown=%s\n", relay.author_a().c_str(), relay.author_b().c_str(),
                relay.unknown_author().c_str());
    std::printf("stored_in_probe_kinds=%d count_without_limit=%d\n", relay.stored_in_probe_kinds(),
                relay.count_without_limit());
    for (int l : {0, 1, 10, 500})
      std::printf("count_for_limit(%d)=%d\n", l, relay.count_for_limit(l));
    std::printf("kind3_message_len=%zu article_message_len=%zu messages_on_connect=%d\n", relay.kind3_message_len(),
                relay.article_message_len(), relay.messages_on_connect());

    check(relay.url().rfind(opts.tls_cert.empty() ? "ws://127.0.0.1:" : "wss://localhost:", 0) == 0,
          "url scheme and host");
    check(relay.author_a().size() == 64 && relay.author_b().size() == 64 && relay.unknown_author().size() == 64,
          "pubkeys are 64 hex chars");
    check(relay.stored_in_probe_kinds() > 120, "more than 120 stored events for author A");
    check(relay.kind3_message_len() > 100000, "kind-3 message over 100 KB");
    check(relay.article_message_len() > 20000, "article message over 20 KB");
    bool threw = false;
    try {
      (void)relay.count_for_limit(7);
    } catch (const std::out_of_range &) {
      threw = true;
    }
    check(threw, "count_for_limit of an unmeasured limit throws");
    // upgrade_status speaks plain TCP, so it cannot talk to a relay started with a certificate.
    if (opts.tls_cert.empty()) {
      std::string status = upgrade_status(relay.port());
      check(status.find(" 101 ") != std::string::npos, "WebSocket upgrade answered: " + status);
    }
    check(alive(relay_pid), "relay running inside the scope");
  }
  // There is no grace period here: the destructor must have stopped the relay and reaped it by the
  // time the block ends.
  check(!alive(relay_pid), "relay gone after the destructor");

  // A parent that dies without running destructors.
  int fds[2];
  if (::pipe(fds) != 0)
    return 1;
  pid_t child = ::fork();
  // The child leaves only through _exit or SIGKILL. Neither flushes stdio, so output buffered
  // before the fork is not printed a second time.
  if (child == 0) {
    ::close(fds[0]);
    try {
      // Allocated with new and never deleted, so no destructor can stop this relay before the
      // child is killed.
      auto *leaked = new testsupport::RelayProcess(repo, opts);
      pid_t p = leaked->pid();
      if (::write(fds[1], &p, sizeof p) != sizeof p)
        ::_exit(3);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      ::_exit(4);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(5);
  }
  ::close(fds[1]);
  // Stays -1 if the child fails before it writes a pid.
  pid_t orphan = -1;
  ssize_t n = ::read(fds[0], &orphan, sizeof orphan);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  check(n == sizeof orphan && orphan > 0, "killed parent had started a relay");
  // The guard matters because kill treats -1 as every process it may signal, so alive(-1) would
  // not be asking about a relay.
  if (orphan > 0) {
    // Nobody stops this relay explicitly, so it gets up to 10 seconds to notice the closed pipe
    // and exit.
    check(wait_gone(orphan, std::chrono::seconds(10)), "orphaned relay exits once its stdin closes");
  }

  // Bad start: a missing repository gives a clear error.
  try {
    // The constructor itself is expected to throw, so the next line is reached only when the bad
    // path was accepted.
    testsupport::RelayProcess bad("/nonexistent", opts);
    check(false, "missing repo throws");
  } catch (const testsupport::RelayError &e) {
    check(true, std::string("missing repo throws: ") + e.what());
  }

  if (failures == 0)
    std::printf("check_relay_process: all checks ok\n");
  else
    std::printf("check_relay_process: %d check(s) FAILED\n", failures);
  return failures == 0 ? 0 : 1;
}
