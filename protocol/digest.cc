// Challenge and digest for hosts that authenticate a peer. The library
// holds no key: the caller of create_digest always supplies it.

#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-log.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <dlfcn.h>

namespace {

// The digest buffer has room for any digest OpenSSL can make; SHA-1 fills 20.
constexpr guint digest_buffer_size = EVP_MAX_MD_SIZE;

// libcrypto is loaded the first time a challenge or digest is asked for,
// not with the library: no operation of a port needs it, and loaded it
// costs every process about 400 kB of relocated pages of its own, more
// than everything else the library brings. The calls are OpenSSL's own,
// declared by its headers.
struct Crypto {
  decltype(&HMAC) hmac = nullptr;
  decltype(&EVP_sha1) sha1 = nullptr;
  decltype(&RAND_bytes) rand_bytes = nullptr;
};

template <typename Function> bool find(void *handle, const char *name, Function *function)
{
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  return *function != nullptr;
}

const Crypto *load_crypto()
{
  void *handle = dlopen(GYRANT_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    gyrant_log(LOG_ERR, "%s: cannot load %s: %s", "gyrant_crypto", GYRANT_LIBCRYPTO_SONAME, dlerror());
    return nullptr;
  }
  static Crypto crypto;
  if (!find(handle, "HMAC", &crypto.hmac) || !find(handle, "EVP_sha1", &crypto.sha1) ||
      !find(handle, "RAND_bytes", &crypto.rand_bytes)) {
    gyrant_log(LOG_ERR, "%s: %s lacks HMAC, EVP_sha1 or RAND_bytes", "gyrant_crypto", GYRANT_LIBCRYPTO_SONAME);
    dlclose(handle);
    return nullptr;
  }
  // Kept loaded for the life of the process.
  return &crypto;
}

const Crypto *crypto()
{
  static const Crypto *loaded = load_crypto();
  return loaded;
}

} // namespace

// ------------------------------------------------------------------------
// Challenge

// A challenge must not be predictable from earlier ones, so its bytes come
// from the cryptographic generator, not from a general-purpose one.
extern "C" gboolean create_challenge(guint8 **challenge, guint *challenge_length)
{
  if (challenge == nullptr || challenge_length == nullptr) {
    gyrant_log(LOG_ERR, "%s invalid input", "create_challenge");
    return FALSE;
  }

  g_autofree guint8 *bytes = static_cast<guint8 *>(g_malloc(PTZ_PORT_CHALLENGE_SIZE));
  if (crypto() == nullptr || crypto()->rand_bytes(bytes, PTZ_PORT_CHALLENGE_SIZE) != 1) {
    gyrant_log(LOG_ERR, "%s failed to get random bytes", "create_challenge");
    return FALSE;
  }
  *challenge_length = PTZ_PORT_CHALLENGE_SIZE;
  *challenge = static_cast<guint8 *>(g_steal_pointer(&bytes));
  return TRUE;
}

// ------------------------------------------------------------------------
// Digest

extern "C" gboolean create_digest(const guint8 *key, gint key_length, const guint8 *data, guint data_length,
                                  guint8 **digest, guint *digest_length)
{
  if (key == nullptr || key_length < 0 || data == nullptr || digest == nullptr || digest_length == nullptr) {
    gyrant_log(LOG_ERR, "%s invalid input", "create_digest");
    return FALSE;
  }

  g_autofree guint8 *output = static_cast<guint8 *>(g_malloc0(digest_buffer_size));
  if (hmac_sha1(key, key_length, data, data_length, output, digest_length) == nullptr) {
    gyrant_log(LOG_ERR, "%s: HMAC failed", "create_digest");
    return FALSE;
  }
  *digest = static_cast<guint8 *>(g_steal_pointer(&output));
  return TRUE;
}

// OpenSSL takes the key length as a size: a negative one would make it read
// far beyond the key.
extern "C" guint8 *hmac_sha1(const guint8 *key, gint key_length, const guint8 *data, guint data_length, guint8 *output,
                             guint *output_length)
{
  if (key_length < 0 || crypto() == nullptr)
    return nullptr;
  return crypto()->hmac(crypto()->sha1(), key, key_length, data, data_length, output, output_length);
}
