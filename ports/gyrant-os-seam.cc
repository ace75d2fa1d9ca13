// The production side of the operating-system seam.

#include "gyrant-os-seam.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

namespace {

int real_tcgetattr(int fd, struct termios *attributes)
{
  return ::tcgetattr(fd, attributes);
}

int real_tcsetattr(int fd, int optional_actions, const struct termios *attributes)
{
  return ::tcsetattr(fd, optional_actions, attributes);
}

int real_set_rs485(int fd, struct serial_rs485 *rs485)
{
  return ::ioctl(fd, TIOCSRS485, rs485);
}

int real_i2c_slave_force(int fd, unsigned long address)
{
  return ::ioctl(fd, I2C_SLAVE_FORCE, address);
}

int real_i2c_rdwr(int fd, struct i2c_rdwr_ioctl_data *transfer)
{
  return ::ioctl(fd, I2C_RDWR, transfer);
}

constexpr GyrantOsSeam real_seam = {
    real_tcgetattr, real_tcsetattr, real_set_rs485, real_i2c_slave_force, real_i2c_rdwr,
};

} // namespace

extern "C" const GyrantOsSeam *gyrant_os_seam(void)
{
  // Defined only in a program that links the test hook library.
  if (gyrant_os_seam_test_table != nullptr) {
    const GyrantOsSeam *installed = gyrant_os_seam_test_table();
    if (installed != nullptr)
      return installed;
  }
  return &real_seam;
}

extern "C" const GyrantOsSeam *gyrant_os_seam_real(void)
{
  return &real_seam;
}
