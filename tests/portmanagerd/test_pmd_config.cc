// The daemon's configuration file: what a valid file gives, and that every
// kind of mistake stops the daemon with a line naming the place.

#include "pmd-config.h"

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "log_capture.h"
#include "temp_sysroot.h"

namespace {

using gyrant_test::LogCapture;

// The name test.conf stands in for a path and leads the log lines about the file as a whole, which
// is why some rows of kBadFiles expect it.
bool parse(const std::string &text, PmdConfig *config)
{
  return pmd_config_parse(text.data(), text.size(), "test.conf", config);
}

// The port groups stand in the order 4, 0, 1, 2, 3, 5, 6 and the loop expects ports[i] to hold
// index i, so the parser has to sort them. Keys in [Daemon] serve as defaults that a port group
// may override; the checks cover inherited and overridden values.
TEST(PmdConfig, ReadsEveryKindWithDefaultsAndOverrides)
{
  PmdConfig config;
  ASSERT_TRUE(parse("[Daemon]\n"
                    "SocketGroup=ptz\n"
                    "PtzServerEnabled=true\n"
                    "LockLease=3000\n"
                    "GapTime=20\n"
                    "MaxGapTime=500\n"
                    "MaxClients=4\n"
                    "[Port 4]\n"
                    "Kind=i2c\n"
                    "I2cDevice=/dev/i2c-1\n"
                    "I2cAddress=0x50\n"
                    "IrqPin=PTZ_IRQ\n"
                    "MaxWriteSize=32\n"
                    "ReadSize=16\n"
                    "[Port 0]\n"
                    "Kind=pty\n"
                    "Device=/dev/pts/7\n"
                    "PtzServerEnabled=false\n"
                    "LockLease=0\n"
                    "[Port 1]\n"
                    "Kind=serial\n"
                    "SerialIndex=1\n"
                    "SocketGroup=dialout\n"
                    "[Port 2]\n"
                    "Kind=coax\n"
                    "CoaxChannel=3\n"
                    "Device=/run/encoder2/coax.socket\n"
                    "GapTime=100\n"
                    "[Port 3]\n"
                    "Kind=dummy\n"
                    "[Port 5]\n"
                    "Kind=echo\n"
                    "[Port 6]\n"
                    "Kind=remote\n"
                    "RemoteChannel=7\n",
                    &config));
  // Fatal on a wrong count, because the fixed positions up to 6 used below would otherwise lie
  // past the end of the vector.
  ASSERT_EQ(config.ports.size(), 7u);
  for (size_t i = 0; i < config.ports.size(); i++)
    EXPECT_EQ(config.ports[i].index, static_cast<gint>(i)) << "ordered by index";

  const PmdPortSettings &pty = config.ports[0];
  EXPECT_EQ(pty.kind, PmdPortKind::Pty);
  EXPECT_EQ(pty.device, "/dev/pts/7");
  // The port sets false and 0 against true and 3000 in [Daemon]. An explicit off value has to win,
  // so the parser cannot take false or 0 as a sign that the key was absent.
  EXPECT_FALSE(pty.ptz_server_enabled);
  EXPECT_EQ(pty.lock_lease_ms, 0u);
  EXPECT_EQ(pty.socket_group, "ptz");
  EXPECT_EQ(pty.gap_time_ms, 20u);

  const PmdPortSettings &serial = config.ports[1];
  EXPECT_EQ(serial.kind, PmdPortKind::Serial);
  EXPECT_EQ(serial.serial_index, 1);
  EXPECT_EQ(serial.socket_group, "dialout");
  EXPECT_TRUE(serial.ptz_server_enabled);
  EXPECT_EQ(serial.lock_lease_ms, 3000u);
  EXPECT_EQ(serial.max_clients, 4u);

  const PmdPortSettings &coax = config.ports[2];
  EXPECT_EQ(coax.kind, PmdPortKind::Coax);
  EXPECT_EQ(coax.coax_channel, 3);
  EXPECT_EQ(coax.device, "/run/encoder2/coax.socket");
  EXPECT_EQ(coax.gap_time_ms, 100u);
  EXPECT_EQ(coax.max_gap_time_ms, 500u);

  EXPECT_EQ(config.ports[3].kind, PmdPortKind::Dummy);

  const PmdPortSettings &i2c = config.ports[4];
  EXPECT_EQ(i2c.kind, PmdPortKind::I2c);
  EXPECT_EQ(i2c.i2c_device, "/dev/i2c-1");
  EXPECT_EQ(i2c.i2c_address, 0x50u);
  EXPECT_EQ(i2c.irq_pin, "PTZ_IRQ");
  EXPECT_EQ(i2c.max_write_size, 32u);
  EXPECT_EQ(i2c.read_size, 16u);

  EXPECT_EQ(config.ports[5].kind, PmdPortKind::Echo);

  EXPECT_EQ(config.ports[6].kind, PmdPortKind::Remote);
  EXPECT_EQ(config.ports[6].remote_channel, 7);
}

// The only port has index 9 yet sits at ports[0]: the vector holds just the configured ports, so a
// position in it must not be taken for a port index. The other values are the parser's own
// defaults, and changing one there means changing it here.
TEST(PmdConfig, WithoutDaemonGroupTheBuiltInDefaultsApply)
{
  PmdConfig config;
  ASSERT_TRUE(parse("[Port 9]\nKind=dummy\n", &config));
  ASSERT_EQ(config.ports.size(), 1u);
  const PmdPortSettings &port = config.ports[0];
  EXPECT_EQ(port.index, 9);
  EXPECT_FALSE(port.ptz_server_enabled);
  EXPECT_EQ(port.lock_lease_ms, 0u);
  EXPECT_EQ(port.gap_time_ms, 0u);
  EXPECT_EQ(port.max_gap_time_ms, 10000u);
  EXPECT_EQ(port.max_clients, 16u);
  EXPECT_TRUE(port.socket_group.empty());
}

// One refused file: what becomes the test's name and its printed parameter, text is the whole
// file, and logged is a fragment that must occur in exactly one log line.
struct BadFile {
  const char *what;
  const char *text;
  const char *logged;
};

// The I2C rows with a bad number sit just outside the accepted ranges: 0x80 is 128 where an
// address ends at 127, MaxWriteSize 4 and 257 lie either side of 5 to 256, and ReadSize 0 and 255
// either side of 1 to 254. Where two ports clash, the one with the higher index is blamed, even if
// it comes first in the file, as [Port 2] does in the serial row. Repeated slashes do not hide a
// shared device: /dev//pts/4 clashes with /dev/pts/4. Line numbers count from 1 and include blank
// lines and comments.
constexpr BadFile kBadFiles[] = {
    {"no port", "[Daemon]\nPtzServerEnabled=true\n", "test.conf: no [Port N] group"},
    {"not a key file", "Kind=dummy\n", "test.conf: "},
    {"unknown group", "[Serial]\nKind=dummy\n", "[Serial] unknown group"},
    {"index with a leading zero", "[Port 07]\nKind=dummy\n", "[Port 07] unknown group"},
    {"index out of range", "[Port 256]\nKind=dummy\n", "[Port 256] unknown group"},
    {"missing kind", "[Port 0]\nDevice=/dev/pts/1\n", "[Port 0] Kind: missing"},
    {"unknown kind", "[Port 0]\nKind=usb\n",
     "[Port 0] Kind: \"usb\" is none of dummy, echo, pty, serial, coax, i2c, remote"},
    {"pty without device", "[Port 0]\nKind=pty\n", "[Port 0] Device: missing"},
    {"relative device", "[Port 0]\nKind=pty\nDevice=pts/1\n", "Device: \"pts/1\" is not an absolute path"},
    {"key of another kind", "[Port 0]\nKind=dummy\nDevice=/dev/pts/1\n", "Device: not a key of a port of kind dummy"},
    {"device for an echo port", "[Port 0]\nKind=echo\nDevice=/dev/pts/1\n", "Device: not a key of a port of kind echo"},
    {"unknown daemon key", "[Daemon]\nLockLeas=5\n[Port 0]\nKind=dummy\n", "[Daemon] LockLeas: unknown key"},
    {"bad boolean", "[Port 0]\nKind=dummy\nPtzServerEnabled=maybe\n", "PtzServerEnabled: not a boolean"},
    {"negative number", "[Port 0]\nKind=dummy\nLockLease=-5\n", "LockLease: \"-5\" is not a number"},
    {"number with text", "[Port 0]\nKind=dummy\nGapTime=10ms\n", "GapTime: \"10ms\" is not a number"},
    {"serial without index", "[Port 0]\nKind=serial\n", "SerialIndex: missing"},
    {"remote without channel", "[Port 0]\nKind=remote\n", "[Port 0] RemoteChannel: missing"},
    {"channel for a serial port", "[Port 0]\nKind=serial\nSerialIndex=0\nRemoteChannel=1\n",
     "RemoteChannel: not a key of a port of kind serial"},
    {"i2c address above 7 bits",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=0x80\nIrqPin=X\n"
     "MaxWriteSize=8\nReadSize=8\n",
     "I2cAddress: \"0x80\" is not a number from 0 to 127"},
    {"i2c without read size", "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\nIrqPin=X\nMaxWriteSize=8\n",
     "ReadSize: missing"},
    {"i2c write frame without room for data",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\nIrqPin=X\nMaxWriteSize=4\nReadSize=8\n",
     "MaxWriteSize: must be at least 5"},
    {"i2c write frame beyond its crc",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\nIrqPin=X\n"
     "MaxWriteSize=257\nReadSize=8\n",
     "MaxWriteSize: \"257\" is not a number from 0 to 256"},
    {"i2c response beyond its crc",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\nIrqPin=X\n"
     "MaxWriteSize=8\nReadSize=255\n",
     "ReadSize: \"255\" is not a number from 0 to 254"},
    {"i2c empty response",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\nIrqPin=X\nMaxWriteSize=8\nReadSize=0\n",
     "ReadSize: must be at least 1"},
    {"coax socket not absolute", "[Port 0]\nKind=coax\nCoaxChannel=0\nDevice=coax.socket\n",
     "Device: \"coax.socket\" is not an absolute path"},
    {"no clients allowed", "[Port 0]\nKind=dummy\nMaxClients=0\n", "MaxClients: must be at least 1"},
    {"gap above its limit", "[Port 0]\nKind=dummy\nGapTime=500\nMaxGapTime=100\n",
     "GapTime: 500 is larger than MaxGapTime 100"},
    {"empty socket group", "[Port 0]\nKind=dummy\nSocketGroup=\n", "SocketGroup: empty value"},
    // Once, and in the group that set it: not again for every port.
    {"daemon gap above its limit", "[Daemon]\nGapTime=500\nMaxGapTime=100\n[Port 0]\nKind=dummy\n",
     "GapTime: 500 is larger than MaxGapTime 100"},
    {"port limit below the daemon gap", "[Daemon]\nGapTime=500\n[Port 0]\nKind=dummy\nMaxGapTime=100\n",
     "[Port 0] MaxGapTime: 500 is larger than MaxGapTime 100"},
    {"a group twice", "[Port 0]\nKind=dummy\n\n[Port 0]\nLockLease=5\n", "[Port 0] appears twice (lines 1 and 4)"},
    {"a key twice", "[Port 0]\nKind=dummy\n  Kind = echo\n", "[Port 0] Kind: set twice (lines 2 and 3)"},
    {"a daemon key twice", "[Daemon]\nLockLease=1\n# a comment\nLockLease=2\n[Port 0]\nKind=dummy\n",
     "[Daemon] LockLease: set twice (lines 2 and 4)"},
    {"two ports on one serial index", "[Port 2]\nKind=serial\nSerialIndex=1\n[Port 0]\nKind=serial\nSerialIndex=1\n",
     "[Port 2] SerialIndex: 1 is the serial index of [Port 0] already"},
    {"two ports on one device", "[Port 0]\nKind=pty\nDevice=/dev/pts/4\n[Port 1]\nKind=pty\nDevice=/dev//pts/4\n",
     "[Port 1] Device: /dev//pts/4 is the device of [Port 0] already"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadFile. Without it a failure would show the struct's raw bytes instead of the case.
void PrintTo(const BadFile &file, std::ostream *out)
{
  *out << file.what;
}

class PmdConfigRefuses : public ::testing::TestWithParam<BadFile> {};

TEST_P(PmdConfigRefuses, WithALineNamingTheProblem)
{
  LogCapture log;
  PmdConfig config;
  // One default port is put in first, so that a failed parse which clears the list or appends to
  // it is noticed. With an empty list, clearing would look the same as leaving it alone.
  config.ports.push_back({});
  EXPECT_FALSE(parse(GetParam().text, &config));
  // Exactly one line has to match, so a problem that is reported twice fails the test just as a
  // missing report does.
  EXPECT_EQ(log.count_containing(GetParam().logged), 1u) << testing::PrintToString(log.texts());
  EXPECT_EQ(config.ports.size(), 1u) << "the caller's configuration is left alone";
}

// GoogleTest allows only letters, digits and underscores in these names and rejects duplicates, so
// the what texts, which contain spaces, go through case_name and have to stay distinct after it.
INSTANTIATE_TEST_SUITE_P(Cases, PmdConfigRefuses, ::testing::ValuesIn(kBadFiles),
                         [](const auto &info) { return gyrant_test::case_name(info.param.what); });

// [Port 0] is valid and comes before the faulty [Port 1], yet it must not show up in the result:
// the parser may hand over ports only after the whole file has passed.
TEST(PmdConfig, OneBadPortRefusesTheWholeFile)
{
  LogCapture log;
  PmdConfig config;
  EXPECT_FALSE(parse("[Port 0]\nKind=dummy\n[Port 1]\nKind=pty\n", &config));
  EXPECT_TRUE(config.ports.empty());
  EXPECT_EQ(log.count_containing("[Port 1] Device: missing"), 1u);
}

TEST(PmdConfig, LoadsAFileAndNamesAMissingOne)
{
  gyrant_test::TempSysroot root;
  root.write_file("/etc/ptz/portmanagerd.conf", "[Port 2]\nKind=dummy\n");
  PmdConfig config;
  ASSERT_TRUE(pmd_config_load(root.path("/etc/ptz/portmanagerd.conf").c_str(), &config));
  ASSERT_EQ(config.ports.size(), 1u);
  EXPECT_EQ(config.ports[0].index, 2);

  // Capturing begins after the successful load, so the count below covers only what the failing
  // load logs. That line has to contain the full path.
  LogCapture log;
  std::string missing = root.path("/etc/ptz/missing.conf");
  EXPECT_FALSE(pmd_config_load(missing.c_str(), &config));
  EXPECT_EQ(log.count_containing(missing), 1u);
}

} // namespace

// Reads the example from the source tree, not from a temporary root. The expected values repeat
// what that file says, so an edit to its port, group or server setting has to be matched here.
TEST(PmdConfig, TheShippedExampleLoads)
{
  LogCapture log;
  PmdConfig config;
  ASSERT_TRUE(pmd_config_load(GYRANT_SOURCE_DIR "/data/examples/portmanagerd.conf", &config)) << log.texts().size();
  ASSERT_EQ(config.ports.size(), 1u);
  EXPECT_EQ(config.ports[0].kind, PmdPortKind::Serial);
  EXPECT_EQ(config.ports[0].serial_index, 0);
  EXPECT_EQ(config.ports[0].socket_group, "ptz");
  EXPECT_FALSE(config.ports[0].ptz_server_enabled);
}
