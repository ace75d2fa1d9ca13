// The I2C port's type, config, open and close: the interrupt line chosen by
// irq_pin, every failed step with its lines, and what open and close release.

#include "i2c_test_support.h"

#include <ugpio/ugpio.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <ostream>

using namespace gyrant_test;

namespace {

constexpr int kSettleMs = 10000;

using I2cOpen = I2cPortTest;

// Matches the port's callback type and counts calls through the user data pointer, so a test can
// show that a callback did not run.
void count_call(PTZPort *, gpointer calls)
{
  ++*static_cast<int *>(calls);
}

// The descriptor starts at -1 because 0 is a valid one. Status starts at 0; the tests below expect
// 1 after an open, 2 after a close and 3 after a failed open.
TEST(I2cType, IsAPortKindNamedPTZPortI2cAndStartsEmpty)
{
  EXPECT_STREQ(g_type_name(ptz_port_i2c_get_type()), "PTZPortI2c");
  EXPECT_EQ(g_type_parent(ptz_port_i2c_get_type()), PTZ_TYPE_PORT);
  I2cPortObject port(ptz_port_i2c_new());
  EXPECT_TRUE(PTZ_IS_PORT_I2C(port.get()));
  EXPECT_EQ(port->device, nullptr);
  EXPECT_EQ(port->irq_pin, nullptr);
  EXPECT_EQ(port->gpio, nullptr);
  EXPECT_EQ(port->address, 0u);
  EXPECT_EQ(port->max_write_size, 0u);
  EXPECT_EQ(port->read_size, 0u);
  EXPECT_EQ(port->parent_instance.fd, -1);
  EXPECT_EQ(port->parent_instance.port_status, 0u);
}

TEST_F(I2cOpen, OpenBindsTheAddressAndHoldsTheLine)
{
  int opened = 0;
  klass()->set_open_callback(base(), count_call, &opened);
  configure("17");
  const gint fd = open_port();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(base()->fd, fd);
  EXPECT_EQ(klass()->get_port_status(base()), 1u);
  EXPECT_EQ(bus_.slave_force_calls(), (std::vector<std::pair<int, unsigned long>>{{fd, kAddress}}));
  ASSERT_NE(port_->gpio, nullptr);
  EXPECT_EQ(port_->irq_poll.fd, ugpio_fd(port_->gpio));
  EXPECT_GE(port_->irq_poll.fd, 0);
  EXPECT_EQ(port_->irq_poll.events, POLLPRI);
  // A program the host starts does not inherit the bus.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(logs_.texts().empty());
}

TEST_F(I2cOpen, CloseReleasesTheDescriptorAndTheLineButKeepsTheLock)
{
  const size_t before = open_descriptor_count();
  int closed = 0;
  klass()->set_close_callback(base(), count_call, &closed);
  configure("17");
  ASSERT_GE(open_port(), 0);
  lock();
  EXPECT_EQ(close_port(), 0);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_EQ(port_->gpio, nullptr);
  EXPECT_EQ(klass()->get_port_status(base()), 2u);
  EXPECT_TRUE(base()->locked);
  EXPECT_EQ(closed, 0);
  // The line's owner closes its end when it sees ours go.
  ASSERT_EQ(ugpio_sim_line_wait_readers(line_.get(), 0, kSettleMs), 1);
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_EQ(close_port(), 0);
  EXPECT_EQ(klass()->get_port_status(base()), 2u);
}

TEST_F(I2cOpen, OpenOnAnOpenPortReleasesWhatItHeld)
{
  configure("17");
  ASSERT_GE(open_port(), 0);
  const size_t after_first = open_descriptor_count();
  ASSERT_GE(open_port(), 0);
  EXPECT_EQ(bus_.slave_force_calls().size(), 2u);
  EXPECT_NE(port_->gpio, nullptr);
  EXPECT_EQ(klass()->get_port_status(base()), 1u);
  // The second reader is connected when the open returns; the first one's
  // end goes when the owner sees it go.
  ASSERT_EQ(ugpio_sim_line_wait_readers(line_.get(), 1, kSettleMs), 1);
  EXPECT_EQ(open_descriptor_count(), after_first);
}

TEST_F(I2cOpen, FinalizeReleasesAnOpenPort)
{
  const size_t before = open_descriptor_count();
  configure("17");
  ASSERT_GE(open_port(), 0);
  ASSERT_EQ(ugpio_sim_line_readers(line_.get()), 1);
  port_.reset();
  // The owner's end of the line goes when it sees the port's go: that is
  // the last descriptor the port made.
  ASSERT_EQ(ugpio_sim_line_wait_readers(line_.get(), 0, kSettleMs), 1);
  EXPECT_EQ(open_descriptor_count(), before);
}

// ---------------------------------------------------------------------------
// Failed opens

struct OpenFailureCase {
  const char *name;
  const char *irq_pin;
  std::vector<std::pair<int, std::string>> lines;
  int cause; // errno after the open
};

// GoogleTest picks this up for failure messages and would otherwise print the raw bytes of the
// struct.
void PrintTo(const OpenFailureCase &value, std::ostream *out)
{
  *out << value.name;
}

class I2cOpenFailure : public I2cPortTest, public ::testing::WithParamInterface<OpenFailureCase> {
protected:
  // Lays out a sysfs GPIO folder from plain files. An empty value leaves out the value file, so
  // opening it fails; a value such as "x" gives a file that opens but holds no number.
  void make_sysfs_line(unsigned int number, const std::string &value)
  {
    const std::string folder = "/sys/class/gpio/gpio" + std::to_string(number);
    root_.write_file(folder + "/direction", "in");
    root_.write_file(folder + "/edge", "both");
    if (!value.empty())
      root_.write_file(folder + "/value", value);
    root_.write_file("/sys/class/gpio/export", "");
    root_.write_file("/sys/class/gpio/unexport", "");
  }
};

const std::string kOpenFailed = "ptz_port_i2c_open: Failed to open_socket";

TEST_P(I2cOpenFailure, FailsWithItsLinesAndHoldsNothing)
{
  const std::string name = GetParam().name;
  if (name == "no_device")
    std::filesystem::remove(root_.path(kDevice));
  if (name == "slave_address")
    bus_.fail_slave_force(EIO);
  make_sysfs_line(30, "");
  make_sysfs_line(31, "x\n");
  make_sysfs_line(40, "x\n");
  root_.write_file("/sys/class/gpio/gpiochip40/base", "40\n");
  root_.write_file("/sys/class/gpio/gpiochip40/ngpio", "2\n");
  root_.write_file("/sys/class/gpio/gpiochip40/device/of_node/gpio-line-names", std::string("12ab\0ptz_irq\0", 13));
  make_sysfs_line(41, "x\n");
  // A simulated line that a name-like number must not reach.
  SimLine decoy(ugpio_sim_line_new("9e99"));
  ASSERT_NE(decoy, nullptr);

  const size_t before = open_descriptor_count();
  configure(GetParam().irq_pin);
  // The cause outlasts every line logged on the way out, even where each
  // line leaves an error of its own behind.
  logs_.set_errno_after_each_line(EDOM);
  errno = 0;
  EXPECT_EQ(open_port(), -1);
  const int error = errno;
  logs_.set_errno_after_each_line(0);
  EXPECT_EQ(error, GetParam().cause) << g_strerror(error);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_EQ(port_->gpio, nullptr);
  EXPECT_EQ(klass()->get_port_status(base()), 3u);

  std::vector<std::pair<int, std::string>> expected = GetParam().lines;
  expected.emplace_back(LOG_WARNING, kOpenFailed);
  std::vector<std::pair<int, std::string>> logged;
  for (const LogLine &line : logs_.lines())
    if (line.priority >= 0)
      logged.emplace_back(line.priority, line.text);
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(open_descriptor_count(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, I2cOpenFailure,
    ::testing::Values(
        OpenFailureCase{"no_device", "17", {{LOG_ERR, "ptz_port_i2c_open_device: Could not open i2c socket!"}}, ENOENT},
        OpenFailureCase{
            "slave_address", "17", {{LOG_ERR, "ptz_port_i2c_open_device: Setting ioctl for i2c failed"}}, EIO},
        OpenFailureCase{"no_line",
                        "18",
                        {{LOG_ERR, "add_irq_setting: Failed to allocate pin!"},
                         {LOG_ERR, "ptz_port_i2c_open_device: Couldn't add irq 18"}},
                        ENOENT},
        OpenFailureCase{"no_named_line",
                        "Missing",
                        {{LOG_ERR, "add_irq_setting: Failed to allocate pin!"},
                         {LOG_ERR, "ptz_port_i2c_open_device: Couldn't add irq Missing"}},
                        ENOENT},
        OpenFailureCase{"value_missing",
                        "30",
                        {{LOG_ERR, "add_irq_setting: Failed to open pin fd!"},
                         {LOG_ERR, "ptz_port_i2c_open_device: Couldn't add irq 30"}},
                        ENOENT},
        OpenFailureCase{"value_unreadable",
                        "31",
                        {{LOG_ERR, "add_irq_setting: Could not read value from gpio 31"},
                         {LOG_ERR, "ptz_port_i2c_open_device: Couldn't add irq 31"}},
                        EIO},
        // A name reports the number its first characters begin with, or 0.
        OpenFailureCase{"named_unreadable_number",
                        "12AB",
                        {{LOG_ERR, "add_irq_setting: Could not read value from gpio 12"},
                         {LOG_ERR, "ptz_port_i2c_open_device: Couldn't add irq 12AB"}},
                        EIO},
        OpenFailureCase{"named_unreadable",
                        "ptz_irq",
                        {{LOG_ERR, "add_irq_setting: Could not read value from gpio 0"},
                         {LOG_ERR, "ptz_port_i2c_open_device: Couldn't add irq ptz_irq"}},
                        EIO},
        // Numbers that no GPIO has are requested neither by number nor by name.
        OpenFailureCase{"huge_number",
                        "9e99",
                        {{LOG_ERR, "add_irq_setting: Failed to allocate pin!"},
                         {LOG_ERR, "ptz_port_i2c_open_device: Couldn't add irq 9e99"}},
                        EINVAL},
        OpenFailureCase{"negative_number",
                        "-1",
                        {{LOG_ERR, "add_irq_setting: Failed to allocate pin!"},
                         {LOG_ERR, "ptz_port_i2c_open_device: Couldn't add irq -1"}},
                        EINVAL}),
    [](const auto &info) { return case_name(info.param.name); });

// Without a config there is no device path, so the open stops at its first step and ends like any
// other failed open, with status 3.
TEST_F(I2cOpen, OpenBeforeConfigFails)
{
  EXPECT_EQ(open_port(), -1);
  EXPECT_EQ(logs_.texts(),
            (std::vector<std::string>{"ptz_port_i2c_open_device: Could not open i2c socket!", kOpenFailed}));
  EXPECT_EQ(klass()->get_port_status(base()), 3u);
}

// ---------------------------------------------------------------------------
// Which line irq_pin names

struct PinCase {
  const char *name;
  std::string irq_pin;
  const char *line; // the simulated line the port must hold
  // Whether the name was too long and had to be cut, which is logged as an error although the open
  // succeeds.
  bool length_logged;
};

void PrintTo(const PinCase &value, std::ostream *out)
{
  *out << value.irq_pin;
}

class I2cPin : public I2cPortTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(I2cPin, TheLineIsRequestedByNumberOrByItsLowerCaseName)
{
  SimLine expected;
  ugpio_sim_line_t *target = line_.get();
  // The fixture's own line_ already serves as gpio17; any other line is made here and lives until
  // the test ends.
  if (std::string(GetParam().line) != "gpio17") {
    expected.reset(ugpio_sim_line_new(GetParam().line));
    ASSERT_NE(expected, nullptr);
    target = expected.get();
  }
  // Only the line meant is high.
  ASSERT_EQ(ugpio_sim_line_set(target, 1), 0);
  configure(GetParam().irq_pin.c_str());
  ASSERT_GE(open_port(), 0) << ::testing::PrintToString(logs_.texts());
  // Reading 1 shows that the port holds the intended line, because the others are low.
  EXPECT_EQ(ugpio_get_value(port_->gpio), 1);
  const std::string length_line = "add_irq_setting: Irq pin string length exceeds maximum length";
  EXPECT_EQ(logs_.count(LOG_ERR, length_line), GetParam().length_logged ? 1u : 0u);
  EXPECT_EQ(logs_.texts().size(), GetParam().length_logged ? 1u : 0u);
}

// "17123" is cut to "1712" and so asks for gpio1712, while "12ab" is not a number throughout and
// is looked up as a name. Names keep 20 characters: A to T fits exactly, A to U loses its last
// letter and A to Y its last five, both with the log line.
INSTANTIATE_TEST_SUITE_P(
    Pins, I2cPin,
    ::testing::Values(PinCase{"number", "17", "gpio17", false}, PinCase{"capitals", "PTZ_IRQ", "ptz_irq", false},
                      // Only four characters are parsed.
                      PinCase{"five_digits", "17123", "gpio1712", false},
                      PinCase{"digits_then_letters", "12ab", "12ab", false},
                      PinCase{"twenty_characters", "ABCDEFGHIJKLMNOPQRST", "abcdefghijklmnopqrst", false},
                      PinCase{"twenty_one_characters", "ABCDEFGHIJKLMNOPQRSTU", "abcdefghijklmnopqrst", true},
                      PinCase{"twenty_five_characters", "ABCDEFGHIJKLMNOPQRSTUVWXY", "abcdefghijklmnopqrst", true}),
    [](const auto &info) { return case_name(info.param.name); });

// ---------------------------------------------------------------------------
// Config

TEST_F(I2cOpen, ConfigCopiesAnI2cRecord)
{
  std::string device = "/dev/i2c-7";
  std::string pin = "ptz_irq";
  PTZPortConfig config = {};
  config.i2c.type = PTZ_PORT_CONFIG_TYPE_I2C;
  config.i2c.device = device.data();
  config.i2c.address = 0x31;
  config.i2c.irq_pin = pin.data();
  config.i2c.max_write_size = 40;
  config.i2c.read_size = 12;
  klass()->config(base(), &config);
  // Changing the caller's strings after the config shows that the port made its own copies.
  device[5] = 'X';
  pin[0] = 'X';
  EXPECT_STREQ(port_->device, "/dev/i2c-7");
  EXPECT_STREQ(port_->irq_pin, "ptz_irq");
  EXPECT_EQ(port_->address, 0x31u);
  EXPECT_EQ(port_->max_write_size, 40u);
  EXPECT_EQ(port_->read_size, 12u);
  // Neither opened nor reopened.
  EXPECT_EQ(base()->fd, -1);
  EXPECT_EQ(bus_.slave_force_calls().size(), 0u);

  // A record may carry the port's own strings.
  config.i2c.device = port_->device;
  config.i2c.irq_pin = port_->irq_pin;
  // The new copies must be made before the old strings are freed, or config would read memory it
  // had just released.
  klass()->config(base(), &config);
  EXPECT_STREQ(port_->device, "/dev/i2c-7");
  EXPECT_STREQ(port_->irq_pin, "ptz_irq");
}

// A null record and the types 0, 1 and 2 must all be ignored; the settings made at the top have to
// survive each of them.
TEST_F(I2cOpen, ConfigOfAnyOtherRecordLeavesEverySetting)
{
  configure("17", 36, 16);
  klass()->config(base(), nullptr);
  for (int type : {0, 1, 2}) {
    PTZPortConfig config = {};
    config.type = static_cast<PTZPortConfigType>(type);
    klass()->config(base(), &config);
  }
  EXPECT_STREQ(port_->device, root_.path(kDevice).c_str());
  EXPECT_STREQ(port_->irq_pin, "17");
  EXPECT_EQ(port_->address, kAddress);
  EXPECT_EQ(port_->max_write_size, 36u);
  EXPECT_EQ(port_->read_size, 16u);
}

// The old line is low and the new one high, so the value read tells which line is held: 0 after
// the config alone, 1 once the port has been opened again.
TEST_F(I2cOpen, ConfigTakesEffectAtTheNextOpen)
{
  configure("17");
  ASSERT_GE(open_port(), 0);
  SimLine other(ugpio_sim_line_new("gpio5"));
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(ugpio_sim_line_set(other.get(), 1), 0);
  configure("5");
  EXPECT_EQ(ugpio_get_value(port_->gpio), 0);
  ASSERT_GE(open_port(), 0);
  EXPECT_EQ(ugpio_get_value(port_->gpio), 1);
}

} // namespace
