#include "nostr_websocket/nostr_ws.hpp"
