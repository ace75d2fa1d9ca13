/* The port-manager protocol, version 0.1.1: the message header and its
 * codes, buffered descriptor I/O, and the messages between a port client and
 * the port manager. The same functions serve both ends of the socket. */
#ifndef PTZ_PORT_PROTOCOL_H
#define PTZ_PORT_PROTOCOL_H

#include <stddef.h>

#include <glib.h>

#include <gyrant-ports/gyrant-export.h>
#include <gyrant-ports/ptz-port-config.h>

GYRANT_BEGIN_DECLS

/* ---------------------------------------------------------------------- */
/* Message header: 8 bytes, exactly as on the wire.
 *
 *   0 version major (0)   1 version minor (1)   2 version patch (1)
 *   3 message type        4-5 payload length, big-endian
 *   6 message status      7 lock type                                    */

#define PTZ_PORT_MESSAGE_HEADER_SIZE 8
#define PTZ_PORT_PROTOCOL_VERSION_MAJOR 0
#define PTZ_PORT_PROTOCOL_VERSION_MINOR 1
#define PTZ_PORT_PROTOCOL_VERSION_PATCH 1

typedef struct {
  guint8 version_major;
  guint8 version_minor;
  guint8 version_patch;
  guint8 type;
  guint8 length[2];
  guint8 status;
  guint8 lock_type;
} PTZPortMessageHeader;

typedef enum {
  MESSAGE_TYPE_UNDEFINED = 0, /* data from the port manager */
  MESSAGE_TYPE_SERIAL_DATA = 1,
  MESSAGE_TYPE_LOCK_REQ = 2,
  MESSAGE_TYPE_LOCK_RESP = 3,
  MESSAGE_TYPE_CONFIG_REQ = 4,
  MESSAGE_TYPE_CONNECT_REQ = 5,
  MESSAGE_TYPE_CONNECT_RESP = 6,
  MESSAGE_TYPE_LINK_REQ = 7,
  MESSAGE_TYPE_LINK_RESP = 8,
  MESSAGE_TYPE_GAP_TIME = 9
} PTZPortMessageType;

typedef enum {
  MESSAGE_STATUS_OK = 0,
  MESSAGE_STATUS_FAILED = 1,
  MESSAGE_STATUS_BAD_LENGTH = 2,
  MESSAGE_STATUS_BAD_CONFIG = 3,
  /* 4 and 5 are the port manager's own and are carried through. */
  MESSAGE_RESULT_BAD_VERSION = 6 /* a receiver's result, never a status byte */
} PTZPortMessageStatus;

typedef enum {
  PTZ_PORT_STATUS_NONE = 0,
  PTZ_PORT_STATUS_OPEN = 1,
  PTZ_PORT_STATUS_CLOSED = 2,
  PTZ_PORT_STATUS_FAILED = 3,
  PTZ_PORT_STATUS_BAD_LENGTH = 4,
  PTZ_PORT_STATUS_BAD_CONFIG = 5
  /* 6 and 7 mirror the port manager's message statuses 4 and 5. */
} PTZPortStatus;

#define LOCK_TYPE_UNDEFINED 0
#define LOCK_TYPE_RELEASE 3

GYRANT_PORTS_API void init_message(PTZPortMessageHeader *header);
GYRANT_PORTS_API void set_message_type(gint type, PTZPortMessageHeader *header);
GYRANT_PORTS_API void set_message_length(gint length, PTZPortMessageHeader *header);
GYRANT_PORTS_API void set_message_status(gint status, PTZPortMessageHeader *header);
GYRANT_PORTS_API void set_message_lock_type(gint lock_type, PTZPortMessageHeader *header);
GYRANT_PORTS_API guint get_message_type(const PTZPortMessageHeader *header);
GYRANT_PORTS_API guint get_message_length(const PTZPortMessageHeader *header);
GYRANT_PORTS_API guint get_message_status(const PTZPortMessageHeader *header);
GYRANT_PORTS_API guint get_message_lock_type(const PTZPortMessageHeader *header);
GYRANT_PORTS_API gboolean check_message_version(const PTZPortMessageHeader *header);

GYRANT_PORTS_API guint ptz_port_protocol_message_status_to_port_status(guint message_status);
GYRANT_PORTS_API guint ptz_port_protocol_port_status_to_message_status(guint port_status);

/* ---------------------------------------------------------------------- */
/* Buffered descriptor I/O. Time-outs are milliseconds on the monotonic
 * clock; 0 means one attempt without waiting. A retry count of n allows
 * n + 1 attempts. */

GYRANT_PORTS_API gint buffered_read(gint fd, guint8 *buffer, gsize length, gint timeout_ms);
GYRANT_PORTS_API gint buffered_write(gint fd, const guint8 *buffer, gsize length, gint timeout_ms);
GYRANT_PORTS_API gboolean read_message_header(gint fd, PTZPortMessageHeader *header, gint timeout_ms, guint retries);
GYRANT_PORTS_API gint read_message_data(gint fd, guint8 *buffer, guint length, gint timeout_ms, guint retries);
GYRANT_PORTS_API gint close_fd(gint *fd);

/* ---------------------------------------------------------------------- */
/* Connection messages */

GYRANT_PORTS_API gint send_connect_req(gint fd);
GYRANT_PORTS_API gint get_connect_req(gint fd);
GYRANT_PORTS_API gboolean send_connect_resp(gint fd, guint status, const guint8 *payload);
GYRANT_PORTS_API gint get_connect_resp(gint fd, void **payload, guint *payload_length, guint retries);

GYRANT_PORTS_API gint send_link_req(gint fd, guint length, const guint8 *payload);
GYRANT_PORTS_API gint get_link_req(gint fd, void **payload, guint expected_length);
GYRANT_PORTS_API gboolean send_link_resp(gint fd, guint status);
GYRANT_PORTS_API gint get_link_resp(gint fd, guint retries);

GYRANT_PORTS_API gint send_config_req(gint fd, const PTZPortConfig *config);
GYRANT_PORTS_API PTZPortConfig *get_config_req(gint fd, guint timeout_ms);

GYRANT_PORTS_API gint send_gap_time(gint fd, guint gap_time);

GYRANT_PORTS_API gint get_generic_req(gint fd, guint8 *buffer, gint buffer_size, guint *type, guint *lock_type);

/* ---------------------------------------------------------------------- */
/* Lock handshake and serial data */

GYRANT_PORTS_API gint send_lock_req(gint fd, guint lock_type, guint timeout_ms);
GYRANT_PORTS_API gboolean send_lock_resp(gint fd, guint lock_type, guint status);
GYRANT_PORTS_API gint get_lock_resp(gint fd, guint lock_type, guint8 *data, guint data_size, guint *received_length,
                                    guint *pending_length, guint retries, gboolean *is_config);

GYRANT_PORTS_API gint send_serial_data(gint fd, const guint8 *data, gint length, gint timeout_ms, guint message_type);
GYRANT_PORTS_API gint get_serial_data(gint fd, guint8 *buffer, guint length, guint timeout_ms, guint *pending_length,
                                      gboolean *is_config);

/* ---------------------------------------------------------------------- */
/* Challenge and digest */

#define PTZ_PORT_CHALLENGE_SIZE 64

GYRANT_PORTS_API gboolean create_challenge(guint8 **challenge, guint *challenge_length);
GYRANT_PORTS_API gboolean create_digest(const guint8 *key, gint key_length, const guint8 *data, guint data_length,
                                        guint8 **digest, guint *digest_length);
GYRANT_PORTS_API guint8 *hmac_sha1(const guint8 *key, gint key_length, const guint8 *data, guint data_length,
                                   guint8 *output, guint *output_length);

GYRANT_END_DECLS

#endif /* PTZ_PORT_PROTOCOL_H */
