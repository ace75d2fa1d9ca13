// The config operation of a serial port given a record that arrived from a
// peer, as the port manager daemon hands a client's record to the serial
// port it owns (ports in fuzz_serial_ports.h); then the port is opened and
// closed, so that the stored settings reach the tty.
//
// config starts a thread that stores the settings as parameters and holds a
// reference to the port until it ends; each input waits for it (and for the
// parameter store), so inputs do not overlap and a finding replays alone.
//
// Input: the port (modulo 3), flags (bit 0: open and close afterwards), then
// the serialized record.
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-serial.h>

#include "fuzz_serial_ports.h"
#include "fuzz_support.h"
#include "ptz-port-serial-private.h"

using namespace gyrant_fuzz;

namespace {

SerialPorts ports;
PTZPortConfig *baseline;

// The parameter thread of the last config has let go of the port.
void wait_for_parameter_thread(PTZPortSerial *port)
{
  const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (g_atomic_int_get(&G_OBJECT(port)->ref_count) > 1) {
    GYRANT_FUZZ_CHECK(g_get_monotonic_time() < deadline);
    g_usleep(20);
  }
}

void configure(PTZPortSerial *port, PTZPortConfig *config)
{
  PTZ_PORT_GET_CLASS(port)->config(PTZ_PORT(port), config);
  wait_for_parameter_thread(port);
}

bool is_port_mode(gint mode)
{
  return mode >= PTZ_PORT_MODE_RS485 && mode <= PTZ_PORT_MODE_RS232;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  ports = make_serial_ports();
  baseline = baseline_serial_record();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput input(data, size);
  PTZPortSerial *port = ports[input.byte() % serial_port_count];
  const bool open_afterwards = (input.byte() & 1) != 0;

  configure(port, baseline);
  g_autofree gchar *device_before = g_strdup(port->device);

  GArray *array = g_array_new(FALSE, FALSE, 1);
  g_array_append_vals(array, input.rest(), static_cast<guint>(input.rest_size()));
  PTZPortConfig *config = ptz_port_config_deserialize(array);
  g_array_free(array, TRUE);
  configure(port, config);

  // config never changes the device, never opens a closed port, and leaves
  // a port mode the port has.
  GYRANT_FUZZ_CHECK(g_strcmp0(device_before, port->device) == 0);
  GYRANT_FUZZ_CHECK(PTZ_PORT(port)->fd == -1);
  GYRANT_FUZZ_CHECK(is_port_mode(port->port_mode));

  if (open_afterwards) {
    PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
    const gint fd = klass->open(PTZ_PORT(port));
    GYRANT_FUZZ_CHECK(fd == PTZ_PORT(port)->fd);
    if (fd >= 0) {
      klass->close(PTZ_PORT(port));
      GYRANT_FUZZ_CHECK(PTZ_PORT(port)->fd == -1);
    }
  }
  ptz_port_config_deallocate(config);
  GYRANT_FUZZ_CHECK(ptz_parhand_sync(10));
  return 0;
}
