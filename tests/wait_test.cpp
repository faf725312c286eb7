// The library's one wait (nostr_websocket/socket/wait.h), over real socket pairs:
// it reports exactly the descriptors that are ready, keeps to its deadline
// on both sides (never early, not much late), and with a deadline already
// passed looks once without waiting.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "nostr_websocket/socket/wait.h"

namespace {

using namespace nostr_ws_detail;
using std::chrono::milliseconds;

// Owns both ends of a connected stream pair. Tests wait on the near end, while send_byte and
// close_far act on the far end to make it readable or hung up.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~SocketPair() {
    for (int fd : fds_) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;
  int near() const { return fds_[0]; }
  void send_byte() { ASSERT_EQ(::send(fds_[1], "x", 1, 0), 1); }
  void close_far() {
    close(fds_[1]);
    // The -1 stops the destructor from closing this number again, when it might already belong to
    // another descriptor.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The cast drops fractions, so 149.9 ms counts as 149 and a wait that ends slightly early still
// fails a check for at least 150.
long ms_since(WaitClock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(WaitClock::now() - start).count());
}

TEST(Wait, ReportsReadyDescriptorsAndLooksOnceWhenTheDeadlineHasPassed) {
  SocketPair quiet;
  SocketPair ready;
  ready.send_byte();
  SocketPair ended;
  ended.close_far();
  const Deadline passed = WaitClock::now() - milliseconds(5);

  // Starts true so that the first check proves wait_for clears the flag when nothing is ready.
  bool reported = true;
  EXPECT_EQ(wait_for(quiet.near(), Want::kRead, passed, &reported), 0);
  EXPECT_FALSE(reported);
  EXPECT_EQ(wait_for(ready.near(), Want::kRead, passed, &reported), 1);
  EXPECT_TRUE(reported);
  EXPECT_EQ(wait_for(ended.near(), Want::kRead, passed, &reported), 1) << "a hang-up ends a wait for bytes";
  EXPECT_TRUE(reported);
  EXPECT_EQ(wait_for(quiet.near(), Want::kWrite, passed, &reported), 1) << "an empty socket has room";
  EXPECT_TRUE(reported);

  // The quiet socket is listed twice, around a ready one, to show that results stay with their own
  // entries. It has room for writing, so its false reports also show that a Watch given only an fd
  // does not ask for that.
  std::vector<Watch> watches = {{.fd = quiet.near()}, {.fd = ready.near()}, {.fd = quiet.near()}, {.fd = ended.near()}};
  EXPECT_EQ(wait_for_any(watches, passed), 2);
  EXPECT_FALSE(watches[0].reported);
  EXPECT_TRUE(watches[1].reported);
  EXPECT_FALSE(watches[2].reported);
  EXPECT_TRUE(watches[3].reported);
}

TEST(Wait, KeepsToItsDeadline) {
  constexpr long kWaitMs = 150;
  constexpr long kLateMs = 1000;  // generous: a loaded machine schedules late
  SocketPair quiet;
  // The unary plus turns each captureless lambda into a plain function pointer, giving the list
  // the single element type it needs.
  const auto cases = {
      +[](int fd, Deadline d) { return wait_for(fd, Want::kRead, d); },
      +[](int fd, Deadline d) {
        std::vector<Watch> watches = {{.fd = fd}};
        return wait_for_any(watches, d);
      },
      +[](int, Deadline d) {
        // wait_until has no descriptor to report, so the row returns 0 to share the others'
        // expectation.
        wait_until(d);
        return 0;
      },
  };
  int row = 0;
  for (const auto wait : cases) {
    const auto start = WaitClock::now();
    EXPECT_EQ(wait(quiet.near(), start + milliseconds(kWaitMs)), 0) << "row " << row;
    const long took = ms_since(start);
    EXPECT_GE(took, kWaitMs) << "row " << row << ": ended before its deadline";
    EXPECT_LT(took, kWaitMs + kLateMs) << "row " << row;
    ++row;
  }
}

TEST(Wait, EndsWhenBytesArriveBeforeTheDeadline) {
  SocketPair pair;
  const auto start = WaitClock::now();
  std::thread sender([&pair] {
    std::this_thread::sleep_for(milliseconds(50));
    pair.send_byte();
  });
  bool reported = false;
  // Bytes come after about 50 ms and the deadline is 10 s away, so finishing under 5 s shows that
  // the data ended the wait.
  EXPECT_EQ(wait_for(pair.near(), Want::kRead, start + milliseconds(10000), &reported), 1);
  // The thread uses pair by reference, so it must finish before pair is destroyed.
  sender.join();
  EXPECT_TRUE(reported);
  EXPECT_LT(ms_since(start), 5000);
}

}  // namespace
