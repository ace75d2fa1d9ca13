// Any bytes as a serialized configuration record, as the port manager
// receives one from a client.
#include <gyrant-ports/ptz-common.h>
#include <gyrant-ports/ptz-port-config.h>

#include "fuzz_config_check.h"

using namespace gyrant_fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  GArray *array = ptz_serialize_create_array();
  g_array_append_vals(array, data, static_cast<guint>(size));
  PTZPortConfig *config = ptz_port_config_deserialize(array);
  if (config != nullptr) {
    check_record(config);
    ptz_port_config_deallocate(config);
  }
  g_array_free(array, TRUE);
  return 0;
}
