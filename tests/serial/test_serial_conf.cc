// The serial hardware table loaded from the serial configuration file.

#include <ptz-port-serial-private.h>

#include <gyrant-sysroot.h>
#include <log_capture.h>
#include <temp_sysroot.h>

#include <gtest/gtest.h>

#include <syslog.h>

#include <ostream>
#include <string>

using gyrant_test::LogCapture;
using gyrant_test::TempSysroot;

namespace {

// Feeds configuration texts to the serial hardware table loader and checks the port count, the
// entries and the log messages that come out. Each case writes a file into a temporary sysroot,
// calls ptz_port_serial_load_conf() and reads the table back through the count and get functions.
// The write has to come before the load, except where the absent file is the case under test. A
// count of -1 means no table is loaded, while 0 is a loaded table without ports. This text holds
// keys only, so a test that uses it puts the group header in front.
constexpr const char *kFullPort = "Device=/dev/ttyS1\n"
                                  "RS232=true\n"
                                  "RS485_2W=false\n"
                                  "RS485_4W=true\n"
                                  "RS422=false\n"
                                  "RTS_CTS=true\n"
                                  "XONXOFF=false\n"
                                  "RS485Bias=true\n"
                                  "RS485Termination=false\n"
                                  "RS485RTS_Active_High=true\n";

// GoogleTest builds a new fixture object for each test, so the sysroot starts without a
// configuration file and the captured log holds only what that test's own loads wrote.
class SerialConf : public ::testing::Test {
protected:
  void write_conf(const std::string &content)
  {
    sysroot_.write_file(GYRANT_PATH_SERIAL_CONF, content);
  }

  TempSysroot sysroot_;
  LogCapture log_;
};

TEST_F(SerialConf, ReadsEveryKeyOfEachPort)
{
  // The second port is the exact opposite of the first in all nine flags, and neighbouring flags
  // differ within a port. A key read into the wrong field or from the wrong group therefore shows
  // up. kFullPort ends with a newline, which lets the next group header start on its own line.
  write_conf(std::string("# hardware\n[General]\nSerialPorts=2\n\n[SerialPort0]\n") + kFullPort +
             "[SerialPort1]\nDevice=/dev/ttyS2\nRS232=false\nRS485_2W=true\nRS485_4W=false\nRS422=true\n"
             "RTS_CTS=false\nXONXOFF=true\nRS485Bias=false\nRS485Termination=true\nRS485RTS_Active_High=false\n");
  ptz_port_serial_load_conf();

  ASSERT_EQ(ptz_port_serial_conf_count(), 2);
  const PTZPortSerialConf *first = ptz_port_serial_conf_get(0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->device, "/dev/ttyS1");
  EXPECT_TRUE(first->rs232);
  EXPECT_FALSE(first->rs485_2w);
  EXPECT_TRUE(first->rs485_4w);
  EXPECT_FALSE(first->rs422);
  EXPECT_TRUE(first->rts_cts);
  EXPECT_FALSE(first->xonxoff);
  EXPECT_TRUE(first->rs485_bias);
  EXPECT_FALSE(first->rs485_termination);
  EXPECT_TRUE(first->rs485_rts_active_high);

  const PTZPortSerialConf *second = ptz_port_serial_conf_get(1);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->device, "/dev/ttyS2");
  EXPECT_FALSE(second->rs232);
  EXPECT_TRUE(second->rs485_2w);
  EXPECT_FALSE(second->rs485_4w);
  EXPECT_TRUE(second->rs422);
  EXPECT_FALSE(second->rts_cts);
  EXPECT_TRUE(second->xonxoff);
  EXPECT_FALSE(second->rs485_bias);
  EXPECT_TRUE(second->rs485_termination);
  EXPECT_FALSE(second->rs485_rts_active_high);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(SerialConf, TheShippedExampleLoadsWithoutAWarning)
{
  g_autofree gchar *example = nullptr;
  gsize length = 0;
  // This has to be an assertion: on failure the buffer stays null and must not reach the
  // std::string below.
  ASSERT_TRUE(g_file_get_contents(GYRANT_SOURCE_DIR "/data/examples/serial_port.conf", &example, &length, nullptr));
  write_conf(std::string(example, length));
  ptz_port_serial_load_conf();

  ASSERT_EQ(ptz_port_serial_conf_count(), 2);
  const PTZPortSerialConf *two_wire = ptz_port_serial_conf_get(0);
  ASSERT_NE(two_wire, nullptr);
  EXPECT_STREQ(two_wire->device, "/dev/ttyS1");
  EXPECT_TRUE(two_wire->rs485_2w);
  EXPECT_FALSE(two_wire->rs232);
  ASSERT_NE(ptz_port_serial_conf_get(1), nullptr);
  EXPECT_TRUE(ptz_port_serial_conf_get(1)->rs232);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(SerialConf, NoFileLeavesTheTableUnloadedAndTheNextLoadTriesAgain)
{
  ptz_port_serial_load_conf();
  EXPECT_EQ(ptz_port_serial_conf_count(), -1);
  EXPECT_EQ(ptz_port_serial_conf_get(0), nullptr);
  auto texts = log_.texts();
  ASSERT_EQ(texts.size(), 1u);
  // The message ends with a reason that is not fixed here, so only the part up to the last colon
  // is compared, and the size check then proves that some reason follows.
  std::string expected_start =
      "ptz_port_serial_load_conf: Failed to load " + sysroot_.path(GYRANT_PATH_SERIAL_CONF) + ": ";
  // rfind() from position 0 can only match at the very start, so a result of 0 means the text has
  // this prefix.
  EXPECT_EQ(texts[0].rfind(expected_start, 0), 0u) << texts[0];
  EXPECT_GT(texts[0].size(), expected_start.size());
  EXPECT_EQ(log_.count_containing("Failed to load"), 1u);

  write_conf("[General]\nSerialPorts=1\n[SerialPort0]\n" + std::string(kFullPort));
  // A failed load must not mark the table as loaded, or this second call would leave the count at
  // -1.
  ptz_port_serial_load_conf();
  EXPECT_EQ(ptz_port_serial_conf_count(), 1);
  ASSERT_NE(ptz_port_serial_conf_get(0), nullptr);
  EXPECT_STREQ(ptz_port_serial_conf_get(0)->device, "/dev/ttyS1");
}

TEST_F(SerialConf, FileThatIsNoKeyFileCountsAsNotLoaded)
{
  // A line outside any group that is neither a comment nor a header breaks the key file syntax, so
  // parsing fails and the result matches that of an absent file, down to the message.
  write_conf("this is not a key file\n");
  ptz_port_serial_load_conf();
  EXPECT_EQ(ptz_port_serial_conf_count(), -1);
  EXPECT_EQ(log_.count_containing("ptz_port_serial_load_conf: Failed to load "), 1u);
}

// The name becomes the suffix of the generated test name, so it may hold only letters, digits and
// underscores.
struct UnusableCount {
  const char *name;
  const char *content;
};

// GoogleTest finds this function by argument lookup; without it a failing case would be printed as
// the raw bytes of the two pointers.
void PrintTo(const UnusableCount &value, std::ostream *out)
{
  *out << value.name;
}

class SerialConfUnusableCount : public SerialConf, public ::testing::WithParamInterface<UnusableCount> {};

// Without a usable port count nothing is allocated, nothing is logged, and
// the table stays unloaded so that a later construction reads the file again.
TEST_P(SerialConfUnusableCount, LeavesTheTableUnloadedWithoutAMessage)
{
  write_conf(GetParam().content);
  ptz_port_serial_load_conf();
  EXPECT_EQ(ptz_port_serial_conf_count(), -1);
  EXPECT_EQ(ptz_port_serial_conf_get(0), nullptr);
  // The empty log is what tells these cases from an absent file or a count over the limit, which
  // both leave a warning.
  EXPECT_TRUE(log_.texts().empty());
}

// Three of the four texts carry a SerialPort0 group with a device, so a loader that counted groups
// instead of reading General:SerialPorts would fail here.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialConfUnusableCount,
    ::testing::Values(UnusableCount{"KeyMissing", "[General]\nOther=1\n[SerialPort0]\nDevice=/dev/ttyS1\n"},
                      UnusableCount{"GroupMissing", "[SerialPort0]\nDevice=/dev/ttyS1\n"},
                      UnusableCount{"NotANumber", "[General]\nSerialPorts=two\n"},
                      UnusableCount{"Negative", "[General]\nSerialPorts=-3\n[SerialPort0]\nDevice=/dev/ttyS1\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A count no hardware has would allocate a table of gigabytes and walk
// millions of groups: the file counts as not loaded, with one warning.
TEST_F(SerialConf, CountAboveTheLimitLeavesTheTableUnloadedWithAWarning)
{
  // The number fits a 32-bit integer, so it parses without error and only the limit check can turn
  // it down.
  write_conf("[General]\nSerialPorts=84444445\n[SerialPort0]\n" + std::string(kFullPort));
  ptz_port_serial_load_conf();
  EXPECT_EQ(ptz_port_serial_conf_count(), -1);
  EXPECT_EQ(ptz_port_serial_conf_get(0), nullptr);
  EXPECT_EQ(log_.texts(), std::vector<std::string>{
                              "ptz_port_serial_load_conf: General:SerialPorts is 84444445, more than 256 ports"});
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_load_conf: General:SerialPorts is 84444445, more than 256 ports"),
            1u);

  // The largest count still loads: groups that are missing have no entry.
  write_conf("[General]\nSerialPorts=256\n[SerialPort255]\n" + std::string(kFullPort));
  ptz_port_serial_load_conf();
  // The count is the configured number, not the number of groups found: 256 ports with a single
  // group still give 256. The limit is inclusive, and the last valid index is 255.
  EXPECT_EQ(ptz_port_serial_conf_count(), 256);
  EXPECT_EQ(ptz_port_serial_conf_get(0), nullptr);
  ASSERT_NE(ptz_port_serial_conf_get(255), nullptr);
  EXPECT_STREQ(ptz_port_serial_conf_get(255)->device, "/dev/ttyS1");
}

TEST_F(SerialConf, MissingGroupLeavesThatPortWithoutAnEntry)
{
  write_conf("[General]\nSerialPorts=2\n[SerialPort0]\n" + std::string(kFullPort));
  ptz_port_serial_load_conf();
  EXPECT_EQ(ptz_port_serial_conf_count(), 2);
  EXPECT_NE(ptz_port_serial_conf_get(0), nullptr);
  EXPECT_EQ(ptz_port_serial_conf_get(1), nullptr);
  // The whole log is compared, so a missing group gives this one warning and no further ones for
  // its ten keys.
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"ptz_port_serial_read_conf: Could not find group SerialPort1"});
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_read_conf: Could not find group SerialPort1"), 1u);
}

TEST_F(SerialConf, ZeroPortsIsALoadedEmptyTable)
{
  write_conf("[General]\nSerialPorts=0\n");
  ptz_port_serial_load_conf();
  EXPECT_EQ(ptz_port_serial_conf_count(), 0);
  EXPECT_EQ(ptz_port_serial_conf_get(0), nullptr);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(SerialConf, LookupsOutsideTheTableGiveNoEntry)
{
  write_conf("[General]\nSerialPorts=1\n[SerialPort0]\n" + std::string(kFullPort));
  ptz_port_serial_load_conf();
  // With one port only index 0 is valid. The three lookups cover a negative index, the first one
  // past the end and the largest integer.
  EXPECT_EQ(ptz_port_serial_conf_get(-1), nullptr);
  EXPECT_EQ(ptz_port_serial_conf_get(1), nullptr);
  EXPECT_EQ(ptz_port_serial_conf_get(G_MAXINT), nullptr);
}

// Every key is optional: each missing or unreadable one is logged once, in
// file order, and reads as no path or false.
TEST_F(SerialConf, MissingAndUnreadableKeysAreLoggedAndReadAsFalse)
{
  write_conf("[General]\nSerialPorts=1\n[SerialPort0]\nRS232=true\nRS485_2W=maybe\nRS485RTS_Active_High=true\n");
  ptz_port_serial_load_conf();
  const PTZPortSerialConf *conf = ptz_port_serial_conf_get(0);
  ASSERT_NE(conf, nullptr);
  // A missing device is a null pointer, not an empty string, so users of an entry have to check
  // for it.
  EXPECT_EQ(conf->device, nullptr);
  EXPECT_TRUE(conf->rs232);
  EXPECT_FALSE(conf->rs485_2w);
  EXPECT_FALSE(conf->rs485_bias);
  EXPECT_TRUE(conf->rs485_rts_active_high);

  // Of the ten keys, RS232 and RS485RTS_Active_High are present and valid. The other eight are
  // expected here, including RS485_2W, which is present but whose value "maybe" is no boolean.
  std::vector<std::string> expected;
  for (const char *key :
       {"Device", "RS485_2W", "RS485_4W", "RS422", "RTS_CTS", "XONXOFF", "RS485Bias", "RS485Termination"})
    expected.push_back(std::string("ptz_port_serial_read_conf: Could not get SerialPort0:") + key);
  EXPECT_EQ(log_.texts(), expected);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_serial_read_conf: Could not get SerialPort0:RS485Bias"), 1u);
}

} // namespace
