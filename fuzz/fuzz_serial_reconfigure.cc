// A host handing a serial port a serialized configuration record it
// received (ports in fuzz_serial_ports.h). Each input puts its port back to
// the same settings first, so a finding replays alone.
//
// Input: the port (modulo 3), then the record (at most 255 bytes, the length
// the call takes).
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-serial.h>

#include "fuzz_config_check.h"
#include "fuzz_serial_ports.h"
#include "fuzz_support.h"
#include "ptz-port-serial-private.h"

using namespace gyrant_fuzz;

namespace {

SerialPorts ports;
GArray *baseline;

void on_reconfigured(PTZPortSerial *, gpointer record, gpointer)
{
  const auto *config = static_cast<const PTZPortConfig *>(record);
  GYRANT_FUZZ_CHECK(config != nullptr && config->type == PTZ_PORT_CONFIG_TYPE_SERIAL);
  check_record(config);
}

// A number the property system takes unchanged is what the port must hold
// now; one outside the range is refused and changes nothing.
void check_int(PTZPortSerial *port, const char *property, gint wanted, gint held)
{
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(port), property);
  GYRANT_FUZZ_CHECK(pspec != nullptr);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_INT);
  g_value_set_int(&value, wanted);
  const bool refused = g_param_value_validate(pspec, &value);
  g_value_unset(&value);
  if (!refused)
    GYRANT_FUZZ_CHECK(held == wanted);
}

// The property system takes exactly TRUE and FALSE for a boolean (a GValue
// would normalise any other number first, so it cannot tell).
void check_boolean(gboolean wanted, gboolean held)
{
  if (wanted == TRUE || wanted == FALSE)
    GYRANT_FUZZ_CHECK(held == wanted);
}

void check_applied(PTZPortSerial *port, const PTZPortConfigSerial &settings)
{
  gint value = 0;
  if (settings.port_mode != nullptr && ptz_port_serial_port_mode_value(settings.port_mode, &value))
    GYRANT_FUZZ_CHECK(port->port_mode == value);
  if (settings.parity != nullptr && ptz_port_serial_parity_value(settings.parity, &value))
    GYRANT_FUZZ_CHECK(port->parity == value);
  check_int(port, PTZ_PORT_SERIAL_PROP_BAUD_RATE, settings.baud_rate, port->baud_rate);
  check_int(port, PTZ_PORT_SERIAL_PROP_DATA_BITS, settings.data_bits, port->data_bits);
  check_int(port, PTZ_PORT_SERIAL_PROP_STOP_BITS, settings.stop_bits, port->stop_bits);
  check_boolean(settings.flow_control_rtscts, port->flow_control_rtscts);
  check_boolean(settings.flow_control_xonxoff, port->flow_control_xonxoff);
  check_boolean(settings.bias, port->bias);
  check_boolean(settings.termination, port->termination);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // Values outside a property's range are refused with a GLib warning.
  quiet_logs(GLibWarnings::allowed);
  ports = make_serial_ports();
  PTZPortConfig *baseline_record = baseline_serial_record();
  baseline = ptz_port_config_serialize(baseline_record);
  ptz_port_config_deallocate(baseline_record);
  for (PTZPortSerial *port : ports)
    g_signal_connect(port, PTZ_PORT_SERIAL_SIGNAL_RECONFIGURED, G_CALLBACK(on_reconfigured), nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput input(data, size);
  PTZPortSerial *port = ports[input.byte() % serial_port_count];
  const size_t length = MIN(input.rest_size(), size_t{G_MAXUINT8});

  ptz_port_serial_reconfigure(port, reinterpret_cast<const guint8 *>(baseline->data),
                              static_cast<guint8>(baseline->len));
  g_autofree gchar *device_before = g_strdup(port->device);
  ptz_port_serial_reconfigure(port, input.rest(), static_cast<guint8>(length));

  // Reconfigure never changes the device and leaves a closed port closed
  // (is_open may stay set after a failed open; only a close clears it).
  GYRANT_FUZZ_CHECK(g_strcmp0(device_before, port->device) == 0);
  GYRANT_FUZZ_CHECK(PTZ_PORT(port)->fd == -1);

  GArray *array = g_array_new(FALSE, FALSE, 1);
  g_array_append_vals(array, input.rest(), static_cast<guint>(length));
  PTZPortConfig *config = ptz_port_config_deserialize(array);
  if (config != nullptr && config->type == PTZ_PORT_CONFIG_TYPE_SERIAL)
    check_applied(port, config->serial);
  ptz_port_config_deallocate(config);
  g_array_free(array, TRUE);

  // The parameter writes of this input are stored before the next one, so
  // the queue never grows without bound.
  GYRANT_FUZZ_CHECK(ptz_parhand_sync(10));
  return 0;
}
