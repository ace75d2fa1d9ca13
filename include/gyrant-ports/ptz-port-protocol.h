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

/**
 * PTZPortMessageType:
 * @MESSAGE_TYPE_UNDEFINED: data from the port manager
 * @MESSAGE_TYPE_SERIAL_DATA: serial data
 * @MESSAGE_TYPE_LOCK_REQ: a lock request
 * @MESSAGE_TYPE_LOCK_RESP: a lock response
 * @MESSAGE_TYPE_CONFIG_REQ: a config request carrying a serialized record
 * @MESSAGE_TYPE_CONNECT_REQ: a connect request
 * @MESSAGE_TYPE_CONNECT_RESP: a connect response
 * @MESSAGE_TYPE_LINK_REQ: a link request
 * @MESSAGE_TYPE_LINK_RESP: a link response
 * @MESSAGE_TYPE_GAP_TIME: the gap time between writes
 *
 * The message type byte of a #PTZPortMessageHeader.
 */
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

/**
 * PTZPortMessageStatus:
 * @MESSAGE_STATUS_OK: success
 * @MESSAGE_STATUS_FAILED: failure, or no suitable message could be read
 * @MESSAGE_STATUS_BAD_LENGTH: a payload of the wrong length
 * @MESSAGE_STATUS_BAD_CONFIG: a record without serialized form
 * @MESSAGE_RESULT_BAD_VERSION: a message of another protocol version; a
 *   receiver's result, never a status byte
 *
 * The message status byte of a #PTZPortMessageHeader and the results of the
 * receivers. The port manager's own statuses 4 and 5 are carried through.
 */
typedef enum {
  MESSAGE_STATUS_OK = 0,
  MESSAGE_STATUS_FAILED = 1,
  MESSAGE_STATUS_BAD_LENGTH = 2,
  MESSAGE_STATUS_BAD_CONFIG = 3,
  /* 4 and 5 are the port manager's own and are carried through. */
  MESSAGE_RESULT_BAD_VERSION = 6 /* a receiver's result, never a status byte */
} PTZPortMessageStatus;

/**
 * PTZPortStatus:
 * @PTZ_PORT_STATUS_NONE: before the first open
 * @PTZ_PORT_STATUS_OPEN: open
 * @PTZ_PORT_STATUS_CLOSED: closed
 * @PTZ_PORT_STATUS_FAILED: the open failed
 * @PTZ_PORT_STATUS_BAD_LENGTH: the port manager found a payload of the wrong
 *   length
 * @PTZ_PORT_STATUS_BAD_CONFIG: the port manager refused the record
 *
 * The status of a port (ptz_port_get_port_status()). The codes 6 and 7
 * mirror the port manager's message statuses 4 and 5.
 */
typedef enum {
  PTZ_PORT_STATUS_NONE = 0,
  PTZ_PORT_STATUS_OPEN = 1,
  PTZ_PORT_STATUS_CLOSED = 2,
  PTZ_PORT_STATUS_FAILED = 3,
  PTZ_PORT_STATUS_BAD_LENGTH = 4,
  PTZ_PORT_STATUS_BAD_CONFIG = 5
  /* 6 and 7 mirror the port manager's message statuses 4 and 5. */
} PTZPortStatus;

#define PTZ_TYPE_PORT_MESSAGE_TYPE (ptz_port_message_type_get_type())
#define PTZ_TYPE_PORT_MESSAGE_STATUS (ptz_port_message_status_get_type())
#define PTZ_TYPE_PORT_STATUS (ptz_port_status_get_type())

/**
 * ptz_port_message_type_get_type:
 *
 * Returns: the enumeration type of #PTZPortMessageType
 */
GYRANT_PORTS_API GType ptz_port_message_type_get_type(void);

/**
 * ptz_port_message_status_get_type:
 *
 * Returns: the enumeration type of #PTZPortMessageStatus
 */
GYRANT_PORTS_API GType ptz_port_message_status_get_type(void);

/**
 * ptz_port_status_get_type:
 *
 * Returns: the enumeration type of #PTZPortStatus
 */
GYRANT_PORTS_API GType ptz_port_status_get_type(void);

#define LOCK_TYPE_UNDEFINED 0
#define LOCK_TYPE_RELEASE 3

/* A sender calls init_message, the setters it needs, and writes the 8 bytes
 * and the payload; a receiver reads 8 bytes, calls check_message_version,
 * then the getters. The setters store the low bits of their value. */
GYRANT_PORTS_API void init_message(PTZPortMessageHeader *header);
GYRANT_PORTS_API void set_message_type(gint type, PTZPortMessageHeader *header);
GYRANT_PORTS_API void set_message_length(gint length, PTZPortMessageHeader *header);
GYRANT_PORTS_API void set_message_status(gint status, PTZPortMessageHeader *header);
GYRANT_PORTS_API void set_message_lock_type(gint lock_type, PTZPortMessageHeader *header);
GYRANT_PORTS_API guint get_message_type(const PTZPortMessageHeader *header);
GYRANT_PORTS_API guint get_message_length(const PTZPortMessageHeader *header);
GYRANT_PORTS_API guint get_message_status(const PTZPortMessageHeader *header);
GYRANT_PORTS_API guint get_message_lock_type(const PTZPortMessageHeader *header);
/* TRUE for version 0.1.1; otherwise logs the received and expected version. */
GYRANT_PORTS_API gboolean check_message_version(const PTZPortMessageHeader *header);

/* Message status 0..5 maps to port status 1, 3, 4, 5, 6, 7 and back; any
 * other value is logged and gives port status 3 (message status 1). */

GYRANT_PORTS_API guint ptz_port_protocol_message_status_to_port_status(guint message_status);
GYRANT_PORTS_API guint ptz_port_protocol_port_status_to_message_status(guint port_status);

/* ---------------------------------------------------------------------- */
/* Buffered descriptor I/O. Time-outs are milliseconds on the monotonic
 * clock; 0 means one attempt without waiting. A retry count of n allows
 * n + 1 attempts. */

/* Moves the whole buffer within the time-out: the count moved (fewer when
 * the time ran out, possibly 0), or -1 for an error or the end of the stream,
 * even after some bytes were moved. Any descriptor number works, also at or
 * above FD_SETSIZE; a peer that went away fails a write without SIGPIPE. */
GYRANT_PORTS_API gint buffered_read(gint fd, guint8 *buffer, gsize length, gint timeout_ms);
GYRANT_PORTS_API gint buffered_write(gint fd, const guint8 *buffer, gsize length, gint timeout_ms);
/* TRUE when all 8 bytes arrived. Part of a header ends the read at once
 * (the bytes taken are lost); silence uses up the attempts. */
GYRANT_PORTS_API gboolean read_message_header(gint fd, PTZPortMessageHeader *header, gint timeout_ms, guint retries);
/* The count read: the full length; with retries 0 what one attempt gave;
 * with retries, -1 when bytes are still missing after the last attempt. */
GYRANT_PORTS_API gint read_message_data(gint fd, guint8 *buffer, guint length, gint timeout_ms, guint retries);
/* Closes *fd unless it is negative and sets it to -1: the result of close,
 * 0 when already closed, -1 for a null pointer. */
GYRANT_PORTS_API gint close_fd(gint *fd);

/* ---------------------------------------------------------------------- */
/* Connection messages. Request senders give 0 when the whole message was
 * written, else non-zero; response senders TRUE or FALSE. Receivers give 0
 * or the status the message carries, 1 when no suitable message could be
 * read, 2 for a payload of the wrong length, 6 for a wrong version. Senders
 * write within 1000 ms and refuse a payload longer than 65535 bytes. */

GYRANT_PORTS_API gint send_connect_req(gint fd);
GYRANT_PORTS_API gint get_connect_req(gint fd);
GYRANT_PORTS_API gboolean send_connect_resp(gint fd, guint status, const guint8 *payload);
/* With status 0 and length 64 the 64-byte payload is read into a new
 * buffer stored in *payload; it is the caller's (g_free) from then on, also
 * when the read fails and the result is 1. */
GYRANT_PORTS_API gint get_connect_resp(gint fd, void **payload, guint *payload_length, guint retries);

GYRANT_PORTS_API gint send_link_req(gint fd, guint length, const guint8 *payload);
/* On 0 with a non-zero expected length, *payload is a new buffer for g_free. */
GYRANT_PORTS_API gint get_link_req(gint fd, void **payload, guint expected_length);
GYRANT_PORTS_API gboolean send_link_resp(gint fd, guint status);
GYRANT_PORTS_API gint get_link_resp(gint fd, guint retries);

/* 3 when the record has no serialized form; nothing is written then. */
GYRANT_PORTS_API gint send_config_req(gint fd, const PTZPortConfig *config);
/* A new record (ptz_port_config_deallocate), or null. */
GYRANT_PORTS_API PTZPortConfig *get_config_req(gint fd, guint timeout_ms);

GYRANT_PORTS_API gint send_gap_time(gint fd, guint gap_time);

/* The payload length read into buffer, or -1; type and lock type are stored
 * once a valid header arrived. */
GYRANT_PORTS_API gint get_generic_req(gint fd, guint8 *buffer, gint buffer_size, guint *type, guint *lock_type);

/* ---------------------------------------------------------------------- */
/* Lock handshake and serial data. The pending count is the caller's, one per
 * connection: payload bytes of the message in progress still unread in the
 * socket, taken first by the next read. */

GYRANT_PORTS_API gint send_lock_req(gint fd, guint lock_type, guint timeout_ms);
GYRANT_PORTS_API gboolean send_lock_resp(gint fd, guint lock_type, guint status);
/* 0 when the lock was granted, the port manager's status, or 1. Data of type
 * 0 or 4 that comes first is appended behind *received_length in data (or,
 * without data or received_length, in a temporary 1024-byte buffer that is
 * thrown away) as long as the fill stays below data_size; *received_length
 * is updated only when the lock is granted. is_config, when given, tells
 * whether the last data message had type 4. */
GYRANT_PORTS_API gint get_lock_resp(gint fd, guint lock_type, guint8 *data, guint data_size, guint *received_length,
                                    guint *pending_length, guint retries, gboolean *is_config);

/* The length when all was sent, else -1. At most 65535 bytes per call. */
GYRANT_PORTS_API gint send_serial_data(gint fd, const guint8 *data, gint length, gint timeout_ms, guint message_type);
/* The payload bytes placed in buffer, never more than length: messages of
 * any type until the buffer is full or the time-out passed; with time-out 0
 * what is there without waiting. is_config, when given and no payload is
 * left pending, tells whether the last header this call read had type 4. */
GYRANT_PORTS_API gint get_serial_data(gint fd, guint8 *buffer, guint length, guint timeout_ms, guint *pending_length,
                                      gboolean *is_config);

/* ---------------------------------------------------------------------- */
/* Challenge and digest */

#define PTZ_PORT_CHALLENGE_SIZE 64

/* 64 bytes from the cryptographic random generator, for g_free. */
GYRANT_PORTS_API gboolean create_challenge(guint8 **challenge, guint *challenge_length);
/* HMAC-SHA1 of data under the caller's key: a 64-byte buffer for g_free
 * holding the 20-byte digest, and its length 20. */
GYRANT_PORTS_API gboolean create_digest(const guint8 *key, gint key_length, const guint8 *data, guint data_length,
                                        guint8 **digest, guint *digest_length);
/* OpenSSL's HMAC with SHA-1: output, or null on failure. */
GYRANT_PORTS_API guint8 *hmac_sha1(const guint8 *key, gint key_length, const guint8 *data, guint data_length,
                                   guint8 *output, guint *output_length);

GYRANT_END_DECLS

#endif /* PTZ_PORT_PROTOCOL_H */
