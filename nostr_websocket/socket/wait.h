// The library's one place that waits. Every layer that has to wait for a
// socket (a connect under way, bytes to read, room to write) or for time to
// pass asks here, with a deadline: a point on the monotonic clock, not a
// duration, so that a call made of several waits never waits longer in all
// than its caller allowed.
#ifndef NOSTR_WS_WAIT_H
#define NOSTR_WS_WAIT_H

#include <chrono>
#include <span>

namespace nostr_ws_detail {

using WaitClock = std::chrono::steady_clock;
using Deadline = WaitClock::time_point;

inline Deadline deadline_in(std::chrono::milliseconds ms) {
  return WaitClock::now() + ms;
}

// What a wait watches a descriptor for.
enum class Want : unsigned char { kRead, kWrite };

// One descriptor of a wait on several; `reported` is set when it became
// ready or reported an error or a hang-up.
struct Watch {
  int fd = -1;
  Want want = Want::kRead;
  bool reported = false;
};

// Waits until one of `watches` reports or the deadline passes (a deadline
// already passed still looks once, without waiting). The result counts as
// poll's does: >0 descriptors that reported, 0 when the time ran out, -1 when
// the wait failed, with errno set (EINTR: a signal cut it short). A wait is
// never repeated here: each caller has its own rule for a signal.
int wait_for_any(std::span<Watch> watches, Deadline deadline);

// The same for one descriptor; `reported` as in Watch.
int wait_for(int fd, Want want, Deadline deadline, bool *reported = nullptr);

// Waits for nothing but the deadline (a signal may end it early).
void wait_until(Deadline deadline);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_WAIT_H
