// Compiled with nothing but the include directories that the library's
// targets give their users: the public headers must be there, and the
// library's own must not be.
#include "nostr_websocket/nostr_websocket_tls.h"
#include "nostr_websocket/nostr_ws.hpp"

#if __has_include("nostr_websocket/ws/frame.h") || __has_include("logging/nostr_log_internal.h")
#error "a private header is visible to the library's users"
#endif
