// The wait of wait.h, over poll: a descriptor above FD_SETSIZE is safe,
// which select's fixed sets would not be.
#include "nostr_websocket/socket/wait.h"

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace nostr_ws_detail {

namespace {

// Milliseconds to the deadline, rounded up so that a wait never ends before
// it; 0 once it has passed.
int ms_until(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
  return left <= 0 ? 0 : left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

short poll_events(Want want) {
  return want == Want::kRead ? POLLIN : POLLOUT;
}

bool has_reported(const pollfd &pfd) {
  return (pfd.revents & (pfd.events | POLLERR | POLLHUP)) != 0;
}

// The library's only call of poll.
int poll_until(pollfd *fds, size_t count, Deadline deadline) {
  return poll(fds, static_cast<nfds_t>(count), ms_until(deadline));
}

}  // namespace

int wait_for_any(std::span<Watch> watches, Deadline deadline) {
  std::vector<pollfd> fds;
  fds.reserve(watches.size());
  for (const Watch &watch : watches) {
    fds.push_back({watch.fd, poll_events(watch.want), 0});
  }
  const int rc = poll_until(fds.data(), fds.size(), deadline);
  for (size_t i = 0; i < watches.size(); ++i) {
    watches[i].reported = rc > 0 && has_reported(fds[i]);
  }
  return rc;
}

int wait_for(int fd, Want want, Deadline deadline, bool *reported) {
  pollfd pfd{fd, poll_events(want), 0};
  const int rc = poll_until(&pfd, 1, deadline);
  if (reported != nullptr) {
    *reported = rc > 0 && has_reported(pfd);
  }
  return rc;
}

// A sleep rather than a poll of nothing: usleep is what a program (a fuzz
// target answering from memory) can stand in for when the pause would only
// cost it time.
void wait_until(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - WaitClock::now()).count();
  if (left > 0) {
    (void)usleep(static_cast<useconds_t>(left));
  }
}

}  // namespace nostr_ws_detail
