// The port configuration record: serialize, deserialize, copy, free.
//
// A record travels from the port client to the port manager, so the bytes a
// deserializer sees come from a peer: every item is read with the checked
// readers, and a record whose items run short is refused as a whole.

#include <gyrant-ports/ptz-port-config.h>

#include <gyrant-ports/ptz-common.h>

#include "gyrant-log.h"
#include "gyrant-owned.h"
#include "ptz-port-config-private.h"

namespace {

// Shared by the functions below that switch on a record's type: %s takes the function's name, and
// %d takes the type, cast to gint because it is held as a guint32.
constexpr char not_implemented_format[] = "%s: PTZPortConfigType %d - not implemented";

// Every record is allocated with the size of the whole family, whatever its
// type, so a holder may read any member's type field safely.
PTZPortConfig *new_record(PTZPortConfigType type)
{
  // g_new0 zeroes the whole record, so its string members start null. A record filled only in part
  // can then be freed, since g_free accepts null.
  auto *config = g_new0(PTZPortConfig, 1);
  config->type = type;
  return config;
}

// Reads the items in order until one is missing; the first missing item
// makes every later read fail too, so one flag covers the whole record.
class ItemReader {
public:
  explicit ItemReader(GArray *array) : array_(array) {}

  guint32 next_32bit()
  {
    guint32 value = 0;
    // The read stands before whole_ in the condition, so it is tried even after an earlier
    // failure. whole_ can only go from true to false.
    whole_ = ptz_deserialize_32bit_checked(array_, &offset_, &value) && whole_;
    return value;
  }
  gint next_int()
  {
    // Keeps the bit pattern, so a field of -1, serialized as 0xFFFFFFFF, comes back as -1.
    return static_cast<gint>(next_32bit());
  }
  gchar *next_string()
  {
    gchar *value = nullptr;
    whole_ = ptz_deserialize_string_checked(array_, &offset_, &value) && whole_;
    // The string passes to the caller, who stores it in a record; ptz_port_config_deallocate later
    // releases it with g_free.
    return value;
  }
  bool whole() const
  {
    return whole_;
  }

private:
  GArray *array_;
  guint32 offset_ = 0;
  bool whole_ = true;
};

} // namespace

// Writes the type first and then the fields in the order in which ptz_port_config_deserialize
// reads them. Nothing in the array tells one field from another, so a change of order here needs
// the same change there. The caller owns the returned array; an unknown type gives null.
extern "C" GArray *ptz_port_config_serialize(const PTZPortConfig *config)
{
  GArray *array = ptz_serialize_create_array();
  // No record serializes as a record of type 0.
  const guint32 type = config != nullptr ? ptz_port_config_type_of(config) : guint32{PTZ_PORT_CONFIG_TYPE_NONE};
  switch (type) {
  case PTZ_PORT_CONFIG_TYPE_NONE:
    ptz_serialize_32bit(array, PTZ_PORT_CONFIG_TYPE_NONE);
    return array;
  case PTZ_PORT_CONFIG_TYPE_SERIAL: {
    const PTZPortConfigSerial &serial = config->serial;
    ptz_serialize_32bit(array, PTZ_PORT_CONFIG_TYPE_SERIAL);
    ptz_serialize_string(array, serial.port_mode);
    ptz_serialize_32bit(array, static_cast<guint32>(serial.baud_rate));
    ptz_serialize_32bit(array, static_cast<guint32>(serial.data_bits));
    ptz_serialize_32bit(array, static_cast<guint32>(serial.stop_bits));
    ptz_serialize_string(array, serial.parity);
    ptz_serialize_32bit(array, static_cast<guint32>(serial.flow_control_rtscts));
    ptz_serialize_32bit(array, static_cast<guint32>(serial.flow_control_xonxoff));
    ptz_serialize_32bit(array, static_cast<guint32>(serial.bias));
    ptz_serialize_32bit(array, static_cast<guint32>(serial.termination));
    return array;
  }
  case PTZ_PORT_CONFIG_TYPE_COAX:
    ptz_serialize_32bit(array, PTZ_PORT_CONFIG_TYPE_COAX);
    ptz_serialize_string(array, config->coax.port_mode);
    return array;
  default:
    gyrant_log(LOG_ERR, not_implemented_format, "ptz_port_config_serialize", static_cast<gint>(type));
    g_array_free(array, TRUE);
    return nullptr;
  }
}

extern "C" PTZPortConfig *ptz_port_config_deserialize(GArray *array)
{
  if (array == nullptr || array->data == nullptr || array->len == 0)
    return nullptr;

  ItemReader items(array);
  const guint32 type = items.next_32bit();
  // Owns the record until release() hands it to the caller, so refusing a short record also lets
  // go of what was read so far.
  gyrant::ConfigPtr config;
  switch (type) {
  case PTZ_PORT_CONFIG_TYPE_NONE:
    config.reset(new_record(PTZ_PORT_CONFIG_TYPE_NONE));
    break;
  case PTZ_PORT_CONFIG_TYPE_SERIAL: {
    config.reset(new_record(PTZ_PORT_CONFIG_TYPE_SERIAL));
    PTZPortConfigSerial &serial = config->serial;
    serial.port_mode = items.next_string();
    serial.baud_rate = items.next_int();
    serial.data_bits = items.next_int();
    serial.stop_bits = items.next_int();
    serial.parity = items.next_string();
    serial.flow_control_rtscts = items.next_int();
    serial.flow_control_xonxoff = items.next_int();
    serial.bias = items.next_int();
    serial.termination = items.next_int();
    break;
  }
  case PTZ_PORT_CONFIG_TYPE_COAX:
    config.reset(new_record(PTZ_PORT_CONFIG_TYPE_COAX));
    config->coax.port_mode = items.next_string();
    break;
  default:
    gyrant_log(LOG_ERR, not_implemented_format, "ptz_port_config_deserialize", static_cast<gint>(type));
    return nullptr;
  }

  // Checked once, after all the reads. The items went into the record without a test of their own,
  // so no record may leave this function before this point.
  if (!items.whole()) {
    gyrant_log(LOG_ERR, "%s: PTZPortConfigType %d - record cut short", "ptz_port_config_deserialize",
               static_cast<gint>(type));
    return nullptr;
  }
  return config.release();
}

extern "C" PTZPortConfig *ptz_port_config_copy(const PTZPortConfig *config)
{
  if (config == nullptr) {
    gyrant_log(LOG_ERR, "Can not copy PTZPortConfig. Got NULL pointer");
    return nullptr;
  }

  const guint32 type = ptz_port_config_type_of(config);
  switch (type) {
  case PTZ_PORT_CONFIG_TYPE_NONE:
    return new_record(PTZ_PORT_CONFIG_TYPE_NONE);
  case PTZ_PORT_CONFIG_TYPE_SERIAL: {
    PTZPortConfig *copy = new_record(PTZ_PORT_CONFIG_TYPE_SERIAL);
    // The assignment copies the numbers but also the two string pointers, which the next lines
    // replace with duplicates. Without those, both records would free the same strings. A null
    // string stays null, as g_strdup returns null for it.
    copy->serial = config->serial;
    copy->serial.port_mode = g_strdup(config->serial.port_mode);
    copy->serial.parity = g_strdup(config->serial.parity);
    return copy;
  }
  case PTZ_PORT_CONFIG_TYPE_COAX: {
    PTZPortConfig *copy = new_record(PTZ_PORT_CONFIG_TYPE_COAX);
    copy->coax.port_mode = g_strdup(config->coax.port_mode);
    return copy;
  }
  default:
    gyrant_log(LOG_ERR, not_implemented_format, "ptz_port_config_copy", static_cast<gint>(type));
    // Ends the process, where ptz_port_config_serialize returns null for an unknown type. The
    // return below the switch is reached only when GLib's assertions are compiled out.
    g_assert_not_reached();
  }
  return nullptr;
}

// Frees the strings that belong to the record's type, then the record itself. The type must still
// match the member that was filled in, and the strings must come from GLib's allocator. Null is
// accepted and does nothing.
extern "C" void ptz_port_config_deallocate(PTZPortConfig *config)
{
  if (config == nullptr)
    return;

  const guint32 type = ptz_port_config_type_of(config);
  switch (type) {
  case PTZ_PORT_CONFIG_TYPE_NONE:
    break;
  case PTZ_PORT_CONFIG_TYPE_SERIAL:
    g_free(config->serial.port_mode);
    g_free(config->serial.parity);
    break;
  case PTZ_PORT_CONFIG_TYPE_COAX:
    g_free(config->coax.port_mode);
    break;
  default:
    gyrant_log(LOG_ERR, not_implemented_format, "ptz_port_config_deallocate", static_cast<gint>(type));
    g_assert_not_reached();
  }
  g_free(config);
}
