// The GBytes forms of the receivers that fill a caller's buffer, for hosts
// and peers written in languages that reach the library through its
// introspection data. Each calls the buffer form and hands over exactly the
// bytes it placed.

#include <gyrant-ports/ptz-port-protocol.h>

namespace {

// A buffer of at least one byte, so that a length of 0 still has a pointer.
guint8 *new_buffer(gsize length)
{
  return static_cast<guint8 *>(g_malloc0(length > 0 ? length : 1));
}

// Takes the first count bytes of buffer; a negative count gives null.
GBytes *take_bytes(guint8 *buffer, gssize count, gsize capacity)
{
  if (count < 0) {
    g_free(buffer);
    return nullptr;
  }
  const gsize taken = MIN(static_cast<gsize>(count), capacity);
  return g_bytes_new_take(g_realloc(buffer, taken > 0 ? taken : 1), taken);
}

} // namespace

extern "C" GBytes *buffered_read_bytes(gint fd, gsize length, gint timeout_ms)
{
  guint8 *buffer = new_buffer(length);
  return take_bytes(buffer, buffered_read(fd, buffer, length, timeout_ms), length);
}

extern "C" GBytes *read_message_data_bytes(gint fd, guint length, gint timeout_ms, guint retries)
{
  guint8 *buffer = new_buffer(length);
  return take_bytes(buffer, read_message_data(fd, buffer, length, timeout_ms, retries), length);
}

extern "C" gint get_link_req_bytes(gint fd, guint expected_length, GBytes **payload)
{
  void *buffer = nullptr;
  const gint result = get_link_req(fd, &buffer, expected_length);
  if (payload != nullptr) {
    *payload = nullptr;
    if (result == MESSAGE_STATUS_OK) {
      *payload = buffer != nullptr ? g_bytes_new_take(buffer, expected_length) : g_bytes_new(nullptr, 0);
      buffer = nullptr;
    }
  }
  g_free(buffer);
  return result;
}

extern "C" GBytes *get_generic_req_bytes(gint fd, gint buffer_size, guint *type, guint *lock_type)
{
  const gsize capacity = buffer_size > 0 ? static_cast<gsize>(buffer_size) : 0;
  guint8 *buffer = new_buffer(capacity);
  return take_bytes(buffer, get_generic_req(fd, buffer, buffer_size, type, lock_type), capacity);
}

extern "C" gint get_lock_resp_bytes(gint fd, guint lock_type, guint data_size, GBytes **data, guint *pending_length,
                                    guint retries, gboolean *is_config)
{
  g_autofree guint8 *buffer = data_size > 0 ? new_buffer(data_size) : nullptr;
  guint received_length = 0;
  const gint result = get_lock_resp(fd, lock_type, buffer, data_size, buffer != nullptr ? &received_length : nullptr,
                                    pending_length, retries, is_config);
  if (data != nullptr)
    *data = result == MESSAGE_STATUS_OK ? g_bytes_new(buffer, MIN(received_length, data_size)) : nullptr;
  return result;
}

extern "C" GBytes *get_serial_data_bytes(gint fd, guint length, guint timeout_ms, guint *pending_length,
                                         gboolean *is_config)
{
  guint8 *buffer = new_buffer(length);
  return take_bytes(buffer, get_serial_data(fd, buffer, length, timeout_ms, pending_length, is_config), length);
}
