// A port manager reading a client's config request: a header and a
// serialized record from the client.
//
// Input: time-out choice, then the stream.
#include <gyrant-ports/ptz-port-protocol.h>

#include "fuzz_config_check.h"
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
  const guint timeout_ms = static_cast<guint>(short_timeout_ms(input.byte()));
  PeerStream peer(input.rest(), input.rest_size());

  PTZPortConfig *config = get_config_req(peer.fd(), timeout_ms);
  if (config != nullptr) {
    check_record(config);
    ptz_port_config_deallocate(config);
  }
  return 0;
}
