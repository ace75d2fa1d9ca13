// Serializer of the port-manager messages: 32-bit items big-endian, strings
// as a 32-bit length and their bytes. The bytes come from a peer socket, so
// every reader checks what remains before it touches the array.

#include <gyrant-ports/ptz-common.h>

#include <cstring>

namespace {

constexpr guint32 null_string_length = 0xFFFFFFFFu;
constexpr guint32 item_32bit_size = 4;

guint32 bytes_remaining(const GArray *array, guint32 offset)
{
  return offset < array->len ? array->len - offset : 0;
}

// An item that does not fit leaves the reader at the end of the array, so a
// caller reading a sequence of items gets 0/null for all the rest.
void move_to_end(const GArray *array, guint32 *offset)
{
  *offset = array->len;
}

bool read_32bit(GArray *array, guint32 *offset, guint32 *value)
{
  *value = 0;
  if (bytes_remaining(array, *offset) < item_32bit_size) {
    move_to_end(array, offset);
    return false;
  }
  const auto *bytes = reinterpret_cast<const guint8 *>(array->data) + *offset;
  *value = (guint32{bytes[0]} << 24) | (guint32{bytes[1]} << 16) | (guint32{bytes[2]} << 8) | guint32{bytes[3]};
  *offset += item_32bit_size;
  return true;
}

bool read_string(GArray *array, guint32 *offset, gchar **value)
{
  *value = nullptr;
  guint32 length = 0;
  if (!read_32bit(array, offset, &length))
    return false;
  if (length == null_string_length)
    return true;
  if (bytes_remaining(array, *offset) < length) {
    move_to_end(array, offset);
    return false;
  }
  auto *string = static_cast<gchar *>(g_malloc(gsize{length} + 1));
  std::memcpy(string, array->data + *offset, length);
  string[length] = '\0';
  *offset += length;
  *value = string;
  return true;
}

} // namespace

extern "C" GArray *ptz_serialize_create_array(void)
{
  return g_array_new(FALSE, FALSE, sizeof(guint8));
}

extern "C" void ptz_serialize_32bit(GArray *array, guint32 value)
{
  g_return_if_fail(array != NULL);

  const guint8 bytes[item_32bit_size] = {static_cast<guint8>(value >> 24), static_cast<guint8>(value >> 16),
                                         static_cast<guint8>(value >> 8), static_cast<guint8>(value)};
  g_array_append_vals(array, bytes, item_32bit_size);
}

extern "C" void ptz_serialize_string(GArray *array, const gchar *string)
{
  g_return_if_fail(array != NULL);

  if (string == nullptr) {
    ptz_serialize_32bit(array, null_string_length);
    return;
  }
  const gsize length = std::strlen(string);
  // A longer string has no encoding: its length would read as another item.
  g_return_if_fail(length < null_string_length);
  ptz_serialize_32bit(array, static_cast<guint32>(length));
  g_array_append_vals(array, string, static_cast<guint>(length));
}

extern "C" gboolean ptz_deserialize_32bit_checked(GArray *array, guint32 *offset, guint32 *value)
{
  guint32 ignored = 0;
  if (value == nullptr)
    value = &ignored;
  *value = 0;
  g_return_val_if_fail(array != NULL, FALSE);
  g_return_val_if_fail(offset != NULL, FALSE);

  return read_32bit(array, offset, value);
}

extern "C" gboolean ptz_deserialize_string_checked(GArray *array, guint32 *offset, gchar **value)
{
  if (value != nullptr)
    *value = nullptr;
  g_return_val_if_fail(array != NULL, FALSE);
  g_return_val_if_fail(offset != NULL, FALSE);

  gchar *string = nullptr;
  const bool whole = read_string(array, offset, &string);
  if (value != nullptr)
    *value = string;
  else
    g_free(string);
  return whole;
}

extern "C" guint32 ptz_deserialize_32bit(GArray *array, guint32 *offset)
{
  g_return_val_if_fail(array != NULL, 0);
  g_return_val_if_fail(offset != NULL, 0);

  guint32 value = 0;
  read_32bit(array, offset, &value);
  return value;
}

extern "C" gchar *ptz_deserialize_string(GArray *array, guint32 *offset)
{
  g_return_val_if_fail(array != NULL, NULL);
  g_return_val_if_fail(offset != NULL, NULL);

  gchar *string = nullptr;
  read_string(array, offset, &string);
  return string;
}
