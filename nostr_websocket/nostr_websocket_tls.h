/*
 * nostr_ws: a small blocking WebSocket client for Nostr relays.
 *
 * One connection is one opaque handle (nostr_ws_client_t). Every call blocks
 * until its work is done, it fails, or one of its reads has waited out its
 * timeout; timeouts bound each read, not a call as a whole. A handle is used
 * by one thread at a time; different handles may be used from different
 * threads at once.
 *
 * Results are plain ints: 0 (or a byte count) on success, a negative
 * NOSTR_WS_ERR_* code on failure. Calls taking a size-versioned struct want
 * its size field set to sizeof the struct first.
 *
 * This header is the reference of each call. The long form (threads and the
 * log callback, what a handle costs, the trust store and the TLS context
 * cache, the cache of checked events, diagnostics, examples) is nostr_ws(3).
 */
#ifndef NOSTR_WEBSOCKET_TLS_H
#define NOSTR_WEBSOCKET_TLS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

/* ------------------------------------------------------------------------
 * Version and basics: results, states, limits
 * ------------------------------------------------------------------------ */

/* The version of this header; the library built from it has the same (the
 * build takes its version from these three lines). Before 1.0 each minor
 * version is a new interface (and a new SONAME). */
#define NOSTR_WS_VERSION_MAJOR 0
#define NOSTR_WS_VERSION_MINOR 3
#define NOSTR_WS_VERSION_PATCH 0
#define NOSTR_WS_VERSION_TEXT_(n) #n
#define NOSTR_WS_VERSION_TEXT(n) NOSTR_WS_VERSION_TEXT_(n)
/* "MAJOR.MINOR.PATCH", "0.3.0" */
#define NOSTR_WS_VERSION_STRING                 \
  NOSTR_WS_VERSION_TEXT(NOSTR_WS_VERSION_MAJOR) \
  "." NOSTR_WS_VERSION_TEXT(NOSTR_WS_VERSION_MINOR) "." NOSTR_WS_VERSION_TEXT(NOSTR_WS_VERSION_PATCH)

#if defined(__GNUC__)
#define NOSTR_WS_API __attribute__((visibility("default")))
#else
#define NOSTR_WS_API
#endif

#if defined(__GNUC__)
#define NOSTR_WS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define NOSTR_WS_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
#define NOSTR_WS_NOEXCEPT noexcept
extern "C" {
#else
#define NOSTR_WS_NOEXCEPT
#endif

/* Limits. */
#define NOSTR_WS_MAX_TEXT_BYTES 65535u                   /* nostr_ws_send_text and the relay senders built on it */
#define NOSTR_WS_MAX_MESSAGE_BYTES (16u * 1024u * 1024u) /* nostr_ws_send_text_n, nostr_relay_send_large_event */
#define NOSTR_WS_PONG_MARKER "__PONG__"                  /* what nostr_ws_receive puts before a pong's payload */
#define NOSTR_WS_LOG_MESSAGE_MAX 4095                    /* characters of a log message that reach the callback */

/* Result codes. The connection calls report every failure, network and TLS
 * failures included, as NOSTR_WS_ERR_INVALID or a null handle;
 * NOSTR_WS_ERR_PROTOCOL comes from nostr_ws_receive, nostr_parse_relay_message,
 * nostr_parse_relay_view and nostr_relay_unescape, NOSTR_WS_ERR_MEMORY from
 * the relay message helpers. */
enum {
  NOSTR_WS_OK = 0,
  NOSTR_WS_ERR_INVALID = -1,
  NOSTR_WS_ERR_NETWORK = -2, /* never returned; nostr_ws_strerror names it */
  NOSTR_WS_ERR_PROTOCOL = -3,
  NOSTR_WS_ERR_MEMORY = -4,
  NOSTR_WS_ERR_TLS = -5 /* never returned; nostr_ws_strerror names it */
};

/* Connection states, as returned by nostr_ws_get_state. */
enum {
  NOSTR_WS_CONNECTING = 0, /* never seen by a caller */
  NOSTR_WS_CONNECTED = 1,  /* handshake accepted; every call allowed */
  NOSTR_WS_CLOSING = 2     /* close frame written or received: receiving still
                              works, sending text and pings is refused */
};

/* The connection handle. Its fields are private. */
typedef struct nostr_ws_client nostr_ws_client_t;

/* ------------------------------------------------------------------------
 * Connect and options
 * ------------------------------------------------------------------------ */

/*
 * Opens a connection to a "ws://" or "wss://" URL: name resolution, a
 * non-blocking TCP connect of at most 5 s per resolved address, for wss:// a
 * TLS session with certificate chain and host name verification (against
 * the system trust store, or SSL_CERT_FILE / SSL_CERT_DIR), then the
 * HTTP/1.1 upgrade handshake (each read of the answer waits up to 30 s).
 *
 * The URL is scheme "://" host [":" port] [path-query-fragment]. The host
 * ends at the first "/", "?" or "#"; an IPv6 literal is written in brackets
 * ("ws://[::1]:7447/"). The port defaults to 80 (ws) or 443 (wss). URLs
 * that contain a space or a control character are refused, and so are .onion
 * hosts (they need a proxy, see nostr_ws_options_t). No extension is offered,
 * so an answer whose Sec-WebSocket-Extensions header names one fails the
 * connect.
 *
 * Returns a new handle in NOSTR_WS_CONNECTED, owned by the caller until
 * nostr_ws_close, or NULL on any failure (a failed call leaves nothing to
 * release). The first call with a non-null URL initialises OpenSSL.
 */
NOSTR_WS_API nostr_ws_client_t *nostr_ws_connect(const char *url) NOSTR_WS_NOEXCEPT;

/* The stage at which a connect failed, as a nostr_ws_connect_report_t names
 * it (nostr_ws_stage_name gives its name). The values are stable; new stages
 * get new values. */
enum {
  NOSTR_WS_STAGE_NONE = 0,          /* no failure: the connect succeeded */
  NOSTR_WS_STAGE_URL = 1,           /* the URL was refused before any network step */
  NOSTR_WS_STAGE_OPTIONS = 2,       /* an option was refused */
  NOSTR_WS_STAGE_RESOLVE = 3,       /* the host name did not resolve */
  NOSTR_WS_STAGE_TCP_CONNECT = 4,   /* no resolved address accepted the connection */
  NOSTR_WS_STAGE_PROXY = 5,         /* the proxy refused or failed the tunnel */
  NOSTR_WS_STAGE_TLS_HANDSHAKE = 6, /* the TLS session could not be set up */
  NOSTR_WS_STAGE_CERTIFICATE = 7,   /* the server's certificate was not accepted */
  NOSTR_WS_STAGE_UPGRADE = 8,       /* the upgrade request or its answer failed */
  NOSTR_WS_STAGE_EXTENSION = 9,     /* the answer's extensions were refused */
  NOSTR_WS_STAGE_RESOURCES = 10,    /* memory or a library object could not be had */
  NOSTR_WS_STAGE_HTTP_ANSWER = 11   /* nostr_ws_fetch_relay_info: the request, its answer or the document failed */
};

/* Room for the text of a connect report, its NUL included. */
#define NOSTR_WS_REPORT_TEXT_BYTES 256

/* The connect report: why a connect failed. When options->report points at
 * one, nostr_ws_connect_with_options first clears it (stage
 * NOSTR_WS_STAGE_NONE, every number 0, empty text), and a failed connect then
 * fills it, whether NOSTR_WS_CONNECT_DEBUG is on or not. The report belongs
 * to the caller; use one per connect that may run at the same time. */
typedef struct nostr_ws_connect_report {
  size_t size;        /* sizeof(nostr_ws_connect_report_t), so the struct can grow */
  int stage;          /* NOSTR_WS_STAGE_* */
  int system_error;   /* errno of the failing system call; 0 when none */
  int resolver_error; /* getaddrinfo's EAI_* code for the resolve stage; 0 otherwise */
  int http_status;    /* the upgrade answer's status code when one arrived; 0 otherwise */
  long verify_result; /* OpenSSL's certificate verification result (X509_V_ERR_*); 0 when none failed */
  char text[NOSTR_WS_REPORT_TEXT_BYTES]; /* one line for a person, NUL-terminated */
} nostr_ws_connect_report_t;

/* One extra line of the upgrade request: "name: value". */
typedef struct nostr_ws_header {
  const char *name;
  const char *value;
} nostr_ws_header_t;

/* Options of nostr_ws_connect_with_options and nostr_ws_fetch_relay_info.
 * Clear the struct and set size before filling it in, so that a program
 * built against a later, larger struct keeps working. A zero field means
 * "not used". */
typedef struct nostr_ws_options {
  size_t size; /* sizeof(nostr_ws_options_t), so the struct can grow */

  /* Non-zero: offer permessage-deflate (RFC 7692). The server's
   * server_no_context_takeover, client_no_context_takeover and
   * *_max_window_bits (8 to 15) are honoured; an answer naming another
   * extension, a repeated or unknown parameter or a value out of range fails
   * the connect. Texts of 64 bytes and more are deflated (the 65535-byte limit
   * is on the text as given); control frames never are. A compressed message
   * that would inflate beyond capacity - 1 is dropped with -1, as an
   * oversized one; broken deflate data or RSV1 where it does not belong fails
   * the read side (every later receive -1). */
  int compression;

  /* For wss://, trust exactly the certificates of this PEM file and nothing
   * of the system store; ignored for ws://. A file that cannot be read fails
   * the connect. NULL: the system store. */
  const char *ca_file;

  /* Filled in on failure (see nostr_ws_connect_report_t); NULL: none. A report
   * whose size is smaller than this version's fails the connect before any
   * network step and is not touched; options too small to hold this field
   * are read without it. */
  nostr_ws_connect_report_t *report;

  /* Reach the relay through a proxy, by URL; NULL: directly.
   *   "socks5h://[user:password@]host:port"  SOCKS5, the proxy resolves the
   *                                          relay's name (Tor: .onion relays)
   *   "socks5://[user:password@]host:port"   SOCKS5, the name resolved here
   *   "http://[user:password@]host:port"     HTTP CONNECT tunnel, any 2xx opens it
   * The scheme is matched in any case; the port is required; one trailing "/"
   * is allowed; user and password may hold %XX escapes (for SOCKS5 each is 1
   * to 255 bytes). A malformed URL fails with NOSTR_WS_STAGE_OPTIONS, a
   * refusal of the proxy with NOSTR_WS_STAGE_PROXY (http_status: the proxy's
   * status). The exchange with the proxy ends within 30 s. For wss://, TLS
   * runs through the tunnel and is verified for the relay's host. Credentials
   * appear in no diagnostic or report and every copy is wiped. */
  const char *proxy;

  /* Non-zero: when a name resolves to several addresses, start the next
   * address fallback_delay_ms after the previous one started (or at once when
   * it failed), families interleaved (RFC 8305); the first to connect wins.
   * Each address still waits at most 5 s. Zero: one after another. */
  int fast_fallback;
  int fallback_delay_ms; /* delay before the next address starts; 0: 250; clamped to 10..2000 */

  /* header_count extra lines of the upgrade request, in order, after its
   * fixed lines; NULL when none. A name must be an HTTP token and not one of
   * Host, Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version or
   * Sec-WebSocket-Extensions (in any case); a value holds no control
   * character but a tab. A header that breaks these rules, a null name or
   * value, or a request longer than 4095 bytes fails the connect unsent. */
  const nostr_ws_header_t *headers;
  size_t header_count; /* entries at headers */

  /* Non-zero: every text the receive calls hand back, and the reason of the
   * peer's close frame, must be UTF-8 (RFC 3629; a compressed message checked
   * as inflated). On one that is not, the client fails the connection: a
   * close frame with code 1007, the call returns -1 with the cause
   * NOSTR_WS_FAILURE_INVALID_UTF8 and the empty string, the handle moves to
   * NOSTR_WS_CLOSING and every later receive, text and ping fails at once.
   * Pings, pongs and messages not handed back are not checked. */
  int check_utf8;
} nostr_ws_options_t;

/*
 * As nostr_ws_connect, with options; a null options behaves exactly as
 * nostr_ws_connect. Returns NULL as nostr_ws_connect does, and also for an
 * options size smaller than the fields above (a larger one is accepted; the
 * fields this library does not know are ignored). The report, when given, is
 * filled in on failure. A .onion host without a proxy that resolves names
 * (socks5h:// or http://) fails at once.
 */
NOSTR_WS_API nostr_ws_client_t *nostr_ws_connect_with_options(const char *url,
                                                              const nostr_ws_options_t *options) NOSTR_WS_NOEXCEPT;

/* The largest relay information document nostr_ws_fetch_relay_info takes. */
#define NOSTR_WS_RELAY_INFO_MAX_BYTES 262144

/*
 * Fetches a relay's information document (NIP-11): an HTTP/1.1 GET of the
 * URL's host, port and path (ws:// as http://, wss:// as https://) with
 * "Accept: application/nostr+json", over the transport nostr_ws_connect
 * would use: the same TCP connect and its limits, for wss:// the same TLS
 * verification and trust store (ca_file), and the options' report. The
 * compression option does not apply. The answer must be "200"; its body,
 * framed by Content-Length, chunked, or ended by the close, must be a JSON
 * object of at most NOSTR_WS_RELAY_INFO_MAX_BYTES bytes. timeout_ms bounds
 * the request and the whole answer (0 or less: no bound of the call's own;
 * the request's write and each read wait up to the socket's 5 s); the
 * connect keeps its own limits. options may be NULL.
 *
 * Returns 0 with *document_out the parsed object (release with
 * cJSON_Delete). Returns -1 for a null document_out (nothing else done) and
 * for every failure, with *document_out NULL and the cause in the options'
 * report as a connect gives it: the connect's stages, or
 * NOSTR_WS_STAGE_HTTP_ANSWER with http_status for another status, a
 * malformed or unfinished answer, a document too large or not a JSON object.
 */
NOSTR_WS_API int nostr_ws_fetch_relay_info(const char *url, const nostr_ws_options_t *options, int timeout_ms,
                                           cJSON **document_out) NOSTR_WS_NOEXCEPT;

/* Room for each text of a nostr_ws_connection_info_t, its NUL included;
 * longer texts are cut. */
#define NOSTR_WS_INFO_TEXT_BYTES 256

/* Connection info: what a connection is, as nostr_ws_get_connection_info
 * describes it. */
typedef struct nostr_ws_connection_info {
  size_t size; /* sizeof(nostr_ws_connection_info_t), so the struct can grow */
  /* How long each phase of the connect took, in microseconds of the
   * monotonic clock; -1 for a phase that did not take place (no proxy, no
   * TLS for ws://). tcp_us covers every address tried; tls_us the TLS
   * setup and handshake; upgrade_us the request, the handshake's pause
   * before reading and the answer. */
  int64_t resolve_us;
  int64_t tcp_us;
  int64_t proxy_us;
  int64_t tls_us;
  int64_t upgrade_us;
  int http_status; /* the upgrade answer's status code (101) */
  /* The negotiated extension with the parameters that differ from their
   * defaults ("permessage-deflate; client_max_window_bits=12"); empty when
   * none was negotiated. */
  char extension[NOSTR_WS_INFO_TEXT_BYTES];
  int tls;                                     /* 1 for a wss:// connection; the fields below are set only then */
  char tls_version[NOSTR_WS_INFO_TEXT_BYTES];  /* "TLSv1.3", "TLSv1.2" */
  char tls_cipher[NOSTR_WS_INFO_TEXT_BYTES];   /* OpenSSL's name of the cipher suite */
  char peer_subject[NOSTR_WS_INFO_TEXT_BYTES]; /* the peer certificate's subject, RFC 2253 form */
  char peer_issuer[NOSTR_WS_INFO_TEXT_BYTES];  /* its issuer, RFC 2253 form */
  int64_t peer_not_after;                      /* its notAfter, seconds since the epoch (UTC); 0 when unknown */
  long verify_result;                          /* OpenSSL's verification result, X509_V_OK (0) for a verified chain */
} nostr_ws_connection_info_t;

/*
 * Fills *info for a connected handle: the phase durations its connect
 * measured, the upgrade answer's status, the negotiated extension and, for
 * wss://, the TLS session and peer certificate (read from the live session
 * when called). Every field is written (texts empty, numbers 0 or -1 as
 * documented where nothing applies).
 * Returns 0; -1 for a null argument or an info size smaller than
 * sizeof(nostr_ws_connection_info_t) (nothing is written then).
 */
NOSTR_WS_API int nostr_ws_get_connection_info(const nostr_ws_client_t *client,
                                              nostr_ws_connection_info_t *info) NOSTR_WS_NOEXCEPT;

/* 1 when the connection negotiated permessage-deflate, 0 when not, -1 for a
 * null handle. */
NOSTR_WS_API int nostr_ws_is_compressed(const nostr_ws_client_t *client) NOSTR_WS_NOEXCEPT;

/* Stores a timeout in the handle. Only the opening handshake reads it, and
 * that has already run, so no later call behaves differently. Returns 0; -1
 * for a null handle. */
NOSTR_WS_API int nostr_ws_set_timeout(nostr_ws_client_t *client, int timeout_ms) NOSTR_WS_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Messages: send, receive, ping, close, state
 *
 * Failing closed: once a frame was written or read only in part, or the TLS
 * session met a fatal error, that side of the stream has lost its place and
 * every later call that would use it fails at once without touching the
 * wire; nostr_ws_close still frees the handle.
 * ------------------------------------------------------------------------ */

/*
 * Sends text, up to its first NUL byte, as one masked text frame of at most
 * NOSTR_WS_MAX_TEXT_BYTES. A non-empty text is logged (level 5, tag
 * "websocket", "SEND host:port: text") before it is sent.
 * Returns 0 when the whole frame was handed to the transport; -1 for a null
 * argument, a handle not in NOSTR_WS_CONNECTED or a longer text (nothing is
 * written in these three cases), or a failed or partial write (the handle
 * keeps its state; closing it is the usual answer). After a write that failed
 * once part of a frame may have left (over wss://, any failed write), every
 * later text, ping, pong and close frame writes nothing and fails at once.
 */
NOSTR_WS_API int nostr_ws_send_text(nostr_ws_client_t *client, const char *text) NOSTR_WS_NOEXCEPT;

/*
 * Sends `length` bytes at `text` as one masked text message, NUL bytes
 * included, up to NOSTR_WS_MAX_MESSAGE_BYTES (relays set limits of their own,
 * often 128 KB to a few MB). The bytes should be UTF-8; they are sent as
 * given. A null text is allowed with length 0. The SEND log line shows the
 * text up to its first NUL byte. A frame above 65535 bytes is built in a
 * buffer of its own for the call. Results and failing closed as for
 * nostr_ws_send_text, with NOSTR_WS_MAX_MESSAGE_BYTES as the limit (nothing
 * is written beyond it, nor when the buffer cannot be had).
 */
NOSTR_WS_API int nostr_ws_send_text_n(nostr_ws_client_t *client, const char *text, size_t length) NOSTR_WS_NOEXCEPT;

/*
 * Receives one message into buffer, NUL-terminated, so at most capacity - 1
 * bytes of payload fit (a capacity above INT_MAX counts as INT_MAX + 1). Every
 * read inside the call waits up to timeout_ms (0 or less: no wait of the
 * call's own; the socket's 5 s limit still applies). Pings are answered inside
 * the call; fragmented messages are returned whole.
 *
 * Returns the message length (0 or more):
 *   - a text message;
 *   - the payload of the peer's close frame (raw status code and reason;
 *     0 when it had none); the handle then moves to NOSTR_WS_CLOSING;
 *   - a pong's payload prefixed by the 8 bytes "__PONG__" when that fits
 *     (length + 8 < capacity - 1), otherwise the bare payload.
 * Returns -1 for a missing argument, a capacity of 0, a handle in the wrong
 * state, a timeout, end of stream, a read error, a message longer than
 * capacity - 1 (it is read and dropped; the next call reads the next one), or
 * with check_utf8 a text or close reason that is not UTF-8; -3 for a binary
 * frame, a stray continuation frame, a new message that begins inside a
 * fragmented one (both are dropped), or another opcode that is not handled
 * (the connection stays usable).
 *
 * A timeout before the first byte of a frame leaves the handle usable; a
 * failure after part of a frame was read makes every later call return -1 at
 * once. nostr_ws_last_failure tells "go on" from "reconnect".
 */
NOSTR_WS_API int nostr_ws_receive(nostr_ws_client_t *client, char *buffer, size_t capacity,
                                  int timeout_ms) NOSTR_WS_NOEXCEPT;

/* What nostr_ws_receive_message received. */
enum {
  NOSTR_WS_MESSAGE_NONE = 0, /* nothing: the call failed */
  NOSTR_WS_MESSAGE_TEXT = 1, /* a text message */
  NOSTR_WS_MESSAGE_PONG = 2, /* a pong */
  NOSTR_WS_MESSAGE_CLOSE = 3 /* the peer's close frame; the handle is now NOSTR_WS_CLOSING */
};

/* The description nostr_ws_receive_message fills in; the call sets every
 * field but size. */
typedef struct nostr_ws_message {
  size_t size;        /* sizeof(nostr_ws_message_t), so the struct can grow */
  int kind;           /* NOSTR_WS_MESSAGE_* */
  int close_code;     /* NOSTR_WS_MESSAGE_CLOSE: the status code, 1005 when the frame had none; else 0 */
  const char *data;   /* into the buffer: the text, the pong's payload or the close reason; NULL on failure */
  size_t data_length; /* bytes at data (NUL bytes of a text included) */
  int cause;          /* on failure why (NOSTR_WS_FAILURE_*, as nostr_ws_last_failure then gives it); else 0 */
} nostr_ws_message_t;

/*
 * As nostr_ws_receive, and says what was received, so that no payload is
 * ever mistaken for another kind:
 *   - a text: the result is its length, message->data the buffer;
 *   - a pong: its payload alone, without the "__PONG__" marker, whatever it
 *     holds and whatever the capacity;
 *   - the peer's close frame: the buffer holds its payload as received (the
 *     two bytes of the status code, then the reason) and the result is its
 *     length; close_code is the code (1005 when the frame had none, also for
 *     a lone byte), data and data_length the reason.
 * The buffer is NUL-terminated behind the payload in each case. Failures and
 * their results (-1, -3) are those of nostr_ws_receive, with kind
 * NOSTR_WS_MESSAGE_NONE and cause the handle's failure cause
 * (NOSTR_WS_FAILURE_INVALID_CALL for a null handle); a message received leaves
 * cause NOSTR_WS_FAILURE_NONE. -1 also for a null message or a size smaller
 * than the fields above (nothing is read then, and nothing written into it).
 */
NOSTR_WS_API int nostr_ws_receive_message(nostr_ws_client_t *client, char *buffer, size_t capacity, int timeout_ms,
                                          nostr_ws_message_t *message) NOSTR_WS_NOEXCEPT;

/* Sends a ping frame carrying "ping". Results as for nostr_ws_send_text. */
NOSTR_WS_API int nostr_ws_ping(nostr_ws_client_t *client) NOSTR_WS_NOEXCEPT;

/*
 * Writes a close frame when the handle is still NOSTR_WS_CONNECTED (without
 * waiting for the peer's answer), closes the transport and frees the handle,
 * which must not be used again. Returns 0, also when the close frame could
 * not be written; -1 for a null handle.
 */
NOSTR_WS_API int nostr_ws_close(nostr_ws_client_t *client) NOSTR_WS_NOEXCEPT;

/* Returns the handle's state (NOSTR_WS_CONNECTED or NOSTR_WS_CLOSING), or -1
 * for a null handle. */
NOSTR_WS_API int nostr_ws_get_state(const nostr_ws_client_t *client) NOSTR_WS_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Reports and causes: why a call failed, and the names of codes
 * ------------------------------------------------------------------------ */

/* Why the last failed call on a handle failed, as nostr_ws_last_failure
 * gives it (the calls' result codes are unchanged by it). "Usable": the
 * handle may go on being used as before. The values are stable; new causes
 * get new values. */
enum {
  NOSTR_WS_FAILURE_NONE = 0,              /* no call on the handle has failed */
  NOSTR_WS_FAILURE_TIMEOUT = 1,           /* nothing arrived (or could be sent) in time; usable */
  NOSTR_WS_FAILURE_END_OF_STREAM = 2,     /* the peer ended the connection: it is gone */
  NOSTR_WS_FAILURE_CONNECTION_ERROR = 3,  /* a socket call failed (e.g. the connection was reset): gone */
  NOSTR_WS_FAILURE_CLOSE_RECEIVED = 4,    /* sending refused: the peer's close frame was received
                                             (receiving still works until the peer ends the stream) */
  NOSTR_WS_FAILURE_READ_OUT_OF_STEP = 5,  /* the read side lost its place (a frame read in part, a
                                             compressed stream broken): every receive fails from now on */
  NOSTR_WS_FAILURE_WRITE_OUT_OF_STEP = 6, /* a frame went out in part: every send fails from now on
                                             (receiving still works) */
  NOSTR_WS_FAILURE_TLS_FATAL = 7,         /* the TLS session met a fatal error: the connection is gone */
  NOSTR_WS_FAILURE_MESSAGE_TOO_LARGE = 8, /* a message longer than capacity - 1 was dropped; usable */
  NOSTR_WS_FAILURE_REFUSED_FRAME = 9,     /* -3 from nostr_ws_receive: a frame that is not handled was
                                             dropped; usable */
  NOSTR_WS_FAILURE_INVALID_CALL = 10,     /* a wrong argument (a null text or buffer, a capacity of 0, a
                                             text over 65535 bytes) or a call the handle's state does not
                                             allow; nothing was done; usable */
  NOSTR_WS_FAILURE_INVALID_UTF8 = 11      /* check_utf8: a text (or close reason) received was not UTF-8;
                                             the client failed the connection (close code 1007): every
                                             receive and send fails from now on */
};

/*
 * The cause (NOSTR_WS_FAILURE_*) of the last call on the handle that failed:
 * nostr_ws_send_text, nostr_ws_ping, nostr_ws_receive and the relay send
 * helpers (through their send). Read it right after the failed call: a call
 * that succeeds leaves it as it was, and a ping answered inside
 * nostr_ws_receive does not change it. -1 for a null handle.
 * After -1 from nostr_ws_receive: TIMEOUT, MESSAGE_TOO_LARGE (and
 * REFUSED_FRAME for -3) mean "go on"; END_OF_STREAM, CONNECTION_ERROR,
 * READ_OUT_OF_STEP, TLS_FATAL and INVALID_UTF8 mean "close and reconnect".
 */
NOSTR_WS_API int nostr_ws_last_failure(const nostr_ws_client_t *client) NOSTR_WS_NOEXCEPT;

/* Name of a cause: "none", "timeout", "end_of_stream", "connection_error",
 * "close_received", "read_out_of_step", "write_out_of_step", "tls_fatal",
 * "message_too_large", "refused_frame", "invalid_call", "invalid_utf8", or
 * "unknown" for any other value. Never null; not to be freed. */
NOSTR_WS_API const char *nostr_ws_failure_name(int cause) NOSTR_WS_NOEXCEPT;

/* Name of a connect stage: "none", "url", "options", "resolve",
 * "tcp_connect", "proxy", "tls_handshake", "certificate", "upgrade",
 * "extension", "resources", "http_answer", or "unknown" for any other value.
 * Never null; not to be freed. */
NOSTR_WS_API const char *nostr_ws_stage_name(int stage) NOSTR_WS_NOEXCEPT;

/* Text of a result code: "Success", "Invalid parameter", "Network error",
 * "Protocol error", "Memory allocation error", "TLS error", or "Unknown
 * error" for any other value. Never null; not to be freed. */
NOSTR_WS_API const char *nostr_ws_strerror(int code) NOSTR_WS_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Relay messages: NIP-01 JSON arrays as cJSON trees, the relay view,
 * unescape
 * ------------------------------------------------------------------------ */

/*
 * The senders build their array from deep copies of the caller's items (the
 * caller's trees are only read and stay the caller's), print it with
 * cJSON_Print and send it with nostr_ws_send_text.
 * Results: 0 sent; -1 a null argument (nothing built or sent), a handle not
 * in NOSTR_WS_CONNECTED, or a frame not written; -4 the message could not be
 * allocated (nothing sent, nothing left allocated).
 */

/* ["REQ", subscription_id, filters...]: every element of a filters array in
 * order, or the single filters item when it is not an array. */
NOSTR_WS_API int nostr_relay_send_req(nostr_ws_client_t *client, const char *subscription_id,
                                      const cJSON *filters) NOSTR_WS_NOEXCEPT;

/* ["EVENT", event]. The event is not examined. */
NOSTR_WS_API int nostr_relay_send_event(nostr_ws_client_t *client, const cJSON *event) NOSTR_WS_NOEXCEPT;

/* ["EVENT", event] for events of any size up to NOSTR_WS_MAX_MESSAGE_BYTES
 * (a follow list of thousands of p tags, a long article): as
 * nostr_relay_send_event, but printed without formatting white space
 * (cJSON_PrintUnformatted) and sent with nostr_ws_send_text_n. A message
 * above the limit is -1 with nothing sent. */
NOSTR_WS_API int nostr_relay_send_large_event(nostr_ws_client_t *client, const cJSON *event) NOSTR_WS_NOEXCEPT;

/* ["CLOSE", subscription_id]. */
NOSTR_WS_API int nostr_relay_send_close(nostr_ws_client_t *client, const char *subscription_id) NOSTR_WS_NOEXCEPT;

/*
 * Splits a relay message: on 0, *type_out is a new copy of the first
 * element's string (release with free) and *json_out the whole parsed array,
 * type element included (release with cJSON_Delete). Only the first JSON
 * value of the text is read.
 * Results: 0; -1 a null argument (outputs untouched); -3 not JSON, not an
 * array, empty, or a first element that is not a string (outputs NULL);
 * -4 the type could not be copied (outputs NULL).
 */
NOSTR_WS_API int nostr_parse_relay_message(const char *message, char **type_out, cJSON **json_out) NOSTR_WS_NOEXCEPT;

/* ["AUTH", event] (NIP-42), the signed event as given; it is not examined. */
NOSTR_WS_API int nostr_relay_send_auth(nostr_ws_client_t *client, const cJSON *event) NOSTR_WS_NOEXCEPT;
/* ["COUNT", subscription_id, filters...] (NIP-45), the filters taken as
 * nostr_relay_send_req takes them. */
NOSTR_WS_API int nostr_relay_send_count(nostr_ws_client_t *client, const char *subscription_id,
                                        const cJSON *filters) NOSTR_WS_NOEXCEPT;

/* The relay view: a relay message classified in place, without a tree.
 * Message types of nostr_relay_view_t.type. */
enum {
  NOSTR_RELAY_MSG_NONE = 0,     /* no message: the view of a failed call */
  NOSTR_RELAY_MSG_UNKNOWN = 1,  /* a type word this library does not know (see name) */
  NOSTR_RELAY_MSG_EVENT = 2,    /* ["EVENT", subscription_id, event] */
  NOSTR_RELAY_MSG_OK = 3,       /* ["OK", event_id, accepted, message] */
  NOSTR_RELAY_MSG_EOSE = 4,     /* ["EOSE", subscription_id] */
  NOSTR_RELAY_MSG_CLOSED = 5,   /* ["CLOSED", subscription_id, message] */
  NOSTR_RELAY_MSG_NOTICE = 6,   /* ["NOTICE", message] */
  NOSTR_RELAY_MSG_AUTH = 7,     /* ["AUTH", challenge] (NIP-42) */
  NOSTR_RELAY_MSG_COUNT = 8,    /* ["COUNT", subscription_id, {"count": n, "approximate": b}] (NIP-45) */
  NOSTR_RELAY_MSG_NEG_MSG = 9,  /* ["NEG-MSG", subscription_id, payload] (NIP-77) */
  NOSTR_RELAY_MSG_NEG_ERR = 10, /* ["NEG-ERR", subscription_id, reason] (NIP-77) */
  NOSTR_RELAY_MSG_INVALID = 11  /* a known type word whose elements do not have
                                   that message's form (see name) */
};

/* Machine-readable prefixes of OK, CLOSED and NOTICE messages
 * ("duplicate: already have this event"), nostr_relay_view_t.prefix. */
enum {
  NOSTR_RELAY_PREFIX_NONE = 0,          /* the message has no prefix */
  NOSTR_RELAY_PREFIX_DUPLICATE = 1,     /* "duplicate:" */
  NOSTR_RELAY_PREFIX_POW = 2,           /* "pow:" */
  NOSTR_RELAY_PREFIX_BLOCKED = 3,       /* "blocked:" */
  NOSTR_RELAY_PREFIX_RATE_LIMITED = 4,  /* "rate-limited:" */
  NOSTR_RELAY_PREFIX_INVALID = 5,       /* "invalid:" */
  NOSTR_RELAY_PREFIX_RESTRICTED = 6,    /* "restricted:" */
  NOSTR_RELAY_PREFIX_MUTE = 7,          /* "mute:" */
  NOSTR_RELAY_PREFIX_ERROR = 8,         /* "error:" */
  NOSTR_RELAY_PREFIX_AUTH_REQUIRED = 9, /* "auth-required:" (NIP-42) */
  NOSTR_RELAY_PREFIX_OTHER = 10         /* another word of a-z, 0-9 and "-" before a colon */
};

/* Bytes of the caller's text: data points into it, len bytes long. A part
 * the message does not have is {NULL, 0}. */
typedef struct nostr_relay_span {
  const char *data;
  size_t len;
} nostr_relay_span_t;

/* The deepest nesting nostr_parse_relay_view accepts: the message's array
 * is level 1, an event object in it level 2, its tags array level 3. */
#define NOSTR_RELAY_VIEW_MAX_DEPTH 64

/* What nostr_parse_relay_view found; the call sets every field but size.
 * String parts are raw: the bytes between the quotes, escapes kept as sent
 * (nostr_relay_unescape decodes one). Each part is set for the types named
 * beside it and {NULL, 0} (or 0) otherwise. */
typedef struct nostr_relay_view {
  size_t size;                        /* sizeof(nostr_relay_view_t), so the struct can grow */
  int type;                           /* NOSTR_RELAY_MSG_* */
  size_t elements;                    /* elements of the array, the type word included */
  nostr_relay_span_t name;            /* every type: the type word (the first element) */
  nostr_relay_span_t subscription_id; /* EVENT, EOSE, CLOSED, COUNT, NEG-MSG, NEG-ERR */
  nostr_relay_span_t event;           /* EVENT: the event object's JSON text, braces included */
  nostr_relay_span_t event_id;        /* OK: 64 lowercase hex digits (after unescaping) */
  int accepted;                       /* OK: 1 for true, 0 for false */
  nostr_relay_span_t message;         /* OK, CLOSED, NOTICE: the whole message */
  int prefix;                         /* OK, CLOSED, NOTICE: NOSTR_RELAY_PREFIX_* */
  nostr_relay_span_t prefix_word;     /* the prefix before its colon; {NULL, 0} for NONE */
  nostr_relay_span_t rest;            /* the message after the prefix, its colon and the
                                         spaces behind it; the whole message for NONE */
  nostr_relay_span_t challenge;       /* AUTH */
  uint64_t count;                     /* COUNT */
  int approximate;                    /* COUNT: 1 when "approximate" is true */
  nostr_relay_span_t payload;         /* NEG-MSG: the payload (hex, not checked) */
  nostr_relay_span_t reason;          /* NEG-ERR */
} nostr_relay_view_t;

/*
 * Classifies the relay message text[0..len) in place: no allocation, no
 * copy; the spans point into text and are valid as long as it is. No NUL
 * terminator is needed (a NUL byte inside len makes the text malformed).
 *
 * The text must be exactly one JSON value (RFC 8259, valid UTF-8, surrogate
 * pairs matched, white space around it): an array of at least one element
 * whose first element is a string, nested at most NOSTR_RELAY_VIEW_MAX_DEPTH
 * levels deep. The type word is compared after unescaping and exactly (case
 * matters). A known word gives its type when the array has exactly that
 * message's elements, of their JSON types: the id of OK 64 lowercase hex
 * digits and its flag true or false; the COUNT object's "count" (the first
 * member of that name) a non-negative integer without fraction or exponent
 * that fits 64 bits, its "approximate" true or false when present. Otherwise
 * the type is NOSTR_RELAY_MSG_INVALID. The prefix of an OK, CLOSED or NOTICE
 * message is its leading word of lowercase letters, digits and "-" (1 to 32)
 * ended by a colon.
 *
 * Results: 0 (view filled); -1 a null text or view, or a view size smaller
 * than this struct (view untouched); -3 malformed: not one JSON value, not
 * an array, an empty array, a first element that is not a string, deeper
 * than the bound (every field but size cleared, type NOSTR_RELAY_MSG_NONE).
 */
NOSTR_WS_API int nostr_parse_relay_view(const char *text, size_t len, nostr_relay_view_t *view) NOSTR_WS_NOEXCEPT;

/*
 * Decodes the raw JSON string contents raw[0..len) (a span of
 * nostr_relay_view_t, without the quotes) into out: escapes become their
 * characters, \uXXXX and surrogate pairs UTF-8, other bytes are copied. out
 * is NUL-terminated; a \u0000 decodes to a NUL byte inside the result, so use
 * the length. The result is never longer than len: a capacity of len + 1
 * always suffices.
 * Results: the decoded length (0 or more); -1 a null argument (raw may be
 * null when len is 0), a capacity of 0, a len above INT_MAX, or a result
 * that does not fit capacity - 1 bytes (out is then the empty string when
 * capacity allows); -3 a malformed escape or an unpaired surrogate (out is
 * the empty string).
 */
NOSTR_WS_API int nostr_relay_unescape(const char *raw, size_t len, char *out, size_t capacity) NOSTR_WS_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Events you can trust: verify, check id, sign, AUTH, the cache
 *
 * A relay is untrusted: check every event before showing it. An event is
 * valid when its id is the SHA-256 of its NIP-01 serialization
 * [0,<pubkey>,<created_at>,<kind>,<tags>,<content>], computed from its values
 * (not the bytes received), and its sig a BIP-340 signature of that id by
 * pubkey. Every call here is safe from any thread. Secret keys are only read
 * during the call: no copy is kept, logged or reported.
 * ------------------------------------------------------------------------ */

/* Results of nostr_event_verify and nostr_event_check_id. */
enum {
  NOSTR_EVENT_VALID = 0,         /* id and (for nostr_event_verify) signature are right */
  NOSTR_EVENT_BAD_ID = 1,        /* well-formed, but the id is not the hash of the event */
  NOSTR_EVENT_BAD_SIGNATURE = 2, /* the id is right, the signature is not (or pubkey is no key) */
  NOSTR_EVENT_MALFORMED = 3      /* not an event object of the form nostr_event_verify requires */
};

/* Flags of nostr_event_verify. */
#define NOSTR_EVENT_VERIFY_NO_CACHE 1u /* neither consult nor fill the cache */

/*
 * Checks the event object text[0..len) (the event span of an EVENT view, or
 * any event JSON text; no NUL terminator needed): the id, then the
 * signature. flags: 0 or NOSTR_EVENT_VERIFY_NO_CACHE.
 *
 * The text must be exactly one JSON object (valid UTF-8, nested at most 64
 * levels) with id, pubkey (64 lowercase hex digits), sig (128), created_at
 * and kind (an integer from 0 to 2^53 - 1 in any JSON number form, 1e3 being
 * 1000; no minus sign, no fraction that is not zero), tags (an array of
 * arrays of strings) and content (a string), each exactly once; other members
 * are ignored. An id of NIP-01's string form or of JSON.stringify's (\u00xx
 * for control characters) is accepted.
 *
 * Results: NOSTR_EVENT_VALID, _BAD_ID, _BAD_SIGNATURE (also for a pubkey that
 * is not a curve point), _MALFORMED; -1 a null text (with len > 0) or an
 * unknown flag.
 */
NOSTR_WS_API int nostr_event_verify(const char *text, size_t len, unsigned flags) NOSTR_WS_NOEXCEPT;

/* The id alone: NOSTR_EVENT_VALID, _BAD_ID or _MALFORMED (the signature is
 * read as 128 hex digits but not verified); -1 a null text with len > 0. */
NOSTR_WS_API int nostr_event_check_id(const char *text, size_t len) NOSTR_WS_NOEXCEPT;

/* "valid", "bad_id", "bad_signature", "malformed"; "unknown" otherwise. */
NOSTR_WS_API const char *nostr_event_result_name(int result) NOSTR_WS_NOEXCEPT;

/*
 * Signs a cJSON event in place for publishing (nostr_relay_send_event) or
 * for NIP-42 AUTH (nostr_relay_send_auth): reads kind, created_at, tags and
 * content (each exactly once, of the forms nostr_event_verify requires;
 * strings valid UTF-8), derives the pubkey from secret_key (32 bytes, big
 * endian, from 1 to the curve order - 1), and sets (adds or replaces)
 * "pubkey", "id" and "sig". The id uses NIP-01's string form (checkers that
 * hash JSON.stringify's form compute another id for strings with control
 * characters other than \n \r \t \b \f). The signature uses 32 bytes of fresh
 * randomness (RAND_bytes) and is verified before it is set.
 * Results: 0 signed; -1 a null argument or an invalid secret key; -3 the
 * event is not an object of that form; -4 no memory or no randomness (the
 * event is then unchanged).
 */
NOSTR_WS_API int nostr_event_sign(cJSON *event, const unsigned char secret_key[32]) NOSTR_WS_NOEXCEPT;

/*
 * A new NIP-42 AUTH event (kind 22242): tags [["relay", relay_url],
 * ["challenge", challenge]], content "", created_at now; signed with
 * secret_key as nostr_event_sign does, or left without id, pubkey and sig
 * when secret_key is NULL (for a signer elsewhere). Release with
 * cJSON_Delete. NULL for a null url or challenge, texts that are not valid
 * UTF-8, an invalid secret key, or no memory.
 */
NOSTR_WS_API cJSON *nostr_event_new_auth(const char *relay_url, const char *challenge,
                                         const unsigned char *secret_key) NOSTR_WS_NOEXCEPT;

/* The cache of checked events (process-wide; 8192 entries by default, see
 * nostr_ws(3)) spares a repeat of a verified event its signature check; a
 * forged copy never passes because of it. This empties the cache and sets its
 * capacity: entries rounded up to a power of two (at least 8); 0 turns the
 * cache off. Results: 0; -1 more than 2^24 entries; -4 the table could not be
 * allocated (the cache is off). */
NOSTR_WS_API int nostr_event_cache_set_capacity(size_t entries) NOSTR_WS_NOEXCEPT;

/* The cache's counts. */
typedef struct nostr_event_cache_stats {
  size_t size;     /* sizeof(nostr_event_cache_stats_t), so the struct can grow */
  size_t capacity; /* entries it may hold; 0 when off */
  size_t entries;  /* entries it holds */
  uint64_t hits;   /* checks whose signature verification (and, for a kept text, id) a cached entry saved */
  uint64_t misses; /* checks that looked in the cache and verified */
} nostr_event_cache_stats_t;

/* Results: 0 (stats filled); -1 a null stats or a size smaller than the
 * struct. Counts start at 0 with each nostr_event_cache_set_capacity. */
NOSTR_WS_API int nostr_event_cache_get_stats(nostr_event_cache_stats_t *stats) NOSTR_WS_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Logging
 *
 * One process-wide callback. Every call here is safe from any thread at any
 * time; the callback runs in the thread whose call logs, so it must be
 * thread-safe itself. Inside it, nostr_ws_receive and nostr_ws_close must not
 * be called on the handle whose call is logging (see nostr_ws(3), THREADS).
 * ------------------------------------------------------------------------ */

/*
 * Receives each delivered message: the emitter's level, a tag (never null),
 * the message (at most NOSTR_WS_LOG_MESSAGE_MAX characters, valid only during
 * the call) and the user data given at installation. The library reports
 * every non-empty text frame it sends or receives at level 5 under the tag
 * "websocket" as "SEND host:port: text" or "RECV host:port: text", inside the
 * sending or receiving call.
 */
typedef void (*nostr_log_callback_t)(int level, const char *tag, const char *message, void *user_data);

/* Installs the process-wide callback and its user data together; a null
 * callback turns logging off. An emitter always gets a pair that was
 * installed together. A call of the previous pair that another thread had
 * already begun may still run after this returns: keep its user data valid
 * until such calls are done. */
NOSTR_WS_API void nostr_set_log_callback(nostr_log_callback_t callback, void *user_data) NOSTR_WS_NOEXCEPT;

/* Sets the lowest level delivered, clamped to 1..5 (0 gives 1, above 5
 * gives 5). The default is 1. */
NOSTR_WS_API void nostr_set_log_level(uint32_t level) NOSTR_WS_NOEXCEPT;

/* Formats and delivers one message when a callback is installed, the format
 * is not null and level >= the minimum level. A null tag arrives as
 * "unknown"; longer messages are cut to NOSTR_WS_LOG_MESSAGE_MAX characters.
 * Never fails; callbacks may call it. */
NOSTR_WS_API void nostr_log_emitf(int level, const char *tag, const char *format, ...) NOSTR_WS_NOEXCEPT
    NOSTR_WS_PRINTF(3, 4);
NOSTR_WS_API void nostr_log_vemitf(int level, const char *tag, const char *format, va_list args) NOSTR_WS_NOEXCEPT
    NOSTR_WS_PRINTF(3, 0);

/* ------------------------------------------------------------------------
 * Non-blocking calls
 *
 * Calls that never wait, for callers with an event loop of their own.
 * ------------------------------------------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* NOSTR_WEBSOCKET_TLS_H */
