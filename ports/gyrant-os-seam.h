/* The operating-system calls that tests cannot make real on pseudo-terminals
 * and sockets: terminal attributes, the RS-485 ioctl and the i2c-dev calls.
 * Production code calls the C library and the kernel through this table;
 * tests install a table of their own (and may call through to the real one
 * returned by gyrant_os_seam_real()).
 *
 * The installed library holds no way to replace the table: gyrant_os_seam()
 * asks gyrant_os_seam_test_table(), which only the test hook library
 * (gyrant_os_seam_hook, never installed) defines, and which a program that
 * links the hook exports to the libraries it loads. */
#ifndef GYRANT_OS_SEAM_H
#define GYRANT_OS_SEAM_H

#include <linux/serial.h>
#include <termios.h>

#include <gyrant-ports/gyrant-export.h>

GYRANT_BEGIN_DECLS

struct i2c_rdwr_ioctl_data;

typedef struct {
  int (*tcgetattr)(int fd, struct termios *attributes);
  int (*tcsetattr)(int fd, int optional_actions, const struct termios *attributes);
  int (*set_rs485)(int fd, struct serial_rs485 *rs485);          /* TIOCSRS485 */
  int (*i2c_slave_force)(int fd, unsigned long address);         /* I2C_SLAVE_FORCE */
  int (*i2c_rdwr)(int fd, struct i2c_rdwr_ioctl_data *transfer); /* I2C_RDWR */
} GyrantOsSeam;

/* The table in force. */
const GyrantOsSeam *gyrant_os_seam(void);
/* The production table. */
const GyrantOsSeam *gyrant_os_seam_real(void);

/* Test hook library only: installs a table (null restores the production
 * one), and gives the installed table, or null for the production one. */
void gyrant_os_seam_set(const GyrantOsSeam *seam);
GYRANT_VISIBLE const GyrantOsSeam *gyrant_os_seam_test_table(void) __attribute__((weak));

GYRANT_END_DECLS

#endif /* GYRANT_OS_SEAM_H */
