// A test peer run as a child process: a server script that prints
// "READY <port>" on standard output once it listens, and exits when its
// standard input ends (so a crashed test never leaves it running).
//
//   testsupport::PeerProcess peer({"/usr/bin/python3", "tests/peers/deflate_echo.py"});
//   std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
#ifndef NOSTR_WS_TESTS_SUPPORT_PEER_PROCESS_H
#define NOSTR_WS_TESTS_SUPPORT_PEER_PROCESS_H

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class PeerProcess {
 public:
  // argv[0] is looked up in PATH unless it holds a '/'. Throws
  // std::runtime_error when the peer does not report ready in time.
  explicit PeerProcess(const std::vector<std::string> &argv, int ready_timeout_ms = 20000);
  ~PeerProcess();
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  int port() const { return port_; }
  std::string url(const std::string &path = "/") const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void stop() noexcept;  // ends stdin, terminates the group, reaps

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_PEER_PROCESS_H
