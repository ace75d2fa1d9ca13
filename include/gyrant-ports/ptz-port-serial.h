/* PTZPortSerial: a local serial port in RS-232, RS-422 or RS-485 (two- or
 * four-wire) operation. */
#ifndef PTZ_PORT_SERIAL_H
#define PTZ_PORT_SERIAL_H

#include <termios.h>

#include <gyrant-ports/gyrant-export.h>
#include <gyrant-ports/ptz-port-dbus-server.h>
#include <gyrant-ports/ptz-port.h>

GYRANT_BEGIN_DECLS

#define PTZ_TYPE_PORT_SERIAL (ptz_port_serial_get_type())
#define PTZ_PORT_SERIAL(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_PORT_SERIAL, PTZPortSerial))
#define PTZ_PORT_SERIAL_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), PTZ_TYPE_PORT_SERIAL, PTZPortSerialClass))
#define PTZ_IS_PORT_SERIAL(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_PORT_SERIAL))
#define PTZ_PORT_SERIAL_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), PTZ_TYPE_PORT_SERIAL, PTZPortSerialClass))

/* Property names */
/**
 * PTZ_PORT_SERIAL_PROP_DEVICE:
 *
 * The name of the #PTZPortSerial:device property.
 */
#define PTZ_PORT_SERIAL_PROP_DEVICE "device"
/**
 * PTZ_PORT_SERIAL_PROP_PORT_MODE:
 *
 * The name of the #PTZPortSerial:port_mode property.
 */
#define PTZ_PORT_SERIAL_PROP_PORT_MODE "port_mode"
/**
 * PTZ_PORT_SERIAL_PROP_BAUD_RATE:
 *
 * The name of the #PTZPortSerial:baud_rate property.
 */
#define PTZ_PORT_SERIAL_PROP_BAUD_RATE "baud_rate"
/**
 * PTZ_PORT_SERIAL_PROP_DATA_BITS:
 *
 * The name of the #PTZPortSerial:data_bits property.
 */
#define PTZ_PORT_SERIAL_PROP_DATA_BITS "data_bits"
/**
 * PTZ_PORT_SERIAL_PROP_STOP_BITS:
 *
 * The name of the #PTZPortSerial:stop_bits property.
 */
#define PTZ_PORT_SERIAL_PROP_STOP_BITS "stop_bits"
/**
 * PTZ_PORT_SERIAL_PROP_PARITY:
 *
 * The name of the #PTZPortSerial:parity property.
 */
#define PTZ_PORT_SERIAL_PROP_PARITY "parity"
/**
 * PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_RTSCTS:
 *
 * The name of the #PTZPortSerial:flow_control_rtscts property.
 */
#define PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_RTSCTS "flow_control_rtscts"
/**
 * PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_XONXOFF:
 *
 * The name of the #PTZPortSerial:flow_control_xonxoff property.
 */
#define PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_XONXOFF "flow_control_xonxoff"
/**
 * PTZ_PORT_SERIAL_PROP_TERMINATION:
 *
 * The name of the #PTZPortSerial:termination property.
 */
#define PTZ_PORT_SERIAL_PROP_TERMINATION "termination"
/**
 * PTZ_PORT_SERIAL_PROP_TERMINATION_DEPR:
 *
 * The name of the #PTZPortSerial:termination_depr property.
 */
#define PTZ_PORT_SERIAL_PROP_TERMINATION_DEPR "termination_depr"
/**
 * PTZ_PORT_SERIAL_PROP_BIAS:
 *
 * The name of the #PTZPortSerial:bias property.
 */
#define PTZ_PORT_SERIAL_PROP_BIAS "bias"
/**
 * PTZ_PORT_SERIAL_PROP_BIAS_DEPR:
 *
 * The name of the #PTZPortSerial:bias_depr property.
 */
#define PTZ_PORT_SERIAL_PROP_BIAS_DEPR "bias_depr"

/* Emitted after every handled property write with a PTZPortConfig of the
 * serial type holding the port's settings; the record is freed right after
 * the emission. */
/**
 * PTZ_PORT_SERIAL_SIGNAL_RECONFIGURED:
 *
 * The name of the #PTZPortSerial::serial-port-reconfigured signal.
 */
#define PTZ_PORT_SERIAL_SIGNAL_RECONFIGURED "serial-port-reconfigured"

/**
 * PTZPortSerial::serial-port-reconfigured:
 * @port: the port
 * @config: (type PTZPortConfig) (transfer none): a serial record holding the
 *   port's settings, freed right after the emission
 *
 * Emitted after every handled property write. A handler that keeps the
 * record copies it.
 */

/**
 * PTZPortSerial:device:
 *
 * The tty of the port, "/dev/ttyS1".
 */

/**
 * PTZPortSerial:port-mode:
 *
 * The port mode: "RS485", "RS485_4", "RS422" or "RS232".
 */

/**
 * PTZPortSerial:baud-rate:
 *
 * The line speed in bit/s.
 */

/**
 * PTZPortSerial:data-bits:
 *
 * 7 or 8 data bits.
 */

/**
 * PTZPortSerial:stop-bits:
 *
 * 1 or 2 stop bits.
 */

/**
 * PTZPortSerial:parity:
 *
 * The parity: "None", "Even", "Odd", "Mark" or "Space".
 */

/**
 * PTZPortSerial:flow-control-rtscts:
 *
 * Hardware flow control.
 */

/**
 * PTZPortSerial:flow-control-xonxoff:
 *
 * Software flow control.
 */

/**
 * PTZPortSerial:termination:
 *
 * Line termination of the RS-485/RS-422 transceiver.
 */

/**
 * PTZPortSerial:termination-depr:
 *
 * The former name of #PTZPortSerial:termination; write-only.
 */

/**
 * PTZPortSerial:bias:
 *
 * Fail-safe bias of the RS-485/RS-422 transceiver.
 */

/**
 * PTZPortSerial:bias-depr:
 *
 * The former name of #PTZPortSerial:bias; write-only.
 */

/**
 * PTZPortSerial:
 * @port_index: counted from 0
 * @device: owned, "/dev/ttyS1"
 * @port_mode: the #PTZPortMode, 0 for none
 * @baud_rate: bit/s
 * @data_bits: 7 or 8
 * @stop_bits: 1 or 2
 * @parity: the #PTZParity
 * @flow_control_rtscts: hardware flow control
 * @flow_control_xonxoff: software flow control
 * @termination: line termination
 * @bias: fail-safe bias
 * @is_open: the tty is open
 * @has_serial_setup: the mode-bits program is there
 * @initialized: construction is done
 * @dbus_server: the port's D-Bus bridge, one reference owned
 *
 * A local serial port. Hosts share this layout.
 */
typedef struct {
  /*< private >*/
  PTZPort parent_instance;
  /*< public >*/

  gint32 port_index; /* counted from 0 */
  gchar *device;     /* owned, "/dev/ttyS1" */
  gint32 port_mode;  /* PTZPortMode, 0 for none */
  gint32 baud_rate;  /* bit/s */
  gint32 data_bits;  /* 7 or 8 */
  gint32 stop_bits;  /* 1 or 2 */
  gint32 parity;     /* PTZParity */
  gboolean flow_control_rtscts;
  gboolean flow_control_xonxoff;
  gboolean termination;
  gboolean bias;
  gboolean is_open;
  gboolean has_serial_setup;
  gboolean initialized;
  PTZPortDBusServer *dbus_server; /* one reference owned */
} PTZPortSerial;

/**
 * PTZPortSerialClass:
 * @parent_class: the parent class
 * @reconfigured_signal: the id of #PTZPortSerial::serial-port-reconfigured
 *
 * The class of #PTZPortSerial.
 */
typedef struct {
  PTZPortClass parent_class;
  guint32 reconfigured_signal;
} PTZPortSerialClass;

/**
 * ptz_port_serial_get_type:
 *
 * Returns: the type of #PTZPortSerial
 */
GYRANT_PORTS_API GType ptz_port_serial_get_type(void);

/**
 * ptz_port_serial_new:
 * @serial_port_index: the serial port index, counted from 0
 *
 * A new port for a configured serial port index.
 *
 * Returns: (transfer full) (nullable): a new port, or %NULL when the index
 *   is not one of the ports of the serial configuration file
 */
GYRANT_PORTS_API PTZPortSerial *ptz_port_serial_new(gint32 serial_port_index);

/**
 * ptz_port_serial_reconfigure:
 * @port: a serial port
 * @data: (array length=length) (element-type guint8): one serialized
 *   #PTZPortConfig of the serial type
 * @length: the number of bytes in @data
 *
 * Applies the record's settings as property writes do.
 */
GYRANT_PORTS_API void ptz_port_serial_reconfigure(PTZPortSerial *port, const guint8 *data, guint8 length);

/**
 * ptz_port_serial_dispose: (skip)
 * @object: the port being disposed
 *
 * The port's dispose, which GObject runs; hosts drop their reference with
 * g_object_unref() instead.
 */
GYRANT_PORTS_API void ptz_port_serial_dispose(GObject *object);

/**
 * ptz_port_serial_finalize: (skip)
 * @object: the port being finalized
 *
 * The port's finalize, which GObject runs; hosts drop their reference with
 * g_object_unref() instead.
 */
GYRANT_PORTS_API void ptz_port_serial_finalize(GObject *object);

/**
 * ptz_port_serial_set_config:
 * @fd: the open serial device
 * @speed: a numeric rate (9600 means 9600 bit/s)
 * @speed_valid: %FALSE keeps the line speed
 * @data_bits: 7 or 8
 * @stop_bits: 1 or 2
 * @parity: a #PTZParity
 * @rtscts: hardware flow control
 * @xonxoff: software flow control
 * @port_mode: a #PTZPortMode
 *
 * Puts line settings into effect on an open serial device.
 *
 * Returns: 0 when everything was applied (or @fd is negative), -1 when
 *   setting the speed or writing the attributes failed, the failing read's
 *   result when the attributes could not be read
 */
GYRANT_PORTS_API gint ptz_port_serial_set_config(gint fd, guint32 speed, gboolean speed_valid, gint data_bits,
                                                 gint stop_bits, gint parity, gboolean rtscts, gboolean xonxoff,
                                                 gint port_mode);

/**
 * termios_get_attr: (skip)
 * @fd: a terminal
 * @attributes: (out caller-allocates): the terminal's attributes
 *
 * tcgetattr() through the library. Bindings use their own terminal module
 * (Python's termios) or ptz_port_serial_set_config().
 *
 * Returns: the result of tcgetattr()
 */
GYRANT_PORTS_API int termios_get_attr(int fd, struct termios *attributes);

/**
 * termios_reset: (skip)
 * @attributes: (inout): the record to put into raw mode
 *
 * cfmakeraw() on the record. Bindings use their own terminal module.
 */
GYRANT_PORTS_API void termios_reset(struct termios *attributes);

/**
 * termios_set_attr: (skip)
 * @fd: a terminal
 * @attributes: the attributes to write at once
 *
 * tcsetattr() with TCSANOW through the library. Bindings use their own
 * terminal module or ptz_port_serial_set_config().
 *
 * Returns: the result of tcsetattr()
 */
GYRANT_PORTS_API int termios_set_attr(int fd, const struct termios *attributes);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PTZPortSerial, g_object_unref)

GYRANT_END_DECLS

#endif /* PTZ_PORT_SERIAL_H */
