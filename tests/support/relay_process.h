// Starts the local test relay (tests/relay/relay.mjs) as a child process,
// waits for it to seed and report ready, reads its manifest, and stops it
// again when the object goes out of scope.
//
// The child's stdin is a pipe that only this object holds open: if the test
// process dies without running the destructor, the pipe closes and the relay
// exits on its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

namespace testsupport {

struct RelayOptions {
  // PEM files; both set means the relay serves wss://localhost:PORT.
  std::string tls_cert;
  std::string tls_key;
  // Seed the relay and read its manifest (the accessors below need this).
  bool seed = true;
  // How long to wait for the `RELAY READY <url>` line.
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(60);
  // How long to wait after SIGTERM before SIGKILL.
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(5);
  // Accept permessage-deflate and compress every message.
  bool deflate = false;
  // Node executable, looked up in PATH unless it contains a '/'.
  std::string node = "node";
};

class RelayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RelayProcess {
 public:
  // source_dir: the repository root (the one holding tests/relay/relay.mjs).
  // Throws RelayError when the relay cannot be started, seeded or read.
  explicit RelayProcess(const std::string &source_dir, RelayOptions options = {});
  ~RelayProcess();

  RelayProcess(const RelayProcess &) = delete;
  RelayProcess &operator=(const RelayProcess &) = delete;
  RelayProcess(RelayProcess &&) = delete;
  RelayProcess &operator=(RelayProcess &&) = delete;

  // e.g. "ws://127.0.0.1:40123" or "wss://localhost:40123".
  const std::string &url() const { return url_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Manifest values (seeded relays only).
  const std::string &author_a() const { return author_a_; }
  const std::string &author_b() const { return author_b_; }
  const std::string &unknown_author() const { return unknown_author_; }
  // Number of author A's events the relay returns for
  // {"authors":[A],"kinds":[0,1,3,6,10000,10002,30023]} with a big limit.
  int stored_in_probe_kinds() const { return stored_in_probe_kinds_; }
  // Events returned for the same filter with "limit":N and "until":now.
  // Measured for N = 0, 1, 10, 500; throws std::out_of_range for others.
  int count_for_limit(int limit) const;
  bool has_count_for_limit(int limit) const { return count_for_limit_.count(limit) != 0; }
  // Events returned for the same filter without a "limit".
  int count_without_limit() const { return count_without_limit_; }
  // Byte length of the whole relay message ["EVENT","test_raw",<event>] for
  // the ~100 KB kind-3 contact list and the ~20 KB kind-30023 article.
  std::size_t kind3_message_len() const { return kind3_message_len_; }
  std::size_t article_message_len() const { return article_message_len_; }
  // Messages the relay sent on its own right after the handshake.
  int messages_on_connect() const { return messages_on_connect_; }
  // The manifest as the relay wrote it.
  const std::string &manifest_json() const { return manifest_json_; }

  // Stops the relay (SIGTERM, bounded wait, then SIGKILL) and reaps it.
  // Called by the destructor; safe to call more than once.
  void stop() noexcept;
  // True while the child has not been reaped.
  bool running() const { return pid_ > 0; }

 private:
  void spawn(const std::string &script, const RelayOptions &options);
  void wait_ready(std::chrono::milliseconds timeout);
  void read_manifest();
  [[noreturn]] void fail(const std::string &what);

  RelayOptions options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // write end of the child's stdin
  int stdout_fd_ = -1;  // read end of the child's stdout
  std::string manifest_path_;
  std::string manifest_json_;
  std::string url_;
  int port_ = 0;
  std::string author_a_;
  std::string author_b_;
  std::string unknown_author_;
  int stored_in_probe_kinds_ = -1;
  int count_without_limit_ = -1;
  std::map<int, int> count_for_limit_;
  std::size_t kind3_message_len_ = 0;
  std::size_t article_message_len_ = 0;
  int messages_on_connect_ = -1;
};

}  // namespace testsupport
