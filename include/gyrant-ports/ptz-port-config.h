/* PTZPortConfig: the configuration record a host hands to a port's config
 * operation, and its serialized form for the port manager. */
#ifndef PTZ_PORT_CONFIG_H
#define PTZ_PORT_CONFIG_H

#include <glib-object.h>

#include <gyrant-ports/gyrant-export.h>

GYRANT_BEGIN_DECLS

/**
 * PTZPortConfigType:
 * @PTZ_PORT_CONFIG_TYPE_NONE: no settings
 * @PTZ_PORT_CONFIG_TYPE_SERIAL: a #PTZPortConfigSerial
 * @PTZ_PORT_CONFIG_TYPE_COAX: a #PTZPortConfigCoax
 * @PTZ_PORT_CONFIG_TYPE_I2C: a #PTZPortConfigI2c, in memory only
 *
 * The type of a #PTZPortConfig, its first field.
 */
typedef enum {
  PTZ_PORT_CONFIG_TYPE_NONE = 0,
  PTZ_PORT_CONFIG_TYPE_SERIAL = 1,
  PTZ_PORT_CONFIG_TYPE_COAX = 2,
  PTZ_PORT_CONFIG_TYPE_I2C = 3
} PTZPortConfigType;

/**
 * PTZPortConfigSerial:
 * @type: %PTZ_PORT_CONFIG_TYPE_SERIAL
 * @port_mode: "RS485", "RS485_4", "RS422" or "RS232"
 * @baud_rate: the line speed in bit/s
 * @data_bits: 7 or 8
 * @stop_bits: 1 or 2
 * @parity: "None", "Even", "Odd", "Mark" or "Space"
 * @flow_control_rtscts: hardware flow control
 * @flow_control_xonxoff: software flow control
 * @bias: fail-safe bias of the RS-485/RS-422 transceiver
 * @termination: line termination of the RS-485/RS-422 transceiver
 *
 * The settings of a serial port. The record owns its strings.
 */
typedef struct {
  PTZPortConfigType type; /* PTZ_PORT_CONFIG_TYPE_SERIAL */
  gchar *port_mode;       /* "RS485", "RS485_4", "RS422" or "RS232" */
  gint baud_rate;
  gint data_bits;
  gint stop_bits;
  gchar *parity; /* "None", "Even", "Odd", "Mark" or "Space" */
  gboolean flow_control_rtscts;
  gboolean flow_control_xonxoff;
  gboolean bias; /* bias comes before termination, also on the wire */
  gboolean termination;
} PTZPortConfigSerial;

/**
 * PTZPortConfigCoax:
 * @type: %PTZ_PORT_CONFIG_TYPE_COAX
 * @port_mode: a value name of the coax port modes ("coaxctrl")
 *
 * The settings of a coax port. The record owns its string.
 */
typedef struct {
  PTZPortConfigType type; /* PTZ_PORT_CONFIG_TYPE_COAX */
  gchar *port_mode;
} PTZPortConfigCoax;

/**
 * PTZPortConfigI2c:
 * @type: %PTZ_PORT_CONFIG_TYPE_I2C
 * @device: the i2c-dev node, such as "/dev/i2c-1"
 * @address: the controller's 7-bit slave address
 * @irq_pin: the name of the interrupt line
 * @max_write_size: the largest frame written at once
 * @read_size: the size of a frame read
 *
 * The settings of an I2C port. The record owns its strings; it has no
 * serialized form.
 */
typedef struct {
  PTZPortConfigType type; /* PTZ_PORT_CONFIG_TYPE_I2C; in memory only */
  gchar *device;
  guint32 address;
  gchar *irq_pin;
  guint32 max_write_size;
  guint32 read_size;
} PTZPortConfigI2c;

/**
 * PTZPortConfig:
 * @type: the record's type: which member holds the settings
 * @serial: the settings of a serial port
 * @coax: the settings of a coax port
 * @i2c: the settings of an I2C port
 *
 * The record family: read @type, then use the member of that type. A host
 * may also pass a pointer to one of the typed records cast to PTZPortConfig*;
 * the functions below read and copy only the bytes of the record's type.
 *
 * As a boxed type, a record is copied with g_boxed_copy() and freed with
 * g_boxed_free() or ptz_port_config_free(), whatever its type.
 */
typedef union {
  PTZPortConfigType type;
  PTZPortConfigSerial serial;
  PTZPortConfigCoax coax;
  PTZPortConfigI2c i2c;
} PTZPortConfig;

#define PTZ_TYPE_PORT_CONFIG (ptz_port_config_get_type())
#define PTZ_TYPE_PORT_CONFIG_TYPE (ptz_port_config_type_get_type())

/**
 * ptz_port_config_get_type:
 *
 * Returns: the boxed type of #PTZPortConfig, whose copy and free handle
 *   every record type, %PTZ_PORT_CONFIG_TYPE_I2C included
 */
GYRANT_PORTS_API GType ptz_port_config_get_type(void);

/**
 * ptz_port_config_type_get_type:
 *
 * Returns: the enumeration type of #PTZPortConfigType
 */
GYRANT_PORTS_API GType ptz_port_config_type_get_type(void);

/**
 * ptz_port_config_new_serial: (constructor)
 * @port_mode: "RS485", "RS485_4", "RS422" or "RS232"
 * @baud_rate: the line speed in bit/s
 * @data_bits: 7 or 8
 * @stop_bits: 1 or 2
 * @parity: "None", "Even", "Odd", "Mark" or "Space"
 * @flow_control_rtscts: hardware flow control
 * @flow_control_xonxoff: software flow control
 * @bias: fail-safe bias
 * @termination: line termination
 *
 * A new serial record holding copies of the strings.
 *
 * Returns: (transfer full): the record, for ptz_port_config_free()
 */
GYRANT_PORTS_API PTZPortConfig *ptz_port_config_new_serial(const gchar *port_mode, gint baud_rate, gint data_bits,
                                                           gint stop_bits, const gchar *parity,
                                                           gboolean flow_control_rtscts, gboolean flow_control_xonxoff,
                                                           gboolean bias, gboolean termination);

/**
 * ptz_port_config_new_coax: (constructor)
 * @port_mode: a coax port mode name ("coaxctrl")
 *
 * A new coax record holding a copy of the string.
 *
 * Returns: (transfer full): a new coax record, for ptz_port_config_free()
 */
GYRANT_PORTS_API PTZPortConfig *ptz_port_config_new_coax(const gchar *port_mode);

/**
 * ptz_port_config_new_i2c: (constructor)
 * @device: the i2c-dev node
 * @address: the controller's 7-bit slave address
 * @irq_pin: (nullable): the name of the interrupt line
 * @max_write_size: the largest frame written at once
 * @read_size: the size of a frame read
 *
 * A new I2C record holding copies of the strings.
 *
 * Returns: (transfer full): a new I2C record, for ptz_port_config_free()
 */
GYRANT_PORTS_API PTZPortConfig *ptz_port_config_new_i2c(const gchar *device, guint32 address, const gchar *irq_pin,
                                                        guint32 max_write_size, guint32 read_size);

/**
 * ptz_port_config_free:
 * @config: (nullable) (transfer full): a record of any type
 *
 * Frees a record and its strings, whatever its type; %NULL does nothing.
 */
GYRANT_PORTS_API void ptz_port_config_free(PTZPortConfig *config);

/**
 * ptz_port_config_serialize:
 * @config: (nullable): a record of type 0 to 2; %NULL serializes like a
 *   record of type 0
 *
 * The record's items as the config request carries them.
 *
 * Returns: (transfer full) (nullable) (element-type guint8): a new byte
 *   array holding the record's items, freed with g_array_free(array, TRUE);
 *   %NULL for a type without serialized form
 */
GYRANT_PORTS_API GArray *ptz_port_config_serialize(const PTZPortConfig *config);

/**
 * ptz_port_config_deserialize:
 * @array: (element-type guint8) (transfer none): the items of one record
 *
 * A record read back from its items.
 *
 * Returns: (transfer full) (nullable): a new record (free with
 *   ptz_port_config_deallocate()), or %NULL for an empty array, an unknown
 *   type, or items that ran short
 */
GYRANT_PORTS_API PTZPortConfig *ptz_port_config_deserialize(GArray *array);

/**
 * ptz_port_config_copy: (skip)
 * @config: (nullable): a record of type 0 to 2
 *
 * A deep copy of a record of type 0 to 2; any other type ends the process.
 * Bindings copy with g_boxed_copy(), which handles every type.
 *
 * Returns: (transfer full) (nullable): the copy, or %NULL for %NULL
 */
GYRANT_PORTS_API PTZPortConfig *ptz_port_config_copy(const PTZPortConfig *config);

/**
 * ptz_port_config_deallocate: (skip)
 * @config: (nullable): a record of type 0 to 2
 *
 * Frees a record of type 0 to 2 and its strings; %NULL does nothing; any
 * other type ends the process. Bindings use ptz_port_config_free().
 */
GYRANT_PORTS_API void ptz_port_config_deallocate(PTZPortConfig *config);

GYRANT_END_DECLS

#endif /* PTZ_PORT_CONFIG_H */
