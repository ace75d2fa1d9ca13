/* PTZPortI2c: a PTZ controller on an I2C bus (Linux i2c-dev), with a GPIO
 * interrupt line that the controller drives high when a response is ready.
 *
 * Every frame on the bus starts with the header bytes 0x15 0x00 and ends with
 * a CRC-8 (polynomial 0x07, initial value 0, no reflection, no final XOR):
 *  - a write frame carries at most max_write_size - 4 data bytes, its CRC
 *    taken over the address byte (address << 1), the header and the data;
 *    longer data goes out as several frames, 0.5 ms apart;
 *  - a read is the request 0x15 0x00 CRC(address byte, 0x15, 0x00) followed,
 *    after a repeated start, by read_size payload bytes and their CRC.
 *
 * The port takes its settings from config with a PTZ_PORT_CONFIG_TYPE_I2C
 * record; device, address and irq_pin apply at the next open, the sizes at
 * the next read or write. irq_pin is a GPIO number ("17") or a line name
 * (compared in lower case, at most 20 characters used); only its first four
 * characters decide which.
 *
 * Settings outside the frame format are refused per transfer, before anything
 * reaches the bus, with one error line per refused call: write needs a
 * max_write_size from 5 to 256 (the CRC covers at most 255 bytes) and read a
 * read_size from 1 to 254; the call returns -1 and a refused write does not
 * reopen the port. Frames are built in buffers of the largest frame size, so
 * no setting can make a transfer write past its buffer.
 *
 * open on a port that is open releases the descriptor and the interrupt line
 * it holds before opening again.
 *
 * The instance and class layouts are shared with hosts and must not change. */
#ifndef PTZ_PORT_I2C_H
#define PTZ_PORT_I2C_H

#include <poll.h>

#include <glib-object.h>

#include <gyrant-ports/gyrant-export.h>
#include <gyrant-ports/ptz-port.h>

GYRANT_BEGIN_DECLS

#define PTZ_TYPE_PORT_I2C (ptz_port_i2c_get_type())
#define PTZ_PORT_I2C(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_PORT_I2C, PTZPortI2c))
#define PTZ_PORT_I2C_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), PTZ_TYPE_PORT_I2C, PTZPortI2cClass))
#define PTZ_IS_PORT_I2C(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_PORT_I2C))
#define PTZ_IS_PORT_I2C_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE((klass), PTZ_TYPE_PORT_I2C))
#define PTZ_PORT_I2C_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), PTZ_TYPE_PORT_I2C, PTZPortI2cClass))

/* The frame format's bounds (see above). */
/**
 * PTZ_PORT_I2C_MIN_WRITE_SIZE:
 *
 * The smallest max_write_size of a write frame.
 */
#define PTZ_PORT_I2C_MIN_WRITE_SIZE 5
/**
 * PTZ_PORT_I2C_MAX_WRITE_SIZE:
 *
 * The largest max_write_size of a write frame.
 */
#define PTZ_PORT_I2C_MAX_WRITE_SIZE 256
/**
 * PTZ_PORT_I2C_MIN_READ_SIZE:
 *
 * The smallest read_size of a response frame.
 */
#define PTZ_PORT_I2C_MIN_READ_SIZE 1
/**
 * PTZ_PORT_I2C_MAX_READ_SIZE:
 *
 * The largest read_size of a response frame.
 */
#define PTZ_PORT_I2C_MAX_READ_SIZE 254

/* The interrupt line of libugpio. */
struct ugpio;

typedef struct _PTZPortI2c PTZPortI2c;
typedef struct _PTZPortI2cClass PTZPortI2cClass;

/**
 * PTZPortI2c:
 * @device: owned; path of the i2c-dev node
 * @address: 7-bit slave address of the controller
 * @irq_pin: owned; GPIO number or line name of the interrupt
 * @max_write_size: largest write frame, 4 bytes of it overhead
 * @read_size: payload bytes of a response frame (plus a CRC byte)
 * @gpio: the interrupt line while open, else %NULL
 * @irq_poll: the line's descriptor, polled for POLLPRI; fd -1 without a line
 *
 * A PTZ controller on an I2C bus. Hosts share this layout.
 */
struct _PTZPortI2c {
  /*< private >*/
  PTZPort parent_instance;
  /*< public >*/

  gchar *device;          /* owned; path of the i2c-dev node */
  guint32 address;        /* 7-bit slave address of the controller */
  gchar *irq_pin;         /* owned; GPIO number or line name of the interrupt */
  guint32 max_write_size; /* largest write frame, 4 bytes of it overhead */
  guint32 read_size;      /* payload bytes of a response frame (plus a CRC byte) */
  struct ugpio *gpio;     /* the interrupt line while open, else null */
  struct pollfd irq_poll; /* the line's descriptor, polled for POLLPRI; fd -1 without a line */
};

/**
 * PTZPortI2cClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortI2c.
 */
struct _PTZPortI2cClass {
  PTZPortClass parent_class;
};

/**
 * ptz_port_i2c_get_type:
 *
 * Returns: the type of #PTZPortI2c
 */
GYRANT_PORTS_API GType ptz_port_i2c_get_type(void);

/**
 * ptz_port_i2c_new:
 *
 * A new port without settings; give it an I2C record through
 * ptz_port_config().
 *
 * Returns: (transfer full): the port
 */
GYRANT_PORTS_API PTZPortI2c *ptz_port_i2c_new(void);

/**
 * ptz_port_i2c_finalize: (skip)
 * @object: the port being finalized
 *
 * The port's finalize, which GObject runs; hosts drop their reference with
 * g_object_unref() instead.
 */
GYRANT_PORTS_API void ptz_port_i2c_finalize(GObject *object);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PTZPortI2c, g_object_unref)

GYRANT_END_DECLS

#endif /* PTZ_PORT_I2C_H */
