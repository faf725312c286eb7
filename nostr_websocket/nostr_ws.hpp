// nostr_ws for C++20: an owning connection type, receive results that say
// what arrived, the relay helpers over views and JSON text, relay messages
// viewed in place, event checks and signing, and a log sink that takes any
// callable.
//
// Header only, built on the public C calls of nostr_websocket_tls.h alone:
// it adds no symbol to the library, and everything the C header says holds
// here too. Nothing in this header throws except set_log_sink (see there);
// failures come back as the C results (0, NOSTR_WS_ERR_*).
//
//   auto conn = nostr_ws::connect("wss://relay.example.com");
//   if (!conn) return 1;
//   conn->send_req("feed", R"({"kinds":[1],"limit":5})");
//   std::vector<char> buf(262144);
//   for (;;) {
//     nostr_ws::message m = conn->receive(buf, std::chrono::seconds(5));
//     if (m.kind != nostr_ws::message_kind::text) break;
//     auto [rc, relay] = nostr_ws::parse_relay_message(m);
//     if (rc == NOSTR_WS_OK && relay.type() == "EOSE") break;
//   }
//   // the destructor sends the close frame and frees the handle
//
// Threads: a connection is used by one thread at a time; it may be moved to
// another thread when the caller orders the hand-over. Different
// connections may be used from different threads at once. The log sink
// rules are with set_log_sink below.
#ifndef NOSTR_WEBSOCKET_NOSTR_WS_HPP
#define NOSTR_WEBSOCKET_NOSTR_WS_HPP

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nostr_websocket_tls.h"

namespace nostr_ws {

// The longest text send() takes.
inline constexpr std::size_t max_text_bytes = NOSTR_WS_MAX_TEXT_BYTES;
// The longest text send_large() takes.
inline constexpr std::size_t max_message_bytes = NOSTR_WS_MAX_MESSAGE_BYTES;
// What nostr_ws_receive puts in front of a pong's payload (receive() here
// never sees it: it asks the C call for the kind).
inline constexpr std::string_view pong_marker = NOSTR_WS_PONG_MARKER;
// The close code reported when the peer's close frame carried none (the
// RFC 6455 convention for "no status code present").
inline constexpr std::uint16_t close_code_none = 1005;

// The text of a result code ("Success", "Invalid parameter", ...).
inline std::string_view error_text(int code) noexcept {
  return nostr_ws_strerror(code);
}

struct json_deleter {
  void operator()(cJSON *item) const noexcept { cJSON_Delete(item); }
};
// A cJSON tree owned by the holder.
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// One extra line of the upgrade request.
struct request_header {
  std::string_view name;
  std::string_view value;
};

namespace detail {

// A NUL-terminated copy of a view, for the C calls. Short texts stay on the
// stack, so a typical send allocates nothing.
class c_text {
 public:
  c_text() = default;
  c_text(const c_text &) = delete;
  c_text &operator=(const c_text &) = delete;
  // The text may be a proxy URL with its credentials: the copy is wiped.
  ~c_text() { wipe(); }

  // NOSTR_WS_ERR_INVALID when the view holds a NUL: the C side would see
  // only the part before it.
  [[nodiscard]] int assign(std::string_view text) noexcept {
    wipe();
    if (text.find('\0') != std::string_view::npos) {
      return NOSTR_WS_ERR_INVALID;
    }
    if (text.size() < small_.size()) {
      chars_ = small_.data();
    } else {
      heap_.reset(new (std::nothrow) char[text.size() + 1]);
      if (!heap_) {
        return NOSTR_WS_ERR_MEMORY;
      }
      chars_ = heap_.get();
    }
    if (!text.empty()) {
      std::memcpy(chars_, text.data(), text.size());
    }
    chars_[text.size()] = '\0';
    return NOSTR_WS_OK;
  }
  const char *c_str() const noexcept { return chars_; }

 private:
  // Through a volatile pointer: the stores are not dropped as dead because
  // the buffer is about to be freed or go out of scope.
  void wipe() noexcept {
    if (chars_ == nullptr) {
      return;
    }
    for (volatile char *c = chars_; *c != '\0'; ++c) {
      *c = '\0';
    }
    chars_ = nullptr;
  }

  std::array<char, 512> small_;
  std::unique_ptr<char[]> heap_;
  char *chars_ = nullptr;
};

// NUL-terminated copies of request headers and the C records pointing at
// them, on the heap: a connect may carry any number of headers.
class c_headers {
 public:
  [[nodiscard]] int assign(std::span<const request_header> headers) noexcept {
    if (headers.empty()) {
      return NOSTR_WS_OK;
    }
    texts_.reset(new (std::nothrow) c_text[headers.size() * 2]);
    records_.reset(new (std::nothrow) nostr_ws_header_t[headers.size()]);
    if (!texts_ || !records_) {
      return NOSTR_WS_ERR_MEMORY;
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
      for (const auto &[text, view] :
           {std::pair{&texts_[2 * i], headers[i].name}, std::pair{&texts_[2 * i + 1], headers[i].value}}) {
        if (const int rc = text->assign(view); rc != NOSTR_WS_OK) {
          return rc;
        }
      }
      records_[i] = {texts_[2 * i].c_str(), texts_[2 * i + 1].c_str()};
    }
    return NOSTR_WS_OK;
  }
  const nostr_ws_header_t *data() const noexcept { return records_.get(); }

 private:
  std::unique_ptr<c_text[]> texts_;
  std::unique_ptr<nostr_ws_header_t[]> records_;
};

// The whole view must be one JSON value, whitespace around it allowed: a
// send never goes out with only the first part of what the caller wrote.
[[nodiscard]] inline int parse_json(std::string_view text, json_ptr &out) noexcept {
  if (text.empty()) {
    return NOSTR_WS_ERR_PROTOCOL;
  }
  const char *end = nullptr;
  json_ptr tree(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false));
  if (!tree) {
    return NOSTR_WS_ERR_PROTOCOL;
  }
  const std::string_view rest = text.substr(static_cast<std::size_t>(end - text.data()));
  const bool only_space =
      std::all_of(rest.begin(), rest.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (!only_space) {
    return NOSTR_WS_ERR_PROTOCOL;
  }
  out = std::move(tree);
  return NOSTR_WS_OK;
}

inline int timeout_arg(std::chrono::milliseconds timeout) noexcept {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), INT_MIN, INT_MAX));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

enum class message_kind {
  text,              // a text message (fragmented ones come back whole)
  pong,              // a pong; data is its payload
  close,             // the peer's close frame; the connection is now closing
  timeout_or_error,  // -1: timeout, dropped or failed stream, too large, wrong state
  unsupported,       // -3: binary or other unhandled frame; the connection stays usable
};

// One receive result. The views point into the caller's buffer and stay
// valid until it is written again; when result is 0 or more, the byte behind
// raw is the NUL the C call wrote. The kind is the one the library read off
// the frame (nostr_ws_receive_message), never guessed from the bytes.
struct message {
  message_kind kind = message_kind::timeout_or_error;
  int result = NOSTR_WS_ERR_INVALID;  // what nostr_ws_receive_message returned
  std::string_view raw;               // every byte it returned (a close frame's status code included)
  std::string_view data;              // text: the text; pong: the payload; close: the reason
  std::uint16_t close_code = 0;       // close only: the status code, or close_code_none
};

namespace detail {

inline message to_message(int result, const nostr_ws_message_t &m, const char *buffer) noexcept {
  if (result == NOSTR_WS_ERR_PROTOCOL) {
    return {message_kind::unsupported, result, {}, {}, 0};
  }
  if (result < 0) {
    return {message_kind::timeout_or_error, result, {}, {}, 0};
  }
  const std::string_view raw(buffer, static_cast<std::size_t>(result));
  const std::string_view data(m.data, m.data_length);
  switch (m.kind) {
    case NOSTR_WS_MESSAGE_PONG:
      return {message_kind::pong, result, raw, data, 0};
    case NOSTR_WS_MESSAGE_CLOSE:
      return {message_kind::close, result, raw, data, static_cast<std::uint16_t>(m.close_code)};
    default:
      return {message_kind::text, result, raw, data, 0};
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

enum class connection_state : int {
  closed = NOSTR_WS_ERR_INVALID,  // no handle: closed, moved from, or never opened
  connected = NOSTR_WS_CONNECTED,
  closing = NOSTR_WS_CLOSING,  // close frame received: receiving still works, sending is refused
};

// Owns one handle; closing it (close frame, transport closed, handle freed)
// happens in close() or the destructor. A connection without a handle
// answers every call as the C calls answer a null handle (-1).
class connection {
 public:
  connection() noexcept = default;
  // Takes over a handle from nostr_ws_connect (null gives an empty one).
  explicit connection(nostr_ws_client_t *handle) noexcept : handle_(handle) {}
  connection(connection &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  connection &operator=(connection &&other) noexcept {
    if (this != &other) {
      (void)close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;
  ~connection() { (void)close(); }

  explicit operator bool() const noexcept { return handle_ != nullptr; }
  nostr_ws_client_t *native_handle() const noexcept { return handle_; }
  // Gives the handle up; the caller closes it with nostr_ws_close.
  [[nodiscard]] nostr_ws_client_t *release() noexcept { return std::exchange(handle_, nullptr); }

  // 0; -1 when there is no handle. Afterwards there is none.
  int close() noexcept { return nostr_ws_close(std::exchange(handle_, nullptr)); }

  connection_state state() const noexcept { return static_cast<connection_state>(nostr_ws_get_state(handle_)); }

  // Why the last failed call on the connection failed: NOSTR_WS_FAILURE_*
  // (nostr_ws_failure_name names it); -1 without a handle.
  int last_failure() const noexcept { return nostr_ws_last_failure(handle_); }

  // True when the connection negotiated permessage-deflate.
  bool is_compressed() const noexcept { return nostr_ws_is_compressed(handle_) == 1; }

  // What the connection is (nostr_ws_get_connection_info): the connect's
  // phase times, the upgrade status, the extension, the TLS session and
  // peer certificate. Nothing when there is no handle.
  std::optional<nostr_ws_connection_info_t> info() const noexcept {
    nostr_ws_connection_info_t info{};
    info.size = sizeof info;
    if (nostr_ws_get_connection_info(handle_, &info) != 0) {
      return std::nullopt;
    }
    return info;
  }

  // One text frame. -1 when the text is longer than max_text_bytes or holds
  // a NUL (nothing written), in the wrong state, or when the frame was not
  // written.
  int send(std::string_view text) noexcept {
    if (text.size() > max_text_bytes || text.find('\0') != std::string_view::npos) {
      return NOSTR_WS_ERR_INVALID;
    }
    return nostr_ws_send_text_n(handle_, text.data(), text.size());
  }

  // One text message of up to max_message_bytes, NUL bytes included
  // (nostr_ws_send_text_n). -1 when longer (nothing written), in the wrong
  // state, or when the frame was not written.
  int send_large(std::string_view text) noexcept { return nostr_ws_send_text_n(handle_, text.data(), text.size()); }

  // A ping carrying "ping"; its pong arrives through receive.
  int ping() noexcept { return nostr_ws_ping(handle_); }

  // One message into buffer, which must keep a byte free for the NUL the C
  // call writes. Every read waits up to timeout; pings are answered inside.
  [[nodiscard]] message receive(std::span<char> buffer, std::chrono::milliseconds timeout) noexcept {
    nostr_ws_message_t m{};
    m.size = sizeof m;
    const int result =
        nostr_ws_receive_message(handle_, buffer.data(), buffer.size(), detail::timeout_arg(timeout), &m);
    return detail::to_message(result, m, buffer.data());
  }

  // Relay messages, printed by the C helpers (so the wire text is the same
  // whether a tree or JSON text was given). The caller's trees are only
  // read. Results as the C helpers give them; besides, -1 for a
  // subscription id holding a NUL, and -3 for JSON text that is not exactly
  // one JSON value (or could not be parsed for want of memory).

  // ["REQ", id, filters...]: the elements of a filters array, or the one item.
  int send_req(std::string_view subscription_id, const cJSON *filters) noexcept {
    detail::c_text id;
    if (const int rc = id.assign(subscription_id); rc != NOSTR_WS_OK) {
      return rc;
    }
    return nostr_relay_send_req(handle_, id.c_str(), filters);
  }
  int send_req(std::string_view subscription_id, std::string_view filters_json) noexcept {
    json_ptr filters;
    if (const int rc = detail::parse_json(filters_json, filters); rc != NOSTR_WS_OK) {
      return rc;
    }
    return send_req(subscription_id, filters.get());
  }

  // ["EVENT", event].
  int send_event(const cJSON *event) noexcept { return nostr_relay_send_event(handle_, event); }
  int send_event(std::string_view event_json) noexcept {
    json_ptr event;
    if (const int rc = detail::parse_json(event_json, event); rc != NOSTR_WS_OK) {
      return rc;
    }
    return send_event(event.get());
  }

  // ["EVENT", event] of any size up to max_message_bytes, printed compactly
  // (nostr_relay_send_large_event).
  int send_large_event(const cJSON *event) noexcept { return nostr_relay_send_large_event(handle_, event); }
  int send_large_event(std::string_view event_json) noexcept {
    json_ptr event;
    if (const int rc = detail::parse_json(event_json, event); rc != NOSTR_WS_OK) {
      return rc;
    }
    return send_large_event(event.get());
  }

  // ["CLOSE", id].
  int send_close(std::string_view subscription_id) noexcept {
    detail::c_text id;
    if (const int rc = id.assign(subscription_id); rc != NOSTR_WS_OK) {
      return rc;
    }
    return nostr_relay_send_close(handle_, id.c_str());
  }

  // ["AUTH", event] (NIP-42): the signed event as given.
  int send_auth(const cJSON *event) noexcept { return nostr_relay_send_auth(handle_, event); }
  int send_auth(std::string_view event_json) noexcept {
    json_ptr event;
    if (const int rc = detail::parse_json(event_json, event); rc != NOSTR_WS_OK) {
      return rc;
    }
    return send_auth(event.get());
  }

  // ["COUNT", id, filters...] (NIP-45): filters as send_req takes them.
  int send_count(std::string_view subscription_id, const cJSON *filters) noexcept {
    detail::c_text id;
    if (const int rc = id.assign(subscription_id); rc != NOSTR_WS_OK) {
      return rc;
    }
    return nostr_relay_send_count(handle_, id.c_str(), filters);
  }
  int send_count(std::string_view subscription_id, std::string_view filters_json) noexcept {
    json_ptr filters;
    if (const int rc = detail::parse_json(filters_json, filters); rc != NOSTR_WS_OK) {
      return rc;
    }
    return send_count(subscription_id, filters.get());
  }

 private:
  nostr_ws_client_t *handle_ = nullptr;
};

// Opens a ws:// or wss:// connection; nothing when it fails (try_connect
// below tells why). A URL holding a NUL is refused without trying.
[[nodiscard]] inline std::optional<connection> connect(std::string_view url) noexcept {
  detail::c_text chars;
  if (chars.assign(url) != NOSTR_WS_OK) {
    return std::nullopt;
  }
  nostr_ws_client_t *handle = nostr_ws_connect(chars.c_str());
  if (handle == nullptr) {
    return std::nullopt;
  }
  return connection(handle);
}

// What nostr_ws_connect_with_options takes, as C++ values.
struct connect_options {
  bool compression = false;       // offer permessage-deflate
  std::string_view ca_file = {};  // wss://: trust exactly this PEM bundle; empty: the system store
  // socks5h://, socks5:// or http:// [user:password@]host:port; empty: direct.
  std::string_view proxy = {};
  bool fast_fallback = false;                     // overlap the connects to a name's addresses
  std::chrono::milliseconds fallback_delay = {};  // before the next address starts; 0: 250 ms
  std::span<const request_header> headers = {};   // added to the upgrade request, in order
  // Every text received must be UTF-8, or the connection fails (close code
  // 1007, last_failure() NOSTR_WS_FAILURE_INVALID_UTF8).
  bool check_utf8 = false;
};

// Why a connect failed: the C library's nostr_ws_connect_report_t, held by
// value (nothing allocated).
class connect_error {
 public:
  connect_error() noexcept { report_.size = sizeof report_; }

  int stage() const noexcept { return report_.stage; }  // NOSTR_WS_STAGE_*
  std::string_view stage_name() const noexcept { return nostr_ws_stage_name(report_.stage); }
  int system_error() const noexcept { return report_.system_error; }      // errno; 0 when none
  int resolver_error() const noexcept { return report_.resolver_error; }  // EAI_*; 0 when none
  int http_status() const noexcept { return report_.http_status; }        // 0 when no answer came
  long verify_result() const noexcept { return report_.verify_result; }   // X509_V_ERR_*; 0 when none
  std::string_view text() const noexcept { return report_.text; }         // one line for a person

  // The report the C call fills in.
  nostr_ws_connect_report_t *native() noexcept { return &report_; }

  // A failure found before the C call was made (the C++ side's own checks).
  static connect_error of(int stage, std::string_view text) noexcept {
    connect_error error;
    error.report_.stage = stage;
    const std::size_t n = std::min(text.size(), sizeof error.report_.text - 1);
    std::memcpy(error.report_.text, text.data(), n);
    error.report_.text[n] = '\0';
    return error;
  }

 private:
  nostr_ws_connect_report_t report_{};
};

// What try_connect gives: either the connection or why there is none.
// Like std::expected: test it, then use *result / result-> or error().
class connect_result {
 public:
  explicit connect_result(connection conn) noexcept : conn_(std::move(conn)) {}
  explicit connect_result(const connect_error &error) noexcept : error_(error) {}

  bool has_value() const noexcept { return static_cast<bool>(conn_); }
  explicit operator bool() const noexcept { return has_value(); }
  // The connection; empty when the connect failed.
  connection &operator*() &noexcept { return conn_; }
  connection &&operator*() &&noexcept { return std::move(conn_); }
  connection *operator->() noexcept { return &conn_; }
  // Why the connect failed; stage NOSTR_WS_STAGE_NONE when it did not.
  const connect_error &error() const noexcept { return error_; }

 private:
  connection conn_;
  connect_error error_;
};

// As connect(url, options), with the reason when it fails. A URL or bundle
// path holding a NUL is refused without trying (stage url or options).
[[nodiscard]] inline connect_result try_connect(std::string_view url, const connect_options &options = {}) noexcept {
  detail::c_text url_chars;
  detail::c_text ca_chars;
  if (const int rc = url_chars.assign(url); rc != NOSTR_WS_OK) {
    return rc == NOSTR_WS_ERR_MEMORY
               ? connect_result(connect_error::of(NOSTR_WS_STAGE_RESOURCES, "out of memory"))
               : connect_result(connect_error::of(NOSTR_WS_STAGE_URL, "the URL holds a NUL byte"));
  }
  if (const int rc = ca_chars.assign(options.ca_file); rc != NOSTR_WS_OK) {
    return rc == NOSTR_WS_ERR_MEMORY
               ? connect_result(connect_error::of(NOSTR_WS_STAGE_RESOURCES, "out of memory"))
               : connect_result(connect_error::of(NOSTR_WS_STAGE_OPTIONS, "the ca_file path holds a NUL byte"));
  }
  detail::c_text proxy_chars;
  if (const int rc = proxy_chars.assign(options.proxy); rc != NOSTR_WS_OK) {
    return rc == NOSTR_WS_ERR_MEMORY
               ? connect_result(connect_error::of(NOSTR_WS_STAGE_RESOURCES, "out of memory"))
               : connect_result(connect_error::of(NOSTR_WS_STAGE_OPTIONS, "the proxy URL holds a NUL byte"));
  }
  detail::c_headers headers;
  if (const int rc = headers.assign(options.headers); rc != NOSTR_WS_OK) {
    return rc == NOSTR_WS_ERR_MEMORY
               ? connect_result(connect_error::of(NOSTR_WS_STAGE_RESOURCES, "out of memory"))
               : connect_result(connect_error::of(NOSTR_WS_STAGE_OPTIONS, "a request header holds a NUL byte"));
  }
  connect_error error;
  nostr_ws_options_t c_options{};
  c_options.size = sizeof c_options;
  c_options.compression = options.compression ? 1 : 0;
  c_options.ca_file = options.ca_file.empty() ? nullptr : ca_chars.c_str();
  c_options.report = error.native();
  c_options.proxy = options.proxy.empty() ? nullptr : proxy_chars.c_str();
  c_options.fast_fallback = options.fast_fallback ? 1 : 0;
  const auto delay = options.fallback_delay.count();
  c_options.fallback_delay_ms = delay <= 0 ? 0 : delay >= INT_MAX ? INT_MAX : static_cast<int>(delay);
  c_options.headers = headers.data();
  c_options.header_count = options.headers.size();
  c_options.check_utf8 = options.check_utf8 ? 1 : 0;
  nostr_ws_client_t *handle = nostr_ws_connect_with_options(url_chars.c_str(), &c_options);
  if (handle == nullptr) {
    return connect_result(error);
  }
  return connect_result(connection(handle));
}

// As connect(url), with options. A URL or bundle path holding a NUL is
// refused without trying. try_connect tells why a connect failed.
[[nodiscard]] inline std::optional<connection> connect(std::string_view url, const connect_options &options) noexcept {
  connect_result result = try_connect(url, options);
  if (!result) {
    return std::nullopt;
  }
  return std::move(*result);
}

// ---------------------------------------------------------------------------
// Parsed relay messages
// ---------------------------------------------------------------------------

namespace detail {
struct relay_message_parser;
}  // namespace detail

// A relay message split into its type and its array (type element
// included), both owned.
class relay_message {
 public:
  relay_message() noexcept = default;

  explicit operator bool() const noexcept { return tree_ != nullptr; }
  std::string_view type() const noexcept { return type_ ? std::string_view(type_.get()) : std::string_view(); }
  const cJSON *json() const noexcept { return tree_.get(); }
  int size() const noexcept { return cJSON_GetArraySize(tree_.get()); }
  // Element i of the array (0 is the type), or null.
  const cJSON *operator[](int i) const noexcept { return cJSON_GetArrayItem(tree_.get(), i); }
  // Element i when it is a string, else an empty view.
  std::string_view string_at(int i) const noexcept {
    const cJSON *item = (*this)[i];
    return cJSON_IsString(item) && item->valuestring != nullptr ? std::string_view(item->valuestring)
                                                                : std::string_view();
  }
  // Hands the tree over (the caller deletes it); the type stays.
  json_ptr release_json() noexcept { return std::move(tree_); }

 private:
  friend struct detail::relay_message_parser;
  struct free_deleter {
    void operator()(char *p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, free_deleter> type_;
  json_ptr tree_;
};

// The result of nostr_parse_relay_message (0, -1, -3, -4) with what it made.
struct parsed_relay_message {
  int result = NOSTR_WS_ERR_INVALID;
  relay_message message;  // empty unless result is 0
};

namespace detail {

struct relay_message_parser {
  static parsed_relay_message parse(const char *text) noexcept {
    char *type = nullptr;
    cJSON *tree = nullptr;
    parsed_relay_message out;
    out.result = nostr_parse_relay_message(text, &type, &tree);
    out.message.type_.reset(type);
    out.message.tree_.reset(tree);
    return out;
  }
};

}  // namespace detail

// Only the first JSON value of the text is read. A view holding a NUL
// gives -1; the view is copied for the C call.
[[nodiscard]] inline parsed_relay_message parse_relay_message(std::string_view text) noexcept {
  detail::c_text chars;
  if (const int rc = chars.assign(text); rc != NOSTR_WS_OK) {
    return {rc, {}};
  }
  return detail::relay_message_parser::parse(chars.c_str());
}

// A received text message, parsed in place (the C call left a NUL behind
// it). Anything but a text message gives -1.
[[nodiscard]] inline parsed_relay_message parse_relay_message(const message &received) noexcept {
  if (received.kind != message_kind::text) {
    return {NOSTR_WS_ERR_INVALID, {}};
  }
  return detail::relay_message_parser::parse(received.raw.data());
}

// ---------------------------------------------------------------------------
// Relay message view
// ---------------------------------------------------------------------------

// The type of a viewed message (NOSTR_RELAY_MSG_*).
enum class relay_type : int {
  none = NOSTR_RELAY_MSG_NONE,  // the view of a malformed text
  unknown = NOSTR_RELAY_MSG_UNKNOWN,
  event = NOSTR_RELAY_MSG_EVENT,
  ok = NOSTR_RELAY_MSG_OK,
  eose = NOSTR_RELAY_MSG_EOSE,
  closed = NOSTR_RELAY_MSG_CLOSED,
  notice = NOSTR_RELAY_MSG_NOTICE,
  auth = NOSTR_RELAY_MSG_AUTH,
  count = NOSTR_RELAY_MSG_COUNT,
  neg_msg = NOSTR_RELAY_MSG_NEG_MSG,
  neg_err = NOSTR_RELAY_MSG_NEG_ERR,
  invalid = NOSTR_RELAY_MSG_INVALID,  // a known word whose elements do not have its form
};

// The machine-readable prefix of an OK, CLOSED or NOTICE message
// (NOSTR_RELAY_PREFIX_*).
enum class relay_prefix : int {
  none = NOSTR_RELAY_PREFIX_NONE,
  duplicate = NOSTR_RELAY_PREFIX_DUPLICATE,
  pow = NOSTR_RELAY_PREFIX_POW,
  blocked = NOSTR_RELAY_PREFIX_BLOCKED,
  rate_limited = NOSTR_RELAY_PREFIX_RATE_LIMITED,
  invalid = NOSTR_RELAY_PREFIX_INVALID,
  restricted = NOSTR_RELAY_PREFIX_RESTRICTED,
  mute = NOSTR_RELAY_PREFIX_MUTE,
  error = NOSTR_RELAY_PREFIX_ERROR,
  auth_required = NOSTR_RELAY_PREFIX_AUTH_REQUIRED,
  other = NOSTR_RELAY_PREFIX_OTHER,
};

// nostr_relay_view_t with views: every part points into the text that was
// viewed and lives as long as it does. String parts are raw (escapes kept;
// see unescape). A part the message does not have is empty.
struct relay_view {
  relay_type type = relay_type::none;
  std::size_t elements = 0;
  std::string_view name;             // the type word
  std::string_view subscription_id;  // EVENT, EOSE, CLOSED, COUNT, NEG-MSG, NEG-ERR
  std::string_view event;            // EVENT: the event object's JSON text
  std::string_view event_id;         // OK
  bool accepted = false;             // OK
  std::string_view message;          // OK, CLOSED, NOTICE
  relay_prefix prefix = relay_prefix::none;
  std::string_view prefix_word;  // the prefix before its colon
  std::string_view rest;         // the message behind the prefix
  std::string_view challenge;    // AUTH
  std::uint64_t count = 0;       // COUNT
  bool approximate = false;      // COUNT
  std::string_view payload;      // NEG-MSG
  std::string_view reason;       // NEG-ERR
};

// The result of nostr_parse_relay_view (0, -3) with the view.
struct viewed_relay_message {
  int result = NOSTR_WS_ERR_INVALID;
  relay_view view;
};

namespace detail {

inline std::string_view part(nostr_relay_span_t span) noexcept {
  return span.data != nullptr ? std::string_view(span.data, span.len) : std::string_view();
}

}  // namespace detail

// Classifies a relay message in place (see nostr_parse_relay_view): no
// allocation, no copy. The whole view must be one JSON value.
[[nodiscard]] inline viewed_relay_message view_relay_message(std::string_view text) noexcept {
  nostr_relay_view_t c{};
  c.size = sizeof c;
  // A view may have no data pointer; the C call wants one even for no bytes.
  viewed_relay_message out;
  out.result = nostr_parse_relay_view(text.data() != nullptr ? text.data() : "", text.size(), &c);
  if (out.result != NOSTR_WS_OK) {
    return out;
  }
  relay_view &v = out.view;
  v.type = static_cast<relay_type>(c.type);
  v.elements = c.elements;
  v.name = detail::part(c.name);
  v.subscription_id = detail::part(c.subscription_id);
  v.event = detail::part(c.event);
  v.event_id = detail::part(c.event_id);
  v.accepted = c.accepted != 0;
  v.message = detail::part(c.message);
  v.prefix = static_cast<relay_prefix>(c.prefix);
  v.prefix_word = detail::part(c.prefix_word);
  v.rest = detail::part(c.rest);
  v.challenge = detail::part(c.challenge);
  v.count = c.count;
  v.approximate = c.approximate != 0;
  v.payload = detail::part(c.payload);
  v.reason = detail::part(c.reason);
  return out;
}

// A received text message, viewed in the caller's buffer. Anything but a
// text message gives -1.
[[nodiscard]] inline viewed_relay_message view_relay_message(const message &received) noexcept {
  if (received.kind != message_kind::text) {
    return {NOSTR_WS_ERR_INVALID, {}};
  }
  return view_relay_message(received.raw);
}

// Decodes a raw string part into out (see nostr_relay_unescape): the
// decoded text, a view into out (NUL-terminated there); empty when it does
// not fit out.size() - 1 bytes or the escapes are malformed, with the
// result in *result when given. out.size() == part.size() + 1 always fits.
inline std::string_view unescape(std::string_view part, std::span<char> out, int *result = nullptr) noexcept {
  const int rc = nostr_relay_unescape(part.data() != nullptr ? part.data() : "", part.size(), out.data(), out.size());
  if (result != nullptr) {
    *result = rc;
  }
  return rc >= 0 ? std::string_view(out.data(), static_cast<std::size_t>(rc)) : std::string_view();
}

// ---------------------------------------------------------------------------
// Events you can trust: id and signature checks, signing
// ---------------------------------------------------------------------------
//
// The C calls' rules hold (the NIP-01 serialization, both string forms of
// other control characters, the number and hex rules, what a repeat in the
// cache of checked events skips); all of it is safe from any thread.
//
//   for (;;) {
//     nostr_ws::message m = conn->receive(buf, std::chrono::seconds(5));
//     auto [rc, v] = nostr_ws::view_relay_message(m);
//     if (rc == NOSTR_WS_OK && v.type == nostr_ws::relay_type::event &&
//         nostr_ws::verify_event(v.event) == nostr_ws::event_result::valid)
//       show(v.event);
//   }

// What a check found (NOSTR_EVENT_*); invalid_call for a null text.
enum class event_result : int {
  valid = NOSTR_EVENT_VALID,
  bad_id = NOSTR_EVENT_BAD_ID,
  bad_signature = NOSTR_EVENT_BAD_SIGNATURE,
  malformed = NOSTR_EVENT_MALFORMED,
  invalid_call = NOSTR_WS_ERR_INVALID
};

// "valid", "bad_id", "bad_signature", "malformed" ("unknown" otherwise).
inline std::string_view event_result_name(event_result result) noexcept {
  return nostr_event_result_name(static_cast<int>(result));
}

// Whether a check consults and fills the cache of checked events.
enum class event_cache_use : bool { no = false, yes = true };

// The id and the signature of an event's JSON text (an EVENT view's event
// part, or any event object).
[[nodiscard]] inline event_result verify_event(std::string_view event,
                                               event_cache_use cache = event_cache_use::yes) noexcept {
  const unsigned flags = cache == event_cache_use::yes ? 0u : NOSTR_EVENT_VERIFY_NO_CACHE;
  return static_cast<event_result>(
      nostr_event_verify(event.data() != nullptr ? event.data() : "", event.size(), flags));
}

// The id alone: valid, bad_id or malformed.
[[nodiscard]] inline event_result check_event_id(std::string_view event) noexcept {
  return static_cast<event_result>(nostr_event_check_id(event.data() != nullptr ? event.data() : "", event.size()));
}

// A secret key: 32 bytes, read only during the call that takes it.
using secret_key_view = std::span<const unsigned char, 32>;

// Fills "pubkey", "id" and "sig" of a cJSON event (nostr_event_sign):
// 0, -1 (null event or invalid key), -3 (the event's form), -4.
[[nodiscard]] inline int sign_event(cJSON *event, secret_key_view secret_key) noexcept {
  return nostr_event_sign(event, secret_key.data());
}

// The event JSON text parsed and signed, as a tree for send_event or
// send_auth; null when the text is not JSON or signing failed.
[[nodiscard]] inline json_ptr signed_event(std::string_view event, secret_key_view secret_key) noexcept {
  json_ptr tree(cJSON_ParseWithLength(event.data() != nullptr ? event.data() : "", event.size()));
  if (!tree || nostr_event_sign(tree.get(), secret_key.data()) != NOSTR_WS_OK) {
    return nullptr;
  }
  return tree;
}

// The NIP-42 AUTH event for a relay's challenge (nostr_event_new_auth),
// signed; null when the texts hold a NUL or are not UTF-8, the key is
// invalid, or memory ran out.
[[nodiscard]] inline json_ptr auth_event(std::string_view relay_url, std::string_view challenge,
                                         secret_key_view secret_key) noexcept {
  detail::c_text url, text;
  if (url.assign(relay_url) != NOSTR_WS_OK || text.assign(challenge) != NOSTR_WS_OK) {
    return nullptr;
  }
  return json_ptr(nostr_event_new_auth(url.c_str(), text.c_str(), secret_key.data()));
}

// The cache of checked events.
struct event_cache_stats {
  std::size_t capacity = 0;
  std::size_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

inline event_cache_stats event_cache() noexcept {
  nostr_event_cache_stats_t c{};
  c.size = sizeof c;
  nostr_event_cache_get_stats(&c);
  return {c.capacity, c.entries, c.hits, c.misses};
}

// Empties the cache and sets its capacity (0 turns it off): 0, -1, -4.
[[nodiscard]] inline int set_event_cache_capacity(std::size_t entries) noexcept {
  return nostr_event_cache_set_capacity(entries);
}

// ---------------------------------------------------------------------------
// Log sink
// ---------------------------------------------------------------------------
//
// set_log_sink installs a callable as the process-wide log callback:
//
//   nostr_ws::set_log_sink([](int level, std::string_view tag, std::string_view text) { ... });
//
// It follows the C sink's rules:
// - It runs synchronously in the thread whose call logs, so with several
//   threads it may run in several at once and must be thread-safe itself.
//   The message views are valid only during the call.
// - Inside it, any logging call is allowed (set_log_sink and
//   clear_log_sink too), and send, ping and the relay senders may be called
//   on any connection. receive and close (destruction included) must not be
//   called on the connection whose call is logging.
// - An exception cannot cross the C library: one that the callable lets
//   escape is caught here and the line is dropped; the call that logged
//   goes on as if the line had been delivered.
//
// Lifetime: the library always calls one fixed function of this header,
// which takes a shared reference to the current callable for each message.
// A replaced or cleared callable is therefore destroyed only when the last
// call already under way in another thread has returned (in that thread),
// never while one still runs; its captures need no care from the caller.
// The callable installed when the process ends is not destroyed.
//
// Each copy of this header's functions in a program (an executable, or a
// shared object built with hidden inline symbols) keeps its own callable;
// the last one installed is the one the library calls.

namespace detail {

struct log_sink_base {
  virtual ~log_sink_base() = default;
  virtual void deliver(int level, std::string_view tag, std::string_view text) noexcept = 0;
};

template <class F>
struct log_sink_holder final : log_sink_base {
  template <class G>
  explicit log_sink_holder(G &&g) : callable(std::forward<G>(g)) {}
  void deliver(int level, std::string_view tag, std::string_view text) noexcept override {
#if defined(__cpp_exceptions)
    try {
      std::invoke(callable, level, tag, text);
    } catch (...) {
      // Dropped: the line's caller is C code, which no exception may cross.
    }
#else
    std::invoke(callable, level, tag, text);
#endif
  }
  F callable;
};

struct log_sink_slot {
  std::mutex lock;
  std::shared_ptr<log_sink_base> sink;
};

// Never destroyed: another thread may still log while statics are torn down.
inline log_sink_slot &log_slot() noexcept {
  alignas(log_sink_slot) static unsigned char storage[sizeof(log_sink_slot)];
  static log_sink_slot *const slot = ::new (storage) log_sink_slot;
  return *slot;
}

inline void log_trampoline(int level, const char *tag, const char *text, void *) noexcept {
  std::shared_ptr<log_sink_base> sink;
  {
    std::lock_guard<std::mutex> hold(log_slot().lock);
    sink = log_slot().sink;
  }
  if (sink) {
    sink->deliver(level, tag, text);
  }
}

inline void install_log_sink(std::shared_ptr<log_sink_base> sink) noexcept {
  log_sink_slot &slot = log_slot();
  {
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.sink.swap(sink);
    nostr_set_log_callback(slot.sink ? log_trampoline : nullptr, nullptr);
  }
  // The old callable is let go here, outside the lock, since its destructor
  // may log; a call still running elsewhere holds its own reference.
}

}  // namespace detail

// Installs f (copied or moved in) as the log sink, replacing the one before.
// Throws only what allocating or moving f throws; nothing changes then.
template <class F>
requires std::invocable < std::decay_t<F>
&, int, std::string_view, std::string_view > void set_log_sink(F &&f) {
  detail::install_log_sink(std::make_shared<detail::log_sink_holder<std::decay_t<F>>>(std::forward<F>(f)));
}

// Turns logging off.
inline void clear_log_sink() noexcept {
  detail::install_log_sink(nullptr);
}

// The lowest level delivered, clamped to 1..5 (frame traffic is level 5).
inline void set_log_level(std::uint32_t level) noexcept {
  nostr_set_log_level(level);
}

}  // namespace nostr_ws

#endif  // NOSTR_WEBSOCKET_NOSTR_WS_HPP
