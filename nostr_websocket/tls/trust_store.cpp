// The certificates a TLS connection trusts, and the library's one cache:
// the client context of each trust configuration, loaded once and shared by
// every connect that trusts the same thing. Loading Debian's system bundle
// costs tens of milliseconds of CPU and about a megabyte per context, and a
// large bundle seconds; a shared context costs a lookup and a stat per file.
//
// A configuration is the bundle named by ca_file, or the system store (the
// files SSL_CERT_FILE and SSL_CERT_DIR name, or OpenSSL's defaults). Its
// context is loaded anew when one of those files or directories changed
// (identity, size or times), so a replaced bundle is trusted from the next
// connect on. Each connection holds its own reference: a context replaced
// or evicted lives on until the last connection made with it is closed.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/transport.h"

namespace nostr_ws_detail {

namespace {

// What a file or directory of the configuration looked like when its
// context was loaded.
struct FileStamp {
  int found = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

  bool operator==(const FileStamp &) const = default;
};

FileStamp stamp_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return {};
  }
  return {1,
          st.st_dev,
          st.st_ino,
          st.st_size,
          static_cast<long>(st.st_mtim.tv_sec),
          st.st_mtim.tv_nsec,
          static_cast<long>(st.st_ctim.tv_sec),
          st.st_ctim.tv_nsec};
}

// A trust configuration: what identifies it, and the paths it is read from.
struct TrustConfig {
  bool system_store = false;
  std::string ca_file;             // the bundle, when not the system store
  std::vector<std::string> paths;  // every file and directory that is read

  std::string key() const {
    std::string k = system_store ? "system" : "file";
    for (const std::string &p : paths) {
      k += '\n';
      k += p;
    }
    return k;
  }
  std::vector<FileStamp> stamps() const {
    std::vector<FileStamp> out;
    out.reserve(paths.size());
    for (const std::string &p : paths) {
      out.push_back(stamp_of(p));
    }
    return out;
  }
};

const char *env_or(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value != nullptr ? value : fallback;
}

// What SSL_CTX_set_default_verify_paths reads: one file, and a list of
// directories separated as OpenSSL separates them.
TrustConfig system_config() {
  TrustConfig config;
  config.system_store = true;
  config.paths.emplace_back(env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
  const std::string_view dirs = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (end > start) {
      config.paths.emplace_back(dirs.substr(start, end - start));
    }
    start = end + 1;
  }
  return config;
}

TrustConfig bundle_config(const char *ca_file) {
  TrustConfig config;
  config.ca_file = ca_file;
  config.paths.push_back(config.ca_file);
  return config;
}

struct ContextFree {
  void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using ContextRef = std::unique_ptr<SSL_CTX, ContextFree>;

// Hands out a new reference to the caller.
SSL_CTX *share(const ContextRef &ctx) {
  return SSL_CTX_up_ref(ctx.get()) == 1 ? ctx.get() : nullptr;
}

// OpenSSL 3.0 decodes a certificate's extensions on first use and checks
// whether it has done so without a lock, so two handshakes verifying
// against the same trusted certificate race on it. Decoded here, before
// any connect shares the context, they are only read from then on.
void decode_extensions_now(SSL_CTX *ctx) {
  const STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr) {
      (void)X509_check_purpose(cert, -1, 0);
    }
  }
}

// A new client context with this library's settings and the configuration's
// certificates.
ContextRef load_context(const TrustConfig &config, const ConnectParams &params, TrustFailure &failure) {
  ContextRef ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    failure = TrustFailure::kContext;
    return nullptr;
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv3);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (config.system_store) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      failure = TrustFailure::kTrustStore;
      return nullptr;
    }
    decode_extensions_now(ctx.get());
    return ctx;
  }
  // Only this bundle: the system store is never loaded.
  errno = 0;
  if (SSL_CTX_load_verify_locations(ctx.get(), config.ca_file.c_str(), nullptr) == 1) {
    decode_extensions_now(ctx.get());
    return ctx;
  }
  // errno stays 0 when the file was read but holds no certificate.
  const int err = errno;
  const char *why = err != 0 ? nullptr : "no certificate in the file";
  const ErrorText system_text(err);
  if (why == nullptr) {
    why = system_text.c_str();
  }
  ws_diag_at("connect", "ca_file_unreadable", params, "ca_file=%s errno=%d error=%s",
             PrintableText(config.ca_file, PrintableText::Spaces::kEscape).c_str(), err, why);
  params.report->fail({.stage = NOSTR_WS_STAGE_OPTIONS, .system_error = err}, "cannot read ca_file: %s", why);
  ERR_clear_error();
  failure = TrustFailure::kCaFile;
  return nullptr;
}

// One configuration's context. Its own lock makes concurrent connects with
// the same configuration load it once, while others go on.
struct Slot {
  std::string key;
  std::mutex lock;
  std::vector<FileStamp> stamps;  // of the loaded context
  ContextRef ctx;
  // Guarded by the cache's lock: connects inside acquire with this slot,
  // and whether the cache has dropped it (the last of them deletes it).
  int users = 0;
  bool dropped = false;
};

class ContextCache {
 public:
  SSL_CTX *acquire(const TrustConfig &config, const ConnectParams &params, TrustFailure &failure) {
    // Stamped before loading: a file changed while it is read is seen as
    // changed by the next connect.
    const std::vector<FileStamp> now = config.stamps();
    Slot *slot = enter(config.key());
    SSL_CTX *shared = nullptr;
    {
      std::lock_guard hold(slot->lock);
      if (!slot->ctx || slot->stamps != now) {
        ContextRef fresh = load_context(config, params, failure);
        if (fresh) {
          slot->ctx = std::move(fresh);
          slot->stamps = now;
        }
        // Else the old context, if any, stays for its own file state.
      }
      if (slot->ctx && failure == TrustFailure::kNone) {
        shared = share(slot->ctx);
        if (shared == nullptr) {
          failure = TrustFailure::kContext;
        }
      }
    }
    leave(slot);
    return shared;
  }

 private:
  // The slot of a key, most recently used first, with this connect counted
  // as its user; the least recently used beyond the limit is dropped.
  Slot *enter(const std::string &key) {
    std::lock_guard hold(lock_);
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot *s) { return s->key == key; });
    if (it != slots_.end()) {
      slots_.splice(slots_.begin(), slots_, it);
    } else {
      auto *fresh = new Slot;
      fresh->key = key;
      slots_.push_front(fresh);
      if (slots_.size() > kTrustConfigurationsKept) {
        Slot *old = slots_.back();
        slots_.pop_back();
        old->dropped = true;
        delete_if_unused(old);
      }
    }
    ++slots_.front()->users;
    return slots_.front();
  }

  void leave(Slot *slot) {
    std::lock_guard hold(lock_);
    --slot->users;
    delete_if_unused(slot);
  }

  // Connections made with its context hold references of their own.
  static void delete_if_unused(Slot *slot) {
    if (slot->dropped && slot->users == 0) {
      delete slot;
    }
  }

  std::mutex lock_;
  std::list<Slot *> slots_;
};

// Never destroyed: a connect may still run in another thread while the
// process exits, and OpenSSL's own cleanup at exit may already have run.
ContextCache &cache() {
  static ContextCache *const instance = new ContextCache;
  return *instance;
}

}  // namespace

SSL_CTX *tls_shared_context(const ConnectParams &params, TrustFailure &failure) {
  failure = TrustFailure::kNone;
  return cache().acquire(params.ca_file != nullptr ? bundle_config(params.ca_file) : system_config(), params, failure);
}

}  // namespace nostr_ws_detail
