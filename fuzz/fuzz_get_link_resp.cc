// A port client reading a link response.
//
// Input: retries, then the stream.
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
  const guint retries = input.byte() % 3;
  PeerStream peer(input.rest(), input.rest_size());

  const gint result = get_link_resp(peer.fd(), retries);
  GYRANT_FUZZ_CHECK((result >= 0 && result <= 0xFF) || result == MESSAGE_RESULT_BAD_VERSION);
  return 0;
}
