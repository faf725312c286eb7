/*
 * Changes the network settings of the process's current namespace, through ioctls on lo's record
 * and writes under /proc/sys, and hands failures back as text. Enter the new namespace first: the
 * other calls act on whichever namespace the process is in at that moment.
 */
#include "tests/support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {

namespace {

// Reads lo's interface record, lets `change` edit it, and writes it back
// with `set` (SIOCSIFFLAGS, SIOCSIFMTU). "" or the reason.
template <typename Change>
std::string change_loopback(unsigned long set, const char *what, Change change) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::string("socket: ") + strerror(errno);
  }
  ifreq ifr{};
  memcpy(ifr.ifr_name, "lo", 3);
  // ifr_flags and ifr_mtu share a union, so an MTU edit overwrites the flags read here, while a
  // flags edit builds on them and keeps the other bits.
  bool done = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (done) {
    change(ifr);
    done = ioctl(fd, set, &ifr) == 0;
  }
  // Saved before close(), which may set errno itself.
  const int err = errno;
  close(fd);
  return done ? "" : std::string(what) + ": " + strerror(err);
}

}  // namespace

std::string enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare: ") + strerror(errno);
  }
  return change_loopback(SIOCSIFFLAGS, "lo up",
                         [](ifreq &ifr) { ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP); });
}

std::string set_loopback_mtu(int mtu) {
  return change_loopback(SIOCSIFMTU, "lo mtu", [mtu](ifreq &ifr) { ifr.ifr_mtu = mtu; });
}

std::string set_namespace_sysctl(const std::string &name, const std::string &value) {
  std::ofstream file("/proc/sys/" + name);
  file << value << '\n';
  // The stream buffers the text, so a value the kernel refuses may show up only at this flush; the
  // state is tested after it.
  file.close();
  return file ? "" : "cannot write /proc/sys/" + name;
}

}  // namespace testsupport
