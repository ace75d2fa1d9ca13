// A port client reading the port manager's connect response.
//
// Input: flags (bit 0: no payload pointer, bit 1: no length pointer),
// retries, then the stream.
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
  const guint retries = input.byte() % 3;
  PeerStream peer(input.rest(), input.rest_size());

  void *payload = nullptr;
  guint payload_length = 0;
  const bool want_payload = (flags & 1) == 0;
  const bool want_length = (flags & 2) == 0;
  const gint result =
      get_connect_resp(peer.fd(), want_payload ? &payload : nullptr, want_length ? &payload_length : nullptr, retries);
  GYRANT_FUZZ_CHECK((result >= 0 && result <= 0xFF) || result == MESSAGE_RESULT_BAD_VERSION);
  GYRANT_FUZZ_CHECK(payload_length == 0 || payload_length == PTZ_PORT_CHALLENGE_SIZE);
  if (payload_length != 0)
    GYRANT_FUZZ_CHECK(result == MESSAGE_STATUS_OK && payload != nullptr);
  // Whatever the result, a payload handed out is the caller's.
  g_free(payload);
  return 0;
}
