// A port manager reading a link request of the length it expects.
//
// Input: flags (bit 0: no payload pointer), the expected length (16 bits),
// then the stream.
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
  const guint expected_length = input.u16();
  PeerStream peer(input.rest(), input.rest_size());

  void *payload = nullptr;
  const gint result = get_link_req(peer.fd(), (flags & 1) == 0 ? &payload : nullptr, expected_length);
  GYRANT_FUZZ_CHECK(result == MESSAGE_STATUS_OK || result == MESSAGE_STATUS_FAILED ||
                    result == MESSAGE_STATUS_BAD_LENGTH || result == MESSAGE_RESULT_BAD_VERSION);
  if (payload != nullptr)
    GYRANT_FUZZ_CHECK(result == MESSAGE_STATUS_OK && expected_length != 0);
  if (result == MESSAGE_STATUS_OK && expected_length != 0)
    GYRANT_FUZZ_CHECK(payload != nullptr);
  g_free(payload);
  return 0;
}
