// The probe's command line: options before the URL, then the positional
// arguments of the original probe.
#ifndef NOSTR_WS_PROBE_COMMAND_LINE_H
#define NOSTR_WS_PROBE_COMMAND_LINE_H

#include <cstdio>
#include <string>

namespace probe {

inline constexpr int kDefaultLimit = 10;
inline constexpr double kDefaultDeadlineSeconds = 35;

struct ProbeOptions {
  const char *relay_url = nullptr;
  const char *pubkey = nullptr;
  int limit = kDefaultLimit;
  double deadline_seconds = kDefaultDeadlineSeconds;
  bool json = false;
  bool nip11 = false;
  bool compress = false;
  bool verify = false;  // check every event's id and signature
  const char *ca_file = nullptr;
  const char *proxy = nullptr;
  // Any option at all: the run connects through the options call and
  // times its deadline with the monotonic clock. Without one, the probe
  // behaves exactly as it always has.
  bool any_option = false;
  // The third argument begins with "--": an option given after the URL. It
  // is still read as the limit, as it always was; the probe only warns.
  bool option_after_url = false;
};

enum class Parsed { kRun, kHelp, kUsageError };

// Reads argv into options. On kUsageError, `error` names the problem, or
// stays empty when the only problem is too few arguments.
Parsed parse_command_line(int argc, char **argv, ProbeOptions &options, std::string &error);

// "Usage: <program> <relay_url> <pubkey_hex> [limit]", the line every
// usage error prints.
void print_usage_line(FILE *out, const char *program);
// The usage line followed by the options, for --help.
void print_help(FILE *out, const char *program);

}  // namespace probe

#endif  // NOSTR_WS_PROBE_COMMAND_LINE_H
