// Either end reading serial data into a buffer, with the unread rest of a
// payload counted as pending between calls.
//
// Input: the buffer size (16 bits), the pending count (16 bits), time-out
// choice, flags (bit 0: no is_config pointer), then the stream.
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
  const guint length = input.u16();
  guint pending_length = input.u16();
  const guint timeout_ms = static_cast<guint>(short_timeout_ms(input.byte()));
  const guint8 flags = input.byte();
  PeerStream peer(input.rest(), input.rest_size());

  // Exactly the size told, so a byte written past it shows.
  g_autofree guint8 *buffer = static_cast<guint8 *>(g_malloc(MAX(length, 1)));
  gboolean is_config = 2;
  const gint result =
      get_serial_data(peer.fd(), buffer, length, timeout_ms, &pending_length, (flags & 1) == 0 ? &is_config : nullptr);
  GYRANT_FUZZ_CHECK(result >= 0 && static_cast<guint>(result) <= length);
  GYRANT_FUZZ_CHECK(pending_length <= 0xFFFF);
  GYRANT_FUZZ_CHECK(is_config == 2 || is_config == TRUE || is_config == FALSE);
  return 0;
}
