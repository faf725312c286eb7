// Real proxies from Debian, started as child processes on loopback with a
// configuration written to a temporary directory, and stopped (the whole
// process group) when the object goes out of scope.
//
//   auto proxy = testsupport::ProxyProcess::microsocks("alice", "s3cret");
//   options.proxy = proxy.url("socks5h").c_str();  // socks5h://alice:s3cret@127.0.0.1:PORT
#ifndef NOSTR_WS_TESTS_SUPPORT_PROXY_PROCESS_H
#define NOSTR_WS_TESTS_SUPPORT_PROXY_PROCESS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ProxyProcess {
 public:
  // SOCKS5 servers; empty user: no authentication.
  static std::unique_ptr<ProxyProcess> microsocks(const std::string &user = "", const std::string &password = "");
  static std::unique_ptr<ProxyProcess> dante();
  // HTTP CONNECT proxy; empty user: no authentication.
  static std::unique_ptr<ProxyProcess> tinyproxy(const std::string &user = "", const std::string &password = "");

  ~ProxyProcess();
  ProxyProcess(const ProxyProcess &) = delete;
  ProxyProcess &operator=(const ProxyProcess &) = delete;

  int port() const { return port_; }
  const std::string &name() const { return name_; }
  // scheme://[user:password@]127.0.0.1:PORT, with the proxy's credentials.
  std::string url(const std::string &scheme) const;

  // Starts argv (argv[0] looked up in PATH) listening on 127.0.0.1:port;
  // throws std::runtime_error when the port does not accept within 10 s.
  ProxyProcess(std::string name, const std::vector<std::string> &argv, int port, std::string dir, std::string user,
               std::string password);

 private:
  void stop() noexcept;

  std::string name_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;  // removed by the destructor
  std::string user_;
  std::string password_;
};

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_PROXY_PROCESS_H
