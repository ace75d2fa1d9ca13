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
#define PTZ_PORT_SERIAL_PROP_DEVICE "device"
#define PTZ_PORT_SERIAL_PROP_PORT_MODE "port_mode"
#define PTZ_PORT_SERIAL_PROP_BAUD_RATE "baud_rate"
#define PTZ_PORT_SERIAL_PROP_DATA_BITS "data_bits"
#define PTZ_PORT_SERIAL_PROP_STOP_BITS "stop_bits"
#define PTZ_PORT_SERIAL_PROP_PARITY "parity"
#define PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_RTSCTS "flow_control_rtscts"
#define PTZ_PORT_SERIAL_PROP_FLOW_CONTROL_XONXOFF "flow_control_xonxoff"
#define PTZ_PORT_SERIAL_PROP_TERMINATION "termination"
#define PTZ_PORT_SERIAL_PROP_TERMINATION_DEPR "termination_depr"
#define PTZ_PORT_SERIAL_PROP_BIAS "bias"
#define PTZ_PORT_SERIAL_PROP_BIAS_DEPR "bias_depr"

/* Emitted after every handled property write with a PTZPortConfig of the
 * serial type holding the port's settings; the record is freed right after
 * the emission. */
#define PTZ_PORT_SERIAL_SIGNAL_RECONFIGURED "serial-port-reconfigured"

typedef struct {
  PTZPort parent_instance;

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

typedef struct {
  PTZPortClass parent_class;
  guint32 reconfigured_signal;
} PTZPortSerialClass;

GYRANT_PORTS_API GType ptz_port_serial_get_type(void);

/* A new port for the configured serial port index, or null when the index
 * is not one of the ports of the serial configuration file. */
GYRANT_PORTS_API PTZPortSerial *ptz_port_serial_new(gint32 serial_port_index);

/* Applies one serialized PTZPortConfig of the serial type. */
GYRANT_PORTS_API void ptz_port_serial_reconfigure(PTZPortSerial *port, const guint8 *data, guint8 length);

GYRANT_PORTS_API void ptz_port_serial_dispose(GObject *object);
GYRANT_PORTS_API void ptz_port_serial_finalize(GObject *object);

/* Line settings of an open serial device. speed is a numeric rate (9600
 * means 9600 bit/s); when speed_valid is FALSE the line speed is kept.
 * 0 when everything was applied (or fd is negative), -1 when setting the
 * speed or writing the attributes failed, the failing read's result when the
 * attributes could not be read. */
GYRANT_PORTS_API gint ptz_port_serial_set_config(gint fd, guint32 speed, gboolean speed_valid, gint data_bits,
                                                 gint stop_bits, gint parity, gboolean rtscts, gboolean xonxoff,
                                                 gint port_mode);

GYRANT_PORTS_API int termios_get_attr(int fd, struct termios *attributes);
GYRANT_PORTS_API void termios_reset(struct termios *attributes);
GYRANT_PORTS_API int termios_set_attr(int fd, const struct termios *attributes);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PTZPortSerial, g_object_unref)

GYRANT_END_DECLS

#endif /* PTZ_PORT_SERIAL_H */
