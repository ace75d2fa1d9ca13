// The I2C port: PTZ bytes go to a controller on an i2c-dev bus in frames with
// a fixed header and a CRC-8, and its responses are fetched once the
// controller raises its GPIO interrupt line.

#include <gyrant-ports/ptz-port-i2c.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <ugpio/ugpio.h>

#include "gyrant-i2c-port.h"
#include "gyrant-log.h"
#include "gyrant-layout.h"
#include "gyrant-os-seam.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

using gyrant::align_up;

// Hosts share these layouts; they must never move.
static_assert(offsetof(PTZPortI2c, device) == align_up(sizeof(PTZPort), alignof(void *)));
static_assert(offsetof(PTZPortI2c, address) == offsetof(PTZPortI2c, device) + sizeof(void *));
static_assert(offsetof(PTZPortI2c, irq_pin) ==
              align_up(offsetof(PTZPortI2c, address) + sizeof(guint32), alignof(void *)));
static_assert(offsetof(PTZPortI2c, max_write_size) == offsetof(PTZPortI2c, irq_pin) + sizeof(void *));
static_assert(offsetof(PTZPortI2c, read_size) == offsetof(PTZPortI2c, max_write_size) + sizeof(guint32));
static_assert(offsetof(PTZPortI2c, gpio) ==
              align_up(offsetof(PTZPortI2c, read_size) + sizeof(guint32), alignof(void *)));
static_assert(offsetof(PTZPortI2c, irq_poll) == offsetof(PTZPortI2c, gpio) + sizeof(void *));
static_assert(sizeof(struct pollfd) == 8 && offsetof(struct pollfd, events) == 4 &&
              offsetof(struct pollfd, revents) == 6);
static_assert(sizeof(PTZPortI2c) == align_up(offsetof(PTZPortI2c, irq_poll) + sizeof(struct pollfd), alignof(void *)));
static_assert(sizeof(PTZPortI2cClass) == sizeof(PTZPortClass));

namespace {

constexpr guint8 kHeader[] = {0x15, 0x00};
// Address byte, header and CRC.
constexpr guint32 kWriteOverhead = 4;
// An input that signals both edges.
constexpr unsigned int kIrqFlags = UGPIO_FLAG_INPUT | UGPIO_FLAG_EDGE_FALLING | UGPIO_FLAG_EDGE_RISING;
static_assert(kIrqFlags == 13);
constexpr size_t kPinNumberLength = 4;
constexpr size_t kPinNameLength = 20;

constexpr gulong kWriteRetryPauseUs = 10000;
constexpr gulong kFramePauseUs = 500;
constexpr gulong kReadRetryPauseUs = 1000;

// The CRC covers at most 255 bytes: these bound the settings.
static_assert(PTZ_PORT_I2C_MAX_WRITE_SIZE - 1 == 255);
static_assert(PTZ_PORT_I2C_MAX_READ_SIZE + 1 == 255);

GObjectClass *i2c_parent_class = nullptr;

// Shared by every I2C port of the process: a run of failed reopens is
// reported once, and any successful reopen arms the report again. Atomic so
// that ports driven from different threads do not race on it.
std::atomic<int> i2c_reconfigure_warning{1};

// CRC-8 with the polynomial x^8 + x^2 + x + 1, most significant bit first,
// from 0, without a final XOR (the SMBus packet error code).
guint8 crc8(const guint8 *data, guint8 count)
{
  guint8 crc = 0;
  for (guint8 i = 0; i < count; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++)
      crc = static_cast<guint8>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// The write address on the wire: the 7-bit address above a clear bit 0.
guint8 address_byte(const PTZPortI2c *port)
{
  return static_cast<guint8>(port->address << 1);
}

const char *printable(const char *text)
{
  return text != nullptr ? text : "";
}

void set_status(PTZPort *port, guint status)
{
  PTZ_PORT_GET_CLASS(port)->set_port_status(port, status);
}

void release_line(PTZPortI2c *port)
{
  if (port->gpio != nullptr) {
    ugpio_close(port->gpio);
    ugpio_free(port->gpio);
    port->gpio = nullptr;
  }
  port->irq_poll = {-1, 0, 0};
}

// A lower-case copy of at most max_length characters of text.
template <size_t Size> void lower_copy(const char *text, size_t max_length, std::array<char, Size> &copy)
{
  static_assert(Size > 0);
  size_t length = 0;
  while (length < max_length && length < Size - 1 && text[length] != '\0') {
    copy[length] = g_ascii_tolower(text[length]);
    length++;
  }
  copy[length] = '\0';
}

// ------------------------------------------------------------------------
// Interrupt line

// Says, for the open's caller, that the line was to blame and why; the
// errno of the failed call is kept.
void line_failed(PTZPortI2c *port, const char *what, int error)
{
  g_object_set_data_full(G_OBJECT(port), GYRANT_PORT_OPEN_FAILURE,
                         g_strdup_printf("the interrupt line %s %s (%s)", printable(port->irq_pin), what,
                                         error != 0 ? g_strerror(error) : "no reason given"),
                         g_free);
  errno = error;
}

gboolean add_irq_setting(PTZPortI2c *port)
{
  constexpr char kFunction[] = "add_irq_setting";
  const char *pin = printable(port->irq_pin);

  // Only the first characters decide between a number and a name.
  std::array<char, kPinNumberLength + 1> number_text;
  lower_copy(pin, kPinNumberLength, number_text);
  char *parsed_end = nullptr;
  const double parsed = g_ascii_strtod(number_text.data(), &parsed_end);
  const bool by_name = parsed_end < number_text.data() + std::strlen(number_text.data());
  // Four characters make at most 9999 (or an exponent such as "9e99",
  // which names no GPIO).
  const bool usable_number = std::isfinite(parsed) && parsed > -1.0 && parsed < 4294967296.0;
  const int reported_number = std::isfinite(parsed) && std::fabs(parsed) < G_MAXINT ? static_cast<int>(parsed) : 0;

  if (by_name) {
    std::array<char, kPinNameLength + 1> name;
    lower_copy(pin, kPinNameLength, name);
    port->gpio = ugpio_request_one_named(name.data(), kIrqFlags);
  } else if (usable_number) {
    port->gpio = ugpio_request_one(static_cast<unsigned int>(parsed), kIrqFlags, number_text.data());
  }

  // A pin that names no GPIO was not requested at all.
  const int request_errno = port->gpio != nullptr ? 0 : by_name || usable_number ? errno : EINVAL;

  if (std::strlen(pin) > kPinNameLength)
    gyrant_log(LOG_ERR, "%s: Irq pin string length exceeds maximum length", kFunction);
  if (port->gpio == nullptr) {
    gyrant_log(LOG_ERR, "%s: Failed to allocate pin!", kFunction);
    line_failed(port, request_errno == ENOENT ? "is not there" : "cannot be requested", request_errno);
    return FALSE;
  }
  if (ugpio_full_open(port->gpio) == -1) {
    const int open_errno = errno;
    // The handle is released here too: nothing else would free it.
    release_line(port);
    gyrant_log(LOG_ERR, "%s: Failed to open pin fd!", kFunction);
    line_failed(port, "cannot be opened", open_errno);
    return FALSE;
  }
  port->irq_poll = {ugpio_fd(port->gpio), POLLPRI, 0};
  if (ugpio_get_value(port->gpio) < 0) {
    const int read_errno = errno;
    release_line(port);
    gyrant_log(LOG_ERR, "%s: Could not read value from gpio %d", kFunction, reported_number);
    line_failed(port, "cannot be read", read_errno);
    return FALSE;
  }
  return TRUE;
}

// ------------------------------------------------------------------------
// Bus transfers

bool write_size_in_format(guint32 size)
{
  return size >= PTZ_PORT_I2C_MIN_WRITE_SIZE && size <= PTZ_PORT_I2C_MAX_WRITE_SIZE;
}

bool read_size_in_format(guint32 size)
{
  return size >= PTZ_PORT_I2C_MIN_READ_SIZE && size <= PTZ_PORT_I2C_MAX_READ_SIZE;
}

int transfer(int fd, i2c_msg *messages, guint32 count)
{
  i2c_rdwr_ioctl_data data = {messages, count};
  return gyrant_os_seam()->i2c_rdwr(fd, &data);
}

// The caller has checked that max_write_size is in the frame format.
gint i2c_write_limited_size(PTZPortI2c *port, const guint8 *data, guint length)
{
  constexpr char kFunction[] = "i2c_write_limited_size";
  if (length == 0)
    return 0;

  const guint32 capacity = port->max_write_size - kWriteOverhead;
  guint total = 0;
  while (total < length) {
    const guint32 chunk = MIN(capacity, length - total);
    const guint32 current = port->max_write_size;
    const guint32 limit = current > kWriteOverhead ? current - kWriteOverhead : 0;
    if (chunk > limit) {
      gyrant_log(LOG_ERR, "%s:  data size to big: %lu (max: %lu) ", kFunction, static_cast<gulong>(chunk),
                 static_cast<gulong>(limit));
      return -1;
    }

    // The address byte is part of the CRC but not of the message: the bus
    // sends it from the message's address.
    std::array<guint8, PTZ_PORT_I2C_MAX_WRITE_SIZE> frame;
    frame[0] = address_byte(port);
    frame[1] = kHeader[0];
    frame[2] = kHeader[1];
    std::memcpy(frame.data() + 3, data + total, chunk);
    frame[3 + chunk] = crc8(frame.data(), static_cast<guint8>(3 + chunk));

    i2c_msg message = {static_cast<__u16>(port->address), 0, static_cast<__u16>(chunk + 3), frame.data() + 1};
    int done = transfer(port->parent_instance.fd, &message, 1);
    if (done != 1) {
      g_usleep(kWriteRetryPauseUs);
      done = transfer(port->parent_instance.fd, &message, 1);
      if (done != 1) {
        const int saved_errno = errno;
        gyrant_log(LOG_ERR, "%s: Error: %s ", kFunction, g_strerror(saved_errno));
        // The caller names the cause too.
        errno = saved_errno;
        return done < 0 ? done : -1;
      }
    }
    total += chunk;
    g_usleep(kFramePauseUs);
  }
  return static_cast<gint>(total);
}

} // namespace

// ------------------------------------------------------------------------
// PTZPortClass operations

extern "C" {

gint ptz_port_i2c_open_device(PTZPortI2c *port)
{
  constexpr char kFunction[] = "ptz_port_i2c_open_device";
  // Close-on-exec: a program the host starts must not keep the bus open.
  gint fd = port->device != nullptr ? open(port->device, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (fd < 0) {
    const int open_errno = port->device != nullptr ? errno : EINVAL;
    gyrant_log(LOG_ERR, "%s: Could not open i2c socket!", kFunction);
    errno = open_errno;
    return -1;
  }
  if (gyrant_os_seam()->i2c_slave_force(fd, port->address) < 0) {
    const int bind_errno = errno;
    gyrant_log(LOG_ERR, "%s: Setting ioctl for i2c failed", kFunction);
    close_fd(&fd);
    errno = bind_errno;
    return -1;
  }
  if (!add_irq_setting(port)) {
    const int line_errno = errno;
    gyrant_log(LOG_ERR, "%s: Couldn't add irq %s", kFunction, printable(port->irq_pin));
    close_fd(&fd);
    errno = line_errno;
    return -1;
  }
  return fd;
}

gint ptz_port_i2c_open(PTZPort *base)
{
  auto *port = PTZ_PORT_I2C(base);
  // A second open must not leak the descriptor and line it replaces.
  close_fd(&base->fd);
  release_line(port);
  g_object_set_data(G_OBJECT(port), GYRANT_PORT_OPEN_FAILURE, nullptr);

  base->fd = ptz_port_i2c_open_device(port);
  if (base->fd < 0) {
    const int open_errno = errno;
    base->fd = -1;
    gyrant_log(LOG_WARNING, "%s: Failed to open_socket", "ptz_port_i2c_open");
    // Last: the status slot may be a subclass's, with calls of its own.
    set_status(base, ptz_port_protocol_message_status_to_port_status(MESSAGE_STATUS_FAILED));
    errno = open_errno;
    return -1;
  }
  set_status(base, ptz_port_protocol_message_status_to_port_status(MESSAGE_STATUS_OK));
  return base->fd;
}

gint ptz_port_i2c_close(PTZPort *base)
{
  auto *port = PTZ_PORT_I2C(base);
  const gint result = close_fd(&base->fd);
  release_line(port);
  set_status(base, PTZ_PORT_STATUS_CLOSED);
  return result;
}

gint ptz_port_i2c_write(PTZPort *base, const guint8 *data, guint length, gpointer, gint)
{
  auto *port = PTZ_PORT_I2C(base);
  if (length == 0)
    return 0;
  if (!base->locked)
    return -1;
  // Reopening cannot mend a setting, so a refused write ends here.
  if (!write_size_in_format(port->max_write_size)) {
    gyrant_log(LOG_ERR, "%s: max_write_size %u is outside %d to %d", "ptz_port_i2c_write", port->max_write_size,
               PTZ_PORT_I2C_MIN_WRITE_SIZE, PTZ_PORT_I2C_MAX_WRITE_SIZE);
    return -1;
  }

  gint written = i2c_write_limited_size(port, data, length);
  if (written == static_cast<gint>(length))
    return written;

  // Close and open again through the class, so that overrides apply. The
  // error of the failed transfer is what the caller learns, unless the
  // reopen fails.
  const int write_errno = errno;
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(base);
  klass->close(base);
  if (klass->open(base) == -1) {
    const int open_errno = errno;
    int armed = 1;
    if (i2c_reconfigure_warning.compare_exchange_strong(armed, 0))
      gyrant_log(LOG_WARNING, "COM Port not correctly configured");
    errno = open_errno != 0 ? open_errno : write_errno;
    return -1;
  }
  i2c_reconfigure_warning.store(1);
  return i2c_write_limited_size(port, data, length);
}

gint i2c_read(PTZPort *base, guint8 *buffer, guint length, gpointer, gint timeout_ms)
{
  constexpr char kFunction[] = "i2c_read";
  auto *port = PTZ_PORT_I2C(base);
  if (port->gpio == nullptr) {
    gyrant_log(LOG_ERR, "%s: irq %s not allocated", kFunction, printable(port->irq_pin));
    errno = EBADF;
    return -1;
  }
  const guint32 read_size = port->read_size;
  if (!read_size_in_format(read_size)) {
    gyrant_log(LOG_ERR, "%s: read_size %u is outside %d to %d", kFunction, read_size, PTZ_PORT_I2C_MIN_READ_SIZE,
               PTZ_PORT_I2C_MAX_READ_SIZE);
    errno = EINVAL;
    return -1;
  }

  // The controller holds the line high while a response is ready.
  int level = ugpio_get_value(port->gpio);
  bool fetch = level >= 1;
  if (level == 0) {
    port->irq_poll.revents = 0;
    if (poll(&port->irq_poll, 1, timeout_ms) <= 0)
      return 0;
    if ((port->irq_poll.revents & (POLLIN | POLLPRI)) != 0)
      fetch = ugpio_get_value(port->gpio) >= 1;
    else
      fetch = true;
  }
  if (!fetch)
    return 0;

  const guint8 address = address_byte(port);
  const guint8 request_crc_input[] = {address, kHeader[0], kHeader[1]};
  guint8 request[] = {kHeader[0], kHeader[1], crc8(request_crc_input, sizeof request_crc_input)};
  std::array<guint8, PTZ_PORT_I2C_MAX_READ_SIZE + 1> response{};
  i2c_msg messages[] = {
      {static_cast<__u16>(port->address), 0, sizeof request, request},
      {static_cast<__u16>(port->address), I2C_M_RD, static_cast<__u16>(read_size + 1), response.data()},
  };
  if (transfer(base->fd, messages, 2) != 2) {
    g_usleep(kReadRetryPauseUs);
    gyrant_log(LOG_ERR, "%s: Failed to read, retrying..", kFunction);
    if (transfer(base->fd, messages, 2) != 2) {
      const int saved_errno = errno;
      gyrant_log(LOG_ERR, "%s: Failed to read, remote error cause: %s", kFunction, g_strerror(saved_errno));
      errno = saved_errno;
      return -1;
    }
  }

  // A wrong check byte fails the read with EBADMSG, the kernel's error for
  // a wrong SMBus packet error code.
  if (crc8(response.data(), static_cast<guint8>(read_size)) != response[read_size]) {
    gyrant_log(LOG_ERR, "%s: CRC NOK!", kFunction);
    errno = EBADMSG;
    return -1;
  }

  // The response is text: up to and with its first zero byte, or all of it.
  guint text_length = read_size;
  for (guint i = 0; i + 1 < read_size; i++) {
    if (response[i] == 0) {
      text_length = i + 1;
      break;
    }
  }
  const guint copied = MIN(text_length, length);
  if (copied > 0)
    std::memcpy(buffer, response.data(), copied);
  return static_cast<gint>(copied);
}

void ptz_port_i2c_config(PTZPort *base, PTZPortConfig *config)
{
  g_assert(base != NULL);
  if (config == nullptr || config->type != PTZ_PORT_CONFIG_TYPE_I2C)
    return;
  auto *port = PTZ_PORT_I2C(base);
  const PTZPortConfigI2c &record = config->i2c;
  // Copies first: the record may hold the port's own strings.
  gchar *device = g_strdup(record.device);
  gchar *irq_pin = g_strdup(record.irq_pin);
  g_free(port->device);
  g_free(port->irq_pin);
  port->device = device;
  port->irq_pin = irq_pin;
  port->address = record.address;
  port->max_write_size = record.max_write_size;
  port->read_size = record.read_size;
}

} // extern "C"

// ------------------------------------------------------------------------
// Type

namespace {

void i2c_class_init(gpointer klass, gpointer)
{
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *port_class = static_cast<PTZPortClass *>(klass);

  i2c_parent_class = static_cast<GObjectClass *>(g_type_class_peek_parent(klass));
  object_class->finalize = ptz_port_i2c_finalize;

  port_class->open = ptz_port_i2c_open;
  port_class->close = ptz_port_i2c_close;
  port_class->read = i2c_read;
  port_class->write = ptz_port_i2c_write;
  port_class->config = ptz_port_i2c_config;
}

void i2c_instance_init(GTypeInstance *instance, gpointer)
{
  auto *port = reinterpret_cast<PTZPortI2c *>(instance);
  port->irq_poll = {-1, 0, 0};
}

} // namespace

extern "C" GType ptz_port_i2c_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type = g_type_register_static_simple(ptz_port_get_type(), g_intern_static_string("PTZPortI2c"),
                                               sizeof(PTZPortI2cClass), i2c_class_init, sizeof(PTZPortI2c),
                                               i2c_instance_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" PTZPortI2c *ptz_port_i2c_new(void)
{
  return PTZ_PORT_I2C(g_object_new(PTZ_TYPE_PORT_I2C, nullptr));
}

extern "C" void ptz_port_i2c_finalize(GObject *object)
{
  auto *port = PTZ_PORT_I2C(object);
  g_clear_pointer(&port->device, g_free);
  g_clear_pointer(&port->irq_pin, g_free);
  release_line(port);
  // A port dropped while open must not keep the bus device open for the
  // rest of the process's life.
  close_fd(&port->parent_instance.fd);
  i2c_parent_class->finalize(object);
}
