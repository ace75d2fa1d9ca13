/* PTZPortCoax: PTZ control over coax. The encoder daemon drives the coax
 * line and takes PTZ bytes on a local Unix stream socket; the port connects
 * to it and passes bytes through unchanged both ways. Its port mode is
 * published as the writable D-Bus property "PortMode" of the interface
 * "com.kestu.PTZ.Port.Coax", under the bus name
 * com.kestu.PTZ.Port.CoaxPTZControl.Ch<channel>. */
#ifndef PTZ_PORT_COAX_H
#define PTZ_PORT_COAX_H

#include <gyrant-ports/gyrant-export.h>
#include <gyrant-ports/ptz-port-dbus-server.h>
#include <gyrant-ports/ptz-port.h>

GYRANT_BEGIN_DECLS

#define PTZ_TYPE_PORT_COAX (ptz_port_coax_get_type())
#define PTZ_PORT_COAX(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_PORT_COAX, PTZPortCoax))
#define PTZ_PORT_COAX_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), PTZ_TYPE_PORT_COAX, PTZPortCoaxClass))
#define PTZ_IS_PORT_COAX(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_PORT_COAX))
#define PTZ_PORT_COAX_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), PTZ_TYPE_PORT_COAX, PTZPortCoaxClass))

#define PTZ_TYPE_COAX_PORT_MODE (ptz_port_coax_mode_get_type())

/* Property names */
/**
 * PTZ_PORT_COAX_PROP_DEVICE:
 *
 * The name of the #PTZPortCoax:device property.
 */
#define PTZ_PORT_COAX_PROP_DEVICE "device"
/**
 * PTZ_PORT_COAX_PROP_PORT_MODE:
 *
 * The name of the #PTZPortCoax:port_mode property.
 */
#define PTZ_PORT_COAX_PROP_PORT_MODE "port_mode"

/* The port modes, registered as the enumeration "CoaxPTZPortMode"; the
 * value names ("coaxctrl") are what "port_mode", "PortMode" and a
 * configuration record carry. */
/**
 * CoaxPTZPortMode:
 * @coaxctrl: %COAX_PTZ_PORT_MODE_COAXCTRL, PTZ control over the coax line; the
 *   registered value name is "coaxctrl", its nick "coaxctrl-nice-name"
 *
 * The port modes of a coax port.
 */
typedef enum { COAX_PTZ_PORT_MODE_COAXCTRL = 0 } CoaxPTZPortMode;

/**
 * PTZPortCoax:device:
 *
 * The encoder daemon's socket.
 */

/**
 * PTZPortCoax:port-mode:
 *
 * The port mode's value name, "coaxctrl".
 */

/**
 * PTZPortCoax:
 * @port_index: the coax channel; names the D-Bus object
 * @device: owned: the encoder daemon's socket
 * @port_mode: the #CoaxPTZPortMode, held as a plain int
 * @dbus_server: the port's D-Bus bridge, one reference owned
 *
 * PTZ control over coax. Hosts share this layout.
 */
typedef struct {
  /*< private >*/
  PTZPort parent_instance;
  /*< public >*/

  gint32 port_index;              /* the coax channel; names the D-Bus object */
  gchar *device;                  /* owned: the encoder daemon's socket */
  gint32 port_mode;               /* CoaxPTZPortMode, held as a plain int */
  PTZPortDBusServer *dbus_server; /* one reference owned */
} PTZPortCoax;

/**
 * PTZPortCoaxClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortCoax.
 */
typedef struct {
  PTZPortClass parent_class;
} PTZPortCoaxClass;

/**
 * ptz_port_coax_get_type:
 *
 * Returns: the type of #PTZPortCoax
 */
GYRANT_PORTS_API GType ptz_port_coax_get_type(void);

/**
 * ptz_port_coax_mode_get_type:
 *
 * Returns: the enumeration type of #CoaxPTZPortMode
 */
GYRANT_PORTS_API GType ptz_port_coax_mode_get_type(void);

/**
 * ptz_port_coax_new:
 * @channel: the coax channel
 *
 * A new port for the coax channel, on the encoder daemon's socket, with its
 * D-Bus bridge requested. Nothing is opened.
 *
 * Returns: (transfer full): the port
 */
GYRANT_PORTS_API PTZPortCoax *ptz_port_coax_new(gint32 channel);

/**
 * ptz_port_coax_dispose: (skip)
 * @object: the port being disposed
 *
 * The port's dispose, which GObject runs; hosts drop their reference with
 * g_object_unref() instead.
 */
GYRANT_PORTS_API void ptz_port_coax_dispose(GObject *object);

/**
 * ptz_port_coax_finalize: (skip)
 * @object: the port being finalized
 *
 * The port's finalize, which GObject runs; hosts drop their reference with
 * g_object_unref() instead.
 */
GYRANT_PORTS_API void ptz_port_coax_finalize(GObject *object);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PTZPortCoax, g_object_unref)

GYRANT_END_DECLS

#endif /* PTZ_PORT_COAX_H */
