// Fast fallback between a name's addresses, in a private network namespace
// of the test's own: a name with two loopback addresses (::1 and
// 127.0.0.1, from a hosts file seen only inside the namespace), nftables
// dropping every packet to the one the resolver gives first, and a server on
// the other. The dropped address's connect never completes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace testsupport;

constexpr int kSkip = 77;
constexpr const char *kName = "dual.test";

// nft (nftables) drops the packets. Without it the tests skip, or fail
// where every tool is required (NOSTR_WS_REQUIRE_ALL_TOOLS=1).
#define NEED_NFT()                                                                \
  do {                                                                            \
    if (program_path("nft").empty()) {                                            \
      if (all_tools_required()) {                                                 \
        FAIL() << "nft is not installed (./scripts/setup installs nftables)";     \
      }                                                                           \
      GTEST_SKIP() << "nft is not installed (./scripts/setup installs nftables)"; \
    }                                                                             \
  } while (0)

// Enters a new network and mount namespace with lo up and kName resolving
// to ::1 and 127.0.0.1. The reason on failure.
std::string enter_private_network(const std::string &dir) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return std::string("unshare: ") + strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount private: ") + strerror(errno);
  }
  const std::string hosts = dir + "/hosts";
  std::ofstream(hosts) << "::1 " << kName << "\n127.0.0.1 " << kName << "\n";
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind /etc/hosts: ") + strerror(errno);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP), ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) {
    close(fd);
  }
  return up ? "" : std::string("lo up: ") + strerror(errno);
}

// The family of the resolver's first address for kName.
int first_family() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(kName, "80", &hints, &list) != 0 || list == nullptr || list->ai_next == nullptr) {
    return -1;
  }
  const int family = list->ai_family;
  freeaddrinfo(list);
  return family;
}

struct Measured {
  int code = 0;  // 0: measured; kSkip: no private network here; else a failure
  long connect_ms = -1;
};

// How the address the resolver gives first fails: its packets are dropped
// (the attempt stays pending until it is abandoned or times out), or
// nothing listens there (the attempt is refused at once).
enum class FirstAddress { kDropped, kRefused };

// In a child: builds the network, makes the first address fail, and times
// one connect to ws://dual.test:PORT/ with the given options. Prints the
// connect's time, its TCP phase, and the process's open descriptors before
// the connect and after both ends of the connection have closed.
ProcessResult timed_connect(bool fast_fallback, int delay_ms = 0, FirstAddress first = FirstAddress::kDropped) {
  const std::string dir = std::filesystem::temp_directory_path() / ("nostr_ws_ff." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ProcessResult r = run_in_child(
      [&] {
        if (const std::string why = enter_private_network(dir); !why.empty()) {
          std::printf("SKIP %s\n", why.c_str());
          return kSkip;
        }
        const int dead = first_family();
        if (dead != AF_INET && dead != AF_INET6) {
          std::printf("the hosts file did not give two addresses\n");
          return 3;
        }
        // The server listens on the second address only.
        ScriptedServer server({accept_handshake()},
                              {.ipv6 = dead == AF_INET, .timeout_ms = 20000, .final_wait_ms = 1000});
        const std::string port = std::to_string(server.port());
        const std::string rule = dead == AF_INET6 ? "ip6 daddr ::1" : "ip daddr 127.0.0.1";
        std::vector<std::vector<std::string>> nft_commands;
        if (first == FirstAddress::kDropped) {
          nft_commands = {{"nft", "add", "table", "inet", "t"},
                          {"nft", "add", "chain", "inet", "t", "out", "{ type filter hook output priority 0; }"},
                          {"nft", "add", "rule", "inet", "t", "out", rule, "tcp", "dport", port, "drop"}};
        }
        for (const std::vector<std::string> &argv : nft_commands) {
          if (const ProcessResult nft = run_command(argv); nft.exit_code != 0) {
            std::printf("SKIP nft: %s\n", nft.describe().c_str());
            return kSkip;
          }
        }
        nostr_ws_options_t options{};
        options.size = sizeof options;
        options.fast_fallback = fast_fallback ? 1 : 0;
        options.fallback_delay_ms = delay_ms;
        const std::string url = std::string("ws://") + kName + ":" + port + "/";
        const size_t fds_before = open_fd_count();
        const auto start = std::chrono::steady_clock::now();
        nostr_ws_client_t *c = nostr_ws_connect_with_options(url.c_str(), &options);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        nostr_ws_connection_info_t info{};
        info.size = sizeof info;
        const long tcp_ms = c != nullptr && nostr_ws_get_connection_info(c, &info) == 0 ? info.tcp_us / 1000 : -1;
        nostr_ws_close(c);
        const bool server_done = server.wait_done(10000);
        // The handshake's fixed 100 ms pause before reading the answer is
        // not the connect's: the figure is the time to the handshake.
        std::printf("connected=%d total_ms=%ld tcp_ms=%ld fds_before=%zu fds_after=%zu server_done=%d\n",
                    c != nullptr ? 1 : 0,
                    static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()), tcp_ms,
                    fds_before, open_fd_count(), server_done ? 1 : 0);
        return c != nullptr ? 0 : 4;
      },
      {{"NOSTR_WS_CONNECT_DEBUG", "1"}}, 60000);
  std::filesystem::remove_all(dir);
  return r;
}

// The number after "name=" in the child's line, or -1.
long printed(const ProcessResult &r, const std::string &name) {
  const size_t at = r.out.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::stol(r.out.substr(at + name.size() + 2));
}

long total_ms(const ProcessResult &r) {
  return printed(r, "total_ms");
}

// The line of the connect to the server's address carries addr_idx=2.
void expect_second_address_won(const ProcessResult &r) {
  EXPECT_NE(r.err.find("connect_success_after_wait host=dual.test"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("addr_idx=2 elapsed_s="), std::string::npos) << r.err;
}

TEST(FastFallback, ADeadFirstAddressCostsOnlyTheDelay) {
  NEED_NFT();
  const ProcessResult r = timed_connect(true);
  if (r.exit_code == kSkip) {
    GTEST_SKIP() << r.out;
  }
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const long ms = total_ms(r);
  // 250 ms of delay, the 100 ms pause of the handshake, and loopback; the
  // bound is generous for a loaded 2-core machine.
  std::printf("fast fallback: connected in %ld ms (handshake pause included)\n", ms);
  EXPECT_LT(ms, 1500) << r.describe();
  expect_second_address_won(r);
  // The dead attempt is closed once the other has won.
  EXPECT_NE(r.err.find("connect_abandoned host=dual.test"), std::string::npos) << r.err;
}

TEST(FastFallback, TheDelayIsConfigurable) {
  NEED_NFT();
  const ProcessResult r = timed_connect(true, 1500);
  if (r.exit_code == kSkip) {
    GTEST_SKIP() << r.out;
  }
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_GE(total_ms(r), 1500) << r.describe();
  EXPECT_LT(total_ms(r), 4500) << r.describe();
  expect_second_address_won(r);
}

// Without the option the first address waits out its 5 s, as it always has.
TEST(FastFallback, WithoutTheOptionTheDeadAddressCostsFiveSeconds) {
  NEED_NFT();
  const ProcessResult r = timed_connect(false);
  if (r.exit_code == kSkip) {
    GTEST_SKIP() << r.out;
  }
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  std::printf("one after another: connected in %ld ms\n", total_ms(r));
  EXPECT_GE(total_ms(r), 4900) << r.describe();
  EXPECT_NE(r.err.find("connect_timeout_or_error host=dual.test"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("addr_idx=1 select_rc=0 so_error=0"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("connect_abandoned"), std::string::npos) << r.err;
  expect_second_address_won(r);
}

// The race closes every attempt that lost: one still pending when another
// won (a dropped address), and one that failed (a refused one). Counted
// once the connection and the server's end of it are closed.
TEST(FastFallback, EveryLosingAttemptIsClosed) {
  for (const FirstAddress first : {FirstAddress::kDropped, FirstAddress::kRefused}) {
    SCOPED_TRACE(first == FirstAddress::kDropped ? "dropped" : "refused");
    const ProcessResult r = timed_connect(true, 0, first);
    if (r.exit_code == kSkip) {
      GTEST_SKIP() << r.out;
    }
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    expect_second_address_won(r);
    EXPECT_EQ(printed(r, "server_done"), 1) << r.out;
    EXPECT_GT(printed(r, "fds_before"), 0) << r.out;
    EXPECT_EQ(printed(r, "fds_after"), printed(r, "fds_before")) << r.describe();
    EXPECT_EQ(r.err.find("connect_abandoned") != std::string::npos, first == FirstAddress::kDropped) << r.err;
  }
}

// The delay as documented: 0 is 250 ms, and a value below 10 (a negative
// one too) is 10 ms, never none and never the default. The TCP phase of a
// dead first address lasts the delay: it can only come out longer on a
// busy machine, so the lower bounds are exact; the upper ones sit below
// the next documented value.
TEST(FastFallback, TheDelaysLowerClampAndDefault) {
  struct Row {
    int delay_ms;
    long min_ms;
    long max_ms;
  };
  for (const Row &row : {Row{1, 10, 200}, Row{-5, 10, 200}, Row{0, 250, 1500}}) {
    SCOPED_TRACE("fallback_delay_ms=" + std::to_string(row.delay_ms));
    const ProcessResult r = timed_connect(true, row.delay_ms);
    if (r.exit_code == kSkip) {
      GTEST_SKIP() << r.out;
    }
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    expect_second_address_won(r);
    const long tcp_ms = printed(r, "tcp_ms");
    EXPECT_GE(tcp_ms, row.min_ms) << r.out;
    EXPECT_LT(tcp_ms, row.max_ms) << r.out;
  }
}

}  // namespace
