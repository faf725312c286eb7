/*
 * Runs a function or a program in a forked child and collects its output, exit status and timeout
 * in a ProcessResult. Both entry points prepare a body that applies the environment and ends in
 * _exit, and share spawn() for the pipes, the deadline and the reaping. The environment is changed
 * after the fork, so the test process keeps its own. The remaining helpers answer small questions
 * about the machine and this process.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>

namespace testsupport {

namespace {

// An entry without a value removes the variable; one with a value replaces what was there.
void apply_env(const EnvChanges &env) {
  for (const auto &[name, value] : env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Forks and runs child_body in the child with redirected stdio; the body
// must not return (it _exits). Collects output and status in the parent.
ProcessResult spawn(const std::function<void()> &child_body, int timeout_ms) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of an exec'd program. The copies dup2 makes on
  // 1 and 2 lack the flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe2 failed");
  }
  // Text still buffered at the fork would exist in both processes, and the child's copy would end
  // up in the captured output.
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int f : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      ::close(f);
    throw std::runtime_error("fork failed");
  }
  // The child leads its own process group, so that a timeout can also kill what it started.
  if (pid == 0) {
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Restore default SIGPIPE handling for the child's own work.
    ::signal(SIGPIPE, SIG_DFL);
    child_body();
    ::_exit(126);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  // Ends when both pipes reach end of file, which takes every holder of a write end to close it. A
  // grandchild that keeps stdout open therefore holds this loop until the deadline.
  while (open_pipes > 0) {
    // Rounded up: with 0.4 ms left, poll waits 1 ms instead of the loop counting it as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    const int r = ::poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the cleanup below takes -1 as already closed.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  if (!result.timed_out) {
    // Output is complete; the process may still take a moment to exit.
    for (;;) {
      // WNOHANG with short sleeps keeps the deadline in force for a child that closed its output
      // but goes on running.
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid)
        break;
      if (w < 0 && errno != EINTR)
        break;
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      ::usleep(1000);
    }
  }
  // The group kill finds no group if the child has not reached setpgid yet, hence the second kill
  // by pid. The blocking wait then reaps it, leaving no zombie.
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const pollfd &p : fds)
    if (p.fd >= 0)
      ::close(p.fd);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

std::string ProcessResult::describe() const {
  std::string s = "exit_code=" + std::to_string(exit_code) + " signal=" + std::to_string(signal) +
                  (timed_out ? " (timed out)" : "") + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
  return s;
}

std::size_t open_fd_count() {
  DIR *d = ::opendir("/proc/self/fd");
  if (d == nullptr)
    return 0;
  // The listing's own descriptor appears in the directory and is left out of the count.
  const int own = ::dirfd(d);
  std::size_t n = 0;
  while (const dirent *e = ::readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    if (std::atoi(e->d_name) == own)
      continue;
    ++n;
  }
  ::closedir(d);
  return n;
}

ProcessResult run_in_child(std::function<int()> fn, const EnvChanges &env, int timeout_ms) {
  return spawn(
      [&] {
        apply_env(env);
        // Stays 125 when fn throws. Only the low eight bits of the result reach the parent, so -1
        // arrives as 255.
        int rc = 125;
        try {
          rc = fn();
        } catch (const std::exception &e) {
          std::fprintf(stderr, "run_in_child: exception: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "run_in_child: unknown exception\n");
        }
        // _exit flushes nothing, so output still buffered here would be lost.
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::_exit(rc & 0xff);
      },
      timeout_ms);
}

ProcessResult run_command(const std::vector<std::string> &argv, const EnvChanges &env, int timeout_ms) {
  if (argv.empty())
    throw std::invalid_argument("run_command: empty argv");
  // Built before the fork, so the child only execs.
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  return spawn(
      [&] {
        apply_env(env);
        ::execvp(args[0], args.data());
        // Reached only when execvp failed, since on success it does not return.
        std::fprintf(stderr, "run_command: cannot run %s: %s\n", args[0], std::strerror(errno));
        std::fflush(stderr);
        ::_exit(127);
      },
      timeout_ms);
}

std::string program_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    // Without a colon the count is npos and the whole rest is taken. An empty entry means the
    // current directory: "/a::/b" tries /a, then ., then /b.
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

bool all_tools_required() {
  const char *value = std::getenv("NOSTR_WS_REQUIRE_ALL_TOOLS");
  return value != nullptr && std::string_view(value) == "1";
}

std::uint16_t free_tcp_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    throw std::runtime_error("socket failed");
  // sin_port stays 0, which lets the kernel choose a port; getsockname then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    ::close(s);
    throw std::runtime_error("bind failed");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace testsupport
