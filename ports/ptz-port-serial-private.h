/* Inside the serial port: the hardware table, and the steps that the
 * serial source files share. None of them is exported: the in-tree tests
 * that call them link the whole library (gyrant_ports_whole), the daemon
 * reads the configuration table through gyrant_ports_private. */
#ifndef PTZ_PORT_SERIAL_PRIVATE_H
#define PTZ_PORT_SERIAL_PRIVATE_H

#include <gyrant-ports/ptz-common.h>
#include <gyrant-ports/ptz-port-serial.h>

GYRANT_BEGIN_DECLS

/* ---------------------------------------------------------------------- */
/* Hardware table, loaded once per process from the serial configuration
 * file (ptz-port-serial-conf.cc) and reached through the functions below
 * only. */

typedef struct {
  gchar *device;                  /* "Device" */
  gboolean rs232;                 /* "RS232" */
  gboolean rs485_2w;              /* "RS485_2W" */
  gboolean rs485_4w;              /* "RS485_4W" */
  gboolean rs422;                 /* "RS422" */
  gboolean rts_cts;               /* "RTS_CTS" */
  gboolean xonxoff;               /* "XONXOFF" */
  gboolean rs485_bias;            /* "RS485Bias" */
  gboolean rs485_termination;     /* "RS485Termination" */
  gboolean rs485_rts_active_high; /* "RS485RTS_Active_High" */
} PTZPortSerialConf;

/* Reads the file into the table; a file that cannot be used leaves it
 * counted as not loaded. */
void ptz_port_serial_load_conf(void);
/* Loads the file unless a load already made a table: the first port built
 * in a process loads it, a failed load is tried again by the next one. */
void ptz_port_serial_conf_ensure_loaded(void);
/* Number of ports in the table, -1 while the file is not loaded. */
gint ptz_port_serial_conf_count(void);
/* The entry of a port, or null for an index outside the table or a port
 * without an entry. */
const PTZPortSerialConf *ptz_port_serial_conf_get(gint port_index);
/* Frees the table and counts it as not loaded. The library keeps its table
 * for the life of the process; this is for the fuzz target, which loads a
 * new file for every input. */
void ptz_port_serial_conf_forget(void);

/* ---------------------------------------------------------------------- */
/* Port modes and RS-485 setup (ptz-port-serial-mode.cc). */

gboolean ptz_port_serial_set_mode_bits(gint port_index, const gchar *mode, const gchar *bias, const gchar *termination);
gboolean ptz_port_serial_set_mode_bits_from_self(PTZPortSerial *port);
void ptz_port_serial_set_port_mode_generic(gint fd, gint port_mode, const gchar *device, gint port_index);
void ptz_port_serial_log_settings(gint port_mode, const gchar *device, gint baud_rate, gint data_bits, gint stop_bits,
                                  gint parity, const gchar *label);

/* ---------------------------------------------------------------------- */
/* Open, close, read, write, config (ptz-port-serial-io.cc). */

gint ptz_port_serial_open(PTZPort *port);
gint ptz_port_serial_open_private(PTZPortSerial *port);
gint ptz_port_serial_close(PTZPort *port);
gint ptz_port_serial_read(PTZPort *port, guint8 *buffer, guint length, gpointer unused, gint timeout_ms);
gint ptz_port_serial_write(PTZPort *port, const guint8 *buffer, guint length, gpointer unused, gint timeout_ms);
void ptz_port_serial_config(PTZPort *port, PTZPortConfig *config);

/* ---------------------------------------------------------------------- */
/* Line settings (ptz-port-serial-line.cc), which the operations above use
 * and which use none of them. */

/* The speed value for a rate of the baud-rate table; *found tells whether
 * the rate is in it. */
guint32 ptz_port_serial_get_baudrate(gint baud_rate, gboolean *found);

/* ---------------------------------------------------------------------- */
/* Property getter and setter (ptz-port-serial-properties.cc). Property ids
 * as installed by the class. */

enum {
  PTZ_PORT_SERIAL_PROP_ID_0,
  PTZ_PORT_SERIAL_PROP_ID_DEVICE,
  PTZ_PORT_SERIAL_PROP_ID_PORT_MODE,
  PTZ_PORT_SERIAL_PROP_ID_BAUD_RATE,
  PTZ_PORT_SERIAL_PROP_ID_DATA_BITS,
  PTZ_PORT_SERIAL_PROP_ID_STOP_BITS,
  PTZ_PORT_SERIAL_PROP_ID_PARITY,
  PTZ_PORT_SERIAL_PROP_ID_FLOW_CONTROL_RTSCTS,
  PTZ_PORT_SERIAL_PROP_ID_FLOW_CONTROL_XONXOFF,
  PTZ_PORT_SERIAL_PROP_ID_TERMINATION,
  PTZ_PORT_SERIAL_PROP_ID_TERMINATION_DEPR,
  PTZ_PORT_SERIAL_PROP_ID_BIAS,
  PTZ_PORT_SERIAL_PROP_ID_BIAS_DEPR
};

void ptz_port_serial_set_property(GObject *object, guint property_id, const GValue *value, GParamSpec *pspec);
void ptz_port_serial_get_property(GObject *object, guint property_id, GValue *value, GParamSpec *pspec);

/* Value names of the common library's port mode and parity enumerations
 * ("RS485", "Even"), or null for a value that the enumeration does not
 * name. */
const gchar *ptz_port_serial_port_mode_name(gint port_mode);
const gchar *ptz_port_serial_parity_name(gint parity);
/* The value of a name, compared exactly; FALSE (and *value untouched) for a
 * null name or one that the enumeration does not have. */
gboolean ptz_port_serial_port_mode_value(const gchar *name, gint *value);
gboolean ptz_port_serial_parity_value(const gchar *name, gint *value);

/* A new serial PTZPortConfig holding the port's fields; free with
 * ptz_port_config_deallocate. A mode or parity value without a name gives a
 * null string. */
PTZPortConfig *ptz_port_serial_config_from_fields(const PTZPortSerial *port);

GYRANT_END_DECLS

#ifdef __cplusplus
/* The text of a boolean parameter or mode bit. */
inline const char *ptz_port_serial_yes_no(gboolean value)
{
  return value ? "yes" : "no";
}

/* A string for a log line, also when it is none. */
inline const char *ptz_port_serial_printable(const gchar *text)
{
  return text != nullptr ? text : "(null)";
}

/* What a failure of the line settings does to the rest of their
 * application: the one way in which open and config differ from the
 * property setter. */
enum class PTZPortSerialLineFailure {
  /* Open and config: the port mode and the settings line still follow, and
   * the caller reports the failure. */
  carry_on,
  /* The property setter: nothing more is applied. */
  stop,
};

/* Puts the port's fields on its descriptor (ptz-port-serial-line.cc): the
 * line settings, then the port mode, then the settings line under label
 * while the port counts as open. The result of ptz_port_serial_set_config;
 * a failure leaves the line settings' error in errno. */
gint ptz_port_serial_apply_line_settings(PTZPortSerial *port, const gchar *label, PTZPortSerialLineFailure on_failure);
#endif

#endif /* PTZ_PORT_SERIAL_PRIVATE_H */
