/* libgyrant_common: the common PTZ library that the ports library and its
 * hosts link: serializer, stored settings, parameter handler, the port mode
 * and parity enumerations, the port index maps and name conversion. */
#ifndef PTZ_COMMON_H
#define PTZ_COMMON_H

#include <glib-object.h>

#include <gyrant-ports/gyrant-export.h>

GYRANT_BEGIN_DECLS

/* ---------------------------------------------------------------------- */
/* Name conversion                                                        */

/* "BaudRate" gives "baud_rate"; a run of capitals stays one word
 * ("FlowControlRTSCTS" gives "flow_control_rtscts"), except that its last
 * capital starts the next word when a lower-case letter follows ("RTSPort"
 * gives "rts_port"). A capital after a digit starts a word too. Other
 * characters are copied. A new string for g_free; "" gives "". */
/**
 * CamelCase2uscore:
 * @name: a CamelCase name
 *
 * Turns a CamelCase name into lower case with underscores.
 *
 * Returns: (transfer full): the name in lower case with underscores
 */
GYRANT_COMMON_API gchar *CamelCase2uscore(const gchar *name);

/* ---------------------------------------------------------------------- */
/* Serializer: a GArray of guint8. A 32-bit item is 4 bytes big-endian; a
 * string item is a 32-bit length followed by that many bytes (no NUL), and
 * the length 0xFFFFFFFF stands for a null string. Readers never read past the
 * end of the array, whatever lengths the bytes claim: an item that does not
 * fit whole (an offset at or past the end included) gives 0 (or null) and
 * leaves the offset at the end of the array, so every later read of the same
 * array gives 0 (or null) too. A string read back is a new string for
 * g_free; bytes after an embedded NUL are not visible in it. A null array or
 * offset is a caller's error: a critical warning, and 0 (or null). */

/**
 * ptz_serialize_create_array:
 *
 * Makes the byte array the serializer appends to.
 *
 * Returns: (transfer full) (element-type guint8): a new, empty byte array
 */
GYRANT_COMMON_API GArray *ptz_serialize_create_array(void);

/**
 * ptz_serialize_32bit:
 * @array: (element-type guint8): the byte array to append to
 * @value: the value
 *
 * Appends the 4 bytes of @value, big-endian.
 */
GYRANT_COMMON_API void ptz_serialize_32bit(GArray *array, guint32 value);

/**
 * ptz_serialize_string:
 * @array: (element-type guint8): the byte array to append to
 * @string: (nullable): the string; %NULL is a string item of its own
 *
 * Appends a string item.
 */
GYRANT_COMMON_API void ptz_serialize_string(GArray *array, const gchar *string);

/**
 * ptz_deserialize_32bit:
 * @array: (element-type guint8): the byte array
 * @offset: (inout): where the item starts; advanced past it
 *
 * Reads a 32-bit item.
 *
 * Returns: the value, 0 for an item that does not fit whole
 */
GYRANT_COMMON_API guint32 ptz_deserialize_32bit(GArray *array, guint32 *offset);

/**
 * ptz_deserialize_string:
 * @array: (element-type guint8): the byte array
 * @offset: (inout): where the item starts; advanced past it
 *
 * Reads a string item.
 *
 * Returns: (transfer full) (nullable): a new string, %NULL for a null string
 *   or an item that does not fit whole
 */
GYRANT_COMMON_API gchar *ptz_deserialize_string(GArray *array, guint32 *offset);

/* The same readers, telling whether the item was there whole. On FALSE the
 * value is 0 (or null) and the offset is at the end of the array. A null
 * string item is whole: TRUE with the value null. value may be null to skip
 * the item. */
/**
 * ptz_deserialize_32bit_checked:
 * @array: (element-type guint8): the byte array
 * @offset: (inout): where the item starts; advanced past it
 * @value: (out) (optional): the value
 *
 * Reads a 32-bit item, telling whether it was there whole.
 *
 * Returns: %TRUE when the item was there whole
 */
GYRANT_COMMON_API gboolean ptz_deserialize_32bit_checked(GArray *array, guint32 *offset, guint32 *value);

/**
 * ptz_deserialize_string_checked:
 * @array: (element-type guint8): the byte array
 * @offset: (inout): where the item starts; advanced past it
 * @value: (out) (optional) (transfer full) (nullable): the string
 *
 * Reads a string item, telling whether it was there whole.
 *
 * Returns: %TRUE when the item was there whole
 */
GYRANT_COMMON_API gboolean ptz_deserialize_string_checked(GArray *array, guint32 *offset, gchar **value);

/* ---------------------------------------------------------------------- */
/* Stored settings. `group` is a prefix such as "Serial.Ser" that, with the
 * index, names the setting's group ("Serial.Ser0"); the value is the stored
 * parameter "root." group index "." key, read from the parameter store as
 * ptz_parhand_get reads it. A getter that finds no usable value returns
 * FALSE and leaves *value as it was. Integers are decimal, optionally
 * signed, within gint, nothing else but blanks around; booleans are yes/no,
 * true/false or 1/0 in any case. */

/**
 * ptz_settings_get_int:
 * @group: the group prefix, such as "Serial.Ser"
 * @index: the index that completes the group's name
 * @key: the key
 * @value: (inout): the value; left as it was when none is found
 *
 * Reads a stored integer setting.
 *
 * Returns: %TRUE when a usable value was found
 */
GYRANT_COMMON_API gboolean ptz_settings_get_int(const gchar *group, gint index, const gchar *key, gint *value);

/**
 * ptz_settings_get_boolean:
 * @group: the group prefix, such as "Serial.Ser"
 * @index: the index that completes the group's name
 * @key: the key
 * @value: (inout): the value; left as it was when none is found
 *
 * Reads a stored boolean setting.
 *
 * Returns: %TRUE when a usable value was found
 */
GYRANT_COMMON_API gboolean ptz_settings_get_boolean(const gchar *group, gint index, const gchar *key, gboolean *value);

/**
 * ptz_settings_get_string:
 * @group: the group prefix, such as "Serial.Ser"
 * @index: the index that completes the group's name
 * @key: the key
 *
 * Reads a stored string setting.
 *
 * Returns: (transfer full) (nullable): the stored value, or %NULL
 */
GYRANT_COMMON_API gchar *ptz_settings_get_string(const gchar *group, gint index, const gchar *key);

/* Shell-style settings: KEY=VALUE lines of the file GYRANT_PATH_SHELL_SETTINGS,
 * the key made from a pattern such as "SERIAL%d_MODE" and the index. The file
 * is read as data, never run: blank lines and # comments are skipped, an
 * optional "export " is allowed, the value may be quoted with ' or " as in a
 * shell (backslash escapes included) but nothing is expanded ("$(cmd)",
 * `cmd` and $VAR are literal text). A line that is not one plain assignment
 * is ignored; the last assignment of a key wins. The pattern must hold
 * exactly one conversion, "%d"; any other is refused with a critical
 * warning. The boolean reader takes the words of the settings getters. */
/**
 * ptz_settings_shell_get_string:
 * @key_format: the key pattern, holding one "%d"
 * @index: the index put into the pattern
 *
 * Reads a value from the shell-style settings.
 *
 * Returns: (transfer full) (nullable): the value, or %NULL
 */
GYRANT_COMMON_API gchar *ptz_settings_shell_get_string(const gchar *key_format, gint index);

/**
 * ptz_settings_shell_get_boolean:
 * @value: (inout): the value; left as it was when none is found
 * @key_format: the key pattern, holding one "%d"
 * @index: the index put into the pattern
 *
 * Reads a boolean from the shell-style settings.
 *
 * Returns: %TRUE when a usable value was found
 */
GYRANT_COMMON_API gboolean ptz_settings_shell_get_boolean(gboolean *value, const gchar *key_format, gint index);

/* ---------------------------------------------------------------------- */
/* Parameter handler: the parameters live in a key file at
 * GYRANT_PATH_PARAMETERS; "root.Serial.Ser0.BaudRate" is the key "BaudRate"
 * of the group "root.Serial.Ser0" (everything before the last point). Writes
 * go to a queue served by one process-wide worker thread, started by the
 * first write, that applies them in order and replaces the store atomically
 * (a new file beside it, made durable, renamed over it). Processes that
 * share the store do not overwrite each other's updates. A store that cannot
 * be replaced (read-only folder, full disk) keeps its previous contents and
 * costs one error line; the writes that failed are kept and go into the next
 * replacement of the same store. A name needs a point, a group and key
 * without brackets or control characters, a key without '=' or '#'; names
 * and values must be UTF-8. Writes still queued when the process ends are
 * lost: a process that must keep them calls ptz_parhand_sync first. */

/* Queues group.prefix<index>.name = value ("root.Serial", "Ser", 0,
 * "BaudRate" gives root.Serial.Ser0.BaudRate). The three trailing arguments
 * are passed by every caller as 0, 0, -1 and are ignored. 0 when queued, -1
 * (with an error line) for a name or value the store cannot hold. */
/**
 * ptz_parhand_index_set:
 * @group: the group, such as "root.Serial"
 * @prefix: the prefix of the indexed part, such as "Ser"
 * @index: the index
 * @name: the parameter's name, such as "BaudRate"
 * @value: the value
 * @flags: 0; ignored
 * @reserved: 0; ignored
 * @timeout: -1; ignored
 *
 * Queues the write of an indexed parameter.
 *
 * Returns: 0 when queued, -1 for a name or value the store cannot hold
 */
GYRANT_COMMON_API gint ptz_parhand_index_set(const gchar *group, const gchar *prefix, gint index, const gchar *name,
                                             const gchar *value, gint flags, gint reserved, gint timeout);

/**
 * ptz_parhand_async_push_set_param: (skip)
 * @value: the value
 * @name_format: a printf-style format of the parameter's name
 * @...: the format's arguments
 *
 * Queues the parameter named by the format and its arguments. Bindings use
 * ptz_parhand_async_push_set_param_name().
 *
 * Returns: 0 when queued, -1 for a name or value the store cannot hold
 */
GYRANT_COMMON_API gint ptz_parhand_async_push_set_param(const gchar *value, const gchar *name_format, ...)
    G_GNUC_PRINTF(2, 3);

/**
 * ptz_parhand_async_push_set_param_name:
 * @value: the value
 * @name: the parameter's whole name, such as "root.Serial.Ser0.BaudRate"
 *
 * Queues the parameter as ptz_parhand_async_push_set_param() does, with the
 * name given whole.
 *
 * Returns: 0 when queued, -1 for a name or value the store cannot hold
 */
GYRANT_COMMON_API gint ptz_parhand_async_push_set_param_name(const gchar *value, const gchar *name);

/* Waits until every write queued before the call has been applied, at most
 * timeout_seconds (0: no waiting). TRUE when all of them are in the store;
 * FALSE on time-out or when one of them could not be stored yet. */
/**
 * ptz_parhand_sync:
 * @timeout_seconds: the most seconds to wait; 0 does not wait
 *
 * Waits until the queued parameter writes are stored.
 *
 * Returns: %TRUE when every write queued before the call is in the store
 */
GYRANT_COMMON_API gboolean ptz_parhand_sync(guint timeout_seconds);

/* Reads a parameter back from the store file as it is now: a new string, or
 * null when the store, the group or the key is missing. Queued writes are
 * not seen until they are stored, that is, until ptz_parhand_sync has
 * returned TRUE. */
/**
 * ptz_parhand_get:
 * @name: the parameter's whole name
 *
 * Reads a parameter back from the store.
 *
 * Returns: (transfer full) (nullable): the stored value, or %NULL
 */
GYRANT_COMMON_API gchar *ptz_parhand_get(const gchar *name);

/* ---------------------------------------------------------------------- */
/* Enumerations */

/**
 * PTZPortMode:
 * @PTZ_PORT_MODE_RS485: RS-485, two-wire
 * @PTZ_PORT_MODE_RS485_4: RS-485, four-wire
 * @PTZ_PORT_MODE_RS422: RS-422
 * @PTZ_PORT_MODE_RS232: RS-232
 *
 * The port modes of a serial port.
 */
typedef enum {
  PTZ_PORT_MODE_RS485 = 1,
  PTZ_PORT_MODE_RS485_4 = 2,
  PTZ_PORT_MODE_RS422 = 3,
  PTZ_PORT_MODE_RS232 = 4
} PTZPortMode;

/**
 * PTZParity:
 * @PTZ_PARITY_NONE: no parity bit
 * @PTZ_PARITY_EVEN: even parity
 * @PTZ_PARITY_ODD: odd parity
 * @PTZ_PARITY_MARK: the parity bit always 1
 * @PTZ_PARITY_SPACE: the parity bit always 0
 *
 * The parity settings of a serial port.
 */
typedef enum {
  PTZ_PARITY_NONE = 0,
  PTZ_PARITY_EVEN = 1,
  PTZ_PARITY_ODD = 2,
  PTZ_PARITY_MARK = 3,
  PTZ_PARITY_SPACE = 4
} PTZParity;

/* Registered once per process, thread-safe. Value names "RS485",
 * "RS485_4", "RS422", "RS232"; the nicks are the names in lower case. */
/**
 * ptz_port_mode_get_type:
 *
 * Returns: the enumeration type of #PTZPortMode
 */
GYRANT_COMMON_API GType ptz_port_mode_get_type(void);
#define PTZ_TYPE_PORT_MODE (ptz_port_mode_get_type())
/* Value names "None", "Even", "Odd", "Mark", "Space"; nicks in lower case. */
/**
 * ptz_parity_get_type:
 *
 * Returns: the enumeration type of #PTZParity
 */
GYRANT_COMMON_API GType ptz_parity_get_type(void);
#define PTZ_TYPE_PARITY (ptz_parity_get_type())

/* ---------------------------------------------------------------------- */
/* Index maps: the COM number of a port is its index plus one (port 0 is
 * COM 1), for port-manager and serial indexes alike. A negative index (or
 * G_MAXINT) has no COM number: -1. */

/**
 * ptz_port_index_portmanager2comport:
 * @portmanager_index: a port manager index
 *
 * The COM number of a port manager index: the index plus one.
 *
 * Returns: the COM number, or -1
 */
GYRANT_COMMON_API gint ptz_port_index_portmanager2comport(gint portmanager_index);

/**
 * ptz_port_index_serialport2comport:
 * @serial_port_index: a serial port index
 *
 * The COM number of a serial port index: the index plus one.
 *
 * Returns: the COM number, or -1
 */
GYRANT_COMMON_API gint ptz_port_index_serialport2comport(gint serial_port_index);

GYRANT_END_DECLS

#endif /* PTZ_COMMON_H */
