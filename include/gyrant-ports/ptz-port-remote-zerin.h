/* PTZPortRemoteZerin: a PTZ channel of a remote camera. Open asks the
 * remote camera-control service on the system bus to open the channel
 * ("OpenChannel" on com.kestu.RemoteCameraControl.PTZ); the service answers
 * with the path of a Unix stream socket, over which raw PTZ bytes then flow
 * both ways through the buffered I/O. Open gives 0 on success, not the
 * descriptor; the port never runs the open or close callbacks. */
#ifndef PTZ_PORT_REMOTE_ZERIN_H
#define PTZ_PORT_REMOTE_ZERIN_H

#include <gyrant-ports/gyrant-export.h>
#include <gyrant-ports/ptz-port.h>

GYRANT_BEGIN_DECLS

#define PTZ_TYPE_PORT_REMOTE_ZERIN (ptz_port_remote_zerin_get_type())
#define PTZ_PORT_REMOTE_ZERIN(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), PTZ_TYPE_PORT_REMOTE_ZERIN, PTZPortRemoteZerin))
#define PTZ_IS_PORT_REMOTE_ZERIN(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), PTZ_TYPE_PORT_REMOTE_ZERIN))

/* The service, and how long open waits for its answer. */
/**
 * PTZ_PORT_REMOTE_ZERIN_BUS_NAME:
 *
 * The bus name of the remote camera-control service.
 */
#define PTZ_PORT_REMOTE_ZERIN_BUS_NAME "com.kestu.RemoteCameraControl.PTZ"
/**
 * PTZ_PORT_REMOTE_ZERIN_OBJECT_PATH:
 *
 * The object path of the remote camera-control service.
 */
#define PTZ_PORT_REMOTE_ZERIN_OBJECT_PATH "/com/kestu/RemoteCameraControl/PTZ"
/**
 * PTZ_PORT_REMOTE_ZERIN_INTERFACE:
 *
 * The interface of the remote camera-control service.
 */
#define PTZ_PORT_REMOTE_ZERIN_INTERFACE "com.kestu.RemoteCameraControl.PTZ.Zerin"
/**
 * PTZ_PORT_REMOTE_ZERIN_METHOD_OPEN_CHANNEL:
 *
 * The method that opens a channel.
 */
#define PTZ_PORT_REMOTE_ZERIN_METHOD_OPEN_CHANNEL "OpenChannel"
/**
 * PTZ_PORT_REMOTE_ZERIN_OPEN_TIMEOUT_MS:
 *
 * How long open waits for the service's answer, in milliseconds.
 */
#define PTZ_PORT_REMOTE_ZERIN_OPEN_TIMEOUT_MS 7000

/**
 * PTZPortRemoteZerin:
 * @port_index: the remote channel; -1 until the constructor sets it
 *
 * A PTZ channel of a remote camera. Hosts share this layout.
 */
typedef struct {
  /*< private >*/
  PTZPort parent_instance;
  /*< public >*/

  gint32 port_index; /* the remote channel; -1 until the constructor sets it */
} PTZPortRemoteZerin;

/**
 * PTZPortRemoteZerinClass:
 * @parent_class: the parent class
 *
 * The class of #PTZPortRemoteZerin.
 */
typedef struct {
  PTZPortClass parent_class;
} PTZPortRemoteZerinClass;

/**
 * ptz_port_remote_zerin_get_type:
 *
 * Returns: the type of #PTZPortRemoteZerin
 */
GYRANT_PORTS_API GType ptz_port_remote_zerin_get_type(void);

/**
 * ptz_port_remote_zerin_new:
 * @channel: the remote channel
 *
 * A new port for the remote channel. Nothing is opened.
 *
 * Returns: (transfer full): the port
 */
GYRANT_PORTS_API PTZPortRemoteZerin *ptz_port_remote_zerin_new(gint32 channel);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(PTZPortRemoteZerin, g_object_unref)

GYRANT_END_DECLS

#endif /* PTZ_PORT_REMOTE_ZERIN_H */
