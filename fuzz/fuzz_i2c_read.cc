// The I2C port's read with any bytes the bus returns: the CRC check and the
// text length rule, for any read_size and any caller buffer. The bus is the
// operating-system seam, answering every read message with the input's
// bytes (the rest of the message stays as it was); the interrupt line is a
// simulated line held high, so every read fetches at once.
//
// Input: read_size (16 bits, modulo 300, so that sizes outside the frame
// format come up too), the caller's buffer length (16 bits, modulo 300),
// flags (bit 0: the first transfer fails; bit 1: the second fails too), then
// the bytes of the response.
#include <gyrant-ports/ptz-port-i2c.h>
#include <ugpio/ugpio-sim.h>

#include "fuzz_support.h"
#include "gyrant-os-seam.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>

using namespace gyrant_fuzz;

namespace {

PTZPortI2c *port;
GyrantOsSeam bus;

// What the bus answers in this execution.
const guint8 *response_bytes;
size_t response_length;
int failures_left;
int transfers;

int bus_slave_force(int, unsigned long)
{
  return 0;
}

int bus_rdwr(int, struct i2c_rdwr_ioctl_data *transfer)
{
  transfers++;
  if (failures_left > 0) {
    failures_left--;
    errno = EIO;
    return -1;
  }
  for (guint32 i = 0; i < transfer->nmsgs; i++) {
    i2c_msg &message = transfer->msgs[i];
    if ((message.flags & I2C_M_RD) != 0)
      std::memcpy(message.buf, response_bytes, std::min<size_t>(message.len, response_length));
  }
  return static_cast<int>(transfer->nmsgs);
}

guint8 crc8(const guint8 *data, size_t length)
{
  unsigned crc = 0;
  for (size_t i = 0; i < length; i++) {
    for (int bit = 7; bit >= 0; bit--) {
      const unsigned top = ((crc >> 7) ^ (data[i] >> bit)) & 1u;
      crc = ((crc << 1) & 0xFFu) ^ (top != 0 ? 0x07u : 0u);
    }
  }
  return static_cast<guint8>(crc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  const TempRoot &root = TempRoot::instance();
  root.make_dir("/dev");
  root.write_file("/dev/i2c-0", nullptr, 0);

  bus = *gyrant_os_seam_real();
  bus.i2c_slave_force = bus_slave_force;
  bus.i2c_rdwr = bus_rdwr;
  gyrant_os_seam_set(&bus);

  // Served for the life of the process.
  ugpio_sim_line_t *line = ugpio_sim_line_new("gpio17");
  GYRANT_FUZZ_CHECK(line != nullptr);
  GYRANT_FUZZ_CHECK(ugpio_sim_line_set(line, 1) == 0);

  const std::string device = root.path("/dev/i2c-0");
  PTZPortConfig config = {};
  config.i2c.type = PTZ_PORT_CONFIG_TYPE_I2C;
  config.i2c.device = const_cast<gchar *>(device.c_str());
  config.i2c.address = 0x20;
  config.i2c.irq_pin = const_cast<gchar *>("17");
  config.i2c.max_write_size = 36;
  config.i2c.read_size = 16;
  port = ptz_port_i2c_new();
  PTZ_PORT_GET_CLASS(port)->config(PTZ_PORT(port), &config);
  GYRANT_FUZZ_CHECK(PTZ_PORT_GET_CLASS(port)->open(PTZ_PORT(port)) >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput input(data, size);
  const guint32 read_size = input.u16() % 300;
  const guint length = input.u16() % 300;
  const guint8 flags = input.byte();
  response_bytes = input.rest();
  response_length = input.rest_size();
  failures_left = (flags & 2) != 0 ? 2 : (flags & 1);
  transfers = 0;
  port->read_size = read_size;

  // Exactly the length told, so a byte written past it shows.
  g_autofree guint8 *buffer = static_cast<guint8 *>(g_malloc(MAX(length, 1)));
  std::memset(buffer, 0xA5, MAX(length, 1));
  const gint result = PTZ_PORT_GET_CLASS(port)->read(PTZ_PORT(port), buffer, length, nullptr, 0);

  // The response as the port received it: the input's bytes over zeros.
  guint8 frame[PTZ_PORT_I2C_MAX_READ_SIZE + 1] = {};
  const bool in_format = read_size >= PTZ_PORT_I2C_MIN_READ_SIZE && read_size <= PTZ_PORT_I2C_MAX_READ_SIZE;
  if (in_format)
    std::memcpy(frame, response_bytes, std::min<size_t>(read_size + 1, response_length));

  if (!in_format) {
    GYRANT_FUZZ_CHECK(result == -1 && transfers == 0);
  } else if ((flags & 2) != 0) {
    GYRANT_FUZZ_CHECK(result == -1 && transfers == 2);
  } else if (crc8(frame, read_size) != frame[read_size]) {
    GYRANT_FUZZ_CHECK(result == -1);
  } else {
    size_t text = read_size;
    for (size_t i = 0; i + 1 < read_size; i++) {
      if (frame[i] == 0) {
        text = i + 1;
        break;
      }
    }
    GYRANT_FUZZ_CHECK(result == static_cast<gint>(std::min<size_t>(text, length)));
    GYRANT_FUZZ_CHECK(std::memcmp(buffer, frame, static_cast<size_t>(result)) == 0);
  }
  // Nothing beyond what was returned is written.
  for (guint i = result > 0 ? static_cast<guint>(result) : 0; i < length; i++)
    GYRANT_FUZZ_CHECK(buffer[i] == 0xA5);
  return 0;
}
