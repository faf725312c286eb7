#include "relay_process.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char **environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char *what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

std::string describe_status(int status) {
  std::ostringstream out;
  if (WIFEXITED(status)) {
    out << "exit code " << WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out << "signal " << WTERMSIG(status);
  } else {
    out << "status " << status;
  }
  return out.str();
}

void close_fd(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool file_exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits for `pid` until `deadline`; returns true once reaped (or gone).
bool wait_until(pid_t pid, Clock::time_point deadline, int *status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid)
      return true;
    if (r < 0 && errno != EINTR)
      return true;  // ECHILD: already reaped elsewhere
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const cJSON *member(const cJSON *obj, const char *name) {
  return cJSON_GetObjectItemCaseSensitive(obj, name);
}

}  // namespace

RelayProcess::RelayProcess(const std::string &source_dir, RelayOptions options) : options_(std::move(options)) {
  const std::string relay_dir = source_dir + "/tests/relay";
  const std::string script = relay_dir + "/relay.mjs";
  if (!file_exists(script)) {
    throw RelayError("relay script not found: " + script);
  }
  if (!file_exists(relay_dir + "/node_modules")) {
    throw RelayError("relay packages are not installed: run `npm ci` in " + relay_dir);
  }
  if (options_.tls_cert.empty() != options_.tls_key.empty()) {
    throw RelayError("RelayOptions: tls_cert and tls_key go together");
  }

  if (options_.seed) {
    const char *tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/nostr_ws_relay_manifest_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0)
      throw RelayError(errno_text("mkstemp for the relay manifest", errno));
    ::close(fd);
    manifest_path_ = buf.data();
  }

  try {
    spawn(script, options_);
    wait_ready(options_.ready_timeout);
    if (options_.seed)
      read_manifest();
  } catch (...) {
    stop();
    throw;
  }
}

RelayProcess::~RelayProcess() {
  stop();
}

void RelayProcess::spawn(const std::string &script, const RelayOptions &options) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0)
    throw RelayError(errno_text("pipe2", errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw RelayError(errno_text("pipe2", err));
  }

  std::vector<std::string> args = {options.node, script};
  if (options.deflate) {
    args.push_back("--deflate");
  }
  if (options.seed) {
    args.push_back("--seed");
    args.push_back("--manifest");
    args.push_back(manifest_path_);
  }
  if (!options.tls_cert.empty()) {
    args.push_back("--tls-cert");
    args.push_back(options.tls_cert);
    args.push_back("--tls-key");
    args.push_back(options.tls_key);
  }
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 clears close-on-exec on the child's copies; every other pipe end,
  // including the write end of stdin, stays out of the child.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // Default signal handling and an empty mask in the child, whatever the test
  // process set for itself.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGHUP);
  sigaddset(&def, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw RelayError(errno_text(("cannot start `" + options.node + "`").c_str(), rc));
  }
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
}

void RelayProcess::fail(const std::string &what) {
  throw RelayError("test relay (" + std::string("pid ") + std::to_string(pid_) + "): " + what);
}

void RelayProcess::wait_ready(std::chrono::milliseconds timeout) {
  static const std::string kReady = "RELAY READY ";
  const auto deadline = Clock::now() + timeout;
  std::string buffer;
  for (;;) {
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (line.rfind(kReady, 0) == 0) {
        url_ = line.substr(kReady.size());
        auto colon = url_.rfind(':');
        if (url_.rfind("ws", 0) != 0 || colon == std::string::npos) {
          fail("malformed ready line: " + line);
        }
        port_ = std::atoi(url_.c_str() + colon + 1);
        if (port_ <= 0)
          fail("malformed ready line: " + line);
        return;
      }
    }

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      fail("no `RELAY READY` line within " + std::to_string(timeout.count()) + " ms (see the relay's stderr above)");
    }
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0) {
      if (errno == EINTR)
        continue;
      fail(errno_text("poll", errno));
    }
    if (pr == 0)
      continue;
    char chunk[4096];
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      fail(errno_text("read", errno));
    }
    if (n == 0) {
      int status = 0;
      std::string how = "closed its stdout";
      if (wait_until(pid_, Clock::now() + std::chrono::seconds(5), &status)) {
        how = "exited with " + describe_status(status);
        pid_ = -1;
      }
      throw RelayError("test relay " + how +
                       " before it was ready (see its stderr above; are the packages in "
                       "tests/relay installed with `npm ci`?)");
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void RelayProcess::read_manifest() {
  std::ifstream in(manifest_path_, std::ios::binary);
  if (!in)
    fail("cannot read manifest " + manifest_path_);
  std::ostringstream ss;
  ss << in.rdbuf();
  manifest_json_ = ss.str();
  in.close();
  // Read once; removing it now leaves nothing behind even if the test dies.
  ::unlink(manifest_path_.c_str());

  cJSON *root = cJSON_Parse(manifest_json_.c_str());
  if (root == nullptr || !cJSON_IsObject(root)) {
    cJSON_Delete(root);
    fail("manifest is not a JSON object: " + manifest_path_);
  }
  std::string missing;
  auto get_string = [&](const char *name) -> std::string {
    const cJSON *v = member(root, name);
    if (!cJSON_IsString(v) || v->valuestring == nullptr) {
      missing += std::string(" ") + name;
      return {};
    }
    return v->valuestring;
  };
  auto get_int = [&](const cJSON *obj, const char *name) -> long long {
    const cJSON *v = member(obj, name);
    if (!cJSON_IsNumber(v)) {
      missing += std::string(" ") + name;
      return -1;
    }
    return static_cast<long long>(v->valuedouble);
  };

  author_a_ = get_string("author_a");
  author_b_ = get_string("author_b");
  unknown_author_ = get_string("unknown_author");
  stored_in_probe_kinds_ = static_cast<int>(get_int(root, "stored_in_probe_kinds"));
  count_without_limit_ = static_cast<int>(get_int(root, "count_without_limit"));
  kind3_message_len_ = static_cast<std::size_t>(get_int(root, "kind3_message_len"));
  article_message_len_ = static_cast<std::size_t>(get_int(root, "article_message_len"));
  messages_on_connect_ = static_cast<int>(get_int(root, "messages_on_connect"));
  const cJSON *limits = member(root, "count_for_limit");
  if (cJSON_IsObject(limits)) {
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, limits) {
      if (item->string != nullptr && cJSON_IsNumber(item)) {
        count_for_limit_[std::atoi(item->string)] = static_cast<int>(item->valuedouble);
      }
    }
  } else {
    missing += " count_for_limit";
  }
  cJSON_Delete(root);
  if (!missing.empty())
    fail("manifest lacks" + missing + ": " + manifest_path_);
}

int RelayProcess::count_for_limit(int limit) const {
  auto it = count_for_limit_.find(limit);
  if (it == count_for_limit_.end()) {
    throw std::out_of_range("the test relay did not measure limit " + std::to_string(limit));
  }
  return it->second;
}

void RelayProcess::stop() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    close_fd(stdin_fd_);  // the relay also exits on end of stdin
    int status = 0;
    if (!wait_until(pid_, Clock::now() + options_.stop_timeout, &status)) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (!manifest_path_.empty()) {
    ::unlink(manifest_path_.c_str());
    manifest_path_.clear();
  }
}

}  // namespace testsupport
