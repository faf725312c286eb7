// Text rules of HTTP/1.1 answers (RFC 7230), shared by the handshake, the
// check of the extension answer and the relay information fetch.
#ifndef NOSTR_WS_HTTP_TEXT_H
#define NOSTR_WS_HTTP_TEXT_H

#include <optional>
#include <string_view>

namespace nostr_ws_detail {

// Header names match in any case: true when `a` equals `lower` (given in
// lower case) but for the case of ASCII letters.
constexpr bool http_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != lower[i]) {
      return false;
    }
  }
  return true;
}

// A field value without the optional white space (spaces and tabs) around it.
constexpr std::string_view http_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// A number written in ASCII digits only (no sign, no space), of at most
// max_digits digits, so that it cannot overflow.
constexpr bool http_digits(std::string_view text, size_t max_digits, int &value) {
  if (text.empty() || text.size() > max_digits || max_digits > 9) {
    return false;
  }
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// Takes the next "\r\n"-separated line off the front of `headers`.
constexpr std::string_view http_next_line(std::string_view &headers) {
  const size_t eol = headers.find("\r\n");
  const std::string_view line = headers.substr(0, eol);
  headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
  return line;
}

// The value, trimmed, of a header line whose field name is `lower` (given
// in lower case) in any case; nullopt for any other line. White space
// around the name is ignored, so that no header the server meant is missed.
constexpr std::optional<std::string_view> http_header_value(std::string_view line, std::string_view lower) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !http_iequals(http_trim(line.substr(0, colon)), lower)) {
    return std::nullopt;
  }
  return http_trim(line.substr(colon + 1));
}

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_HTTP_TEXT_H
