// The library's secp256k1 contexts, each made once and then only read, so
// that any number of threads may verify and sign at once.
#ifndef NOSTR_WS_SECP_CONTEXT_H
#define NOSTR_WS_SECP_CONTEXT_H

#include <secp256k1.h>

namespace nostr_ws_detail {

// For verification and key parsing: libsecp256k1's static context, after
// its self test has run once in this process.
const secp256k1_context *verify_context();

// For signing: a context created once and randomized once (side-channel
// blinding) before any thread sees it; null when it could not be made.
const secp256k1_context *signing_context();

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_SECP_CONTEXT_H
