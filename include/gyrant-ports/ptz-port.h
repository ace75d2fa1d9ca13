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

typedef void (*PTZPortCallback)(PTZPort *port, gpointer user_data);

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

GYRANT_PORTS_API GType ptz_port_get_type(void);

/* ---------------------------------------------------------------------- */
/* PTZPortDummy: every operation succeeds and nothing happens. */

#define PTZ_TYPE_PORT_DUMMY (ptz_port_dummy_get_type())
#define PTZ_PORT_DUMMY(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_PORT_DUMMY, PTZPortDummy))
#define PTZ_IS_PORT_DUMMY(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_PORT_DUMMY))

typedef struct {
  PTZPort parent_instance;
} PTZPortDummy;

typedef struct {
  PTZPortClass parent_class;
} PTZPortDummyClass;

GYRANT_PORTS_API GType ptz_port_dummy_get_type(void);
GYRANT_PORTS_API PTZPort *ptz_port_dummy_new(void);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PTZPort, g_object_unref)

GYRANT_END_DECLS

#endif /* PTZ_PORT_H */
