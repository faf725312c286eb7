// The programs in examples/, built as a user builds them, run against the
// real relay: what they print, their exit status, and for the live follower
// that a note published meanwhile shows up and SIGINT ends it cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

// Each test starts its own relay or scripted server, runs the example binaries as separate
// processes and judges them only by output and exit status. Programs that finish by themselves go
// through run_command, which hands back the whole output at once. A program that keeps running is
// held in a Child, whose pipe is read line by line under a deadline. Notes are signed by a node
// script, passed on as temporary files or through a pipeline, and matched again by the id cut from
// their JSON.
extern char **environ;

namespace {

using namespace testsupport;

const std::string kExamples = NOSTR_WS_EXAMPLES_DIR;
const std::string kSignEvent = std::string(NOSTR_WS_SOURCE_DIR) + "/tests/relay/sign_event.mjs";

// For tests that publish their own notes: the follower test expects its first note directly after
// the "live" line, so stored events must not get in between.
RelayOptions unseeded() {
  RelayOptions options;
  options.seed = false;
  return options;
}

// A failing script is recorded without ending the test, and whatever it printed is still returned.
std::string signed_event(const std::string &content) {
  ProcessResult r = run_command({"node", kSignEvent, "1", content});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  return r.out;
}

// Plain text search, not JSON parsing: the marker is 6 characters long, so the 64 hex digits of
// the id start at key + 6. It needs the compact form without a space after the colon, and gives ""
// when the marker is absent.
std::string event_id(const std::string &event_json) {
  const auto key = event_json.find("\"id\":\"");
  return key == std::string::npos ? "" : event_json.substr(key + 6, 64);
}

// mkstemp overwrites the XXXXXX in place, which is why path is a writable string that then holds
// the real name. The file stays on disk until the caller removes it.
std::string write_temp(const std::string &text) {
  std::string path = (std::filesystem::temp_directory_path() / "nostr_ws_event_XXXXXX").string();
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give {"a", "b"}, and empty text
// gives no lines. Blank lines in the middle are kept.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    // Without a further newline nl is npos, and substr cuts the oversized length down to the rest
    // of the text.
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

TEST(Examples, FetchLatestPrintsTheNewestEventsOfTheAuthor) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR);
  ProcessResult r = run_command({kExamples + "/fetch_latest", relay.url(), relay.author_a(), "10"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  std::vector<double> times;
  for (const std::string &line : lines_of(r.out)) {
    double created_at = 0;
    int kind = 0;
    // Only header lines convert both fields, so the other lines of the output are skipped.
    if (std::sscanf(line.c_str(), "--- kind %d, created_at %lf", &kind, &created_at) == 2)
      times.push_back(created_at);
  }
  EXPECT_EQ(times.size(), 10u) << r.out;
  // Read from the back the times must not decrease, so 30, 20, 20 passes: events of the same
  // second may come in either order.
  EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend())) << "newest first:\n" << r.out;
  EXPECT_EQ(lines_of(r.out).back(), "10 events");

  // No count is given here, and an author without events is a success with an empty result, not an
  // error.
  ProcessResult none = run_command({kExamples + "/fetch_latest", relay.url(), relay.unknown_author()});
  EXPECT_EQ(none.exit_code, 0) << none.describe();
  EXPECT_EQ(none.out, "0 events\n");
}

TEST(Examples, PublishEventFromFileOrStdinWaitsForTheRelaysVerdict) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR, unseeded());
  const std::string from_file = signed_event("published from a file");
  const std::string path = write_temp(from_file);
  ProcessResult r = run_command({kExamples + "/publish_event", relay.url(), path});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, "accepted " + event_id(from_file) + "\n");

  // The same event again: a relay accepts a duplicate (it may say so).
  ProcessResult again = run_command({kExamples + "/publish_event", relay.url(), path});
  EXPECT_EQ(again.exit_code, 0) << again.describe();
  // rfind with position 0 can match only at the start, making this a prefix test that leaves room
  // for a message from the relay after the id.
  EXPECT_EQ(again.out.rfind("accepted " + event_id(from_file), 0), 0u) << again.out;
  std::remove(path.c_str());

  // Standard input, signed by the other program in a pipeline.
  ProcessResult piped = run_command({"sh", "-c", "node \"$1\" 1 'published from stdin' | \"$2\" \"$3\" -", "sh",
                                     kSignEvent, kExamples + "/publish_event", relay.url()});
  // A pipeline's status is that of its last command, so this is the status of publish_event, not
  // of node.
  EXPECT_EQ(piped.exit_code, 0) << piped.describe();
  // The event was signed inside the pipeline, so its id is unknown here and only the verdict can
  // be checked.
  EXPECT_EQ(piped.out.rfind("accepted ", 0), 0u) << piped.out;

  // A signature that no longer matches: the relay refuses, the program says so.
  std::string forged = signed_event("original");
  // Only the content changes; the id and signature stay those of the original text. The id
  // therefore no longer is the hash of the event, yet event_id(forged) still finds the one the
  // program reports.
  forged.replace(forged.find("original"), 8, "tampered");
  const std::string forged_path = write_temp(forged);
  ProcessResult refused = run_command({kExamples + "/publish_event", relay.url(), forged_path});
  std::remove(forged_path.c_str());
  EXPECT_EQ(refused.exit_code, 1) << refused.describe();
  EXPECT_EQ(refused.out.rfind("rejected " + event_id(forged) + ": invalid", 0), 0u) << refused.out;

  // Valid JSON that is no event object ends with status 2, which keeps bad input apart from the
  // relay's refusal, status 1.
  ProcessResult not_event =
      run_command({"sh", "-c", "echo '[1,2]' | \"$1\" \"$2\" -", "sh", kExamples + "/publish_event", relay.url()});
  EXPECT_EQ(not_event.exit_code, 2) << not_event.describe();
}

// A running program whose standard output is read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string> &argv) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on
    // standard output does not carry the flag and survives.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never report end of output after the child
    // exits.
    close(fds[1]);
    out_ = fds[0];
  }
  // Also covers a test left early by a failed ASSERT: a child not yet reaped is killed and waited
  // for, so neither a process nor a zombie remains.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // The next whole line, or "" after the deadline or at end of output.
  std::string next_line(std::chrono::milliseconds wait) {
    // Fixed once, so output arriving in small pieces does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The buffer is searched before reading, since one read may bring several lines: after
      // "a\nb\n" this call returns "a" and the next returns "b" without polling.
      const size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // The check for left <= 0 must come first, because poll takes a negative timeout as waiting
      // forever.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return "";
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // At end of output an unfinished last line stays in buffered_ and is not returned.
      if (n <= 0)
        return "";
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  void signal(int signo) { kill(pid_, signo); }

  // Exit status, or -1 when it did not exit by itself within the wait.
  int wait_exit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may be reused by another process, so the destructor must not
        // kill it.
        pid_ = -1;
        // Death by a signal gives -1 too, so an expected 0 or 1 proves a regular exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(20000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

TEST(Examples, FollowLiveShowsNewNotesAndClosesCleanlyOnSigint) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR, unseeded());
  Child follower({kExamples + "/follow_live", relay.url()});
  // Nothing is published before this line appears, so the follower is known to be waiting when the
  // first note arrives.
  ASSERT_EQ(follower.next_line(std::chrono::seconds(10)), "live: waiting for new notes (Ctrl-C to stop)");

  for (const char *text : {"first live note", "second live note"}) {
    const std::string path = write_temp(signed_event(text));
    ProcessResult published = run_command({kExamples + "/publish_event", relay.url(), path});
    std::remove(path.c_str());
    ASSERT_EQ(published.exit_code, 0) << published.describe();
    EXPECT_EQ(follower.next_line(std::chrono::seconds(10)), text);
  }

  follower.signal(SIGINT);
  EXPECT_EQ(follower.next_line(std::chrono::seconds(5)), "closed");
  // Status 0 shows that SIGINT was handled; a follower killed by it would give -1.
  EXPECT_EQ(follower.wait_exit(std::chrono::seconds(5)), 0);
}

TEST(Examples, FollowLiveEndsWithStatusOneWhenTheRelayGoesAway) {
  // Held by pointer so that the relay can be ended while the follower is still running.
  auto relay = std::make_unique<RelayProcess>(NOSTR_WS_SOURCE_DIR, unseeded());
  Child follower({kExamples + "/follow_live", relay->url()});
  ASSERT_EQ(follower.next_line(std::chrono::seconds(10)), "live: waiting for new notes (Ctrl-C to stop)");
  relay.reset();  // no close frame: only the keep-alive pings can find out
  EXPECT_EQ(follower.wait_exit(std::chrono::seconds(20)), 1);
}

// The C and the C++ connect checks print the same report, with the
// diagnostics switch off, for the failures people meet most.
TEST(Examples, ConnectCheckPrintsStageErrorAndTextOfEachFailure) {
  // Must outlive rows, which keep pointers to its certificates.
  TestPki pki;
  struct Row {
    const char *name;
    std::optional<std::vector<Step>> script;  // the server, if any
    const CertFiles *cert;                    // its certificate (wss://), or none
    std::vector<std::string> args;            // "{url}" stands for the server's URL
    std::string report;                       // regex of the one line printed
  };
  const std::string closed = "ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/";
  const Row rows[] = {
      {"refused port",
       {},
       nullptr,
       {closed},
       "stage=tcp_connect system_error=111 resolver_error=0 http_status=0 verify_result=0 text=Connection refused"},
      {"unknown host",
       {},
       nullptr,
       {"ws://no-such-relay.invalid/"},
       "stage=resolve system_error=0 resolver_error=-[0-9]+ http_status=0 verify_result=0 text=.+"},
      {"expired certificate",
       std::vector<Step>{read_request()},
       &pki.expired(),
       {"--ca-file", pki.ca_file(), "{url}"},
       "stage=certificate system_error=0 resolver_error=0 http_status=0 verify_result=10 "
       "text=certificate has expired"},
      {"404 answer",
       std::vector<Step>{send_with_accept("HTTP/1.1 404 Not Found\r\n\r\n"), read_until_eof()},
       nullptr,
       {"{url}"},
       "stage=upgrade system_error=0 resolver_error=0 http_status=404 verify_result=0 "
       "text=the server refused the upgrade: HTTP/1\\.1 404 Not Found"},
      {"refused extension",
       std::vector<Step>{send_with_accept("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                          "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n"
                                          "Sec-WebSocket-Extensions: x-unknown\r\n\r\n"),
                         read_until_eof()},
       nullptr,
       {"--compress", "{url}"},
       "stage=extension system_error=0 resolver_error=0 http_status=0 verify_result=0 "
       "text=.*Sec-WebSocket-Extensions.*"},
  };
  for (const Row &row : rows) {
    for (const char *program : {"/connect_check", "/connect_check_cpp"}) {
      // Built anew for each program, so both meet the script from its first step, and kept alive
      // until the program has finished.
      std::optional<ScriptedServer> server;
      std::vector<std::string> argv{kExamples + program};
      for (std::string arg : row.args) {
        if (arg == "{url}") {
          // Reached only through "{url}", so a row using that placeholder must have a script.
          server.emplace(*row.script, row.cert != nullptr ? TestPki::server_options(*row.cert) : ServerOptions{});
          arg = server->url("/");
        }
        argv.push_back(arg);
      }
      ProcessResult r = run_command(argv, {{"NOSTR_WS_CONNECT_DEBUG", std::nullopt}});
      EXPECT_EQ(r.exit_code, 1) << row.name << program << r.describe();
      EXPECT_EQ(r.err, "") << row.name << program;
      // regex_match has to cover the whole output and "." does not match a newline, so a second
      // line would fail the row.
      EXPECT_TRUE(std::regex_match(r.out, std::regex(row.report + "\n"))) << row.name << program << "\n" << r.out;
    }
  }
}

TEST(Examples, ConnectCheckConnects) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR, unseeded());
  for (const char *program : {"/connect_check", "/connect_check_cpp"}) {
    ProcessResult r = run_command({kExamples + program, relay.url()});
    EXPECT_EQ(r.exit_code, 0) << program << r.describe();
    // On success the stage report is replaced by this single word.
    EXPECT_EQ(r.out, "connected\n") << program;
  }
}

}  // namespace
