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

/**
 * PTZ_PORT_MESSAGE_HEADER_SIZE:
 *
 * The size of a #PTZPortMessageHeader on the wire.
 */
#define PTZ_PORT_MESSAGE_HEADER_SIZE 8
/**
 * PTZ_PORT_PROTOCOL_VERSION_MAJOR:
 *
 * The major version of the port-manager protocol.
 */
#define PTZ_PORT_PROTOCOL_VERSION_MAJOR 0
/**
 * PTZ_PORT_PROTOCOL_VERSION_MINOR:
 *
 * The minor version of the port-manager protocol.
 */
#define PTZ_PORT_PROTOCOL_VERSION_MINOR 1
/**
 * PTZ_PORT_PROTOCOL_VERSION_PATCH:
 *
 * The patch version of the port-manager protocol.
 */
#define PTZ_PORT_PROTOCOL_VERSION_PATCH 1

/**
 * PTZPortMessageHeader:
 * @version_major: the protocol's major version, 0
 * @version_minor: the protocol's minor version, 1
 * @version_patch: the protocol's patch version, 1
 * @type: a #PTZPortMessageType
 * @length: the payload length, big-endian
 * @status: a #PTZPortMessageStatus
 * @lock_type: the lock type
 *
 * The 8-byte message header, exactly as on the wire.
 */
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

/**
 * LOCK_TYPE_UNDEFINED:
 *
 * No lock type.
 */
#define LOCK_TYPE_UNDEFINED 0
/**
 * LOCK_TYPE_RELEASE:
 *
 * The lock type of a request that gives the lock back.
 */
#define LOCK_TYPE_RELEASE 3

/* A sender calls init_message, the setters it needs, and writes the 8 bytes
 * and the payload; a receiver reads 8 bytes, calls check_message_version,
 * then the getters. The setters store the low bits of their value. */

/**
 * init_message:
 * @header: (out caller-allocates): the header to fill
 *
 * Fills @header with version 0.1.1 and zero type, length, status and lock
 * type.
 */
GYRANT_PORTS_API void init_message(PTZPortMessageHeader *header);

/**
 * set_message_type:
 * @type: a #PTZPortMessageType; its low 8 bits are stored
 * @header: the header to change
 *
 * Sets the message type of a header.
 */
GYRANT_PORTS_API void set_message_type(gint type, PTZPortMessageHeader *header);

/**
 * set_message_length:
 * @length: the payload length; its low 16 bits are stored, big-endian
 * @header: the header to change
 *
 * Sets the payload length of a header.
 */
GYRANT_PORTS_API void set_message_length(gint length, PTZPortMessageHeader *header);

/**
 * set_message_status:
 * @status: a #PTZPortMessageStatus; its low 8 bits are stored
 * @header: the header to change
 *
 * Sets the status of a header.
 */
GYRANT_PORTS_API void set_message_status(gint status, PTZPortMessageHeader *header);

/**
 * set_message_lock_type:
 * @lock_type: the lock type; its low 8 bits are stored
 * @header: the header to change
 *
 * Sets the lock type of a header.
 */
GYRANT_PORTS_API void set_message_lock_type(gint lock_type, PTZPortMessageHeader *header);

/**
 * get_message_type:
 * @header: a header
 *
 * The message type of a header.
 *
 * Returns: the #PTZPortMessageType byte
 */
GYRANT_PORTS_API guint get_message_type(const PTZPortMessageHeader *header);

/**
 * get_message_length:
 * @header: a header
 *
 * The payload length of a header.
 *
 * Returns: the payload length
 */
GYRANT_PORTS_API guint get_message_length(const PTZPortMessageHeader *header);

/**
 * get_message_status:
 * @header: a header
 *
 * The status of a header.
 *
 * Returns: the #PTZPortMessageStatus byte
 */
GYRANT_PORTS_API guint get_message_status(const PTZPortMessageHeader *header);

/**
 * get_message_lock_type:
 * @header: a header
 *
 * The lock type of a header.
 *
 * Returns: the lock type byte
 */
GYRANT_PORTS_API guint get_message_lock_type(const PTZPortMessageHeader *header);

/**
 * check_message_version:
 * @header: a received header
 *
 * Checks the protocol version of a received header.
 *
 * Returns: %TRUE for version 0.1.1; otherwise logs the received and the
 *   expected version and gives %FALSE
 */
GYRANT_PORTS_API gboolean check_message_version(const PTZPortMessageHeader *header);

/**
 * ptz_port_protocol_message_status_to_port_status:
 * @message_status: a #PTZPortMessageStatus
 *
 * Message status 0..5 maps to port status 1, 3, 4, 5, 6, 7; any other value
 * is logged and gives port status 3.
 *
 * Returns: the #PTZPortStatus
 */
GYRANT_PORTS_API guint ptz_port_protocol_message_status_to_port_status(guint message_status);

/**
 * ptz_port_protocol_port_status_to_message_status:
 * @port_status: a #PTZPortStatus
 *
 * Port status 1, 3, 4, 5, 6, 7 maps to message status 0..5; any other value
 * is logged and gives message status 1.
 *
 * Returns: the #PTZPortMessageStatus
 */
GYRANT_PORTS_API guint ptz_port_protocol_port_status_to_message_status(guint port_status);

/* ---------------------------------------------------------------------- */
/* Buffered descriptor I/O. Time-outs are milliseconds on the monotonic
 * clock; 0 means one attempt without waiting. A retry count of n allows
 * n + 1 attempts. */

/* Moves the whole buffer within the time-out: the count moved (fewer when
 * the time ran out, possibly 0), or -1 for an error or the end of the stream,
 * even after some bytes were moved. Any descriptor number works, also at or
 * above FD_SETSIZE; a peer that went away fails a write without SIGPIPE. */

/**
 * buffered_read: (skip)
 * @fd: a descriptor
 * @buffer: (array length=length) (element-type guint8): where the bytes go
 * @length: the bytes to read
 * @timeout_ms: the time the read may take
 *
 * Reads @length bytes into the caller's buffer. Bindings use
 * buffered_read_bytes().
 *
 * Returns: the count read, or -1
 */
GYRANT_PORTS_API gint buffered_read(gint fd, guint8 *buffer, gsize length, gint timeout_ms);

/**
 * buffered_read_bytes:
 * @fd: a descriptor
 * @length: the bytes to read
 * @timeout_ms: the time the read may take
 *
 * Reads as buffered_read() does.
 *
 * Returns: (transfer full) (nullable): the bytes read (fewer than @length
 *   when the time ran out), or %NULL where buffered_read() gives -1
 */
GYRANT_PORTS_API GBytes *buffered_read_bytes(gint fd, gsize length, gint timeout_ms);

/**
 * buffered_write:
 * @fd: a descriptor
 * @buffer: (array length=length) (element-type guint8): the bytes to write
 * @length: the number of bytes in @buffer
 * @timeout_ms: the time the write may take
 *
 * Writes the whole buffer within the time-out.
 *
 * Returns: the count written, or -1
 */
GYRANT_PORTS_API gint buffered_write(gint fd, const guint8 *buffer, gsize length, gint timeout_ms);

/**
 * read_message_header:
 * @fd: a descriptor
 * @header: (out caller-allocates): the header read
 * @timeout_ms: the time one attempt may take
 * @retries: the attempts after the first
 *
 * Part of a header ends the read at once (the bytes taken are lost);
 * silence uses up the attempts.
 *
 * Returns: %TRUE when all 8 bytes arrived
 */
GYRANT_PORTS_API gboolean read_message_header(gint fd, PTZPortMessageHeader *header, gint timeout_ms, guint retries);

/**
 * read_message_data: (skip)
 * @fd: a descriptor
 * @buffer: (array length=length) (element-type guint8): where the payload goes
 * @length: the payload bytes to read
 * @timeout_ms: the time one attempt may take
 * @retries: the attempts after the first
 *
 * Bindings use read_message_data_bytes().
 *
 * Returns: the count read: the full length; with @retries 0 what one attempt
 *   gave; with retries, -1 when bytes are still missing after the last
 *   attempt
 */
GYRANT_PORTS_API gint read_message_data(gint fd, guint8 *buffer, guint length, gint timeout_ms, guint retries);

/**
 * read_message_data_bytes:
 * @fd: a descriptor
 * @length: the payload bytes to read
 * @timeout_ms: the time one attempt may take
 * @retries: the attempts after the first
 *
 * Reads as read_message_data() does.
 *
 * Returns: (transfer full) (nullable): the bytes read, or %NULL where
 *   read_message_data() gives -1
 */
GYRANT_PORTS_API GBytes *read_message_data_bytes(gint fd, guint length, gint timeout_ms, guint retries);

/**
 * close_fd:
 * @fd: (inout) (nullable): the descriptor to close; -1 afterwards
 *
 * Closes *@fd unless it is negative and sets it to -1. A failed close is
 * logged and leaves its error in errno; otherwise errno is left as it was.
 *
 * Returns: the result of close, 0 when already closed, -1 for %NULL
 */
GYRANT_PORTS_API gint close_fd(gint *fd);

/* ---------------------------------------------------------------------- */
/* Connection messages. Request senders give 0 when the whole message was
 * written, else non-zero; response senders TRUE or FALSE. Receivers give 0
 * or the status the message carries, 1 when no suitable message could be
 * read, 2 for a payload of the wrong length, 6 for a wrong version. Senders
 * write within 1000 ms and refuse a payload longer than 65535 bytes. */

/**
 * send_connect_req:
 * @fd: the connected socket
 *
 * Sends a connect request.
 *
 * Returns: 0 when the whole message was written, else non-zero
 */
GYRANT_PORTS_API gint send_connect_req(gint fd);

/**
 * get_connect_req:
 * @fd: the connected socket
 *
 * Reads a connect request.
 *
 * Returns: 0, or the status the message carries, 1 when no suitable message
 *   could be read, 6 for a wrong version
 */
GYRANT_PORTS_API gint get_connect_req(gint fd);

/**
 * send_connect_resp:
 * @fd: the connected socket
 * @status: the #PTZPortMessageStatus to send
 * @payload: (array fixed-size=64) (element-type guint8) (nullable): a
 *   64-byte challenge sent with status 0, or %NULL
 *
 * Sends a connect response.
 *
 * Returns: %TRUE when the whole message was written
 */
GYRANT_PORTS_API gboolean send_connect_resp(gint fd, guint status, const guint8 *payload);

/**
 * get_connect_resp:
 * @fd: the connected socket
 * @payload: (out) (transfer full) (array length=payload_length) (element-type guint8) (type gpointer) (optional):
 *   the 64-byte payload of a response with status 0 and length 64, in a new
 *   buffer that is the caller's (g_free) from then on, also when the read
 *   fails and the result is 1
 * @payload_length: (out) (optional): 64 when a payload was read
 * @retries: the attempts after the first
 *
 * Reads a connect response and its payload.
 *
 * Returns: 0, or the status the message carries, 1 when no suitable message
 *   could be read, 2 for a payload of the wrong length, 6 for a wrong version
 */
GYRANT_PORTS_API gint get_connect_resp(gint fd, void **payload, guint *payload_length, guint retries);

/**
 * send_link_req:
 * @fd: the connected socket
 * @length: the number of bytes in @payload
 * @payload: (array length=length) (element-type guint8) (nullable): the bytes
 *
 * Sends a link request with its payload.
 *
 * Returns: 0 when the whole message was written, else non-zero
 */
GYRANT_PORTS_API gint send_link_req(gint fd, guint length, const guint8 *payload);

/**
 * get_link_req: (skip)
 * @fd: the connected socket
 * @payload: (out): on 0 with a non-zero expected length, a new buffer for
 *   g_free
 * @expected_length: the payload length both sides agreed on
 *
 * Bindings use get_link_req_bytes().
 *
 * Returns: 0, or the status the message carries, 1, 2 or 6
 */
GYRANT_PORTS_API gint get_link_req(gint fd, void **payload, guint expected_length);

/**
 * get_link_req_bytes:
 * @fd: the connected socket
 * @expected_length: the payload length both sides agreed on
 * @payload: (out) (transfer full) (optional) (nullable): on 0, the payload
 *   (empty for an expected length of 0); %NULL otherwise
 *
 * Reads a link request as get_link_req() does.
 *
 * Returns: 0, or the status the message carries, 1, 2 or 6
 */
GYRANT_PORTS_API gint get_link_req_bytes(gint fd, guint expected_length, GBytes **payload);

/**
 * send_link_resp:
 * @fd: the connected socket
 * @status: the #PTZPortMessageStatus to send
 *
 * Sends a link response.
 *
 * Returns: %TRUE when the whole message was written
 */
GYRANT_PORTS_API gboolean send_link_resp(gint fd, guint status);

/**
 * get_link_resp:
 * @fd: the connected socket
 * @retries: the attempts after the first
 *
 * Reads a link response.
 *
 * Returns: 0, or the status the message carries, 1 or 6
 */
GYRANT_PORTS_API gint get_link_resp(gint fd, guint retries);

/**
 * send_config_req:
 * @fd: the connected socket
 * @config: (nullable): the record to send
 *
 * Sends a config request carrying the serialized record.
 *
 * Returns: 0 when the whole message was written; 3 when the record has no
 *   serialized form (nothing is written then); else non-zero
 */
GYRANT_PORTS_API gint send_config_req(gint fd, const PTZPortConfig *config);

/**
 * get_config_req:
 * @fd: the connected socket
 * @timeout_ms: the time the read may take
 *
 * Reads a config request and the record it carries.
 *
 * Returns: (transfer full) (nullable): a new record, or %NULL
 */
GYRANT_PORTS_API PTZPortConfig *get_config_req(gint fd, guint timeout_ms);

/**
 * send_gap_time:
 * @fd: the connected socket
 * @gap_time: the gap between writes, in milliseconds
 *
 * Sends the gap time between writes.
 *
 * Returns: 0 when the whole message was written, else non-zero
 */
GYRANT_PORTS_API gint send_gap_time(gint fd, guint gap_time);

/**
 * get_generic_req: (skip)
 * @fd: the connected socket
 * @buffer: (array length=buffer_size) (element-type guint8): where the payload goes
 * @buffer_size: the size of @buffer
 * @type: (out) (optional): the message type, once a valid header arrived
 * @lock_type: (out) (optional): the lock type, once a valid header arrived
 *
 * Bindings use get_generic_req_bytes().
 *
 * Returns: the payload length read into @buffer, or -1
 */
GYRANT_PORTS_API gint get_generic_req(gint fd, guint8 *buffer, gint buffer_size, guint *type, guint *lock_type);

/**
 * get_generic_req_bytes:
 * @fd: the connected socket
 * @buffer_size: the most payload bytes to take
 * @type: (out) (optional): the message type, once a valid header arrived
 * @lock_type: (out) (optional): the lock type, once a valid header arrived
 *
 * Reads one message as get_generic_req() does.
 *
 * Returns: (transfer full) (nullable): the payload, or %NULL where
 *   get_generic_req() gives -1
 */
GYRANT_PORTS_API GBytes *get_generic_req_bytes(gint fd, gint buffer_size, guint *type, guint *lock_type);

/* ---------------------------------------------------------------------- */
/* Lock handshake and serial data. The pending count is the caller's, one per
 * connection: payload bytes of the message in progress still unread in the
 * socket, taken first by the next read. */

/**
 * send_lock_req:
 * @fd: the connected socket
 * @lock_type: the lock type to ask for; %LOCK_TYPE_RELEASE gives it back
 * @timeout_ms: the time the write may take
 *
 * Sends a lock request.
 *
 * Returns: 0 when the whole message was written, else non-zero
 */
GYRANT_PORTS_API gint send_lock_req(gint fd, guint lock_type, guint timeout_ms);

/**
 * send_lock_resp:
 * @fd: the connected socket
 * @lock_type: the lock type answered
 * @status: the #PTZPortMessageStatus to send
 *
 * Sends a lock response.
 *
 * Returns: %TRUE when the whole message was written
 */
GYRANT_PORTS_API gboolean send_lock_resp(gint fd, guint lock_type, guint status);

/**
 * get_lock_resp: (skip)
 * @fd: the connected socket
 * @lock_type: the lock type asked for
 * @data: (array length=data_size) (element-type guint8) (nullable): where
 *   data that comes first goes
 * @data_size: the size of @data
 * @received_length: (inout) (nullable): the fill of @data
 * @pending_length: (inout): the connection's pending count
 * @retries: the attempts after the first
 * @is_config: (out) (optional): whether the last data message had type 4
 *
 * Data of type 0 or 4 that comes first is appended behind *@received_length
 * in @data (or, without @data or @received_length, in a temporary 1024-byte
 * buffer that is thrown away) as long as the fill stays below @data_size;
 * *@received_length is updated only when the lock is granted. Bindings use
 * get_lock_resp_bytes().
 *
 * Returns: 0 when the lock was granted, the port manager's status, or 1
 */
GYRANT_PORTS_API gint get_lock_resp(gint fd, guint lock_type, guint8 *data, guint data_size, guint *received_length,
                                    guint *pending_length, guint retries, gboolean *is_config);

/**
 * get_lock_resp_bytes:
 * @fd: the connected socket
 * @lock_type: the lock type asked for
 * @data_size: the most bytes of early data to keep
 * @data: (out) (transfer full) (optional) (nullable): the data that came
 *   before the answer when the lock was granted, else %NULL
 * @pending_length: (inout): the connection's pending count
 * @retries: the attempts after the first
 * @is_config: (out) (optional): whether the last data message had type 4
 *
 * Waits for the lock response as get_lock_resp() does.
 *
 * Returns: 0 when the lock was granted, the port manager's status, or 1
 */
GYRANT_PORTS_API gint get_lock_resp_bytes(gint fd, guint lock_type, guint data_size, GBytes **data,
                                          guint *pending_length, guint retries, gboolean *is_config);

/**
 * send_serial_data:
 * @fd: the connected socket
 * @data: (array length=length) (element-type guint8): the bytes to send
 * @length: the number of bytes in @data, at most 65535
 * @timeout_ms: the time the write may take
 * @message_type: the #PTZPortMessageType of the message
 *
 * Sends bytes as one data message.
 *
 * Returns: the length when all was sent, else -1
 */
GYRANT_PORTS_API gint send_serial_data(gint fd, const guint8 *data, gint length, gint timeout_ms, guint message_type);

/**
 * get_serial_data: (skip)
 * @fd: the connected socket
 * @buffer: (array length=length) (element-type guint8): where the payload goes
 * @length: the size of @buffer
 * @timeout_ms: the time to wait at most; 0 takes what is there
 * @pending_length: (inout): the connection's pending count
 * @is_config: (out) (optional): when no payload is left pending, whether the
 *   last header this call read had type 4
 *
 * Messages of any type until the buffer is full or the time-out passed.
 * Bindings use get_serial_data_bytes().
 *
 * Returns: the payload bytes placed in @buffer, never more than @length
 */
GYRANT_PORTS_API gint get_serial_data(gint fd, guint8 *buffer, guint length, guint timeout_ms, guint *pending_length,
                                      gboolean *is_config);

/**
 * get_serial_data_bytes:
 * @fd: the connected socket
 * @length: the most payload bytes to take
 * @timeout_ms: the time to wait at most; 0 takes what is there
 * @pending_length: (inout): the connection's pending count
 * @is_config: (out) (optional): as for get_serial_data()
 *
 * Reads as get_serial_data() does.
 *
 * Returns: (transfer full) (nullable): the payload bytes, or %NULL where
 *   get_serial_data() gives a negative count
 */
GYRANT_PORTS_API GBytes *get_serial_data_bytes(gint fd, guint length, guint timeout_ms, guint *pending_length,
                                               gboolean *is_config);

/* ---------------------------------------------------------------------- */
/* Challenge and digest */

/**
 * PTZ_PORT_CHALLENGE_SIZE:
 *
 * The size of a challenge in bytes.
 */
#define PTZ_PORT_CHALLENGE_SIZE 64

/**
 * create_challenge:
 * @challenge: (out) (transfer full) (array length=challenge_length) (element-type guint8):
 *   64 bytes from the cryptographic random generator, for g_free
 * @challenge_length: (out): 64
 *
 * Makes a challenge for a peer to answer.
 *
 * Returns: %TRUE on success
 */
GYRANT_PORTS_API gboolean create_challenge(guint8 **challenge, guint *challenge_length);

/**
 * create_digest:
 * @key: (array length=key_length) (element-type guint8): the key
 * @key_length: the number of bytes in @key
 * @data: (array length=data_length) (element-type guint8): the data
 * @data_length: the number of bytes in @data
 * @digest: (out) (transfer full) (array length=digest_length) (element-type guint8):
 *   the 20-byte digest, in a 64-byte buffer for g_free
 * @digest_length: (out): 20
 *
 * HMAC-SHA1 of @data under the caller's key.
 *
 * Returns: %TRUE on success
 */
GYRANT_PORTS_API gboolean create_digest(const guint8 *key, gint key_length, const guint8 *data, guint data_length,
                                        guint8 **digest, guint *digest_length);

/**
 * hmac_sha1: (skip)
 * @key: (array length=key_length) (element-type guint8): the key
 * @key_length: the number of bytes in @key
 * @data: (array length=data_length) (element-type guint8): the data
 * @data_length: the number of bytes in @data
 * @output: (nullable): room for the digest (EVP_MAX_MD_SIZE bytes)
 * @output_length: (out) (optional): the digest's length
 *
 * OpenSSL's HMAC with SHA-1 into the caller's buffer. Bindings use
 * create_digest().
 *
 * Returns: (nullable): @output, or %NULL on failure
 */
GYRANT_PORTS_API guint8 *hmac_sha1(const guint8 *key, gint key_length, const guint8 *data, guint data_length,
                                   guint8 *output, guint *output_length);

GYRANT_END_DECLS

#endif /* PTZ_PORT_PROTOCOL_H */
