// The message readers under every receiver: a header, then a payload of
// the header's length or of a length of the caller's choice.
//
// Input: header time-out choice, header retries, flags (bit 0: take the
// header's length), the payload length (16 bits), payload time-out choice,
// payload retries, then the stream.
#include <gyrant-ports/ptz-port-protocol.h>

#include "fuzz_support.h"

using namespace gyrant_fuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput input(data, size);
  const gint header_timeout_ms = short_timeout_ms(input.byte());
  const guint header_retries = input.byte() % 3;
  const guint8 flags = input.byte();
  guint length = input.u16();
  const gint data_timeout_ms = short_timeout_ms(input.byte());
  const guint data_retries = input.byte() % 3;
  PeerStream peer(input.rest(), input.rest_size());

  PTZPortMessageHeader header;
  const gboolean have_header = read_message_header(peer.fd(), &header, header_timeout_ms, header_retries);
  if (have_header) {
    GYRANT_FUZZ_CHECK(get_message_length(&header) <= 0xFFFF);
    if ((flags & 1) != 0)
      length = get_message_length(&header);
  }

  // Exactly the size told, so a byte written past it shows.
  g_autofree guint8 *buffer = static_cast<guint8 *>(g_malloc(MAX(length, 1)));
  const gint result = read_message_data(peer.fd(), buffer, length, data_timeout_ms, data_retries);
  GYRANT_FUZZ_CHECK(result >= -1 && result <= static_cast<gint>(length));
  return 0;
}
