// Line settings of an open serial device: speed (from the baud-rate
// table), character size, stop bits, parity and flow control, turned into
// its terminal attributes; and their application together with the port
// mode, for open, config and the property setter. The port's operations
// (ptz-port-serial-io.cc) call in here, never the other way.

#include "gyrant-os-seam.h"
#include "gyrant-termios-speed.h"
#include "ptz-port-serial-modes.h"
#include "ptz-port-serial-private.h"

#include <gyrant-log.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// A tty being set up by another opener may answer the attribute read with
// EAGAIN for a short while.
constexpr int kAttributeReadAttempts = 10;
constexpr long kAttributeReadPauseNs = 50L * 1000 * 1000;

bool is_full_duplex(gint port_mode)
{
  const auto *traits = gyrant_serial::port_mode_traits(port_mode);
  return traits != nullptr && traits->full_duplex;
}

bool allows_rtscts(gint port_mode)
{
  const auto *traits = gyrant_serial::port_mode_traits(port_mode);
  return traits != nullptr && traits->rtscts;
}

int read_attributes(gint fd, struct termios *attributes)
{
  int result = -1;
  for (int attempt = 1; attempt <= kAttributeReadAttempts; attempt++) {
    result = termios_get_attr(fd, attributes);
    if (result == 0 || errno != EAGAIN || attempt == kAttributeReadAttempts)
      break;
    struct timespec pause = {0, kAttributeReadPauseNs};
    nanosleep(&pause, nullptr);
  }
  if (result != 0) {
    int error = errno;
    gyrant_log(LOG_ERR, "%s: tcgetattr() failed, error: %s[%d]", "ptz_port_serial_set_config", g_strerror(error),
               error);
  }
  return result;
}

void log_baudrate_failure(const char *format, guint32 speed)
{
  gyrant_log(LOG_ERR, format, "ptz_port_serial_set_baudrate", static_cast<gint>(speed));
  gyrant_log(LOG_ERR, "Failed to set baud rate");
}

// A rate that the C library cannot express fails like a refused speed.
int set_speed(struct termios *attributes, guint32 speed)
{
  speed_t library_speed = 0;
  bool mapped = gyrant_termios_speed_from_rate(speed, &library_speed);
  if (!mapped || cfsetispeed(attributes, library_speed) != 0) {
    log_baudrate_failure("%s: setting input baud rate (enum value = %d) failed", speed);
    return -1;
  }
  if (cfsetospeed(attributes, library_speed) != 0) {
    log_baudrate_failure("%s: setting output baud rate (enum value = %d) failed", speed);
    return -1;
  }
  return 0;
}

void set_data_bits(struct termios *attributes, gint data_bits)
{
  attributes->c_cflag &= ~CSIZE;
  if (data_bits == 7)
    attributes->c_cflag |= CS7;
  else if (data_bits == 8)
    attributes->c_cflag |= CS8;
  else
    gyrant_log(LOG_WARNING, "%s: No matching \"data_bits\" found for \"%d\"", "ptz_port_serial_set_databits",
               data_bits);
}

void set_stop_bits(struct termios *attributes, gint stop_bits)
{
  if (stop_bits == 1)
    attributes->c_cflag &= ~CSTOPB;
  else if (stop_bits == 2)
    attributes->c_cflag |= CSTOPB;
  else
    gyrant_log(LOG_WARNING, "%s: No matching \"stop_bits\" found for \"%d\"", "ptz_port_serial_set_stopbits",
               stop_bits);
}

void set_parity(struct termios *attributes, gint parity)
{
  const auto *traits = gyrant_serial::parity_traits(parity);
  if (traits == nullptr) {
    gyrant_log(LOG_WARNING, "%s: No matching \"parity\" found for \"(enum)%d\"", "ptz_port_serial_set_parity", parity);
    return;
  }
  attributes->c_cflag = (attributes->c_cflag & ~gyrant_serial::kParityCflagMask) | traits->cflag_bits;
}

void set_rtscts(struct termios *attributes, gboolean rtscts, gint port_mode)
{
  attributes->c_cflag &= ~CRTSCTS;
  if (!rtscts)
    return;
  if (allows_rtscts(port_mode))
    attributes->c_cflag |= CRTSCTS;
  else
    gyrant_log(LOG_WARNING, "%s: RTS/CTS flow control not possible (requires a RS232 port)",
               "ptz_port_serial_set_rtscts");
}

void set_xonxoff(struct termios *attributes, gboolean xonxoff, gint port_mode)
{
  attributes->c_iflag &= ~(IXON | IXOFF);
  if (!xonxoff)
    return;
  if (is_full_duplex(port_mode))
    attributes->c_iflag |= IXON | IXOFF;
  else
    gyrant_log(LOG_WARNING,
               "%s: XON/XOFF flow control not possible without a full duplex port (RS232, RS585_4_WIRE or "
               "RS422_2_4_WIRE)",
               "ptz_port_serial_set_xonxoff");
}

} // namespace

extern "C" guint32 ptz_port_serial_get_baudrate(gint baud_rate, gboolean *found)
{
  for (const auto &entry : gyrant_serial::kBaudRates) {
    if (entry.rate == baud_rate) {
      *found = TRUE;
      return entry.speed;
    }
  }
  gyrant_log(LOG_WARNING, "%s: No matching baudrate found for \"%d\".", "ptz_port_serial_get_baudrate", baud_rate);
  *found = FALSE;
  return 0;
}

extern "C" int termios_get_attr(int fd, struct termios *attributes)
{
  return gyrant_os_seam()->tcgetattr(fd, attributes);
}

extern "C" void termios_reset(struct termios *attributes)
{
  cfmakeraw(attributes);
}

extern "C" int termios_set_attr(int fd, const struct termios *attributes)
{
  return gyrant_os_seam()->tcsetattr(fd, TCSANOW, attributes);
}

extern "C" gint ptz_port_serial_set_config(gint fd, guint32 speed, gboolean speed_valid, gint data_bits, gint stop_bits,
                                           gint parity, gboolean rtscts, gboolean xonxoff, gint port_mode)
{
  if (fd < 0)
    return 0;

  struct termios attributes;
  std::memset(&attributes, 0, sizeof attributes);
  int read_result = read_attributes(fd, &attributes);
  if (read_result != 0)
    return read_result;

  termios_reset(&attributes);

  int result = 0;
  if (speed_valid)
    result = set_speed(&attributes, speed);
  set_data_bits(&attributes, data_bits);
  set_stop_bits(&attributes, stop_bits);
  set_parity(&attributes, parity);
  set_rtscts(&attributes, rtscts, port_mode);
  set_xonxoff(&attributes, xonxoff, port_mode);

  if (termios_set_attr(fd, &attributes) != 0) {
    gyrant_log(LOG_ERR, "%s: tcsetattr() failed", "ptz_port_serial_set_config");
    return -1;
  }
  return result;
}

gint ptz_port_serial_apply_line_settings(PTZPortSerial *port, const gchar *label, PTZPortSerialLineFailure on_failure)
{
  const gint fd = PTZ_PORT(port)->fd;
  gboolean speed_valid = FALSE;
  guint32 speed = ptz_port_serial_get_baudrate(port->baud_rate, &speed_valid);
  gint result = ptz_port_serial_set_config(fd, speed, speed_valid, port->data_bits, port->stop_bits, port->parity,
                                           port->flow_control_rtscts, port->flow_control_xonxoff, port->port_mode);
  if (result < 0 && on_failure == PTZPortSerialLineFailure::stop)
    return result;
  // The RS-485 setup after a failure has its own error (ENOTTY on a UART
  // without RS-485), which must not take the failure's place.
  const int line_errno = errno;
  ptz_port_serial_set_port_mode_generic(fd, port->port_mode, port->device, port->port_index);
  if (port->is_open)
    ptz_port_serial_log_settings(port->port_mode, port->device, port->baud_rate, port->data_bits, port->stop_bits,
                                 port->parity, label);
  if (result < 0)
    errno = line_errno;
  return result;
}
