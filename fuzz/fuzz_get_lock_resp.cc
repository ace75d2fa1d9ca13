// A port client waiting for its lock response while the port manager's
// data arrives first.
//
// Input: the lock type asked for, flags (bit 0: the caller's buffer, bit 1:
// no is_config pointer), the buffer size (16 bits), the fill already in it
// (16 bits, kept below the size), the pending count (16 bits), retries, then
// the stream.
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
  const guint lock_type = input.byte();
  const guint8 flags = input.byte();
  const guint data_size = input.u16();
  const guint fill = input.u16();
  guint pending_length = input.u16();
  const guint retries = input.byte() % 3;
  PeerStream peer(input.rest(), input.rest_size());

  const bool callers_buffer = (flags & 1) != 0;
  // Exactly the size told, so a byte written past it shows.
  g_autofree guint8 *buffer = callers_buffer ? static_cast<guint8 *>(g_malloc(MAX(data_size, 1))) : nullptr;
  // A caller's fill is below its buffer's size.
  const guint initial_fill = data_size > 0 ? fill % data_size : 0;
  guint received_length = initial_fill;
  gboolean is_config = 2;

  const gint result =
      get_lock_resp(peer.fd(), lock_type, buffer, data_size, callers_buffer ? &received_length : nullptr,
                    &pending_length, retries, (flags & 2) == 0 ? &is_config : nullptr);
  GYRANT_FUZZ_CHECK(result >= 0 && result <= 0xFF);
  GYRANT_FUZZ_CHECK(is_config == 2 || is_config == TRUE || is_config == FALSE);
  if (result == MESSAGE_STATUS_OK) {
    GYRANT_FUZZ_CHECK(pending_length == 0);
    if (callers_buffer)
      GYRANT_FUZZ_CHECK(received_length == initial_fill ||
                        (received_length > initial_fill && received_length < data_size));
  } else {
    GYRANT_FUZZ_CHECK(received_length == initial_fill);
  }
  return 0;
}
