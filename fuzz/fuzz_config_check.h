// The promise of the configuration record: what deserializes serializes
// again and deserializes to an equal record, and a copy equals its source.
#pragma once

#include <gyrant-ports/ptz-port-config.h>

#include "fuzz_support.h"

#include <cstring>

namespace gyrant_fuzz {

// Null and empty are different values here: null matches only null, so a round trip that turned an
// absent string into "" would count as a mismatch.
inline bool same_string(const gchar *a, const gchar *b)
{
  if (a == nullptr || b == nullptr)
    return a == b;
  return std::strcmp(a, b) == 0;
}

inline bool same_record(const PTZPortConfig *a, const PTZPortConfig *b)
{
  // The type says which member holds the settings, so it has to match before serial or coax is
  // read from either record.
  if (a->type != b->type)
    return false;
  switch (a->type) {
  case PTZ_PORT_CONFIG_TYPE_NONE:
    return true;
  case PTZ_PORT_CONFIG_TYPE_SERIAL: {
    const PTZPortConfigSerial &x = a->serial;
    const PTZPortConfigSerial &y = b->serial;
    return same_string(x.port_mode, y.port_mode) && x.baud_rate == y.baud_rate && x.data_bits == y.data_bits &&
           x.stop_bits == y.stop_bits && same_string(x.parity, y.parity) &&
           x.flow_control_rtscts == y.flow_control_rtscts && x.flow_control_xonxoff == y.flow_control_xonxoff &&
           x.bias == y.bias && x.termination == y.termination;
  }
  case PTZ_PORT_CONFIG_TYPE_COAX:
    return same_string(a->coax.port_mode, b->coax.port_mode);
  // A type without a case is unequal even to itself, so a new serialized type needs a case here as
  // well as a place in the type check of check_record.
  default:
    return false;
  }
}

inline void check_record(const PTZPortConfig *config)
{
  // Only the types that have a serialized form come out of a deserializer.
  GYRANT_FUZZ_CHECK(config->type == PTZ_PORT_CONFIG_TYPE_NONE || config->type == PTZ_PORT_CONFIG_TYPE_SERIAL ||
                    config->type == PTZ_PORT_CONFIG_TYPE_COAX);

  GArray *first = ptz_port_config_serialize(config);
  GYRANT_FUZZ_CHECK(first != nullptr);
  PTZPortConfig *again = ptz_port_config_deserialize(first);
  GYRANT_FUZZ_CHECK(again != nullptr);
  GYRANT_FUZZ_CHECK(same_record(config, again));

  GArray *second = ptz_port_config_serialize(again);
  // Lengths are matched first because the memcmp below reads first->len bytes from both arrays.
  GYRANT_FUZZ_CHECK(second != nullptr && second->len == first->len);
  GYRANT_FUZZ_CHECK(std::memcmp(second->data, first->data, first->len) == 0);

  PTZPortConfig *copy = ptz_port_config_copy(config);
  GYRANT_FUZZ_CHECK(copy != nullptr && same_record(config, copy));

  // Only what was made here is freed; config stays with the caller, which deallocates it after
  // this returns.
  ptz_port_config_deallocate(copy);
  g_array_free(second, TRUE);
  ptz_port_config_deallocate(again);
  g_array_free(first, TRUE);
}

} // namespace gyrant_fuzz
