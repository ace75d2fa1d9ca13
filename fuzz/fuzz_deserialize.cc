// Any bytes as a serialized array: every reader of the common library must
// stay inside the array whatever lengths the bytes claim.
#include <gyrant-ports/ptz-common.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  GArray *array = ptz_serialize_create_array();
  g_array_append_vals(array, data, static_cast<guint>(size));
  guint32 offset = 0;
  // Read alternating item kinds until the array is used up; the first byte
  // chooses the pattern so the fuzzer can reach every mix.
  guint pattern = size > 0 ? data[0] : 0;
  for (int step = 0; step < 64 && offset < array->len; step++) {
    if (pattern & (1u << (step % 8))) {
      g_free(ptz_deserialize_string(array, &offset));
    } else {
      (void)ptz_deserialize_32bit(array, &offset);
    }
    if (offset > array->len)
      __builtin_trap();
  }
  g_array_free(array, TRUE);
  return 0;
}
