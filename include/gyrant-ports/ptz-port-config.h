/* PTZPortConfig: the configuration record a host hands to a port's config
 * operation, and its serialized form for the port manager. */
#ifndef PTZ_PORT_CONFIG_H
#define PTZ_PORT_CONFIG_H

#include <glib.h>

#include <gyrant-ports/gyrant-export.h>

GYRANT_BEGIN_DECLS

typedef enum {
  PTZ_PORT_CONFIG_TYPE_NONE = 0,
  PTZ_PORT_CONFIG_TYPE_SERIAL = 1,
  PTZ_PORT_CONFIG_TYPE_COAX = 2,
  PTZ_PORT_CONFIG_TYPE_I2C = 3
} PTZPortConfigType;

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

typedef struct {
  PTZPortConfigType type; /* PTZ_PORT_CONFIG_TYPE_COAX */
  gchar *port_mode;
} PTZPortConfigCoax;

typedef struct {
  PTZPortConfigType type; /* PTZ_PORT_CONFIG_TYPE_I2C; in memory only */
  gchar *device;
  guint32 address;
  gchar *irq_pin;
  guint32 max_write_size;
  guint32 read_size;
} PTZPortConfigI2c;

/* The record family: read `type`, then use the member of that type. A host
 * may also pass a pointer to one of the typed records cast to PTZPortConfig*;
 * the functions below read and copy only the bytes of the record's type. */
typedef union {
  PTZPortConfigType type;
  PTZPortConfigSerial serial;
  PTZPortConfigCoax coax;
  PTZPortConfigI2c i2c;
} PTZPortConfig;

/* Types 0 to 2: a new byte array (GArray of guint8), freed with
 * g_array_free(array, TRUE). Null for any other type. A null record
 * serializes like a type-0 record. */
GYRANT_PORTS_API GArray *ptz_port_config_serialize(const PTZPortConfig *config);

/* A new record (free with ptz_port_config_deallocate), or null for an empty
 * array, an unknown type, or items that ran short. */
GYRANT_PORTS_API PTZPortConfig *ptz_port_config_deserialize(GArray *array);

/* A deep copy of a record of type 0 to 2; null for null. */
GYRANT_PORTS_API PTZPortConfig *ptz_port_config_copy(const PTZPortConfig *config);

/* Frees a record of type 0 to 2 and its strings; null does nothing. */
GYRANT_PORTS_API void ptz_port_config_deallocate(PTZPortConfig *config);

GYRANT_END_DECLS

#endif /* PTZ_PORT_CONFIG_H */
