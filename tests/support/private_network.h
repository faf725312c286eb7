// A private network namespace for a test's child process: only its own
// loopback, on which it may also change the namespace's TCP settings
// without touching the machine's.
//
//   ProcessResult r = run_in_child([] {
//     if (const std::string why = enter_private_network(); !why.empty()) { ... skip ... }
//     set_loopback_mtu(150);
//     set_namespace_sysctl("net/ipv4/tcp_wmem", "4096 4096 4096");
//     ...
//   });
#ifndef NOSTR_WS_TESTS_SUPPORT_PRIVATE_NETWORK_H
#define NOSTR_WS_TESTS_SUPPORT_PRIVATE_NETWORK_H

#include <string>

namespace testsupport {

// Moves the calling process into a new network namespace and brings its
// lo up. "" on success, else the reason (no privilege, no namespaces).
std::string enter_private_network();

// Sets lo's MTU: small segments, so that a few bytes fill a small receive
// buffer. "" on success, else the reason.
std::string set_loopback_mtu(int mtu);

// Writes value to /proc/sys/<name>, e.g. "net/ipv4/tcp_wmem": a setting of
// the current network namespace. "" on success, else the reason.
std::string set_namespace_sysctl(const std::string &name, const std::string &value);

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_PRIVATE_NETWORK_H
