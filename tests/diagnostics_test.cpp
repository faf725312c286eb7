// The diagnostics switch and the "[nostr_ws][connect]" and
// "[nostr_ws][frame]" lines. The switch is decided once per process, so
// every case runs in a child process of its own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/client_helpers.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

// Splits captured output into lines without their newline. Text ending in "\n" yields no extra
// empty entry and empty text yields an empty vector, so the sizes checked below are exact line
// counts.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Volatile fields become "*" so that whole lines can be compared.
std::string masked(std::string line) {
  // Rewrites each match in the line, so "errno=111 elapsed_s=0" becomes "errno=* elapsed_s=*". The
  // so_error field does not match the pattern and keeps its number, which lets callers still
  // compare it.
  return std::regex_replace(line, std::regex("(elapsed_s|errno)=-?[0-9]+"), "$1=*");
}

std::vector<std::string> masked_lines(const std::string &text) {
  std::vector<std::string> out;
  for (const std::string &line : lines_of(text)) {
    out.push_back(masked(line));
  }
  return out;
}

// Returns a child's exit code: 0 when the connect failed as wanted, 1 when it succeeded. It counts
// on nothing listening on the port, so callers pass one from free_tcp_port().
int connect_refused_port(uint16_t port) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  return nostr_ws_connect(url.c_str()) == nullptr ? 0 : 1;
}

// A refused connect is reported at once or, when the refusal arrives
// during the wait, as a failed wait with ECONNREFUSED pending.
bool is_refusal_of_first_address(const std::string &line, const std::string &peer) {
  // Expects a line that has already been through masked(), and a peer of the form "host=H port=P".
  // The 111 in the second form is ECONNREFUSED on Linux.
  return line == "[nostr_ws][connect] connect_failed " + peer +
                     " addr_idx=1 errno=* elapsed_s=* error=Connection refused" ||
         line == "[nostr_ws][connect] connect_timeout_or_error " + peer +
                     " addr_idx=1 select_rc=1 so_error=111 elapsed_s=* error=Connection refused";
}

TEST(DiagnosticsSwitch, ValuesThatTurnItOnAndOff) {
  const uint16_t port = free_tcp_port();
  struct Row {
    std::optional<std::string> value;
    bool on;
  };
  // The rows pin down that the value is compared as text and not parsed: "0" and the empty string
  // leave the switch off, while "00" and even "false" turn it on. A nullopt stands for an unset
  // variable.
  const Row rows[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"00", true}, {"1", true}, {"false", true}};
  for (const Row &row : rows) {
    ProcessResult r =
        run_in_child([port] { return connect_refused_port(port); }, {{"NOSTR_WS_CONNECT_DEBUG", row.value}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    // Looks for the start line alone, since that is enough to tell whether the switch is on, and
    // requires its presence to equal row.on, so a missing line and an unwanted one both fail.
    EXPECT_EQ(r.err.find("[nostr_ws][connect] tcp_connect_start") != std::string::npos, row.on)
        << (row.value ? *row.value : "(unset)") << "\n"
        << r.err;
  }
}

TEST(DiagnosticsSwitch, DecidedOnceForTheProcess) {
  const uint16_t port = free_tcp_port();
  ProcessResult off_then_on = run_in_child(
      [port] {
        // This first connect makes the process settle the switch while the variable is unset; the
        // setenv that follows comes too late to change it.
        connect_refused_port(port);
        setenv("NOSTR_WS_CONNECT_DEBUG", "1", 1);
        return connect_refused_port(port);
      },
      {{"NOSTR_WS_CONNECT_DEBUG", std::nullopt}});
  // Covers both connects: stderr must be wholly empty, although the variable was "1" during the
  // second one.
  EXPECT_EQ(off_then_on.err, "");
  ProcessResult on_then_off = run_in_child(
      [port] {
        connect_refused_port(port);
        unsetenv("NOSTR_WS_CONNECT_DEBUG");
        return connect_refused_port(port);
      },
      {{"NOSTR_WS_CONNECT_DEBUG", "1"}});
  // A refused connect to a single address writes 4 lines (see RefusedAddress), so two connects
  // make 8. A count of 4 would mean that unsetenv had silenced the second connect.
  EXPECT_EQ(lines_of(on_then_off.err).size(), 8u) << on_then_off.err;
}

TEST(ConnectLines, RefusedAddress) {
  const uint16_t port = free_tcp_port();
  ProcessResult r = run_in_child([port] { return connect_refused_port(port); }, {{"NOSTR_WS_CONNECT_DEBUG", "1"}});
  const std::string p = "host=127.0.0.1 port=" + std::to_string(port);
  auto lines = masked_lines(r.err);
  // An ASSERT and not an EXPECT, because the indexing below would run past the end of a shorter
  // vector.
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], "[nostr_ws][connect] tcp_connect_start " + p);
  // addr_idx counts from 1, and family is the raw address family number: 2 is AF_INET.
  EXPECT_EQ(lines[1], "[nostr_ws][connect] connect_attempt " + p + " addr_idx=1 family=2");
  EXPECT_TRUE(is_refusal_of_first_address(lines[2], p)) << lines[2];
  EXPECT_EQ(lines[3], "[nostr_ws][connect] tcp_connect_end " + p + " rc=-1 elapsed_s=*");
}

TEST(ConnectLines, NameThatDoesNotResolve) {
  // The .invalid top-level domain is reserved and not meant to resolve, so the lookup fails
  // whether or not the machine has a network.
  ProcessResult r = run_in_child([] { return nostr_ws_connect("ws://no-such-host.invalid:81/") == nullptr ? 0 : 1; },
                                 {{"NOSTR_WS_CONNECT_DEBUG", "1"}});
  auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;  // no tcp_connect_end on this path
  EXPECT_EQ(lines[0], "[nostr_ws][connect] tcp_connect_start host=no-such-host.invalid port=81");
  // The code and text of a lookup error depend on the resolver's state, so the pattern takes any
  // negative ret and any non-empty err.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(R"(\[nostr_ws\]\[connect\] getaddrinfo_failed host=no-such-host.invalid port=81 ret=-[0-9]+ err=.+)")))
      << lines[1];
}

// A name with two addresses, ::1 first, and the server on the second one:
// the first attempt is refused and the walk goes on to the second.
TEST(ConnectLines, RefusedFirstAddressThenTheSecond) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs a private mount namespace for /etc/hosts";
  }
  ProcessResult r = run_in_child(
      [] {
        // A writable array, not a pointer to a literal, because mkstemp replaces the XXXXXX in
        // place. The resulting name is used again for the bind mount and for unlink.
        char hosts[] = "/tmp/nostr_ws_hostsXXXXXX";
        int fd = mkstemp(hosts);
        const char entries[] = "::1 dualhost\n127.0.0.1 dualhost\n";
        // The order matters. The child first gets its own mount namespace, then makes all mounts
        // in it private so that nothing propagates back to the host, and only then binds the file
        // over /etc/hosts. The size drops the literal's closing NUL, which would otherwise end up
        // in the file.
        if (fd < 0 || write(fd, entries, sizeof entries - 1) < 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
          // A code of its own, apart from the 0 and 1 that report the connect, so that the parent
          // can tell a missing privilege from a failed test.
          return 77;
        }
        close(fd);
        int rc;
        {
          // The inner block ends the server's life before the hosts file is unlinked and the child
          // returns. rc is declared outside it so that the result outlives the server.
          ScriptedServer server({accept_handshake(), read_until_eof()});
          nostr_ws_client_t *c = nostr_ws_connect(("ws://dualhost:" + std::to_string(server.port()) + "/").c_str());
          rc = c != nullptr ? 0 : 1;
          // The port is chosen inside the child, so stdout is how the parent learns it; the parent
          // needs it to build the expected lines.
          fprintf(stdout, "%d\n", server.port());
          nostr_ws_close(c);
        }
        unlink(hosts);
        return rc;
      },
      {{"NOSTR_WS_CONNECT_DEBUG", "1"}});
  // Has to come before the check for exit code 0, or a machine without mount namespaces would
  // report a failure instead of a skip.
  if (r.exit_code == 77) {
    GTEST_SKIP() << "mount namespaces are not available here";
  }
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::string p = "host=dualhost port=" + lines_of(r.out).at(0);
  auto lines = masked_lines(r.err);
  // Start, attempt, refusal, attempt, success and end: one attempt line and one outcome line per
  // address, framed by the start and end lines.
  ASSERT_EQ(lines.size(), 6u) << r.err;
  EXPECT_EQ(lines[0], "[nostr_ws][connect] tcp_connect_start " + p);
  // Family 10 is AF_INET6 on Linux, so this line also proves that ::1 was tried before 127.0.0.1.
  EXPECT_EQ(lines[1], "[nostr_ws][connect] connect_attempt " + p + " addr_idx=1 family=10");
  EXPECT_TRUE(is_refusal_of_first_address(lines[2], p)) << lines[2];
  EXPECT_EQ(lines[3], "[nostr_ws][connect] connect_attempt " + p + " addr_idx=2 family=2");
  // A connect may complete at once or after a wait, depending on timing, and the two are logged
  // under different event names. Either is accepted.
  EXPECT_TRUE(lines[4] == "[nostr_ws][connect] connect_success " + p + " addr_idx=2 elapsed_s=*" ||
              lines[4] == "[nostr_ws][connect] connect_success_after_wait " + p + " addr_idx=2 elapsed_s=*")
      << lines[4];
  EXPECT_EQ(lines[5], "[nostr_ws][connect] tcp_connect_end " + p + " rc=0 elapsed_s=*");
}

// Lines that only tell how far a connect got; every other line of a failed
// connect names its cause.
bool is_progress_line(const std::string &line) {
  // The trailing space makes each entry match a whole event name. Without it "connect_success"
  // would also match any longer name that begins the same way. A new progress event has to be
  // added here, or it will be counted as a cause.
  for (const char *event : {"tcp_connect_start ", "connect_attempt ", "connect_success ", "connect_success_after_wait ",
                            "tcp_connect_end "}) {
    if (line.starts_with(std::string("[nostr_ws][connect] ") + event)) {
      return true;
    }
  }
  return false;
}

// Puts a backslash before each regex metacharacter; "$&" in the replacement is the matched
// character itself. For example, "[nostr_ws]" becomes "\[nostr_ws\]", which matches the brackets
// literally instead of as a character class.
std::string regex_escaped(const std::string &text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// One row of the failure table. Without a script no server runs and the URL is used as it stands.
// With a script the URL must contain "{port}", and a null cert selects default ServerOptions. The
// cert pointer is not owned: it refers into the TestPki, which has to outlive the rows.
struct ConnectFailureCase {
  const char *name;
  std::string url;                          // "{port}" stands for the server's port
  std::optional<std::vector<Step>> script;  // the server to run, if any
  const CertFiles *cert;                    // its TLS certificate, or none
  std::string line;  // regex of the one cause line after "[nostr_ws][connect] "; "{port}" as in url
};

TEST(ConnectLines, EveryFailureNamesItsCauseInOneLine) {
  TestPki pki;
  const std::string closed = std::to_string(free_tcp_port());
  const std::string long_url = "ws://" + std::string(300, 'a') + "/ x";
  const std::string answer_101 = "HTTP/1.1 101 Switching Protocols\r\n";
  // An accept value is a 20-byte SHA-1 digest, in base64 27 characters and one "=". The 16-byte
  // client key takes 22 characters and "==", which is how the wrong-accept row recognises the
  // echoed key.
  const std::string key_value = "[A-Za-z0-9+/]{27}=";
  // Some inputs sit on purpose past a limit: port 65616 is 65536 + 80 and would pass as 80 if cut
  // to 16 bits. The long status line is cut after 120 source bytes, 13 + 1 + 1 + 105, counted
  // before the control byte is written as \x01 and the backslash is doubled. The verify_result
  // numbers are OpenSSL's X509 verification codes.
  const ConnectFailureCase cases[] = {
      {"other scheme", "http://relay/", {}, nullptr, R"(url_refused reason=scheme url_len=13 url=http://relay/)"},
      {"space",
       "ws://relay/a b",
       {},
       nullptr,
       R"(url_refused reason=forbidden_byte url_len=14 url=ws://relay/a\\x20b)"},
      {"control bytes",
       "ws://relay/\r\nX: \x7f",
       {},
       nullptr,
       R"(url_refused reason=forbidden_byte url_len=17 url=ws://relay/\\x0d\\x0aX:\\x20\\x7f)"},
      {"unclosed IPv6 literal",
       "ws://[::1/",
       {},
       nullptr,
       R"(url_refused reason=ipv6_literal url_len=10 url=ws://\[::1/)"},
      {"text after an IPv6 literal",
       "ws://[::1]x/",
       {},
       nullptr,
       R"(url_refused reason=ipv6_literal url_len=12 url=ws://\[::1\]x/)"},
      {"port above 65535",
       "ws://relay:65616/",
       {},
       nullptr,
       R"(url_refused reason=port url_len=17 url=ws://relay:65616/)"},
      {"port 0", "wss://relay:0/", {}, nullptr, R"(url_refused reason=port url_len=14 url=wss://relay:0/)"},
      {"long URL, cut",
       long_url,
       {},
       nullptr,
       "url_refused reason=forbidden_byte url_len=308 url=ws://a{115}\\.\\.\\."},
      {"closed port",
       "ws://127.0.0.1:" + closed + "/",
       {},
       nullptr,
       "(connect_failed host=127\\.0\\.0\\.1 port=" + closed + " addr_idx=1 errno=111 elapsed_s=[0-9]+|" +
           "connect_timeout_or_error host=127\\.0\\.0\\.1 port=" + closed +
           " addr_idx=1 select_rc=1 so_error=111 elapsed_s=[0-9]+) error=Connection refused"},
      {"name that does not resolve",
       "ws://no-such-host.invalid/",
       {},
       nullptr,
       "getaddrinfo_failed host=no-such-host\\.invalid port=80 ret=-[0-9]+ err=.+"},
      {"untrusted certificate", "wss://localhost:{port}/", std::vector<Step>{read_request()}, &pki.untrusted(),
       "tls_handshake_failed host=localhost port={port} ssl_error=1 verify_result=20 "
       "error=unable to get local issuer certificate"},
      {"expired certificate", "wss://localhost:{port}/", std::vector<Step>{read_request()}, &pki.expired(),
       "tls_handshake_failed host=localhost port={port} ssl_error=1 verify_result=10 error=certificate has expired"},
      {"name mismatch", "wss://localhost:{port}/", std::vector<Step>{read_request()}, &pki.other_host(),
       "tls_handshake_failed host=localhost port={port} ssl_error=1 verify_result=62 error=hostname mismatch"},
      {"address mismatch", "wss://127.0.0.1:{port}/", std::vector<Step>{read_request()}, &pki.other_host(),
       "tls_handshake_failed host=127\\.0\\.0\\.1 port={port} ssl_error=1 verify_result=64 error=IP address mismatch"},
      {"server that does not speak TLS", "wss://127.0.0.1:{port}/",
       std::vector<Step>{send("HTTP/1.1 400 Bad Request\r\n\r\n"), close()}, nullptr,
       "tls_handshake_failed host=127\\.0\\.0\\.1 port={port} ssl_error=1 verify_result=0 "
       "error=the server answered in plain text, not TLS \\(a ws:// port\\?\\)"},
      {"server that closes during the TLS handshake", "wss://127.0.0.1:{port}/", std::vector<Step>{close()}, nullptr,
       "tls_handshake_failed host=127\\.0\\.0\\.1 port={port} ssl_error=[15] verify_result=0 error=.+"},
      {"refused status", "ws://127.0.0.1:{port}/",
       std::vector<Step>{send_with_accept("HTTP/1.1 404 Not Found\r\nX: y\r\n\r\n"), read_until_eof()}, nullptr,
       "upgrade_refused host=127\\.0\\.0\\.1 port={port} reason=status status_line=HTTP/1\\.1 404 Not Found"},
      {"status line with control bytes, cut", "ws://127.0.0.1:{port}/",
       std::vector<Step>{send_with_accept("HTTP/1.1 400 \x01\\" + std::string(200, 'b') + "\r\n\r\n"),
                         read_until_eof()},
       nullptr,
       "upgrade_refused host=127\\.0\\.0\\.1 port={port} reason=status "
       "status_line=HTTP/1\\.1 400 \\\\x01\\\\\\\\b{105}\\.\\.\\."},
      {"refused status over TLS", "wss://localhost:{port}/",
       std::vector<Step>{send_with_accept("HTTP/1.1 200 OK\r\n\r\n"), read_until_eof()}, &pki.localhost(),
       "upgrade_refused host=localhost port={port} reason=status status_line=HTTP/1\\.1 200 OK"},
      {"no Upgrade header", "ws://127.0.0.1:{port}/",
       std::vector<Step>{send_with_accept(answer_101 + "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"),
                         read_until_eof()},
       nullptr, "upgrade_refused host=127\\.0\\.0\\.1 port={port} reason=no_upgrade_header"},
      {"no Accept header", "ws://127.0.0.1:{port}/",
       std::vector<Step>{send_with_accept(answer_101 + "Upgrade: websocket\r\n\r\n"), read_until_eof()}, nullptr,
       "upgrade_refused host=127\\.0\\.0\\.1 port={port} reason=no_accept_header expected=" + key_value},
      {"wrong Accept", "ws://127.0.0.1:{port}/",
       std::vector<Step>{send_with_accept(answer_101 + "Upgrade: websocket\r\nSec-WebSocket-Accept: {key}\r\n\r\n"),
                         read_until_eof()},
       nullptr,
       "upgrade_refused host=127\\.0\\.0\\.1 port={port} reason=wrong_accept expected=" + key_value +
           " got=[A-Za-z0-9+/]{22}=="},
      {"server that closes before answering", "ws://127.0.0.1:{port}/", std::vector<Step>{read_request(), close()},
       nullptr,
       "handshake_failed host=127\\.0\\.0\\.1 port={port} reason=closed_before_answer held=0 "
       "error=the server closed without answering \\(a wss:// port\\?\\)"},
      {"answer without an end", "ws://127.0.0.1:{port}/",
       std::vector<Step>{send_with_accept(answer_101 + std::string(5000, 'h')), read_until_eof()}, nullptr,
       "handshake_failed host=127\\.0\\.0\\.1 port={port} reason=answer_too_long held=4095"},
      {"request too long", "ws://127.0.0.1:{port}/" + std::string(4100, 'p'), std::vector<Step>{pause(100)}, nullptr,
       "handshake_failed host=127\\.0\\.0\\.1 port={port} reason=request_too_long bytes=[0-9]+ limit=4095"},
  };
  for (const ConnectFailureCase &c : cases) {
    ProcessResult r = run_in_child(
        [&] {
          // Declared ahead of the connect and filled only for scripted rows, so that a server,
          // once started, stays alive until nostr_ws_connect has returned.
          std::optional<ScriptedServer> server;
          std::string url = c.url;
          if (c.script) {
            server.emplace(*c.script, c.cert != nullptr ? TestPki::server_options(*c.cert) : ServerOptions{});
            // The 6 is the length of "{port}". A scripted row without the placeholder would make
            // replace throw, since find would return npos.
            url.replace(url.find("{port}"), 6, std::to_string(server->port()));
            printf("%d\n", server->port());
          }
          return nostr_ws_connect(url.c_str()) == nullptr ? 0 : 1;
        },
        [&] {
          // Built by a lambda called on the spot, because the trust settings from the PKI and the
          // diagnostics switch have to go into one list.
          EnvChanges env = pki.trust_env();
          env.emplace_back("NOSTR_WS_CONNECT_DEBUG", "1");
          return env;
        }());
    ASSERT_EQ(r.exit_code, 0) << c.name << r.describe();
    std::string expected = c.line;
    // Rows without a server print no port, so r.out is read only when the placeholder is there;
    // at(0) on empty output would throw. One occurrence is replaced, which suits rows that name
    // the port once.
    if (size_t at = expected.find("{port}"); at != std::string::npos) {
      expected.replace(at, 6, lines_of(r.out).at(0));
    }
    std::vector<std::string> causes;
    for (const std::string &line : lines_of(r.err)) {
      // Whatever is not known progress counts as a cause, so a stray line on stderr makes the test
      // fail too.
      if (!is_progress_line(line)) {
        causes.push_back(line);
      }
    }
    // Zero lines would mean a silent failure and two an ambiguous one. The check also guards
    // causes[0] below.
    ASSERT_EQ(causes.size(), 1u) << c.name << "\n" << r.err;
    // The prefix is escaped because its brackets are literal, while the row's text is already a
    // regex and is appended untouched. regex_match has to cover the whole line, so extra fields at
    // the end fail.
    EXPECT_TRUE(std::regex_match(causes[0], std::regex(regex_escaped("[nostr_ws][connect] ") + expected)))
        << c.name << "\n"
        << causes[0] << "\n"
        << expected;
  }
}

TEST(ConnectLines, NullUrl) {
  ProcessResult r =
      run_in_child([] { return nostr_ws_connect(nullptr) == nullptr ? 0 : 1; }, {{"NOSTR_WS_CONNECT_DEBUG", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  // Compares all of stderr, so a null URL must be refused before tcp_connect_start is written. It
  // reports length 0 and a "(null)" placeholder.
  EXPECT_EQ(r.err, "[nostr_ws][connect] url_refused reason=null url_len=0 url=(null)\n");
}

// One row drives a single connection: the script plays after the handshake, then nostr_ws_receive
// is called the given number of times with a buffer of capacity bytes. The lines are compared
// literally after masking, not as regexes.
struct FrameLineCase {
  const char *name;
  std::vector<Step> script;  // after the handshake
  size_t capacity;
  int timeout_ms;
  int calls;
  std::vector<std::string> lines;  // "{peer}" stands for host=127.0.0.1 port=N
};

TEST(FrameLines, Table) {
  // The three sizes cover the three WebSocket length encodings: 50 fits a 2-byte header, 200 needs
  // 4 bytes and 70000 needs 10. The substr calls below rely on this: 4 + 20 bytes leave 180 of 200
  // unread, and 10 + 100 leave 69900 of 70000.
  const std::string text50 = frame(kText, std::string(50, 'z'));
  const std::string text200 = frame(kText, std::string(200, 'z'));
  const std::string text70k = frame(kText, std::string(70000, 'z'));
  // idle(2000) outlasts the 300 ms receives, so those reads end by timeout and not by a close.
  // buffer_cap is one less than the capacity, 15 for 16. The drain limit is 5000 for a 1000 ms
  // timeout but 6000 for 6000. In the row drained whole, the second call reads "ok" and must add
  // no line, which shows the stream is still in step.
  const FrameLineCase cases[] = {
      {"quiet connection",
       {idle(2000)},
       16,
       300,
       1,
       {"[nostr_ws][frame] short_header {peer} got=0 expected=2 timeout_ms=300 errno=*"}},
      {"half a header, then out of step",
       {send("\x81"), idle(2000)},
       16,
       300,
       2,
       {"[nostr_ws][frame] short_header {peer} got=1 expected=2 timeout_ms=300 errno=*",
        "[nostr_ws][frame] stream_out_of_step {peer}"}},
      {"short 16-bit length",
       {send("\x81\x7E\x01"), idle(2000)},
       16,
       300,
       1,
       {"[nostr_ws][frame] short_ext16 {peer} timeout_ms=300 errno=*"}},
      {"short 64-bit length",
       {send("\x81\x7F\x00"), idle(2000)},
       16,
       300,
       1,
       {"[nostr_ws][frame] short_ext64 {peer} timeout_ms=300 errno=*"}},
      {"short mask",
       {send("\x81\x85\x01\x02"), idle(2000)},
       16,
       300,
       1,
       {"[nostr_ws][frame] short_mask {peer} timeout_ms=300 errno=*"}},
      {"payload cut",
       {send(text200.substr(0, 4 + 20)), close()},
       300,
       300,
       1,
       {"[nostr_ws][frame] payload_read_failed {peer} got=0 need_remaining=180 timeout_ms=300 errno=*"}},
      {"oversized, drained whole",
       {send(text50 + frame(kText, "ok")), idle(2000)},
       16,
       1000,
       2,
       {"[nostr_ws][frame] payload_too_large {peer} frame_len=50 buffer_cap=15 drain_timeout_ms=5000"}},
      {"oversized, drain cut",
       {send(text70k.substr(0, 10 + 100)), close()},
       16,
       6000,
       1,
       {"[nostr_ws][frame] payload_too_large {peer} frame_len=70000 buffer_cap=15 drain_timeout_ms=6000",
        "[nostr_ws][frame] discard_read_failed {peer} got=0 drain_timeout_ms=6000 errno=* remaining=69900"}},
  };
  for (const FrameLineCase &c : cases) {
    // The server lives in the child: a fork while another thread of the
    // parent holds an allocator lock could leave the child stuck.
    ProcessResult r = run_in_child(
        [&] {
          // The handshake step goes first, so the rows list only what follows it.
          std::vector<Step> script{accept_handshake()};
          script.insert(script.end(), c.script.begin(), c.script.end());
          ScriptedServer server(script);
          printf("%d\n", server.port());
          nostr_ws_client_t *client = nostr_ws_connect(server.url("/").c_str());
          if (client == nullptr) {
            // A code other than 0 makes the parent stop at its ASSERT instead of comparing frame
            // lines from a connection that was not made.
            return 2;
          }
          std::vector<char> buf(c.capacity);
          for (int i = 0; i < c.calls; ++i) {
            // The result is ignored on purpose: these rows check what is logged, and several of
            // the calls are meant to fail.
            nostr_ws_receive(client, buf.data(), buf.size(), c.timeout_ms);
          }
          nostr_ws_close(client);
          return 0;
        },
        {{"NOSTR_WS_CONNECT_DEBUG", "1"}});
    ASSERT_EQ(r.exit_code, 0) << c.name << r.describe();
    const std::string port = lines_of(r.out).at(0);
    std::vector<std::string> frame_lines;
    for (const std::string &line : masked_lines(r.err)) {
      // The switch also turns on the connect lines of the same child, so they are filtered out
      // before the comparison.
      if (line.starts_with("[nostr_ws][frame]")) {
        frame_lines.push_back(line);
      }
    }
    std::vector<std::string> expected;
    // Taken by value because the placeholder is replaced in the copy; the table row stays as it
    // is. Each expected line must contain "{peer}", or replace would throw.
    for (std::string line : c.lines) {
      line.replace(line.find("{peer}"), 6, "host=127.0.0.1 port=" + port);
      expected.push_back(line);
    }
    // Comparing whole vectors checks order and count as well as text, so a missing, repeated or
    // additional frame line fails the row.
    EXPECT_EQ(frame_lines, expected) << c.name;
  }
}

}  // namespace
