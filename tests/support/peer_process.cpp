/*
 * Starts a child with pipes on its standard input and output, then reads its output until a READY
 * line gives the port. The input pipe stays open while the child is wanted, because its end tells
 * the child to exit. A failed wait and the destructor both clean up through stop(), which resets
 * each field it releases and so can run twice.
 */
#include "tests/support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {

PeerProcess::PeerProcess(const std::vector<std::string> &argv, int ready_timeout_ms) {
  int in_pipe[2];
  int out_pipe[2];
  if (argv.empty() || pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("peer: pipe");
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error("peer: pipe");
  }
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The copies survive exec while the pipe originals close, so the child holds no write end that
    // would hide the end of its own input.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    setpgid(0, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (pid_ < 0) {
    throw std::runtime_error("peer: fork");
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ready_timeout_ms);
  for (;;) {
    const size_t at = seen.find("READY ");
    // Waiting for the newline keeps a port split over two reads, "READY 80" then "81\n", from
    // being taken as 80.
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = atoi(seen.c_str() + at + 6);
      return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{stdout_fd_, POLLIN, 0};
    char buf[256];
    ssize_t n = 0;
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0 ||
        (n = read(stdout_fd_, buf, sizeof buf)) <= 0) {
      // A throwing constructor gets no destructor call, so the child is ended here.
      stop();
      throw std::runtime_error("peer " + argv.back() + " did not report ready; output: " + seen);
    }
    seen.append(buf, static_cast<size_t>(n));
  }
}

PeerProcess::~PeerProcess() {
  stop();
}

void PeerProcess::stop() noexcept {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

}  // namespace testsupport
