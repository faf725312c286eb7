// Proxy credentials in freed memory. This binary replaces free, realloc and
// every form of operator delete: before a block goes back to the C library
// it is searched for the credentials of the test under way, then zeroed, so
// that no stale copy can turn up in a later block. It links the shared
// library, as programs do: the library's calls of free and operator delete
// reach these definitions through the dynamic symbol table (OpenSSL's
// frees too, which end in free), as one case proves with texts the library
// frees unwiped because they are no secrets.
//
// AddressSanitizer owns malloc and free, so the sanitizer build leaves this
// binary out.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "nostr_websocket/nostr_ws.hpp"
#include "tests/client_helpers.h"
#include "tests/support/scripted_server.h"

extern "C" {
// glibc's own entry points, under the names it exports them by.
void *__libc_malloc(size_t size);
void __libc_free(void *block);
}

namespace {

// ---- the hook -----------------------------------------------------------------

enum class Via { kFree, kRealloc, kDelete };

struct Secret {
  const char *name;
  std::string_view text;
};

struct Finding {
  size_t block_size;
  size_t offset;  // where in the block the copy starts
  const char *secret;
  Via via;
};

// A copy of this many bytes of a secret counts: a buffer that held a
// prefix of it when it was regrown is a leak as much as a whole copy is.
constexpr size_t kWindow = 12;
constexpr size_t kMaxFindings = 64;

// Set and read by the watching thread only; the scripted servers' threads,
// which hold the bytes they were sent, are not searched.
thread_local std::span<const Secret> t_watched;
std::array<Finding, kMaxFindings> g_findings;
std::atomic<size_t> g_finding_count{0};

void note(size_t block_size, size_t offset, const char *secret, Via via) {
  const size_t at = g_finding_count.fetch_add(1);
  if (at < kMaxFindings) {
    g_findings[at] = {block_size, offset, secret, via};
  }
}

// Allocates nothing: it runs inside free.
void search(const unsigned char *block, size_t size, Via via) {
  for (const Secret &secret : t_watched) {
    for (size_t from = 0; from + kWindow <= secret.text.size(); ++from) {
      const void *hit = memmem(block, size, secret.text.data() + from, kWindow);
      if (hit != nullptr) {
        note(size, static_cast<size_t>(static_cast<const unsigned char *>(hit) - block), secret.name, via);
        break;
      }
    }
  }
}

void release(void *block, Via via) {
  if (block == nullptr) {
    return;
  }
  const size_t size = malloc_usable_size(block);
  if (!t_watched.empty()) {
    search(static_cast<const unsigned char *>(block), size, via);
  }
  explicit_bzero(block, size);
  __libc_free(block);
}

}  // namespace

extern "C" void free(void *block) noexcept {
  release(block, Via::kFree);
}

// A moving realloc frees the old block inside the C library, past the hook:
// this one always moves, through the hook.
extern "C" void *realloc(void *block, size_t size) noexcept {
  if (block == nullptr) {
    return __libc_malloc(size);
  }
  if (size == 0) {
    release(block, Via::kRealloc);
    return nullptr;
  }
  void *moved = __libc_malloc(size);
  if (moved != nullptr) {
    memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    release(block, Via::kRealloc);
  }
  return moved;
}

void operator delete(void *block) noexcept {
  release(block, Via::kDelete);
}
void operator delete[](void *block) noexcept {
  release(block, Via::kDelete);
}
void operator delete(void *block, std::size_t) noexcept {
  release(block, Via::kDelete);
}
void operator delete[](void *block, std::size_t) noexcept {
  release(block, Via::kDelete);
}
void operator delete(void *block, std::align_val_t) noexcept {
  release(block, Via::kDelete);
}
void operator delete[](void *block, std::align_val_t) noexcept {
  release(block, Via::kDelete);
}
void operator delete(void *block, std::size_t, std::align_val_t) noexcept {
  release(block, Via::kDelete);
}
void operator delete[](void *block, std::size_t, std::align_val_t) noexcept {
  release(block, Via::kDelete);
}
void operator delete(void *block, const std::nothrow_t &) noexcept {
  release(block, Via::kDelete);
}
void operator delete[](void *block, const std::nothrow_t &) noexcept {
  release(block, Via::kDelete);
}
void operator delete(void *block, std::align_val_t, const std::nothrow_t &) noexcept {
  release(block, Via::kDelete);
}
void operator delete[](void *block, std::align_val_t, const std::nothrow_t &) noexcept {
  release(block, Via::kDelete);
}

namespace {

using namespace testsupport;

// Searches what this thread frees for `secrets` while it lives; the
// findings are read after it ends.
class Watch {
 public:
  explicit Watch(std::span<const Secret> secrets) {
    g_finding_count = 0;
    t_watched = secrets;
  }
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;
  ~Watch() { t_watched = {}; }
};

std::vector<Finding> findings() {
  const size_t n = std::min(g_finding_count.load(), kMaxFindings);
  return {g_findings.begin(), g_findings.begin() + static_cast<std::ptrdiff_t>(n)};
}

const char *via_name(Via via) {
  switch (via) {
    case Via::kFree:
      return "free";
    case Via::kRealloc:
      return "realloc";
    case Via::kDelete:
      return "operator delete";
  }
  return "?";
}

// The findings for a failure message: sizes and places, never the bytes.
std::string describe(const std::vector<Finding> &found) {
  std::string text;
  for (const Finding &f : found) {
    text += std::string("\n  ") + f.secret + " at offset " + std::to_string(f.offset) + " of a freed block of " +
            std::to_string(f.block_size) + " bytes (" + via_name(f.via) + ")";
  }
  return text;
}

// Long enough that no unrelated block matches 12 bytes of them, and more
// than fits inside a std::string, so that each copy is a block of its own.
// The '@' goes into the URL as %40.
constexpr std::string_view kUser = "proxy-user-Hq5Tz1Wn7Kc3Rd";
constexpr std::string_view kPassword = "Pw9fT3kLq7ZxR2mVb8Nc@J4hYs6GdW1eUa5oXi0";
constexpr std::string_view kPasswordInUrl = "Pw9fT3kLq7ZxR2mVb8Nc%40J4hYs6GdW1eUa5oXi0";

std::string base64(std::string_view plain) {
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded.data()),
                                reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(n));
  return encoded;
}

const std::string kBasicToken = base64(std::string(kUser) + ":" + std::string(kPassword));
const Secret kCredentials[] = {{"the user name", kUser}, {"the password", kPassword}, {"their base64", kBasicToken}};

std::string credentials_in_url() {
  return std::string(kUser) + ":" + std::string(kPasswordInUrl) + "@";
}

std::string proxy_url(const char *scheme, const ScriptedServer &server) {
  return std::string(scheme) + "://" + credentials_in_url() + "127.0.0.1:" + std::to_string(server.port());
}

const std::string kTarget = "ws://relay.invalid/";
const std::string kSocksRequest = std::string("\x05\x01\x00\x03\x0d", 5) + "relay.invalid" + std::string("\x00\x50", 2);
const std::string kSocksReply("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);
constexpr size_t kLoginSize = 3 + kUser.size() + kPassword.size();

// Connects through the proxy at `proxy` and closes, with the frees watched.
// True when the connect succeeded; `report` says why not.
bool connect_and_close_watched(const std::string &proxy, nostr_ws_connect_report_t &report) {
  report = {};
  report.size = sizeof report;
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.proxy = proxy.c_str();
  options.report = &report;
  const Watch watch(kCredentials);
  nostr_ws_client_t *c = nostr_ws_connect_with_options(kTarget.c_str(), &options);
  const bool connected = c != nullptr;
  nostr_ws_close(c);
  return connected;
}

// ---- the hook sees the library's frees ----------------------------------------------

// The request path and the proxy's status line are no secrets, and the
// library frees its copies of them unwiped: the copy of the path through
// free, the proxy's answer and its status line through operator delete.
TEST(FreedSecrets, TheHookSeesTheSharedLibrarysFrees) {
  constexpr std::string_view kMarker = "marker-Vb3Nq8Zt1Xw6Lk4Jr9";
  const Secret marker[] = {{"the marker", kMarker}};
  const std::string url = kTarget + std::string(kMarker);
  ScriptedServer server({read_request(), send("HTTP/1.1 403 " + std::string(kMarker) + "\r\n\r\n")});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.proxy = proxy.c_str();
  {
    const Watch watch(marker);
    EXPECT_EQ(nostr_ws_connect_with_options(url.c_str(), &options), nullptr);
  }
  const std::vector<Finding> found = findings();
  const auto via = [&](Via v) { return std::ranges::any_of(found, [v](const Finding &f) { return f.via == v; }); };
  EXPECT_TRUE(via(Via::kFree)) << describe(found);
  EXPECT_TRUE(via(Via::kDelete)) << describe(found);
}

// ---- no freed block holds the credentials --------------------------------------------

struct ProxyCase {
  const char *name;
  const char *scheme;
  std::vector<Step> script;
  bool opens;  // the tunnel opens and the upgrade succeeds
};

std::vector<ProxyCase> proxy_cases() {
  const Step socks_greeting[] = {read_bytes(4), send(std::string("\x05\x02", 2)), read_bytes(kLoginSize)};
  std::vector<ProxyCase> cases = {
      {"SOCKS5, accepted",
       "socks5h",
       {socks_greeting[0], socks_greeting[1], socks_greeting[2], send(std::string("\x01\x00", 2)),
        read_bytes(kSocksRequest.size()), send(kSocksReply), read_request(), accept_handshake()},
       true},
      {"SOCKS5, refused",
       "socks5h",
       {socks_greeting[0], socks_greeting[1], socks_greeting[2], send(std::string("\x01\x01", 2))},
       false},
      {"HTTP CONNECT, accepted",
       "http",
       {read_request(), send("HTTP/1.1 200 Connection established\r\n\r\n"), read_request(), accept_handshake()},
       true},
      {"HTTP CONNECT, refused",
       "http",
       {read_request(), send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")},
       false},
  };
  return cases;
}

TEST(FreedSecrets, NoneAfterAProxyExchange) {
  for (const ProxyCase &row : proxy_cases()) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.script, {.timeout_ms = 5000});
    nostr_ws_connect_report_t report;
    const bool connected = connect_and_close_watched(proxy_url(row.scheme, server), report);
    const std::vector<Finding> found = findings();
    EXPECT_EQ(connected, row.opens) << report.text;
    if (!row.opens) {
      EXPECT_EQ(report.stage, NOSTR_WS_STAGE_PROXY) << report.text;
    }
    EXPECT_TRUE(found.empty()) << describe(found);
    server.wait_done(5000);
  }
}

// A URL refused after its credentials were decoded, and one refused while
// the password is being decoded.
TEST(FreedSecrets, NoneAfterARefusedProxyUrl) {
  const std::string urls[] = {
      "socks5h://" + credentials_in_url() + "127.0.0.1",
      "http://" + std::string(kUser) + ":" + std::string(kPasswordInUrl) + "%zz@127.0.0.1:1",
  };
  for (const std::string &url : urls) {
    nostr_ws_connect_report_t report;
    EXPECT_FALSE(connect_and_close_watched(url, report));
    const std::vector<Finding> found = findings();
    EXPECT_EQ(report.stage, NOSTR_WS_STAGE_OPTIONS) << report.text;
    EXPECT_TRUE(found.empty()) << describe(found);
  }
}

// The C++ layer copies the proxy URL to hand it on as a C string; a long
// one goes to the heap.
TEST(FreedSecrets, NoneAfterACppConnectWithALongProxyUrl) {
  std::string long_password;
  while (long_password.size() < 600) {
    long_password += kPassword;
  }
  ScriptedServer server({read_request(), send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")});
  const std::string proxy =
      "http://" + std::string(kUser) + ":" + long_password + "@127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(proxy.find('%'), std::string::npos);
  int stage = 0;
  {
    const Watch watch(kCredentials);
    stage = nostr_ws::try_connect(kTarget, {.proxy = proxy}).error().stage();
  }
  const std::vector<Finding> found = findings();
  EXPECT_EQ(stage, NOSTR_WS_STAGE_PROXY);
  EXPECT_TRUE(found.empty()) << describe(found);
}

}  // namespace
