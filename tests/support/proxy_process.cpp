#include "tests/support/proxy_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

namespace testsupport {

namespace {

std::string make_temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "nostr_ws_proxy.XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("proxy: mkdtemp failed");
  }
  return templ;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  if (!out) {
    throw std::runtime_error("proxy: cannot write " + path);
  }
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return ok;
}

}  // namespace

ProxyProcess::ProxyProcess(std::string name, const std::vector<std::string> &argv, int port, std::string dir,
                           std::string user, std::string password)
    : name_(std::move(name)),
      port_(port),
      dir_(std::move(dir)),
      user_(std::move(user)),
      password_(std::move(password)) {
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  const std::string log = dir_ + "/proxy.log";
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves no proxy behind
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid_ < 0) {
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("proxy: fork failed");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = waitpid(pid_, &status, WNOHANG) == 0 ? pid_ : -1;
      std::ifstream in(log);
      const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      stop();
      throw std::runtime_error(name_ + " did not listen on port " + std::to_string(port_) + ": " + output);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProxyProcess::~ProxyProcess() {
  stop();
}

void ProxyProcess::stop() noexcept {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    kill(-pid_, SIGKILL);  // children that outlived their parent
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

std::string ProxyProcess::url(const std::string &scheme) const {
  const std::string credentials = user_.empty() ? "" : user_ + ":" + password_ + "@";
  return scheme + "://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::unique_ptr<ProxyProcess> ProxyProcess::microsocks(const std::string &user, const std::string &password) {
  const int port = free_tcp_port();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", password});
  }
  return std::make_unique<ProxyProcess>("microsocks", argv, port, make_temp_dir(), user, password);
}

std::unique_ptr<ProxyProcess> ProxyProcess::dante() {
  const int port = free_tcp_port();
  const std::string dir = make_temp_dir();
  write_file(dir + "/danted.conf",
             "logoutput: stderr\n"
             "internal: 127.0.0.1 port = " +
                 std::to_string(port) +
                 "\n"
                 "external: 127.0.0.1\n"
                 "socksmethod: none\n"
                 "clientmethod: none\n"
                 "user.privileged: root\n"
                 "user.unprivileged: nobody\n"
                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
  return std::make_unique<ProxyProcess>(
      "danted", std::vector<std::string>{"danted", "-f", dir + "/danted.conf", "-N", "1", "-p", dir + "/danted.pid"},
      port, dir, "", "");
}

std::unique_ptr<ProxyProcess> ProxyProcess::tinyproxy(const std::string &user, const std::string &password) {
  const int port = free_tcp_port();
  const std::string dir = make_temp_dir();
  // No ConnectPort line: CONNECT is allowed to every port.
  std::string conf = "Port " + std::to_string(port) +
                     "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Critical\n";
  if (getuid() == 0) {
    conf += "User nobody\nGroup nogroup\n";
  }
  if (!user.empty()) {
    conf += "BasicAuth " + user + " " + password + "\n";
  }
  write_file(dir + "/tinyproxy.conf", conf);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
  return std::make_unique<ProxyProcess>("tinyproxy",
                                        std::vector<std::string>{"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"},
                                        port, dir, user, password);
}

}  // namespace testsupport
