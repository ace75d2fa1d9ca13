// Open, close, read, write and config of the serial port on pseudo-terminals.

#include "serial_test_support.h"

#include <ptz-port-serial-private.h>

#include <gyrant-owned-fd.h>

#include <gyrant-ports/ptz-port-config.h>
#include <emulation.h>
#include <fake_os_seam.h>
#include <log_capture.h>
#include <deadline.h>
#include <pty_pair.h>
#include <temp_sysroot.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

using gyrant_test::FakeOsSeam;
using gyrant_test::LogCapture;
using gyrant_test::PtyPair;
using gyrant_test::TempSysroot;
using serial_test::FinalizeWatch;
using serial_test::parameter;
using serial_test::PortEntry;

namespace {

// Runs open, close, read, write and config of a serial port against a pseudo-terminal and checks
// the line settings, log, callbacks and stored parameters that result. SetUp() writes and loads a
// hardware table, then builds a port by hand with RS485 at 9600 baud, 8N1. Derived fixtures vary
// this by overriding hardware() and port_index(). Config changes the port's fields before it
// returns, but a background thread holding its own reference stores the parameters, so a test has
// to wait for that thread before reading them.
class SerialIo : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Both arguments come from virtual functions. The call sits here and not in the constructor,
    // because during base construction the overrides of derived fixtures would not be reached.
    make_port(hardware(), port_index());
  }
  void TearDown() override
  {
    // Many tests leave the port open. The descriptor is closed directly, without going through the
    // port's close method, and a port that a test has already dropped is null here.
    if (port_ != nullptr && PTZ_PORT(port_)->fd >= 0)
      close(PTZ_PORT(port_)->fd);
    g_clear_object(&port_);
  }

  // The hardware table is loaded once per process, as in production.
  virtual std::vector<PortEntry> hardware() const
  {
    // The flags not named keep the PortEntry defaults, where only rs485_2w is true. Unless a
    // derived fixture says otherwise, the port can do two-wire RS485 and has no flow control, bias
    // or termination.
    return {{.device = pty_.slave_path()}};
  }
  virtual int port_index() const
  {
    return 0;
  }

  void make_port(const std::vector<PortEntry> &hardware, int port_index)
  {
    serial_test::write_hardware(sysroot_, hardware);
    ptz_port_serial_load_conf();
    // The port gets the pseudo-terminal as its device whatever the hardware table names. The table
    // supplies the capabilities, looked up by port index.
    port_ = serial_test::bare_port(port_index, pty_.slave_path().c_str());
    port_->port_mode = PTZ_PORT_MODE_RS485;
    port_->baud_rate = 9600;
    port_->data_bits = 8;
    port_->stop_bits = 1;
    port_->parity = PTZ_PARITY_NONE;
    serial_test::count_callbacks(port_, &callbacks_);
    // Loading a table with a missing group logs a warning. Clearing here lets tests compare the
    // whole log with just the lines of the calls they make.
    log_.clear();
  }
  PTZPortClass *klass() const
  {
    return PTZ_PORT_GET_CLASS(port_);
  }
  PTZPort *base() const
  {
    return PTZ_PORT(port_);
  }

  // A config record; the strings are the caller's and must outlive it.
  static PTZPortConfigSerial serial_config(const char *mode, gint baud_rate, const char *parity = "None")
  {
    // Zeroing the record leaves flow control, bias and termination FALSE, so a test sets just the
    // fields it is about. The casts are needed because the record's string fields are not const,
    // even though literals are passed in.
    PTZPortConfigSerial config = {};
    config.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
    config.port_mode = const_cast<gchar *>(mode);
    config.baud_rate = baud_rate;
    config.data_bits = 8;
    config.stop_bits = 1;
    config.parity = const_cast<gchar *>(parity);
    return config;
  }
  void config(PTZPortConfigSerial &record)
  {
    // The port tells the kinds of record apart by their type field, which is why a serial record
    // can be passed as the general type. A record with another type is ignored.
    klass()->config(base(), reinterpret_cast<PTZPortConfig *>(&record));
  }
  // The parameter-writing thread has ended once only the test holds the port.
  bool wait_for_thread() const
  {
    // The count is 2 or more while threads still hold the port and falls back to 1 when the last
    // one ends. It is also 1 if config started no thread, so a true result alone does not prove
    // that anything was stored.
    return serial_test::wait_until([this] { return G_OBJECT(port_)->ref_count == 1; });
  }
  // The rate is the one set in the port, even if the line could not take it. The framing is data
  // bits, parity letter and stop bits, so 8 bits, odd parity and 2 stop bits give "8O2".
  std::string open_line(const char *mode_label, int baud_rate, const char *framing) const
  {
    return "Open \"" + pty_.slave_path() + "\", " + std::to_string(baud_rate) + " baud, " + framing + " in \"" +
           mode_label + "\" mode.";
  }
  // A pseudo-terminal has no RS-485 support and answers the ioctl with ENOTTY. The port logs this
  // and carries on, so the line shows up in the log of a successful RS485 open too.
  std::string not_supported_line() const
  {
    return "ptz_port_serial_set_port_mode_generic: TIOCSRS485 ioctl not supported for \"" + pty_.slave_path() +
           "\": " + std::to_string(ENOTTY);
  }

  TempSysroot sysroot_;
  PtyPair pty_;
  FakeOsSeam seam_;
  LogCapture log_;
  PTZPortSerial *port_ = nullptr;
  serial_test::CallbackCount callbacks_;
};

// ------------------------------------------------------------------------
// Baud-rate table

TEST(SerialBaudRates, EveryRateOfTheTableIsFoundWithItsNumericSpeed)
{
  LogCapture log;
  for (gint rate : {9600, 2400, 115200, 230400, 460800, 921600, 57600, 38400, 19200, 4800, 1200, 600, 300}) {
    // The flag starts with the opposite of the expected result, here and in the next test, so a
    // lookup that never writes it fails.
    gboolean found = FALSE;
    EXPECT_EQ(ptz_port_serial_get_baudrate(rate, &found), static_cast<guint32>(rate));
    EXPECT_TRUE(found) << rate;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(SerialBaudRates, OtherRatesAreNotFound)
{
  LogCapture log;
  for (gint rate : {14400, 0, -9600, 110, 1000000}) {
    // Each rate logs its own warning, so the log is emptied per round to keep the comparison to
    // one line.
    log.clear();
    gboolean found = TRUE;
    EXPECT_EQ(ptz_port_serial_get_baudrate(rate, &found), 0u);
    EXPECT_FALSE(found);
    std::string expected =
        "ptz_port_serial_get_baudrate: No matching baudrate found for \"" + std::to_string(rate) + "\".";
    EXPECT_EQ(log.texts(), std::vector<std::string>{expected});
    EXPECT_EQ(log.count(LOG_WARNING, expected), 1u);
  }
}

// ------------------------------------------------------------------------
// Open and close

TEST_F(SerialIo, OpenAppliesEverySettingNonBlockingAndNotifies)
{
  if (const std::string lacking = gyrant_test::lacking_rs485_enotty(); !lacking.empty())
    GTEST_SKIP() << lacking;
  port_->baud_rate = 115200;
  port_->stop_bits = 2;
  port_->parity = PTZ_PARITY_ODD;
  gint fd = klass()->open(base());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(base()->fd, fd);
  EXPECT_TRUE(port_->is_open);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(pty_.slave_speed(), 115200u);
  EXPECT_NE(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  EXPECT_NE(seam_.last_tcsetattr()->c_cflag & PARENB, 0u);
  EXPECT_EQ(seam_.rs485_calls(), 1);
  EXPECT_EQ(callbacks_.opened, 1);
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{not_supported_line(), open_line("RS485", 115200, "8O2")}));
  EXPECT_EQ(log_.count(LOG_INFO, open_line("RS485", 115200, "8O2")), 1u);

  EXPECT_EQ(klass()->close(base()), 0);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_FALSE(port_->is_open);
  EXPECT_EQ(callbacks_.closed, 1);
}

// A program that the host starts does not get the line: the descriptor is
// close-on-exec, and a child run with every inherited descriptor left open
// does not find it.
TEST_F(SerialIo, OpenLineIsNotHandedToAProgramTheHostStarts)
{
  gint fd = klass()->open(base());
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  const std::string check = "[ -e /proc/self/fd/" + std::to_string(fd) + " ]";
  const char *argv[] = {"sh", "-c", check.c_str(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the child holds descriptor " << fd;
  klass()->close(base());
}

TEST_F(SerialIo, PrivateOpenDoesNotNotify)
{
  // The private function opens the device, applies the settings and sets is_open. The notification
  // is added by the class method around it, so code that calls this one directly has to notify by
  // itself if it needs to.
  ASSERT_GE(ptz_port_serial_open_private(port_), 0);
  EXPECT_EQ(callbacks_.opened, 0);
  EXPECT_TRUE(port_->is_open);
}

TEST_F(SerialIo, OpenWithoutDeviceFailsSilently)
{
  // A port without a device path is treated as having nothing to open: the result is -1 but the
  // log stays empty, unlike a path that cannot be opened.
  g_clear_pointer(&port_->device, g_free);
  EXPECT_EQ(klass()->open(base()), -1);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_FALSE(port_->is_open);
  EXPECT_EQ(callbacks_.opened, 0);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SerialIo, OpenOfAMissingDeviceIsLogged)
{
  g_free(port_->device);
  port_->device = g_strdup("/nonexistent/ttyS9");
  EXPECT_EQ(klass()->open(base()), -1);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_FALSE(port_->is_open);
  EXPECT_EQ(callbacks_.opened, 0);
  EXPECT_EQ(log_.texts(),
            std::vector<std::string>{"ptz_port_serial_open_device: Open device \"/nonexistent/ttyS9\" failed."});
  EXPECT_EQ(log_.count(LOG_ERR, "ptz_port_serial_open_device: Open device \"/nonexistent/ttyS9\" failed."), 1u);
}

TEST_F(SerialIo, RateOutsideTheTableKeepsTheLineSpeed)
{
  // The line is put at 4800 first, a speed that neither the port's 9600 nor the requested 14400
  // would give. Finding 4800 afterwards proves that open left the speed alone, while the stop bits
  // show that the other settings were still applied.
  struct termios start = pty_.slave_attributes();
  cfsetispeed(&start, B4800);
  cfsetospeed(&start, B4800);
  pty_.set_slave_attributes(start);
  port_->baud_rate = 14400;
  port_->stop_bits = 2;
  ASSERT_GE(klass()->open(base()), 0);
  EXPECT_EQ(pty_.slave_speed(), 4800u);
  EXPECT_NE(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_get_baudrate: No matching baudrate found for \"14400\"."), 1u);
  EXPECT_EQ(log_.count(LOG_INFO, open_line("RS485", 14400, "8N2")), 1u);
}

TEST_F(SerialIo, LineSettingFailureClosesTheNewDescriptor)
{
  if (const std::string lacking = gyrant_test::lacking_rs485_enotty(); !lacking.empty())
    GTEST_SKIP() << lacking;
  seam_.fail_tcsetattr(EIO);
  EXPECT_EQ(klass()->open(base()), -1);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_EQ(callbacks_.opened, 0);
  // The RS-485 setup and the settings line still ran.
  EXPECT_EQ(seam_.rs485_calls(), 1);
  std::string failed =
      "ptz_port_serial_open_private: Set serial port configuration for device \"" + pty_.slave_path() + "\" failed.";
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"ptz_port_serial_set_config: tcsetattr() failed",
                                                    not_supported_line(), open_line("RS485", 9600, "8N1"), failed}));
  EXPECT_EQ(log_.count(LOG_ERR, failed), 1u);
  // is_open stays set until the next close.
  EXPECT_TRUE(port_->is_open);
  EXPECT_EQ(klass()->close(base()), 0);
  EXPECT_FALSE(port_->is_open);
}

// A failed open leaves its cause in errno for the caller (the port manager
// logs it), however much runs between the failure and the return: here
// every log line leaves EDOM behind, as a logging path whose own calls
// fail would, and the RS-485 setup after a line-setting failure fails with
// an error of its own.
TEST_F(SerialIo, AFailedOpenLeavesItsCauseInErrno)
{
  enum class Failure { missing_device, tcgetattr, tcsetattr, held };
  struct Case {
    const char *name;
    Failure failure;
    int cause;
  };
  const Case cases[] = {
      {"missing device", Failure::missing_device, ENOENT},
      {"tcgetattr fails", Failure::tcgetattr, EIO},
      {"tcsetattr fails", Failure::tcsetattr, ENXIO},
      {"line held by another opener", Failure::held, EWOULDBLOCK},
  };
  const std::string device = port_->device;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_free(port_->device);
    port_->device = g_strdup(c.failure == Failure::missing_device ? "/nonexistent/ttyS9" : device.c_str());
    seam_.script_rs485(ENOTTY);
    seam_.fail_tcgetattr(c.failure == Failure::tcgetattr ? EIO : 0);
    seam_.fail_tcsetattr(c.failure == Failure::tcsetattr ? ENXIO : 0);
    PTZPortSerial *holder = nullptr;
    if (c.failure == Failure::held) {
      holder = serial_test::bare_port(0, device.c_str());
      ASSERT_GE(PTZ_PORT_GET_CLASS(holder)->open(PTZ_PORT(holder)), 0);
    }
    log_.clear();
    log_.set_errno_after_each_line(EDOM);
    errno = 0;
    EXPECT_EQ(klass()->open(base()), -1);
    const int error = errno;
    log_.set_errno_after_each_line(0);
    EXPECT_EQ(error, c.cause) << g_strerror(error);
    EXPECT_GT(log_.texts().size(), 0u) << "the failure was logged";
    EXPECT_EQ(base()->fd, -1);
    if (holder != nullptr) {
      PTZ_PORT_GET_CLASS(holder)->close(PTZ_PORT(holder));
      g_object_unref(holder);
    }
  }
}

TEST_F(SerialIo, CloseOfAClosedPortSucceedsAndStillNotifies)
{
  // No descriptor is held, so there is nothing to fail and the result is 0. The callback still
  // runs, which means close notifications can outnumber open ones.
  EXPECT_EQ(klass()->close(base()), 0);
  EXPECT_EQ(callbacks_.closed, 1);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SerialIo, FailedCloseReportsOneAndKeepsIsOpen)
{
  ASSERT_GE(klass()->open(base()), 0);
  // The descriptor is closed behind the port's back so that the port's own close fails. Its number
  // has to be saved first, because the port resets fd to -1 even on failure and the log line names
  // the old number.
  int stale = base()->fd;
  close(stale);
  // A failed close gives 1, not the -1 that a failed open, read or write gives.
  EXPECT_EQ(klass()->close(base()), 1);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_TRUE(port_->is_open);
  EXPECT_EQ(callbacks_.closed, 1);
  EXPECT_EQ(log_.count_containing("close_fd fd:" + std::to_string(stale) + ", failed: "), 1u);
}

// Listing the directory takes a descriptor of its own, which is part of each count. Only the
// difference between two calls is meaningful. If the directory cannot be opened, the result is 0.
size_t open_descriptors()
{
  size_t count = 0;
  g_autoptr(GDir) dir = g_dir_open("/proc/self/fd", 0, nullptr);
  while (dir != nullptr && g_dir_read_name(dir) != nullptr)
    count++;
  return count;
}

TEST_F(SerialIo, OpeningAnOpenPortReplacesItsDescriptor)
{
  const size_t before = open_descriptors();
  ASSERT_GE(klass()->open(base()), 0);
  ASSERT_GE(klass()->open(base()), 0);
  // Two opens add one descriptor: with 20 counted before, 21 is right and 22 would mean that the
  // first one is still open.
  EXPECT_EQ(open_descriptors(), before + 1) << "the first descriptor is closed, not leaked";
  EXPECT_EQ(callbacks_.opened, 2);
  EXPECT_EQ(klass()->close(base()), 0);
  EXPECT_EQ(open_descriptors(), before);
}

// One owner per line: a second opener, in this process or another, is
// refused with the holder named, until the first one closes.
TEST_F(SerialIo, ASecondOpenerOfTheLineIsRefusedUntilTheFirstCloses)
{
  ASSERT_GE(klass()->open(base()), 0);
  PTZPortSerial *second = serial_test::bare_port(0, pty_.slave_path().c_str());
  second->port_mode = PTZ_PORT_MODE_RS485;
  second->baud_rate = 2400;
  second->data_bits = 8;
  second->stop_bits = 1;
  // The first port has set 9600 and the second asks for 2400, so a refused open that had already
  // touched the line settings would change this value.
  const unsigned speed = pty_.slave_speed();
  log_.clear();
  // Both ports live in the same process, so the lock has to hold between two descriptors of one
  // process. A lock owned by the process as a whole would let this open through.
  EXPECT_EQ(PTZ_PORT_GET_CLASS(second)->open(PTZ_PORT(second)), -1);
  EXPECT_EQ(PTZ_PORT(second)->fd, -1);
  EXPECT_FALSE(second->is_open);
  EXPECT_EQ(pty_.slave_speed(), speed) << "the line is left alone";
  g_autofree gchar *comm = nullptr;
  // The refusal names the holder by pid and command name, and the holder is this very process. The
  // file ends with a newline, which g_strstrip() removes in place before the comparison.
  ASSERT_TRUE(g_file_get_contents("/proc/self/comm", &comm, nullptr, nullptr));
  const std::string device = "\"" + pty_.slave_path() + "\"";
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{
                              "ptz_port_serial_open_device: Device " + device + " is in use: held by pid " +
                                  std::to_string(getpid()) + " (" + g_strstrip(comm) + ").",
                              "ptz_port_serial_open_device: Open device " + device + " failed.",
                          }));

  EXPECT_EQ(klass()->close(base()), 0);
  EXPECT_GE(PTZ_PORT_GET_CLASS(second)->open(PTZ_PORT(second)), 0) << "the close gave the lock back";
  EXPECT_EQ(klass()->open(base()), -1) << "and now the first one is the second";
  // The fixture cleans up only port_, so the second port has to be closed and released here.
  EXPECT_EQ(PTZ_PORT_GET_CLASS(second)->close(PTZ_PORT(second)), 0);
  g_object_unref(second);
}

// A process that holds locks on other ttys: it takes the lock on each path
// when told, and holds them all until it is ended. Forked: between fork and
// _exit it makes plain system calls only.
class OtherTtyHolder {
public:
  OtherTtyHolder()
  {
    if (pipe2(orders_, O_CLOEXEC) != 0 || pipe2(reports_, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0)
      serve();
  }
  ~OtherTtyHolder()
  {
    if (pid_ > 0) {
      close(orders_[1]); // the end of its orders: it exits
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    for (int fd : {orders_[0], reports_[0], reports_[1]})
      if (fd >= 0)
        close(fd);
  }
  OtherTtyHolder(const OtherTtyHolder &) = delete;
  OtherTtyHolder &operator=(const OtherTtyHolder &) = delete;

  pid_t pid() const
  {
    return pid_;
  }
  // True once the holder has the lock on path.
  bool lock(const std::string &path)
  {
    const std::string order = path + "\n";
    if (pid_ <= 0 || write(orders_[1], order.data(), order.size()) != static_cast<ssize_t>(order.size()))
      return false;
    char report = 0;
    return gyrant_test::poll_until(reports_[0], POLLIN, gyrant_test::deadline_in(10000)) &&
           read(reports_[0], &report, 1) == 1 && report == 'y';
  }

private:
  [[noreturn]] void serve()
  {
    // Its orders end when the test closes the writing end: its own copy goes.
    close(orders_[1]);
    close(reports_[0]);
    char path[256];
    size_t used = 0;
    char c = 0;
    while (read(orders_[0], &c, 1) == 1) {
      if (c != '\n' && used < sizeof path - 1) {
        path[used++] = c;
        continue;
      }
      path[used] = '\0';
      used = 0;
      const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
      const char report = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      if (write(reports_[1], &report, 1) != 1)
        _exit(1);
    }
    _exit(0);
  }

  int orders_[2] = {-1, -1};
  int reports_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The holder named is the one of this tty, also while another process holds
// locks on other ttys, taken before and after this one. The kernel lists the
// locks of one processor newest first: with every process of the test on
// one processor, a lock of another tty is listed before this tty's.
TEST_F(SerialIo, ARefusedOpenerIsToldTheHolderOfThisTtyNotOfAnother)
{
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &saved))
    cpu++;
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

  PtyPair before_tty, after_tty;
  {
    OtherTtyHolder other; // inherits the processor
    ASSERT_GT(other.pid(), 0);
    ASSERT_TRUE(other.lock(before_tty.slave_path()));
    ASSERT_GE(klass()->open(base()), 0);
    ASSERT_TRUE(other.lock(after_tty.slave_path()));

    PTZPortSerial *second = serial_test::bare_port(0, pty_.slave_path().c_str());
    log_.clear();
    EXPECT_EQ(PTZ_PORT_GET_CLASS(second)->open(PTZ_PORT(second)), -1);
    g_object_unref(second);
    const std::string prefix =
        "ptz_port_serial_open_device: Device \"" + pty_.slave_path() + "\" is in use: held by pid ";
    ASSERT_FALSE(log_.texts().empty());
    EXPECT_TRUE(g_str_has_prefix(log_.texts()[0].c_str(), (prefix + std::to_string(getpid()) + " (").c_str()))
        << log_.texts()[0] << " (this process is " << getpid() << ", the other holder " << other.pid() << ")";
    klass()->close(base());
  }
  sched_setaffinity(0, sizeof saved, &saved);
}

// ------------------------------------------------------------------------
// Read and write

TEST_F(SerialIo, ReadAndWriteOnAClosedPortAreRefused)
{
  guint8 buffer[4] = {1, 2, 3, 4};
  // The buffer and length are valid, so the closed state is the only reason to refuse. A refused
  // write is logged as an error, a refused read only as a warning.
  EXPECT_EQ(klass()->write(base(), buffer, sizeof buffer, nullptr, 100), -1);
  EXPECT_EQ(klass()->read(base(), buffer, sizeof buffer, nullptr, 100), -1);
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"ptz_port_serial_write: The port is not open",
                                                    "ptz_port_serial_read: The port is not open"}));
  EXPECT_EQ(log_.count(LOG_ERR, "ptz_port_serial_write: The port is not open"), 1u);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_read: The port is not open"), 1u);
}

TEST_F(SerialIo, BytesTravelBothWays)
{
  ASSERT_GE(klass()->open(base()), 0);
  // The command holds 0xFF and zero bytes and no newline. It arrives complete only if the line
  // passes bytes through raw, and it has to be compared by length, since a C string would end at
  // the third byte.
  const guint8 command[] = {0xFF, 0x01, 0x00, 0x08, 0x00, 0x20, 0x29};
  EXPECT_EQ(klass()->write(base(), command, sizeof command, nullptr, 1000), static_cast<gint>(sizeof command));
  EXPECT_EQ(pty_.read_from_slave(sizeof command, 2000), std::string(reinterpret_cast<const char *>(command), 7));

  pty_.write_to_slave(std::string("\xFF\x01\x00\x59", 4));
  guint8 answer[4] = {};
  // The buffer is exactly as long as the answer, so the read can return all 4 bytes without
  // waiting for more.
  EXPECT_EQ(klass()->read(base(), answer, sizeof answer, nullptr, 2000), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), 4), std::string("\xFF\x01\x00\x59", 4));
  // Nothing more: a timed read gives what arrived, here nothing.
  EXPECT_EQ(klass()->read(base(), answer, sizeof answer, nullptr, 50), 0);
}

// ------------------------------------------------------------------------
// Config

struct FitCase {
  const char *name;
  // Flags a case leaves out keep the PortEntry defaults, so two-wire RS485 is on unless the case
  // turns it off. The device stays empty here and is filled in by the fixture.
  PortEntry capabilities;
  const char *requested;
  const char *chosen; // null: refused
};

void PrintTo(const FitCase &value, std::ostream *out)
{
  *out << value.name;
}

class SerialConfigFit : public SerialIo, public ::testing::WithParamInterface<FitCase> {
protected:
  // The path of the pseudo-terminal is known only at run time, after the parameters were made, so
  // it is put into a copy of the case's entry.
  std::vector<PortEntry> hardware() const override
  {
    PortEntry entry = GetParam().capabilities;
    entry.device = pty_.slave_path();
    return {entry};
  }
};

TEST_P(SerialConfigFit, RequestedModeFitsWhatThePortCanDo)
{
  const FitCase &c = GetParam();
  PTZPortConfigSerial record = serial_config(c.requested, 19200);
  config(record);

  if (c.chosen == nullptr) {
    std::string expected = std::string("Unknown port mode <") + c.requested + ">";
    EXPECT_EQ(log_.texts(), std::vector<std::string>{expected});
    EXPECT_EQ(log_.count(LOG_ERR, expected), 1u);
    // A refused mode drops the whole config: the port keeps RS485 and also 9600, although the
    // record asked for 19200 as well.
    EXPECT_EQ(port_->port_mode, PTZ_PORT_MODE_RS485);
    EXPECT_EQ(port_->baud_rate, 9600);
    // The fixture holds the only reference, so no thread is at work and the parameter can be read
    // without waiting.
    EXPECT_EQ(G_OBJECT(port_)->ref_count, 1u);
    EXPECT_EQ(parameter("root.Serial.Ser0.PortMode"), "<unset>");
    return;
  }
  g_autofree gchar *mode = nullptr;
  g_object_get(port_, "port_mode", &mode, nullptr);
  EXPECT_STREQ(mode, c.chosen);
  EXPECT_EQ(port_->baud_rate, 19200);
  ASSERT_TRUE(wait_for_thread());
  // What is stored is the mode the port settled on, not the one requested. RS232 on a port that
  // can only do two-wire is stored as "RS485".
  EXPECT_EQ(parameter("root.Serial.Ser0.PortMode"), c.chosen);
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "19200");
}

// Only RS232 has a fallback. Without that capability the port takes RS422 if it can, then RS485_4,
// then RS485, and it ends at RS485 even with no capability at all. The other modes need their own
// capability, so RS485 on a four-wire-only port is refused. Names must match exactly: "rs485" is
// refused for its case, and "RS485_2W" is a key of the configuration file, not a mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialConfigFit,
    ::testing::Values(FitCase{"Rs232OnTwoWireOnly", {.rs485_2w = true}, "RS232", "RS485"},
                      FitCase{"Rs232OnRs422", {.rs485_2w = true, .rs485_4w = true, .rs422 = true}, "RS232", "RS422"},
                      FitCase{"Rs232OnFourWire", {.rs485_2w = true, .rs485_4w = true}, "RS232", "RS485_4"},
                      FitCase{"Rs232OnNothing", {.rs485_2w = false}, "RS232", "RS485"},
                      FitCase{"Rs232OnRs232", {.rs232 = true, .rs422 = true}, "RS232", "RS232"},
                      FitCase{"TwoWire", {.rs485_2w = true}, "RS485", "RS485"},
                      FitCase{"FourWire", {.rs485_2w = false, .rs485_4w = true}, "RS485_4", "RS485_4"},
                      FitCase{"Rs422", {.rs485_2w = false, .rs422 = true}, "RS422", "RS422"},
                      FitCase{"TwoWireWithoutCapability", {.rs485_2w = false, .rs485_4w = true}, "RS485", nullptr},
                      FitCase{"FourWireWithoutCapability", {.rs485_2w = true}, "RS485_4", nullptr},
                      FitCase{"Rs422WithoutCapability", {.rs485_2w = true}, "RS422", nullptr},
                      FitCase{"LowerCase", {.rs485_2w = true}, "rs485", nullptr},
                      FitCase{"CapabilityKeyIsNoMode", {.rs485_2w = true}, "RS485_2W", nullptr},
                      FitCase{"Empty", {.rs485_2w = true}, "", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialIo, ConfigWithoutModeNameIsRefused)
{
  // A null name takes the same path as an unknown one, and the log shows it as "(null)". The rate
  // in the record is not applied either.
  PTZPortConfigSerial record = serial_config(nullptr, 19200);
  config(record);
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"Unknown port mode <(null)>"});
  EXPECT_EQ(port_->baud_rate, 9600);
}

TEST_F(SerialIo, ConfigOfAnotherTypeOrNoneIsIgnored)
{
  // The coax record carries "RS485", a mode name this port would accept, so only the type field
  // can be the reason it is ignored.
  PTZPortConfigCoax coax = {PTZ_PORT_CONFIG_TYPE_COAX, const_cast<gchar *>("RS485")};
  klass()->config(base(), reinterpret_cast<PTZPortConfig *>(&coax));
  PTZPortConfigI2c i2c = {};
  i2c.type = PTZ_PORT_CONFIG_TYPE_I2C;
  klass()->config(base(), reinterpret_cast<PTZPortConfig *>(&i2c));
  klass()->config(base(), nullptr);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(G_OBJECT(port_)->ref_count, 1u);
  EXPECT_EQ(port_->baud_rate, 9600);
  EXPECT_EQ(parameter("root.Serial.Ser0.PortMode"), "<unset>");
}

TEST(SerialConfigDeath, NullPortIsFatal)
{
  // The threadsafe style runs the death test in a freshly started copy of the test program instead
  // of a plain fork, which matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // There is no port in this test, so the class is fetched through the type system. The reference
  // taken here is given back at the end.
  auto *klass = static_cast<PTZPortClass *>(g_type_class_ref(PTZ_TYPE_PORT_SERIAL));
  PTZPortConfigSerial record = {};
  record.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  EXPECT_DEATH(klass->config(nullptr, reinterpret_cast<PTZPortConfig *>(&record)), "base != NULL");
  g_type_class_unref(klass);
}

// Adds the four optional features to the default port, so config has to store a value for each of
// them. The mode capabilities stay at two-wire RS485 only.
class SerialIoFullyCapable : public SerialIo {
protected:
  std::vector<PortEntry> hardware() const override
  {
    return {{.device = pty_.slave_path(), .rts_cts = true, .xonxoff = true, .bias = true, .termination = true}};
  }
};

// A port with one kind of flow control stores only that one's parameter.
struct FlowControlCase {
  const char *name;
  bool rts_cts;
  bool xonxoff;
};

class SerialIoFlowControl : public SerialIo, public ::testing::WithParamInterface<FlowControlCase> {
protected:
  std::vector<PortEntry> hardware() const override
  {
    return {{.device = pty_.slave_path(), .rts_cts = GetParam().rts_cts, .xonxoff = GetParam().xonxoff}};
  }
};

TEST_P(SerialIoFlowControl, ConfigStoresOnlyTheFlowControlThePortHas)
{
  PTZPortConfigSerial record = serial_config("RS485", 9600);
  // Both kinds are requested in each case, so a parameter that stays unset is due to the missing
  // capability and not to the request.
  record.flow_control_rtscts = TRUE;
  record.flow_control_xonxoff = TRUE;
  config(record);
  ASSERT_TRUE(wait_for_thread());
  EXPECT_EQ(parameter("root.Serial.Ser0.FlowControlRTSCTS"), GetParam().rts_cts ? "yes" : "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.FlowControlXONXOFF"), GetParam().xonxoff ? "yes" : "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.PortMode"), "RS485");
}

INSTANTIATE_TEST_SUITE_P(Ports, SerialIoFlowControl,
                         ::testing::Values(FlowControlCase{"RtsCtsOnly", true, false},
                                           FlowControlCase{"XonXoffOnly", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialIoFullyCapable, ConfigOnAClosedPortStoresAndWritesEveryParameter)
{
  // The values differ from the fixture's 9600 baud and 8N1, and each pair of switches has one on
  // and one off. Mixed-up fields or parameters would therefore be noticed.
  PTZPortConfigSerial record = serial_config("RS485", 2400, "Even");
  record.data_bits = 7;
  record.stop_bits = 2;
  record.flow_control_rtscts = TRUE;
  record.flow_control_xonxoff = FALSE;
  record.bias = TRUE;
  record.termination = FALSE;
  config(record);

  EXPECT_EQ(port_->baud_rate, 2400);
  EXPECT_EQ(port_->data_bits, 7);
  EXPECT_EQ(port_->stop_bits, 2);
  EXPECT_EQ(port_->parity, PTZ_PARITY_EVEN);
  EXPECT_TRUE(port_->flow_control_rtscts);
  EXPECT_FALSE(port_->flow_control_xonxoff);
  EXPECT_TRUE(port_->bias);
  EXPECT_FALSE(port_->termination);
  // Closed: nothing reached a device, nothing was logged.
  EXPECT_EQ(seam_.tcsetattr_calls(), 0);
  EXPECT_TRUE(log_.lines().empty());

  ASSERT_TRUE(wait_for_thread());
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "2400");
  EXPECT_EQ(parameter("root.Serial.Ser0.DataBits"), "7");
  EXPECT_EQ(parameter("root.Serial.Ser0.StopBits"), "2");
  EXPECT_EQ(parameter("root.Serial.Ser0.Parity"), "Even");
  EXPECT_EQ(parameter("root.Serial.Ser0.FlowControlRTSCTS"), "yes");
  // A feature the port has but the config turns off is stored as "no". An unset parameter means
  // that the port lacks the feature.
  EXPECT_EQ(parameter("root.Serial.Ser0.FlowControlXONXOFF"), "no");
  EXPECT_EQ(parameter("root.Serial.Ser0.Bias"), "yes");
  EXPECT_EQ(parameter("root.Serial.Ser0.Termination"), "no");
  EXPECT_EQ(parameter("root.Serial.Ser0.PortMode"), "RS485");
}

TEST_F(SerialIo, ConfigWritesOnlyTheParametersThePortHas)
{
  // A rate or stop bit count of 0 and an empty parity are not stored, while the valid 8 data bits
  // are. Bias and termination are requested but stay unset as well, because this port's table
  // entry lacks them.
  PTZPortConfigSerial record = serial_config("RS485", 0, "");
  record.data_bits = 8;
  record.stop_bits = 0;
  record.bias = TRUE;
  record.termination = TRUE;
  config(record);
  ASSERT_TRUE(wait_for_thread());
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.DataBits"), "8");
  EXPECT_EQ(parameter("root.Serial.Ser0.StopBits"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.Parity"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.FlowControlRTSCTS"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.FlowControlXONXOFF"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.Bias"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.Termination"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.PortMode"), "RS485");
}

// A parity that is none of the five names keeps the port's parity and is
// not stored; the rest of the config applies.
TEST_F(SerialIo, ConfigWithAnUnknownParityKeepsTheParity)
{
  // Odd parity differs from the fixture's default, so the check below can tell a kept parity from
  // one that was reset to none.
  port_->parity = PTZ_PARITY_ODD;
  PTZPortConfigSerial record = serial_config("RS485", 19200, "Sideways");
  config(record);
  EXPECT_EQ(port_->parity, PTZ_PARITY_ODD);
  EXPECT_EQ(port_->baud_rate, 19200);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_config: No matching \"parity\" found for \"Sideways\""), 1u);
  ASSERT_TRUE(wait_for_thread());
  EXPECT_EQ(parameter("root.Serial.Ser0.Parity"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "19200");
}

TEST_F(SerialIo, ConfigOnAnOpenPortAppliesAndLogs)
{
  if (const std::string lacking = gyrant_test::lacking_rs485_enotty(); !lacking.empty())
    GTEST_SKIP() << lacking;
  ASSERT_GE(klass()->open(base()), 0);
  log_.clear();
  PTZPortConfigSerial record = serial_config("RS485", 38400, "Mark");
  record.stop_bits = 2;
  config(record);
  EXPECT_EQ(pty_.slave_speed(), 38400u);
  EXPECT_NE(pty_.slave_attributes().c_cflag & CSTOPB, 0u);
  EXPECT_EQ(seam_.last_tcsetattr()->c_cflag & (PARENB | PARODD | CMSPAR),
            static_cast<tcflag_t>(PARENB | PARODD | CMSPAR));
  std::string line = "Port config \"" + pty_.slave_path() + "\", 38400 baud, 8M2 in \"RS485\" mode.";
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{not_supported_line(), line}));
  ASSERT_TRUE(wait_for_thread());
  EXPECT_EQ(parameter("root.Serial.Ser0.Parity"), "Mark");
}

TEST_F(SerialIo, ConfigWhoseLineSettingsFailWritesNoParameters)
{
  ASSERT_GE(klass()->open(base()), 0);
  log_.clear();
  // The failure is set up only after the open, which needs a working tcsetattr() itself.
  seam_.fail_tcsetattr(EIO);
  PTZPortConfigSerial record = serial_config("RS485", 38400);
  config(record);
  // The fields of the port are changed before the line settings are tried and are not rolled back.
  // After a failure the port holds 38400 while the stored parameters are untouched.
  EXPECT_EQ(port_->baud_rate, 38400);
  EXPECT_EQ(log_.count(LOG_ERR, "ptz_port_serial_config failed"), 1u);
  EXPECT_EQ(G_OBJECT(port_)->ref_count, 1u);
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "<unset>");
}

class SerialIoWithoutEntry : public SerialIo {
protected:
  std::vector<PortEntry> hardware() const override
  {
    // The "-" entry gets no group but still counts, so the table has two ports and index 1 has no
    // entry. Port 0 can do RS422, so a lookup that used the wrong index would accept the RS422
    // request below.
    return {{.device = "/dev/ttyS0", .rs232 = true, .rs422 = true}, {.device = "-"}};
  }
  int port_index() const override
  {
    return 1;
  }
};

// A port without an entry in the hardware table has no capabilities.
TEST_F(SerialIoWithoutEntry, ConfigOnAPortWithoutAnEntry)
{
  PTZPortConfigSerial refused = serial_config("RS422", 19200);
  config(refused);
  EXPECT_EQ(log_.count(LOG_ERR, "Unknown port mode <RS422>"), 1u);
  EXPECT_EQ(port_->baud_rate, 9600);

  // RS232 ends at RS485 without needing any capability, so this config goes through where RS422
  // was refused. The bias request is dropped because there is no entry that allows it.
  PTZPortConfigSerial fallback = serial_config("RS232", 19200);
  fallback.bias = TRUE;
  config(fallback);
  EXPECT_EQ(port_->port_mode, PTZ_PORT_MODE_RS485);
  EXPECT_EQ(port_->baud_rate, 19200);
  ASSERT_TRUE(wait_for_thread());
  EXPECT_EQ(parameter("root.Serial.Ser1.PortMode"), "RS485");
  EXPECT_EQ(parameter("root.Serial.Ser1.Bias"), "<unset>");
}

class SerialIoOutsideTheTable : public SerialIo {
protected:
  int port_index() const override
  {
    // The inherited table has one port, so index 4 lies past its end. That differs from an index
    // inside the table that merely has no entry.
    return 4;
  }
};

TEST_F(SerialIoOutsideTheTable, ThreadForAPortOutsideTheTableWritesNothing)
{
  // RS232 is requested because its fallback is accepted without capabilities. Any other mode would
  // be refused before a thread was started.
  PTZPortConfigSerial record = serial_config("RS232", 19200);
  config(record);
  ASSERT_TRUE(wait_for_thread());
  // The thread does start, but it stops at its check of the port index with a critical message. A
  // port inside the table without an entry still gets its parameters stored.
  EXPECT_EQ(log_.criticals_containing("ptz_port_serial_config_set"), 1u);
  EXPECT_EQ(parameter("root.Serial.Ser4.PortMode"), "<unset>");
  EXPECT_EQ(parameter("root.Serial.Ser4.BaudRate"), "<unset>");
}

// The host may drop its port right after config: the thread's own
// reference keeps the port until the parameters are written.
TEST_F(SerialIo, ThreadHoldsThePortUntilItEnds)
{
  // The watch has to be in place before the references are dropped, or the finalization could pass
  // unseen.
  FinalizeWatch gone(port_);
  PTZPortConfigSerial record = serial_config("RS485", 4800);
  config(record);
  // This also sets port_ to null, so TearDown() does not touch a port that may already be gone.
  g_clear_object(&port_);
  ASSERT_TRUE(gone.wait());
  EXPECT_EQ(parameter("root.Serial.Ser0.BaudRate"), "4800");
  EXPECT_EQ(parameter("root.Serial.Ser0.PortMode"), "RS485");
}

// What became of a host handler's release.
struct HandlerRelease {
  pthread_t host_thread;
  std::atomic<int> where{0}; // 1: on the host's thread, 2: on another
};

void release_handler(gpointer data, GClosure *)
{
  auto *release = static_cast<HandlerRelease *>(data);
  if (pthread_equal(pthread_self(), release->host_thread)) {
    release->where.store(1);
    return;
  }
  release->where.store(2);
  // As an interpreter that is shutting down ends a thread that asks for
  // its lock.
  pthread_exit(nullptr);
}

// In the child: the host drops the port right after config while the
// parameter store is locked, so the config thread's reference is the last
// one and the port's disposal runs the host's handler release on that
// thread, which the host ends there. The process goes on (0); an unwind
// that met a destructor on its way would have aborted it.
[[noreturn]] void host_ends_the_thread_that_releases_its_handler(PTZPortSerial *port, PTZPortConfig *record,
                                                                 const std::string &store_lock_path)
{
  gyrant::OwnedFd store_lock(open(store_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!store_lock || flock(store_lock.get(), LOCK_EX) != 0)
    std::_Exit(2);
  HandlerRelease release{pthread_self()};
  g_signal_connect_data(port, "serial-port-reconfigured", G_CALLBACK(+[] {}), &release, release_handler,
                        G_CONNECT_DEFAULT);
  PTZ_PORT_GET_CLASS(port)->config(PTZ_PORT(port), record);
  g_object_unref(port);
  // The thread waits for the store until here.
  store_lock.reset();
  if (!gyrant_test::wait_until([&] { return release.where.load() != 0; }))
    std::_Exit(3);
  std::_Exit(release.where.load() == 2 ? 0 : 4);
}

TEST_F(SerialIo, AHostMayEndTheThreadThatDropsThePortInsideItsDisposal)
{
  const std::string store = sysroot_.path("/var/lib/ptz/parameters.conf");
  g_autofree gchar *folder = g_path_get_dirname(store.c_str());
  ASSERT_EQ(g_mkdir_with_parents(folder, 0755), 0);
  PTZPortConfigSerial record = serial_config("RS485", 4800);
  EXPECT_EXIT(host_ends_the_thread_that_releases_its_handler(port_, reinterpret_cast<PTZPortConfig *>(&record),
                                                             store + ".lock"),
              ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------------
// Config and the mode bits

class SerialConfigModeBits : public SerialIo {
protected:
  void SetUp() override
  {
    // The base part comes first because it creates port_. The flag is then set by hand, since the
    // port was built without its constructor.
    SerialIo::SetUp();
    port_->has_serial_setup = TRUE;
    serial_test::install_serial_setup(sysroot_);
  }
  std::vector<PortEntry> hardware() const override
  {
    // The two members are read while SetUp() runs, so a derived fixture has to change them in its
    // constructor. By the time a test body starts, the table is already loaded.
    return {{.device = pty_.slave_path(), .rs485_4w = true, .bias = has_bias_, .termination = has_termination_}};
  }
  bool has_bias_ = true;
  bool has_termination_ = true;
};

class SerialConfigModeBitsBiasOnly : public SerialConfigModeBits {
protected:
  SerialConfigModeBitsBiasOnly()
  {
    has_termination_ = false;
  }
};

class SerialConfigModeBitsWithoutBias : public SerialConfigModeBits {
protected:
  SerialConfigModeBitsWithoutBias()
  {
    has_bias_ = false;
  }
};

TEST_F(SerialConfigModeBits, RunWhenModeBiasOrTerminationChange)
{
  // The port already is in RS485 mode with bias and termination off, so this record changes only
  // the rate, and a new rate alone does not start the program.
  PTZPortConfigSerial same = serial_config("RS485", 19200);
  config(same);
  EXPECT_EQ(serial_test::setup_runs_total(sysroot_), 0);

  PTZPortConfigSerial four_wire = serial_config("RS485_4", 19200);
  config(four_wire);
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0),
            serial_test::expected_arguments(sysroot_, {"set", "0", "RS485_4", "no", "no"}));

  PTZPortConfigSerial bias = serial_config("RS485_4", 19200);
  bias.bias = TRUE;
  config(bias);
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0),
            serial_test::expected_arguments(sysroot_, {"set", "0", "RS485_4", "yes", "no"}));

  // A record describes the complete state, not a change. Bias has to be repeated here, or this
  // step would switch it off again.
  PTZPortConfigSerial termination = serial_config("RS485_4", 19200);
  termination.bias = TRUE;
  termination.termination = TRUE;
  config(termination);
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0),
            serial_test::expected_arguments(sysroot_, {"set", "0", "RS485_4", "yes", "yes"}));
  // One run each for the mode, the bias and the termination; the first config added none.
  EXPECT_EQ(serial_test::setup_runs(sysroot_, 0), 3);
  // Each config started its own thread. Waiting for them keeps the threads from working on while
  // the fixture and its sysroot are taken down.
  ASSERT_TRUE(wait_for_thread());
}

TEST_F(SerialConfigModeBitsBiasOnly, BitsThePortCannotSwitchAreNotGiven)
{
  PTZPortConfigSerial record = serial_config("RS485_4", 19200);
  record.termination = TRUE;
  config(record);
  // A bit the port cannot switch is passed as an empty argument, recorded as '', and not left out.
  // "no" is different: the port has that switch and it is to be off.
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0),
            serial_test::expected_arguments(sysroot_, {"set", "0", "RS485_4", "no", "''"}));
  ASSERT_TRUE(wait_for_thread());
  EXPECT_EQ(parameter("root.Serial.Ser0.Bias"), "no");
  EXPECT_EQ(parameter("root.Serial.Ser0.Termination"), "<unset>");
}

// The program takes a termination only together with a bias: a port that
// can switch its termination but not its bias gives an empty bias, so its
// termination still reaches the program.
TEST_F(SerialConfigModeBitsWithoutBias, TerminationAloneRunsWithAnEmptyBias)
{
  PTZPortConfigSerial record = serial_config("RS485_4", 19200);
  record.termination = TRUE;
  config(record);
  // The arguments are positional, with bias before termination, so the empty one holds the place
  // of the bias and keeps "yes" from being taken for it.
  EXPECT_EQ(serial_test::setup_arguments(sysroot_, 0),
            serial_test::expected_arguments(sysroot_, {"set", "0", "RS485_4", "''", "yes"}));
  EXPECT_EQ(log_.criticals_containing("termination == NULL"), 0u);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_config Failure setting mode bits"), 0u);
  EXPECT_EQ(port_->port_mode, PTZ_PORT_MODE_RS485_4);
  ASSERT_TRUE(wait_for_thread());
  EXPECT_EQ(parameter("root.Serial.Ser0.Termination"), "yes");
  EXPECT_EQ(parameter("root.Serial.Ser0.Bias"), "<unset>");
}

TEST_F(SerialConfigModeBits, WithoutTheProgramNothingRuns)
{
  // The program is still installed in the sysroot, so it is this flag and not the presence of the
  // file that decides whether it runs.
  port_->has_serial_setup = FALSE;
  PTZPortConfigSerial record = serial_config("RS485_4", 19200);
  config(record);
  EXPECT_EQ(serial_test::setup_runs_total(sysroot_), 0);
  EXPECT_EQ(port_->port_mode, PTZ_PORT_MODE_RS485_4);
  ASSERT_TRUE(wait_for_thread());
}

TEST_F(SerialConfigModeBits, FailureIsAWarningAndConfigGoesOn)
{
  // This puts a script that fails in place of the working program that SetUp() installed.
  serial_test::install_serial_setup_script(sysroot_, "exit 1");
  PTZPortConfigSerial record = serial_config("RS485_4", 19200);
  config(record);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_config Failure setting mode bits"), 1u);
  EXPECT_EQ(port_->port_mode, PTZ_PORT_MODE_RS485_4);
  ASSERT_TRUE(wait_for_thread());
  // The new mode is kept and stored even though the program failed, so the parameter tells which
  // mode was configured, not that the mode bits were set.
  EXPECT_EQ(parameter("root.Serial.Ser0.PortMode"), "RS485_4");
}

} // namespace
