// A host handing a serial port a serialized configuration record it
// received.
//
// Two ports are built once: port 0 without a device node, port 1 on a
// pseudo-terminal, so the line settings reach a real tty. Each input puts
// its port back to the same settings first, so a finding replays alone.
//
// Input: the port (bit 0), then the record (at most 255 bytes, the length
// the call takes).
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-serial.h>

#include "fuzz_config_check.h"
#include "fuzz_support.h"
#include "gyrant-sysroot.h"
#include "ptz-port-serial-private.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>

using namespace gyrant_fuzz;

namespace {

PTZPortSerial *ports[2];

GArray *baseline_record()
{
  PTZPortConfig config{};
  config.serial.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  config.serial.port_mode = const_cast<gchar *>("RS485");
  config.serial.baud_rate = 9600;
  config.serial.data_bits = 8;
  config.serial.stop_bits = 1;
  config.serial.parity = const_cast<gchar *>("None");
  return ptz_port_config_serialize(&config);
}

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

std::string open_pseudo_terminal()
{
  // Held open for the life of the process, so the far end stays a tty.
  const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  GYRANT_FUZZ_CHECK(controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0);
  const char *name = ptsname(controller);
  GYRANT_FUZZ_CHECK(name != nullptr);
  return name;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  // Values outside a property's range are refused with a GLib warning.
  quiet_logs(GLibWarnings::allowed);
  TempRoot &root = TempRoot::instance();
  // Nothing here may reach a real bus; the bridge's name request then fails
  // quietly.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.path("/run/no-bus")).c_str(), 1);
  root.make_dir("/usr/share/serial");
  root.make_dir("/etc/ptz");
  root.make_dir("/var/lib/ptz");
  const std::string conf = "[General]\nSerialPorts=2\n"
                           "[SerialPort0]\nRS232=true\nRS485_2W=true\nRS485_4W=true\nRS422=true\n"
                           "[SerialPort1]\nDevice=" +
                           open_pseudo_terminal() +
                           "\nRS232=true\nRS485_2W=true\nRS485_4W=true\nRS422=true\nRTS_CTS=true\n"
                           "XONXOFF=true\nRS485Bias=true\nRS485Termination=true\n";
  root.write_file(GYRANT_PATH_SERIAL_CONF, reinterpret_cast<const guint8 *>(conf.data()), conf.size());

  baseline = baseline_record();
  for (gint index = 0; index < 2; index++) {
    ports[index] = ptz_port_serial_new(index);
    GYRANT_FUZZ_CHECK(ports[index] != nullptr);
    g_signal_connect(ports[index], PTZ_PORT_SERIAL_SIGNAL_RECONFIGURED, G_CALLBACK(on_reconfigured), nullptr);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput input(data, size);
  PTZPortSerial *port = ports[input.byte() & 1];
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
