// The current test case again, in a fresh process of the same binary.
//
// Some state is decided once per process: the diagnostics switch is read
// from the environment at the first connect, and a forked child keeps what
// its parent read. After any connect in the test process, a child of
// run_in_child writes no lines whatever its environment says, so a case
// that checks them passes or fails with the cases that ran before it. Such
// a case does its connects in a fresh process instead: the binary again,
// filtered to the case, with its environment and its arguments.
//
//   TEST(Suite, Case) {
//     if (const auto args = fresh_case_args()) {
//       EXPECT_FALSE(nostr_ws_connect(args->at(0).c_str()));  // the fresh process
//       return;
//     }
//     const ProcessResult r = run_case_in_fresh_process(kDiagnosticsOn, {url});
//     EXPECT_EQ(r.exit_code, 0) << r.describe();  // the case's gtest result
//     EXPECT_NE(r.err.find("[nostr_ws][connect] ..."), std::string::npos);
//   }
//
// The fresh process writes gtest's lines on standard output and nothing on
// standard error, so err holds only what the case wrote there.
#ifndef NOSTR_WS_TESTS_SUPPORT_FRESH_CASE_H
#define NOSTR_WS_TESTS_SUPPORT_FRESH_CASE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// Carries the arguments to the fresh process, one a line.
inline constexpr const char *kFreshCaseArgs = "NOSTR_WS_TEST_FRESH_CASE_ARGS";

// The environment of a fresh process that writes the diagnostics lines.
inline const EnvChanges kDiagnosticsOn = {{"NOSTR_WS_CONNECT_DEBUG", "1"}};

// In the fresh process, the arguments its case was given; else nothing.
inline std::optional<std::vector<std::string>> fresh_case_args() {
  const char *joined = std::getenv(kFreshCaseArgs);
  if (joined == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> args;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return args;
}

// Runs the current case again in a fresh process with `env` applied, where
// fresh_case_args() gives `args` (none may hold a line feed); its exit code
// is the case's gtest result there.
inline ProcessResult run_case_in_fresh_process(EnvChanges env, const std::vector<std::string> &args = {},
                                               int timeout_ms = 30000) {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string joined;
  for (const std::string &arg : args) {
    joined += arg;
    joined += '\n';
  }
  env.emplace_back(kFreshCaseArgs, joined);
  return run_command({"/proc/self/exe", std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                     env, timeout_ms);
}

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_FRESH_CASE_H
