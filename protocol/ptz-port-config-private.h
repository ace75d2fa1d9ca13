// Reading the type of a host's record. Hosts written in C store any integer
// in the enumeration; C++ may assume an enumeration holds only the range of
// its values, so the type is read as the 32-bit integer it is.
#pragma once

#include <gyrant-ports/ptz-port-config.h>

#include <cstring>

static_assert(sizeof(PTZPortConfigType) == sizeof(guint32));

inline guint32 ptz_port_config_type_of(const PTZPortConfig *config)
{
  guint32 type = 0;
  std::memcpy(&type, &config->type, sizeof(type));
  return type;
}
