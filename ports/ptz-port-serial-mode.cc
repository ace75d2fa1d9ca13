// Putting a port mode into effect: the mode bits of the transceiver (set by
// the mode-bits program), the kernel's RS-485 setup of the open device, and
// the one line that sums up a port's settings.

#include "gyrant-os-seam.h"
#include "ptz-port-serial-modes.h"
#include "ptz-port-serial-private.h"

#include <gyrant-log.h>
#include <gyrant-sysroot.h>

#include <cerrno>
#include <cstring>

namespace {

// Passed as the argument's characters when a bit is not given: there is no
// shell to take the apostrophes away.
constexpr const char *kNotGiven = "''";

const char *bit_argument(const gchar *value)
{
  return value != nullptr && value[0] != '\0' ? value : kNotGiven;
}

// The polarity of a port without an entry, and of an index outside the
// range that the hardware description covers, is "RTS after send": the
// same as an entry that does not set "RS485RTS_Active_High".
bool rs485_rts_active_high(gint port_index)
{
  if (port_index < 0 || port_index > 3) {
    gyrant_log(LOG_ERR, "%s: Serial port index(%d) out of range ([0..3]).", "ptz_port_serial_RS485_RTS_active_high",
               port_index);
    return false;
  }
  const PTZPortSerialConf *conf = ptz_port_serial_conf_get(port_index);
  return conf != nullptr && conf->rs485_rts_active_high;
}

} // namespace

extern "C" gboolean ptz_port_serial_set_mode_bits(gint port_index, const gchar *mode, const gchar *bias,
                                                  const gchar *termination)
{
  if (bias == NULL) {
    g_return_val_if_fail(termination == NULL, FALSE);
  }

  char index_text[16];
  g_snprintf(index_text, sizeof index_text, "%d", port_index);
  g_autofree gchar *program = gyrant_sysroot_path(GYRANT_PATH_SERIAL_SETUP);
  const gchar *argv[] = {program, "set", index_text, mode, bit_argument(bias), bit_argument(termination), nullptr};

  // Run directly, never through a shell or the search path.
  constexpr auto flags = static_cast<GSpawnFlags>(G_SPAWN_DEFAULT | G_SPAWN_STDIN_FROM_DEV_NULL |
                                                  G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  gint wait_status = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, flags, nullptr, nullptr, nullptr, nullptr,
                    &wait_status, &error) ||
      !g_spawn_check_wait_status(wait_status, &error)) {
    gyrant_log(LOG_ERR, "%s: g_spawn_sync command failed: %s", "ptz_port_serial_set_mode_bits",
               error != nullptr ? error->message : "unknown error");
    return FALSE;
  }
  return TRUE;
}

extern "C" gboolean ptz_port_serial_set_mode_bits_from_self(PTZPortSerial *port)
{
  const gchar *mode = ptz_port_serial_port_mode_name(port->port_mode);
  if (mode == nullptr) {
    gyrant_log(LOG_ERR, "%s: Unknown port mode value '%d' received.", "ptz_port_serial_set_mode_bits_from_self",
               port->port_mode);
    return FALSE;
  }
  return ptz_port_serial_set_mode_bits(port->port_index, mode, port->bias ? "yes" : "no",
                                       port->termination ? "yes" : "no");
}

extern "C" void ptz_port_serial_set_port_mode_generic(gint fd, gint port_mode, const gchar *device, gint port_index)
{
  if (port_mode == 0 || fd < 0)
    return;

  struct serial_rs485 rs485;
  std::memset(&rs485, 0, sizeof rs485);
  // RS-232 and any value that names no mode turn the RS-485 mode off.
  const auto *traits = gyrant_serial::port_mode_traits(port_mode);
  if (traits != nullptr && traits->rs485) {
    rs485.flags = SER_RS485_ENABLED | traits->rs485_flags;
    rs485.flags |= rs485_rts_active_high(port_index) ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND;
  }

  if (gyrant_os_seam()->set_rs485(fd, &rs485) != 0) {
    int error = errno;
    if (error == ENOTTY)
      gyrant_log(LOG_INFO, "%s: TIOCSRS485 ioctl not supported for \"%s\": %d", "ptz_port_serial_set_port_mode_generic",
                 ptz_port_serial_printable(device), error);
    else
      gyrant_log(LOG_ERR, "%s: Setting TIOCSRS485 ioctl failed for \"%s\": %d", "ptz_port_serial_set_port_mode_generic",
                 ptz_port_serial_printable(device), error);
  }
}

extern "C" void ptz_port_serial_log_settings(gint port_mode, const gchar *device, gint baud_rate, gint data_bits,
                                             gint stop_bits, gint parity, const gchar *label)
{
  char parity_letter = '?';
  if (const auto *traits = gyrant_serial::parity_traits(parity))
    parity_letter = traits->log_letter;
  else
    gyrant_log(LOG_WARNING, "%s: No matching \"parity\" found for \"(enum)%d\"", "ptz_port_serial_log_settings",
               parity);

  const char *mode_label = "?";
  if (const auto *traits = gyrant_serial::port_mode_traits(port_mode))
    mode_label = traits->log_label;
  else
    gyrant_log(LOG_WARNING, "%s: No matching \"port mode\" found for \"(enum)%d\"", "ptz_port_serial_log_settings",
               port_mode);

  gyrant_log(LOG_INFO, "%s \"%s\", %d baud, %d%c%d in \"%s\" mode.", ptz_port_serial_printable(label),
             ptz_port_serial_printable(device), baud_rate, data_bits, parity_letter, stop_bits, mode_label);
}
