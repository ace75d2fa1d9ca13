// A port manager reading whatever a client sends next into a buffer of the
// manager's size.
//
// Input: flags (bit 0: no type pointer, bit 1: no lock type pointer), the
// buffer size (16 bits, signed), then the stream.
#include <gyrant-ports/ptz-port-protocol.h>

#include "fuzz_support.h"

using namespace gyrant_fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput input(data, size);
  const guint8 flags = input.byte();
  const gint buffer_size = static_cast<gint16>(input.u16());
  PeerStream peer(input.rest(), input.rest_size());

  // Exactly the size told, so a byte written past it shows.
  g_autofree guint8 *buffer = static_cast<guint8 *>(g_malloc(buffer_size > 0 ? buffer_size : 1));
  guint type = G_MAXUINT;
  guint lock_type = G_MAXUINT;
  const gint result = get_generic_req(peer.fd(), buffer, buffer_size, (flags & 1) == 0 ? &type : nullptr,
                                      (flags & 2) == 0 ? &lock_type : nullptr);
  GYRANT_FUZZ_CHECK(result >= -1 && result <= MAX(buffer_size, 0));
  if (result >= 0 && (flags & 1) == 0)
    GYRANT_FUZZ_CHECK(type <= 0xFF);
  if (result >= 0 && (flags & 2) == 0)
    GYRANT_FUZZ_CHECK(lock_type <= 0xFF);
  return 0;
}
