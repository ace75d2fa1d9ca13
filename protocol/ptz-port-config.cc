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

constexpr char not_implemented_format[] = "%s: PTZPortConfigType %d - not implemented";

// Every record is allocated with the size of the whole family, whatever its
// type, so a holder may read any member's type field safely.
PTZPortConfig *new_record(PTZPortConfigType type)
{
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
    whole_ = ptz_deserialize_32bit_checked(array_, &offset_, &value) && whole_;
    return value;
  }
  gint next_int()
  {
    return static_cast<gint>(next_32bit());
  }
  gchar *next_string()
  {
    gchar *value = nullptr;
    whole_ = ptz_deserialize_string_checked(array_, &offset_, &value) && whole_;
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

// ------------------------------------------------------------------------
// The record types: what each record's members are on the wire, and how
// its strings are copied and freed. A type without a wire form lives in
// memory only (the I2C record): the serializer and the deserializer refuse
// it, and so do ptz_port_config_copy and ptz_port_config_deallocate, which
// know the travelling records only; the boxed type knows every one.

struct RecordType {
  PTZPortConfigType type;
  // Writes the members after the type; null: the record does not travel.
  void (*serialize)(const PTZPortConfig &config, GArray *array);
  // Reads the members after the type.
  void (*deserialize)(ItemReader &items, PTZPortConfig *config);
  // The members of from into to, strings duplicated.
  void (*copy)(const PTZPortConfig &from, PTZPortConfig *to);
  // Frees the strings the record owns.
  void (*clear)(PTZPortConfig *config);
};

void serialize_nothing(const PTZPortConfig &, GArray *) {}
void deserialize_nothing(ItemReader &, PTZPortConfig *) {}
void copy_nothing(const PTZPortConfig &, PTZPortConfig *) {}
void clear_nothing(PTZPortConfig *) {}

void serialize_serial(const PTZPortConfig &config, GArray *array)
{
  const PTZPortConfigSerial &serial = config.serial;
  ptz_serialize_string(array, serial.port_mode);
  ptz_serialize_32bit(array, static_cast<guint32>(serial.baud_rate));
  ptz_serialize_32bit(array, static_cast<guint32>(serial.data_bits));
  ptz_serialize_32bit(array, static_cast<guint32>(serial.stop_bits));
  ptz_serialize_string(array, serial.parity);
  ptz_serialize_32bit(array, static_cast<guint32>(serial.flow_control_rtscts));
  ptz_serialize_32bit(array, static_cast<guint32>(serial.flow_control_xonxoff));
  ptz_serialize_32bit(array, static_cast<guint32>(serial.bias));
  ptz_serialize_32bit(array, static_cast<guint32>(serial.termination));
}

void deserialize_serial(ItemReader &items, PTZPortConfig *config)
{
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
}

void copy_serial(const PTZPortConfig &from, PTZPortConfig *to)
{
  to->serial = from.serial;
  to->serial.port_mode = g_strdup(from.serial.port_mode);
  to->serial.parity = g_strdup(from.serial.parity);
}

void clear_serial(PTZPortConfig *config)
{
  g_free(config->serial.port_mode);
  g_free(config->serial.parity);
}

void serialize_coax(const PTZPortConfig &config, GArray *array)
{
  ptz_serialize_string(array, config.coax.port_mode);
}

void deserialize_coax(ItemReader &items, PTZPortConfig *config)
{
  config->coax.port_mode = items.next_string();
}

void copy_coax(const PTZPortConfig &from, PTZPortConfig *to)
{
  to->coax.port_mode = g_strdup(from.coax.port_mode);
}

void clear_coax(PTZPortConfig *config)
{
  g_free(config->coax.port_mode);
}

void copy_i2c(const PTZPortConfig &from, PTZPortConfig *to)
{
  to->i2c = from.i2c;
  to->i2c.device = g_strdup(from.i2c.device);
  to->i2c.irq_pin = g_strdup(from.i2c.irq_pin);
}

void clear_i2c(PTZPortConfig *config)
{
  g_free(config->i2c.device);
  g_free(config->i2c.irq_pin);
}

constexpr RecordType kRecordTypes[] = {
    {PTZ_PORT_CONFIG_TYPE_NONE, serialize_nothing, deserialize_nothing, copy_nothing, clear_nothing},
    {PTZ_PORT_CONFIG_TYPE_SERIAL, serialize_serial, deserialize_serial, copy_serial, clear_serial},
    {PTZ_PORT_CONFIG_TYPE_COAX, serialize_coax, deserialize_coax, copy_coax, clear_coax},
    {PTZ_PORT_CONFIG_TYPE_I2C, nullptr, nullptr, copy_i2c, clear_i2c},
};

// The entry of type, or null for a type outside the family.
const RecordType *record_type(guint32 type)
{
  for (const RecordType &entry : kRecordTypes)
    if (static_cast<guint32>(entry.type) == type)
      return &entry;
  return nullptr;
}

// The entry of a record type that travels, or null.
const RecordType *travelling_type(guint32 type)
{
  const RecordType *entry = record_type(type);
  return entry != nullptr && entry->serialize != nullptr ? entry : nullptr;
}

} // namespace

extern "C" GArray *ptz_port_config_serialize(const PTZPortConfig *config)
{
  // No record serializes as a record of type 0.
  const guint32 type = config != nullptr ? ptz_port_config_type_of(config) : guint32{PTZ_PORT_CONFIG_TYPE_NONE};
  const RecordType *entry = travelling_type(type);
  if (entry == nullptr) {
    gyrant_log(LOG_ERR, not_implemented_format, "ptz_port_config_serialize", static_cast<gint>(type));
    return nullptr;
  }
  GArray *array = ptz_serialize_create_array();
  ptz_serialize_32bit(array, type);
  if (config != nullptr)
    entry->serialize(*config, array);
  return array;
}

extern "C" PTZPortConfig *ptz_port_config_deserialize(GArray *array)
{
  if (array == nullptr || array->data == nullptr || array->len == 0)
    return nullptr;

  ItemReader items(array);
  const guint32 type = items.next_32bit();
  const RecordType *entry = travelling_type(type);
  if (entry == nullptr) {
    gyrant_log(LOG_ERR, not_implemented_format, "ptz_port_config_deserialize", static_cast<gint>(type));
    return nullptr;
  }
  gyrant::ConfigPtr config(new_record(entry->type));
  entry->deserialize(items, config.get());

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
  const RecordType *entry = travelling_type(type);
  if (entry == nullptr) {
    gyrant_log(LOG_ERR, not_implemented_format, "ptz_port_config_copy", static_cast<gint>(type));
    g_assert_not_reached();
    return nullptr;
  }
  PTZPortConfig *copy = new_record(entry->type);
  entry->copy(*config, copy);
  return copy;
}

extern "C" void ptz_port_config_deallocate(PTZPortConfig *config)
{
  if (config == nullptr)
    return;

  const guint32 type = ptz_port_config_type_of(config);
  const RecordType *entry = travelling_type(type);
  if (entry == nullptr) {
    gyrant_log(LOG_ERR, not_implemented_format, "ptz_port_config_deallocate", static_cast<gint>(type));
    g_assert_not_reached();
  } else {
    entry->clear(config);
  }
  g_free(config);
}

// ------------------------------------------------------------------------
// The boxed type: copy and free that know every record type, the in-memory
// I2C record included. A type outside the family is refused with a critical
// warning rather than ending the process, since a binding cannot have
// checked it first.

namespace {

PTZPortConfig *boxed_copy(const PTZPortConfig *config)
{
  if (config == nullptr)
    return nullptr;
  const guint32 type = ptz_port_config_type_of(config);
  const RecordType *entry = record_type(type);
  if (entry == nullptr) {
    g_critical("%s: PTZPortConfigType %d - not a record type", "ptz_port_config_copy", static_cast<gint>(type));
    return nullptr;
  }
  PTZPortConfig *copy = new_record(entry->type);
  entry->copy(*config, copy);
  return copy;
}

void boxed_free(PTZPortConfig *config)
{
  if (config == nullptr)
    return;
  const guint32 type = ptz_port_config_type_of(config);
  const RecordType *entry = record_type(type);
  if (entry == nullptr) {
    // Which strings such a record owns is unknown: it is left alone.
    g_critical("%s: PTZPortConfigType %d - not a record type", "ptz_port_config_free", static_cast<gint>(type));
    return;
  }
  entry->clear(config);
  g_free(config);
}

gpointer boxed_copy_func(gpointer config)
{
  return boxed_copy(static_cast<const PTZPortConfig *>(config));
}

void boxed_free_func(gpointer config)
{
  boxed_free(static_cast<PTZPortConfig *>(config));
}

} // namespace

extern "C" GType ptz_port_config_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type =
        g_boxed_type_register_static(g_intern_static_string("PTZPortConfig"), boxed_copy_func, boxed_free_func);
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" GType ptz_port_config_type_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    static const GEnumValue values[] = {
        {PTZ_PORT_CONFIG_TYPE_NONE, "PTZ_PORT_CONFIG_TYPE_NONE", "none"},
        {PTZ_PORT_CONFIG_TYPE_SERIAL, "PTZ_PORT_CONFIG_TYPE_SERIAL", "serial"},
        {PTZ_PORT_CONFIG_TYPE_COAX, "PTZ_PORT_CONFIG_TYPE_COAX", "coax"},
        {PTZ_PORT_CONFIG_TYPE_I2C, "PTZ_PORT_CONFIG_TYPE_I2C", "i2c"},
        {0, nullptr, nullptr},
    };
    GType type = g_enum_register_static(g_intern_static_string("PTZPortConfigType"), values);
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" PTZPortConfig *ptz_port_config_new_serial(const gchar *port_mode, gint baud_rate, gint data_bits,
                                                     gint stop_bits, const gchar *parity, gboolean flow_control_rtscts,
                                                     gboolean flow_control_xonxoff, gboolean bias, gboolean termination)
{
  PTZPortConfig *config = new_record(PTZ_PORT_CONFIG_TYPE_SERIAL);
  PTZPortConfigSerial &serial = config->serial;
  serial.port_mode = g_strdup(port_mode);
  serial.baud_rate = baud_rate;
  serial.data_bits = data_bits;
  serial.stop_bits = stop_bits;
  serial.parity = g_strdup(parity);
  serial.flow_control_rtscts = flow_control_rtscts;
  serial.flow_control_xonxoff = flow_control_xonxoff;
  serial.bias = bias;
  serial.termination = termination;
  return config;
}

extern "C" PTZPortConfig *ptz_port_config_new_coax(const gchar *port_mode)
{
  PTZPortConfig *config = new_record(PTZ_PORT_CONFIG_TYPE_COAX);
  config->coax.port_mode = g_strdup(port_mode);
  return config;
}

extern "C" PTZPortConfig *ptz_port_config_new_i2c(const gchar *device, guint32 address, const gchar *irq_pin,
                                                  guint32 max_write_size, guint32 read_size)
{
  PTZPortConfig *config = new_record(PTZ_PORT_CONFIG_TYPE_I2C);
  PTZPortConfigI2c &i2c = config->i2c;
  i2c.device = g_strdup(device);
  i2c.address = address;
  i2c.irq_pin = g_strdup(irq_pin);
  i2c.max_write_size = max_write_size;
  i2c.read_size = read_size;
  return config;
}

extern "C" void ptz_port_config_free(PTZPortConfig *config)
{
  boxed_free(config);
}
