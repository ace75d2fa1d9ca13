#include "i2c_test_support.h"

#include <sys/syscall.h>

#include <fstream>

namespace gyrant_test {

bool thread_in_poll(pid_t tid)
{
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(syscall_file >> number))
    return false;
#ifdef SYS_poll
  if (number == SYS_poll)
    return true;
#endif
  // Some architectures (aarch64) have only ppoll.
  return number == SYS_ppoll;
}

void I2cPortTest::SetUp()
{
  root_.write_file(kDevice, "");
  line_.reset(ugpio_sim_line_new("gpio17"));
  ASSERT_NE(line_, nullptr);
  port_.reset(ptz_port_i2c_new());
  ASSERT_NE(port_, nullptr);
}

void I2cPortTest::TearDown()
{
  port_.reset();
}

void I2cPortTest::configure(const char *irq_pin, guint32 max_write_size, guint32 read_size)
{
  // The record points into this string, which lives only until configure() returns.
  const std::string device = root_.path(kDevice);
  PTZPortConfig config = {};
  config.i2c.type = PTZ_PORT_CONFIG_TYPE_I2C;
  config.i2c.device = const_cast<gchar *>(device.c_str());
  config.i2c.address = kAddress;
  config.i2c.irq_pin = const_cast<gchar *>(irq_pin);
  config.i2c.max_write_size = max_write_size;
  config.i2c.read_size = read_size;
  klass()->config(base(), &config);
}

void I2cPortTest::ready(int level, guint32 max_write_size, guint32 read_size)
{
  ASSERT_EQ(ugpio_sim_line_set(line_.get(), level), 0);
  configure("17", max_write_size, read_size);
  ASSERT_GE(open_port(), 0);
  lock();
  bus_.clear();
  logs_.clear();
}

} // namespace gyrant_test
