// A port manager taking a new client's connect request from any bytes.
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
  PeerStream peer(data, size);
  const gint result = get_connect_req(peer.fd());
  GYRANT_FUZZ_CHECK(result == MESSAGE_STATUS_OK || result == MESSAGE_STATUS_FAILED ||
                    result == MESSAGE_RESULT_BAD_VERSION);
  return 0;
}
