// The serial port's operations: open, close, read, write and config, and
// the thread that stores a config as parameters. The line settings they put
// on the descriptor come from ptz-port-serial-line.cc, which calls nothing
// here.

#include "gyrant-owned.h"
#include "gyrant-tty-lock.h"
#include "ptz-port-serial-modes.h"
#include "ptz-port-serial-private.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace {

// The capabilities of a port without an entry in the hardware table: it can
// do nothing of its own, so a config can only fall back to two-wire RS-485
// and writes no capability-bound parameter.
constexpr PTZPortSerialConf kNoCapabilities = {};

const PTZPortSerialConf &capabilities_of(gint port_index)
{
  const PTZPortSerialConf *conf = ptz_port_serial_conf_get(port_index);
  return conf != nullptr ? *conf : kNoCapabilities;
}

// How a requested port mode fits what the port can do: the first entry
// whose name matches and whose capability the port has (none: always)
// gives the mode chosen.
struct ModeFit {
  const char *requested;
  gboolean PTZPortSerialConf::*capability;
  const char *chosen;
};

constexpr ModeFit kModeFits[] = {
    {"RS232", &PTZPortSerialConf::rs232, "RS232"},      {"RS232", &PTZPortSerialConf::rs422, "RS422"},
    {"RS232", &PTZPortSerialConf::rs485_4w, "RS485_4"}, {"RS232", nullptr, "RS485"},
    {"RS485", &PTZPortSerialConf::rs485_2w, "RS485"},   {"RS485_4", &PTZPortSerialConf::rs485_4w, "RS485_4"},
    {"RS422", &PTZPortSerialConf::rs422, "RS422"},
};

const char *fit_port_mode(const gchar *requested, const PTZPortSerialConf &capabilities)
{
  for (const auto &fit : kModeFits)
    if (g_strcmp0(requested, fit.requested) == 0 && (fit.capability == nullptr || capabilities.*fit.capability))
      return fit.chosen;
  return nullptr;
}

struct SerialConfigJob {
  gyrant::ObjectPtr<PTZPortSerial> port; // taken when the thread starts
  gyrant::ConfigPtr configuration;
  const char *port_mode = nullptr;
  const char *bias = nullptr;
  const char *termination = nullptr;
  // Only a parity name that was applied is stored.
  bool parity_applied = false;
};

void write_serial_parameter(gint port_index, const char *name, const char *value)
{
  ptz_parhand_index_set("root.Serial", "Ser", port_index, name, value, 0, 0, -1);
}

void write_serial_parameters(const SerialConfigJob *job)
{
  const gint port_index = job->port->port_index;
  if (port_index < 0 || port_index >= ptz_port_serial_conf_count()) {
    g_critical("%s: serial port index %d is not a configured port", "ptz_port_serial_config_set", port_index);
    return;
  }

  const PTZPortConfigSerial &settings = job->configuration->serial;
  const PTZPortSerialConf &capabilities = capabilities_of(port_index);
  char number[16];
  if (settings.baud_rate > 0) {
    g_snprintf(number, sizeof number, "%d", settings.baud_rate);
    write_serial_parameter(port_index, "BaudRate", number);
  }
  if (settings.data_bits > 0) {
    g_snprintf(number, sizeof number, "%d", settings.data_bits);
    write_serial_parameter(port_index, "DataBits", number);
  }
  if (settings.stop_bits > 0) {
    g_snprintf(number, sizeof number, "%d", settings.stop_bits);
    write_serial_parameter(port_index, "StopBits", number);
  }
  if (job->parity_applied && settings.parity != nullptr && settings.parity[0] != '\0')
    write_serial_parameter(port_index, "Parity", settings.parity);
  if (capabilities.rts_cts)
    write_serial_parameter(port_index, "FlowControlRTSCTS", ptz_port_serial_yes_no(settings.flow_control_rtscts));
  if (capabilities.xonxoff)
    write_serial_parameter(port_index, "FlowControlXONXOFF", ptz_port_serial_yes_no(settings.flow_control_xonxoff));
  if (job->bias != nullptr)
    write_serial_parameter(port_index, "Bias", job->bias);
  if (job->termination != nullptr)
    write_serial_parameter(port_index, "Termination", job->termination);
  write_serial_parameter(port_index, "PortMode", job->port_mode);

  ptz_parhand_sync(10);
}

gpointer ptz_port_serial_config_set(gpointer data)
{
  std::unique_ptr<SerialConfigJob> job(static_cast<SerialConfigJob *>(data));
  write_serial_parameters(job.get());
  // The thread's reference goes by a plain call, not from a destructor: it
  // is the last one when the host has dropped the port meanwhile, and the
  // disposal then runs the host's handlers here. A host may end the thread
  // inside them (an interpreter that is shutting down ends every thread
  // that asks for its lock); that unwinds the thread, which is harmless
  // here but aborts the process when it meets a destructor.
  g_object_unref(job->port.release());
  return nullptr;
}

gint open_device(const gchar *device)
{
  // Close-on-exec: a program that the host starts must not get the line.
  gyrant::OwnedFd fd(open(device, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    gyrant_log(LOG_ERR, "%s: Open device \"%s\" failed.", "ptz_port_serial_open_device", device);
    return -1;
  }
  // Another program that drives the line would change its settings and
  // take the answers meant for this one.
  g_autofree gchar *why = nullptr;
  if (!gyrant_tty_lock(fd.get(), &why)) {
    gyrant_log(LOG_ERR, "%s: Device \"%s\" is in use: %s.", "ptz_port_serial_open_device", device, why);
    gyrant_log(LOG_ERR, "%s: Open device \"%s\" failed.", "ptz_port_serial_open_device", device);
    return -1;
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0) {
    gyrant_log(LOG_ERR, "%s: Get file status flags for device \"%s\" failed.", "ptz_port_serial_open_device", device);
    return -1;
  }
  if (fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    gyrant_log(LOG_ERR, "%s: Set file status flags for device \"%s\" failed.", "ptz_port_serial_open_device", device);
    return -1;
  }
  return fd.release();
}

} // namespace

extern "C" gint ptz_port_serial_open_private(PTZPortSerial *port)
{
  PTZPort *base = PTZ_PORT(port);
  if (port->device == nullptr)
    return -1;

  // A host that opens an open port gets a fresh descriptor; the one it
  // replaces is closed rather than leaked.
  close_fd(&base->fd);
  base->fd = open_device(port->device);
  if (base->fd < 0)
    return -1;

  port->is_open = TRUE;
  gint result = ptz_port_serial_apply_line_settings(port, "Open", PTZPortSerialLineFailure::carry_on);
  if (result < 0) {
    gyrant_log(LOG_ERR, "%s: Set serial port configuration for device \"%s\" failed.", "ptz_port_serial_open_private",
               port->device);
    close_fd(&base->fd);
    return -1;
  }
  return base->fd;
}

extern "C" gint ptz_port_serial_open(PTZPort *base)
{
  gint fd = ptz_port_serial_open_private(PTZ_PORT_SERIAL(base));
  if (fd >= 0)
    PTZ_PORT_GET_CLASS(base)->notify_opened(base);
  return fd;
}

extern "C" gint ptz_port_serial_close(PTZPort *base)
{
  gint result = close_fd(&base->fd);
  if (result == 0)
    PTZ_PORT_SERIAL(base)->is_open = FALSE;
  PTZ_PORT_GET_CLASS(base)->notify_closed(base);
  return result != 0 ? 1 : 0;
}

extern "C" gint ptz_port_serial_read(PTZPort *base, guint8 *buffer, guint length, gpointer, gint timeout_ms)
{
  if (base->fd < 0) {
    gyrant_log(LOG_WARNING, "%s: The port is not open", "ptz_port_serial_read");
    return -1;
  }
  return buffered_read(base->fd, buffer, length, timeout_ms);
}

extern "C" gint ptz_port_serial_write(PTZPort *base, const guint8 *buffer, guint length, gpointer, gint timeout_ms)
{
  if (base->fd < 0) {
    gyrant_log(LOG_ERR, "%s: The port is not open", "ptz_port_serial_write");
    return -1;
  }
  return buffered_write(base->fd, buffer, length, timeout_ms);
}

extern "C" void ptz_port_serial_config(PTZPort *base, PTZPortConfig *config)
{
  g_assert(base != NULL);
  if (config == nullptr || config->type != PTZ_PORT_CONFIG_TYPE_SERIAL)
    return;

  auto *port = PTZ_PORT_SERIAL(base);
  const PTZPortConfigSerial &requested = config->serial;
  const PTZPortSerialConf &capabilities = capabilities_of(port->port_index);

  auto job = std::make_unique<SerialConfigJob>();
  job->configuration.reset(ptz_port_config_copy(config));
  if (capabilities.rs485_bias)
    job->bias = ptz_port_serial_yes_no(requested.bias);
  if (capabilities.rs485_termination)
    job->termination = ptz_port_serial_yes_no(requested.termination);

  job->port_mode = fit_port_mode(requested.port_mode, capabilities);
  gint chosen_mode = 0;
  if (job->port_mode == nullptr || !ptz_port_serial_port_mode_value(job->port_mode, &chosen_mode)) {
    gyrant_log(LOG_ERR, "Unknown port mode <%s>", ptz_port_serial_printable(requested.port_mode));
    return;
  }

  const gboolean bias = requested.bias != FALSE;
  const gboolean termination = requested.termination != FALSE;
  if ((bias != port->bias || termination != port->termination || chosen_mode != port->port_mode) &&
      port->has_serial_setup) {
    // The program takes a termination only together with a bias; a port
    // that can switch its termination but not its bias passes an empty
    // bias, which the program reads as "leave it", so its termination is
    // still set.
    const char *bias_argument = job->bias != nullptr ? job->bias : (job->termination != nullptr ? "" : nullptr);
    if (!ptz_port_serial_set_mode_bits(port->port_index, job->port_mode, bias_argument, job->termination))
      gyrant_log(LOG_WARNING, "%s Failure setting mode bits", "ptz_port_serial_config");
  }

  port->baud_rate = requested.baud_rate;
  port->data_bits = requested.data_bits;
  port->stop_bits = requested.stop_bits;
  port->flow_control_rtscts = requested.flow_control_rtscts != FALSE;
  port->flow_control_xonxoff = requested.flow_control_xonxoff != FALSE;
  port->termination = termination;
  port->bias = bias;
  port->port_mode = chosen_mode;
  // A parity name that the enumeration does not have keeps the current
  // parity, and is not stored as a parameter.
  gint parity = 0;
  if (ptz_port_serial_parity_value(requested.parity, &parity)) {
    port->parity = parity;
    job->parity_applied = true;
  } else {
    gyrant_log(LOG_WARNING, "%s: No matching \"parity\" found for \"%s\"", "ptz_port_serial_config",
               ptz_port_serial_printable(requested.parity));
  }

  if (ptz_port_serial_apply_line_settings(port, "Port config", PTZPortSerialLineFailure::carry_on) < 0) {
    gyrant_log(LOG_ERR, "%s failed", "ptz_port_serial_config");
    return;
  }

  job->port.reset(PTZ_PORT_SERIAL(g_object_ref(port)));
  g_autoptr(GError) error = nullptr;
  GThread *thread = g_thread_try_new("port_serial", ptz_port_serial_config_set, job.get(), &error);
  if (thread == nullptr) {
    gyrant_log(LOG_ERR, "%s: Failed to start the parameter thread: %s", "ptz_port_serial_config", error->message);
    return;
  }
  // The thread owns the job from here on; dropping our handle detaches it.
  job.release();
  g_thread_unref(thread);
}
