/* PTZPort: the base type of every control port, and PTZPortDummy.
 *
 * A host drives any port through the operations of PTZPortClass, in this
 * order over a port's life: config, open, lock, any number of write and
 * read, unlock, close. The instance and class layouts are shared with hosts
 * and must not change. */
#ifndef PTZ_PORT_H
#define PTZ_PORT_H

#include <glib-object.h>

#include <gyrant-ports/gyrant-export.h>
#include <gyrant-ports/ptz-port-config.h>

GYRANT_BEGIN_DECLS

#define PTZ_TYPE_PORT (ptz_port_get_type())
#define PTZ_PORT(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_PORT, PTZPort))
#define PTZ_PORT_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), PTZ_TYPE_PORT, PTZPortClass))
#define PTZ_IS_PORT(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_PORT))
#define PTZ_IS_PORT_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE((klass), PTZ_TYPE_PORT))
#define PTZ_PORT_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), PTZ_TYPE_PORT, PTZPortClass))

typedef struct _PTZPort PTZPort;
typedef struct _PTZPortClass PTZPortClass;

/**
 * PTZPortCallback:
 * @port: the port that opened or closed
 * @user_data: (closure): the data given with the callback
 *
 * Called by a port kind after a successful open (the open callback) or close
 * (the close callback).
 */
typedef void (*PTZPortCallback)(PTZPort *port, gpointer user_data);

/**
 * PTZPort:
 * @locked: the port is held under a lock
 * @fd: the open device or socket, -1 when none
 * @reserved: kept for the layout; never read
 * @lock_type: the lock type last taken by lock
 * @reserved_flag: kept for the layout; starts at 1, never read
 * @param_group: the parameter group some port kinds set at construction
 * @open_callback: run after each successful open
 * @open_callback_data: the data of @open_callback
 * @close_callback: run after each successful close
 * @close_callback_data: the data of @close_callback
 * @port_status: the #PTZPortStatus; 0 before the first open
 *
 * The base type of every control port. Hosts share this layout.
 */
struct _PTZPort {
  GObject parent_instance;

  gboolean locked;      /* held under a lock */
  gint fd;              /* open device or socket, -1 when none */
  gint32 reserved;      /* kept for the layout; never read */
  guint lock_type;      /* lock type last taken by lock */
  gint32 reserved_flag; /* kept for the layout; starts at 1, never read */
  gchar *param_group;   /* owned; set by some port kinds at construction */
  PTZPortCallback open_callback;
  gpointer open_callback_data;
  PTZPortCallback close_callback;
  gpointer close_callback_data;
  guint port_status; /* PTZPortStatus; 0 before the first open */
};

/**
 * PTZPortClass:
 * @parent_class: the parent class
 * @open: opens the device or connection
 * @close: closes what open opened
 * @read: reads into the caller's buffer
 * @write: writes the caller's bytes
 * @lock: takes a lock, collecting data that arrives before the answer
 * @unlock: gives the lock back
 * @get_lock_type: the lock type last taken
 * @send_gap_time: passes the gap time between writes on
 * @config: takes the host's settings
 * @set_port_status: stores the port status
 * @get_port_status: gives the port status
 * @set_open_callback: registers the open callback
 * @set_close_callback: registers the close callback
 * @spare_slot_14: never filled, never called
 * @clear_open_callback: removes the open callback
 * @clear_close_callback: removes the close callback
 * @spare_slot_17: never filled, never called
 * @notify_opened: runs the open callback
 * @notify_closed: runs the close callback
 * @spare_slot_20: never filled, never called
 *
 * The operations of a port. Hosts share this layout; call the operations
 * through the functions ptz_port_open() and the others.
 */
struct _PTZPortClass {
  GObjectClass parent_class;

  /* Opens the device or connection; may block up to the port kind's own
   * time-outs. Returns the descriptor (or a positive handle), -1 on failure.
   * No default. */
  gint (*open)(PTZPort *port);
  /* Closes what open opened. 0 on success. No default. */
  gint (*close)(PTZPort *port);
  /* Reads up to length bytes, waiting at most timeout_ms. `unused` is read
   * by no port. Returns the bytes placed in buffer, or -1. No default. */
  gint (*read)(PTZPort *port, guint8 *buffer, guint length, gpointer unused, gint timeout_ms);
  /* Writes length bytes within timeout_ms. Returns the bytes written, or
   * -1. No default. */
  gint (*write)(PTZPort *port, const guint8 *buffer, guint length, gpointer unused, gint timeout_ms);
  /* Takes the lock of lock_type. The port client collects data that
   * arrives before the answer into data (size bytes, *received_length
   * filled so far). The default only records the lock and returns TRUE. */
  gboolean (*lock)(PTZPort *port, guint lock_type, guint8 *data, guint size, guint *received_length);
  /* Gives the lock back; lock_type keeps its value. */
  void (*unlock)(PTZPort *port);
  guint (*get_lock_type)(PTZPort *port);
  /* Passes the gap time between writes on; TRUE when delivered. */
  gboolean (*send_gap_time)(PTZPort *port, guint gap_time);
  /* Takes the host's record (borrowed); the default does nothing. */
  void (*config)(PTZPort *port, PTZPortConfig *config);
  void (*set_port_status)(PTZPort *port, guint status);
  guint (*get_port_status)(PTZPort *port);
  void (*set_open_callback)(PTZPort *port, PTZPortCallback callback, gpointer user_data);
  void (*set_close_callback)(PTZPort *port, PTZPortCallback callback, gpointer user_data);
  void (*spare_slot_14)(void); /* never filled, never called */
  void (*clear_open_callback)(PTZPort *port);
  void (*clear_close_callback)(PTZPort *port);
  void (*spare_slot_17)(void); /* never filled, never called */
  /* Called by a port kind after a successful open or close: runs the
   * registered callback, if any, with its user data. */
  void (*notify_opened)(PTZPort *port);
  void (*notify_closed)(PTZPort *port);
  void (*spare_slot_20)(void); /* never filled, never called */
};

/**
 * ptz_port_get_type:
 *
 * Returns: the type of #PTZPort, registered on the first call
 */
GYRANT_PORTS_API GType ptz_port_get_type(void);

/* ---------------------------------------------------------------------- */
/* One function per operation: each calls the port's class slot, so a port
 * kind's own operation is reached whatever static type the caller holds. A
 * slot that the port's kind leaves empty gives the operation's failure value
 * and one critical warning. */

/**
 * ptz_port_open: (virtual open)
 * @port: a port
 *
 * Opens the port's device or connection; may block up to the port kind's own
 * time-outs.
 *
 * Returns: the descriptor (or a positive handle), -1 on failure
 */
GYRANT_PORTS_API gint ptz_port_open(PTZPort *port);

/**
 * ptz_port_close: (virtual close)
 * @port: a port
 *
 * Closes what ptz_port_open() opened.
 *
 * Returns: 0 on success, non-zero on failure
 */
GYRANT_PORTS_API gint ptz_port_close(PTZPort *port);

/**
 * ptz_port_write: (virtual write)
 * @port: an open port
 * @buffer: (array length=length) (element-type guint8): the bytes to write
 * @length: the number of bytes in @buffer
 * @timeout_ms: the time the write may take, in milliseconds
 *
 * Writes @length bytes within @timeout_ms.
 *
 * Returns: the bytes written, or -1
 */
GYRANT_PORTS_API gint ptz_port_write(PTZPort *port, const guint8 *buffer, guint length, gint timeout_ms);

/**
 * ptz_port_read: (virtual read) (skip)
 * @port: an open port
 * @buffer: (array length=length) (element-type guint8) (out caller-allocates): where the bytes go
 * @length: the size of @buffer
 * @timeout_ms: the time to wait at most, in milliseconds
 *
 * Reads up to @length bytes into the caller's buffer, waiting at most
 * @timeout_ms. Bindings use ptz_port_read_bytes().
 *
 * Returns: the bytes placed in @buffer, or -1
 */
GYRANT_PORTS_API gint ptz_port_read(PTZPort *port, guint8 *buffer, guint length, gint timeout_ms);

/**
 * ptz_port_read_bytes:
 * @port: an open port
 * @length: the most bytes to read
 * @timeout_ms: the time to wait at most, in milliseconds
 *
 * Reads up to @length bytes as ptz_port_read() does.
 *
 * Returns: (transfer full) (nullable): exactly the bytes the read gave (an
 *   empty #GBytes when it gave none), or %NULL when the read failed
 */
GYRANT_PORTS_API GBytes *ptz_port_read_bytes(PTZPort *port, guint length, gint timeout_ms);

/**
 * ptz_port_lock:
 * @port: a port
 * @lock_type: the lock type to take
 * @early_size: the most bytes to keep that arrive before the answer
 * @early_data: (out) (optional) (transfer full) (nullable): the bytes the
 *   port collected before the answer (the port client collects them), or
 *   %NULL when the lock was refused
 *
 * Takes the lock of @lock_type through the port's lock operation, with a
 * buffer of @early_size bytes for what arrives before the answer.
 *
 * Returns: %TRUE when the lock was granted
 */
GYRANT_PORTS_API gboolean ptz_port_lock(PTZPort *port, guint lock_type, guint early_size, GBytes **early_data);

/**
 * ptz_port_unlock: (virtual unlock)
 * @port: a port
 *
 * Gives the lock back; the lock type keeps its value.
 */
GYRANT_PORTS_API void ptz_port_unlock(PTZPort *port);

/**
 * ptz_port_get_lock_type: (virtual get_lock_type)
 * @port: a port
 *
 * The lock type through the port's get_lock_type operation.
 *
 * Returns: the lock type last taken by ptz_port_lock()
 */
GYRANT_PORTS_API guint ptz_port_get_lock_type(PTZPort *port);

/**
 * ptz_port_send_gap_time: (virtual send_gap_time)
 * @port: a port
 * @gap_time: the gap between writes, in milliseconds
 *
 * Passes the gap time between writes on.
 *
 * Returns: %TRUE when it was delivered
 */
GYRANT_PORTS_API gboolean ptz_port_send_gap_time(PTZPort *port, guint gap_time);

/**
 * ptz_port_config: (virtual config)
 * @port: a port
 * @config: (transfer none): the port's settings
 *
 * Hands the settings to the port. The port keeps its own copy of the record
 * where its kind keeps the record rather than what it needs of it (the port
 * client), until the next call or the port's finalize; the caller may free
 * @config at once.
 */
GYRANT_PORTS_API void ptz_port_config(PTZPort *port, PTZPortConfig *config);

/**
 * ptz_port_set_port_status: (virtual set_port_status)
 * @port: a port
 * @status: a #PTZPortStatus code
 *
 * Stores the port status.
 */
GYRANT_PORTS_API void ptz_port_set_port_status(PTZPort *port, guint status);

/**
 * ptz_port_get_port_status: (virtual get_port_status)
 * @port: a port
 *
 * The port status through the port's get_port_status operation.
 *
 * Returns: the #PTZPortStatus code; 0 before the first open
 */
GYRANT_PORTS_API guint ptz_port_get_port_status(PTZPort *port);

/**
 * ptz_port_set_open_callback:
 * @port: a port
 * @callback: (scope notified) (closure user_data) (destroy destroy): called
 *   after each successful open
 * @user_data: the data passed to @callback
 * @destroy: (nullable): frees @user_data when the callback is cleared or
 *   replaced, or when the port is finalized
 *
 * Registers the open callback through the port's set_open_callback
 * operation.
 */
GYRANT_PORTS_API void ptz_port_set_open_callback(PTZPort *port, PTZPortCallback callback, gpointer user_data,
                                                 GDestroyNotify destroy);

/**
 * ptz_port_set_close_callback:
 * @port: a port
 * @callback: (scope notified) (closure user_data) (destroy destroy): called
 *   after each successful close
 * @user_data: the data passed to @callback
 * @destroy: (nullable): frees @user_data when the callback is cleared or
 *   replaced, or when the port is finalized
 *
 * Registers the close callback through the port's set_close_callback
 * operation.
 */
GYRANT_PORTS_API void ptz_port_set_close_callback(PTZPort *port, PTZPortCallback callback, gpointer user_data,
                                                  GDestroyNotify destroy);

/**
 * ptz_port_clear_open_callback: (virtual clear_open_callback)
 * @port: a port
 *
 * Removes the open callback; its destroy notify runs.
 */
GYRANT_PORTS_API void ptz_port_clear_open_callback(PTZPort *port);

/**
 * ptz_port_clear_close_callback: (virtual clear_close_callback)
 * @port: a port
 *
 * Removes the close callback; its destroy notify runs.
 */
GYRANT_PORTS_API void ptz_port_clear_close_callback(PTZPort *port);

/**
 * ptz_port_notify_opened: (virtual notify_opened)
 * @port: a port
 *
 * Runs the open callback, if one is registered. Port kinds call it after a
 * successful open.
 */
GYRANT_PORTS_API void ptz_port_notify_opened(PTZPort *port);

/**
 * ptz_port_notify_closed: (virtual notify_closed)
 * @port: a port
 *
 * Runs the close callback, if one is registered. Port kinds call it after a
 * successful close.
 */
GYRANT_PORTS_API void ptz_port_notify_closed(PTZPort *port);

/* ---------------------------------------------------------------------- */
/* PTZPortDummy: every operation succeeds and nothing happens. */

#define PTZ_TYPE_PORT_DUMMY (ptz_port_dummy_get_type())
#define PTZ_PORT_DUMMY(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_PORT_DUMMY, PTZPortDummy))
#define PTZ_IS_PORT_DUMMY(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_PORT_DUMMY))

/**
 * PTZPortDummy:
 *
 * A port that does nothing and reports success for every operation.
 */
typedef struct {
  /*< private >*/
  PTZPort parent_instance;
} PTZPortDummy;

/**
 * PTZPortDummyClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortDummy.
 */
typedef struct {
  PTZPortClass parent_class;
} PTZPortDummyClass;

/**
 * ptz_port_dummy_get_type:
 *
 * Returns: the type of #PTZPortDummy
 */
GYRANT_PORTS_API GType ptz_port_dummy_get_type(void);

/**
 * ptz_port_dummy_new:
 *
 * A new port that does nothing and reports success for every operation.
 *
 * Returns: (transfer full) (type PTZPortDummy): a new dummy port
 */
GYRANT_PORTS_API PTZPort *ptz_port_dummy_new(void);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PTZPort, g_object_unref)

GYRANT_END_DECLS

#endif /* PTZ_PORT_H */
