// One HTTP/1.1 GET over an open transport (RFC 9112): the request, the
// answer's head, and its body whether framed by Content-Length, chunked, or
// ended by the close. Used for the relay information document (NIP-11),
// over the same transports, trust store and options as a connect.
#ifndef NOSTR_WS_HTTP_FETCH_H
#define NOSTR_WS_HTTP_FETCH_H

#include <cstddef>
#include <cstdlib>

#include "nostr_websocket/connect_report.h"
#include "nostr_websocket/transport.h"

namespace nostr_ws_detail {

// A body held in malloc'd memory, growing up to the cap it was given.
class HttpBody {
 public:
  explicit HttpBody(size_t cap) : cap_(cap) {}
  ~HttpBody() { free(data_); }
  HttpBody(const HttpBody &) = delete;
  HttpBody &operator=(const HttpBody &) = delete;

  const char *data() const { return data_; }
  size_t size() const { return size_; }
  size_t cap() const { return cap_; }
  // False when the bytes would pass the cap or memory ran out; `too_large`
  // tells which.
  bool append(const void *bytes, size_t n, bool &too_large);

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;
  size_t cap_;
};

struct HttpGet {
  const char *host;
  int port;
  const char *path;    // the request target, starting with "/"
  const char *accept;  // the Accept header's value
  int timeout_ms;      // bounds the exchange as a whole, from the request on; 0 or less: the
                       // request and each read wait the transport's own limit
};

// Sends the GET and reads a 200 answer's body into `body`. 0 on success;
// -1 with the cause in `report` (stage NOSTR_WS_STAGE_HTTP_ANSWER, the
// status when one arrived, NOSTR_WS_STAGE_RESOURCES for memory).
int http_get(const transport_ops_t &ops, transport_ctx_t &ctx, const HttpGet &get, HttpBody &body,
             ConnectReport &report);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_HTTP_FETCH_H
