/*
 * Turns argv into ProbeOptions: options up to the first argument that does not begin with "--",
 * then the URL, the key and an optional limit. parse_command_line matches the plain flags itself
 * and looks up options that take a value in a table of store functions, which check the text and
 * write it to its field. Parsing stops at the first bad option and leaves the fields set before it
 * as they are. The strings kept are argv's own pointers, so argv must outlive the options.
 */
#include "probe/command_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace probe {

namespace {

// A deadline beyond a day is a typing error rather than a probe.
constexpr double kLongestDeadlineSeconds = 86400;

// `out` is written only on success, so a refused value leaves the default in place. "35s" is
// refused because strtod stops at the "s". The isfinite test is needed for "nan", which strtod
// accepts and which would pass both range comparisons.
bool parse_seconds(const char *text, double &out) {
  char *end = nullptr;
  errno = 0;
  const double value = strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 ||
      value > kLongestDeadlineSeconds) {
    return false;
  }
  out = value;
  return true;
}

bool parse_int(const char *text, int &out) {
  char *end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an older error
  // would otherwise refuse a good number.
  errno = 0;
  const long value = strtol(text, &end, 10);
  // Where long is wider than int, 3000000000 parses without an error and is caught by the INT_MAX
  // comparison, before the cast could change it.
  if (end == text || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

// The options that take a value, and where the value goes.
struct ValueOption {
  std::string_view name;
  // Returns false when the value is refused. The table's lambdas capture nothing, which is what
  // lets them convert to this plain pointer.
  bool (*store)(const char *value, ProbeOptions &options);
};

constexpr ValueOption kValueOptions[] = {
    {"--timeout", [](const char *v, ProbeOptions &o) { return parse_seconds(v, o.deadline_seconds); }},
    {"--limit", [](const char *v, ProbeOptions &o) { return parse_int(v, o.limit); }},
    {"--ca-file",
     [](const char *v, ProbeOptions &o) {
       o.ca_file = v;
       return *v != '\0';
     }},
    {"--proxy",
     [](const char *v, ProbeOptions &o) {
       o.proxy = v;
       return *v != '\0';
     }},
};

bool is_option(const char *arg) {
  return std::string_view(arg).starts_with("--");
}

}  // namespace

Parsed parse_command_line(int argc, char **argv, ProbeOptions &options, std::string &error) {
  int i = 1;
  bool limit_given = false;
  bool help = false;
  for (; i < argc && is_option(argv[i]); ++i) {
    const std::string_view arg = argv[i];
    options.any_option = true;
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--nip11") {
      options.nip11 = true;
    } else if (arg == "--compress") {
      options.compress = true;
    } else if (arg == "--verify") {
      options.verify = true;
    } else if (arg == "--help") {
      // Only noted here: the options after it are still checked, so a later unknown one gives a
      // usage error instead of the help.
      help = true;
    } else {
      const ValueOption *known = nullptr;
      for (const ValueOption &option : kValueOptions) {
        if (option.name == arg) {
          known = &option;
        }
      }
      if (known == nullptr) {
        error = "unknown option " + std::string(arg);
        return Parsed::kUsageError;
      }
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return Parsed::kUsageError;
      }
      // The increment takes the value whatever it looks like, even one beginning with "--", and
      // leaves argv[i] on it for the message below.
      if (!known->store(argv[++i], options)) {
        // A proxy URL may hold a password: it is never echoed.
        error = "bad value for " + std::string(arg) + (arg == "--proxy" ? std::string() : ": " + std::string(argv[i]));
        return Parsed::kUsageError;
      }
      // Kept apart from options.limit, because an explicit "--limit 10" looks the same there as
      // the default.
      limit_given = limit_given || arg == "--limit";
    }
  }
  if (help) {
    return Parsed::kHelp;
  }
  // i is now at the first positional argument: for "probe --json URL KEY", argc is 4 and i is 2,
  // which leaves the two that are required.
  if (argc - i < 2) {
    return Parsed::kUsageError;
  }
  options.relay_url = argv[i];
  options.pubkey = argv[i + 1];
  if (argc - i > 2) {
    if (limit_given) {
      error = "--limit and a third argument both give the limit";
      return Parsed::kUsageError;
    }
    // Unlike --limit, text that is no number is not refused here: atoi makes it 0, so a trailing
    // "--json" runs with limit 0 and sets the flag below.
    options.limit = atoi(argv[i + 2]);
    options.option_after_url = is_option(argv[i + 2]);
  }
  return Parsed::kRun;
}

void print_usage_line(FILE *out, const char *program) {
  fprintf(out, "Usage: %s <relay_url> <pubkey_hex> [limit]\n", program);
}

void print_help(FILE *out, const char *program) {
  fprintf(out, "Usage: %s [options] <relay_url> <pubkey_hex> [limit]\n", program);
  fputs(
      "\n"
      "Subscribes to one author's recent events and reads the relay's answer until\n"
      "EOSE, CLOSED, an empty message or the deadline.\n"
      "\n"
      "Options (before the URL; after it, the third argument is the limit):\n"
      "  --json             print one JSON record at the end instead of the text lines\n"
      "  --nip11            also fetch the relay information document (NIP-11)\n"
      "  --timeout SECONDS  the deadline (default 35)\n"
      "  --limit N          the filter's limit (default 10; same as the third argument)\n"
      "  --ca-file FILE     for wss://, trust exactly the certificates of this PEM file\n"
      "  --proxy URL        connect through a socks5h://, socks5:// or http:// proxy\n"
      "  --compress         offer permessage-deflate (the text lines say if it was taken)\n"
      "  --verify           check every event's id and signature; count the invalid ones\n"
      "  --help             print this text\n"
      "\n"
      "Exit status: 0 EOSE arrived; 1 anything else. With --json: 0 EOSE arrived;\n"
      "1 the relay answered without EOSE (CLOSED, empty message, deadline); 2 no\n"
      "connection, or the connection was lost; 3 a usage error, or a configuration\n"
      "mistake that stopped the connect (a refused URL or --proxy URL, an unreadable\n"
      "--ca-file).\n",
      out);
}

}  // namespace probe
