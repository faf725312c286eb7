// Both contexts live until the process ends: another thread may still be
// checking an event while statics are torn down.
#include "nostr_websocket/nostr/secp_context.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace nostr_ws_detail {

const secp256k1_context *verify_context() {
  // The static context needs no allocation; the self test checks once that
  // the library's arithmetic works on this machine (it aborts if not).
  static const secp256k1_context *const context = [] {
    secp256k1_selftest();
    return secp256k1_context_static;
  }();
  return context;
}

const secp256k1_context *signing_context() {
  // Randomizing a context is not thread-safe, so it happens here, once,
  // before the context is published by the static's initialisation.
  static const secp256k1_context *const context = []() -> const secp256k1_context * {
    secp256k1_context *made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (made == nullptr) {
      return nullptr;
    }
    unsigned char seed[32];
    const bool seeded = RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(made, seed) == 1;
    OPENSSL_cleanse(seed, sizeof seed);
    if (!seeded) {
      secp256k1_context_destroy(made);
      return nullptr;
    }
    return made;
  }();
  return context;
}

}  // namespace nostr_ws_detail
