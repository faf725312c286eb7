// Process-level helpers: counting open descriptors, running a function in a
// forked child with its own environment and captured output, and running an
// external program.
//
//   auto r = testsupport::run_in_child([] { return do_something() ? 0 : 1; },
//                                      {{"NOSTR_WS_CONNECT_DEBUG", "1"}, {"HOME", std::nullopt}});
//   EXPECT_EQ(r.exit_code, 0) << r.describe();
//   EXPECT_NE(r.err.find("[nostr_ws][connect]"), std::string::npos);
#ifndef NOSTR_WS_TESTS_SUPPORT_PROCESS_H
#define NOSTR_WS_TESTS_SUPPORT_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Environment changes applied in the child before it runs: a value sets the
// variable (setenv), std::nullopt removes it (unsetenv).
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProcessResult {
  int exit_code = -1;            // exit status when the process exited, else -1
  int signal = 0;                // the signal that ended it, else 0
  bool timed_out = false;        // killed (SIGKILL) at the deadline
  std::string out;               // everything written to standard output
  std::string err;               // everything written to standard error
  std::string describe() const;  // one text for failure messages
};

// Number of open file descriptors of this process (entries of /proc/self/fd,
// not counting the one used to list them).
std::size_t open_fd_count();

// Forks; the child applies env, gets SIGPIPE at its default action,
// /dev/null as standard input and pipes as standard output and error, runs
// fn and _exits with its result (an escaping exception is printed to
// standard error and gives 125). stdio buffers are flushed before the fork
// and before the exit. The parent reads both pipes while it waits, at most
// timeout_ms; then the child's process group is killed. The child is a copy
// of a process that may have other threads: fn should not rely on them, and
// gtest assertions inside fn are not reported (return a code and print
// details instead).
ProcessResult run_in_child(std::function<int()> fn, const EnvChanges &env = {}, int timeout_ms = 30000);

// Runs argv[0] (looked up in PATH when it has no slash) with argv, the
// environment changed by env, standard input /dev/null; same capture and
// time limit as run_in_child. A program that cannot be started gives exit
// code 127 and a line on err.
ProcessResult run_command(const std::vector<std::string> &argv, const EnvChanges &env = {}, int timeout_ms = 30000);

// The path of the program `name` as execvp would find it in PATH, or ""
// when it is not installed.
std::string program_path(const std::string &name);

// True under NOSTR_WS_REQUIRE_ALL_TOOLS=1, as ./scripts/test (and so CI)
// runs the suite: a test whose program is not installed fails there
// instead of skipping (tests/support/tools.sh does the same for the shell
// tests).
bool all_tools_required();

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read
// back, closed): connecting to it is refused unless someone took it since.
std::uint16_t free_tcp_port();

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_PROCESS_H
