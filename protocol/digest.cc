// Challenge and digest for hosts that authenticate a peer. The library
// holds no key: the caller of create_digest always supplies it.

#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-log.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

// The digest buffer has room for any digest OpenSSL can make; SHA-1 fills 20.
constexpr guint digest_buffer_size = EVP_MAX_MD_SIZE;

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
  if (RAND_bytes(bytes, PTZ_PORT_CHALLENGE_SIZE) != 1) {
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
  if (key_length < 0)
    return nullptr;
  return HMAC(EVP_sha1(), key, key_length, data, data_length, output, output_length);
}
