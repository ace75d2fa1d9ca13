// The daemon's configuration file: what a valid file gives, and that every
// kind of mistake stops the daemon with a line naming the place.

#include "pmd-config.h"
#include "pmd-key-reader.h"
#include "pmd-kinds.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// Each bad file has one problem, reported in one line that names the rule
// it breaks.
struct BadFile {
  const char *what;
  std::string_view text;
  const char *logged;
};

using namespace std::string_view_literals;

// "[Port 0]" of kind i2c with every key valid, then extra.
#define I2C_PORT_WITH(extra) "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\n" extra

constexpr BadFile kBadFiles[] = {
    {"no port", "[Daemon]\nPtzServerEnabled=true\n", "test.conf: no [Port N] group"},
    {"not a key file", "Kind=dummy\n", "test.conf: "},
    {"unknown group", "[Port 0]\nKind=dummy\n[Serial]\nKind=dummy\n",
     "[Serial] unknown group (ports are [Port N] with N from 0 to 255), line 3"},
    {"index with a leading zero", "[Port 07]\nKind=dummy\n", "[Port 07] unknown group"},
    {"index out of range", "[Port 256]\nKind=dummy\n", "[Port 256] unknown group"},
    {"missing kind", "[Port 0]\nDevice=/dev/pts/1\n", "[Port 0] Kind: missing"},
    // Blanks after a value are part of it, as the key file defines.
    {"kind with a trailing blank", "[Port 0]\nKind=echo \n",
     "[Port 0] Kind: \"echo \" is none of dummy, echo, pty, serial, coax, i2c, remote"},
    {"unknown kind", "[Port 0]\nKind=usb\n",
     "[Port 0] Kind: \"usb\" is none of dummy, echo, pty, serial, coax, i2c, remote"},
    {"pty without device", "[Port 0]\nKind=pty\n", "[Port 0] Device: missing"},
    {"relative device", "[Port 0]\nKind=pty\nDevice=pts/1\n", "Device: \"pts/1\" is not an absolute path"},
    {"key of another kind", "[Port 0]\nKind=dummy\nDevice=/dev/pts/1\n", "Device: not a key of a port of kind dummy"},
    {"device for an echo port", "[Port 0]\nKind=echo\nDevice=/dev/pts/1\n", "Device: not a key of a port of kind echo"},
    {"unknown daemon key", "[Daemon]\nLockLeas=5\n[Port 0]\nKind=dummy\n", "[Daemon] LockLeas: unknown key, line 2"},
    {"unknown port key", "[Port 0]\nKind=dummy\n\nColour=blue\n", "[Port 0] Colour: unknown key, line 4"},
    {"key of a kind in the daemon group", "[Daemon]\nDevice=/dev/pts/1\n[Port 0]\nKind=dummy\n",
     "[Daemon] Device: not a key of [Daemon]"},
    {"kind in the daemon group", "[Daemon]\nKind=echo\n[Port 0]\nKind=dummy\n", "[Daemon] Kind: not a key of [Daemon]"},
    {"bad boolean", "[Port 0]\nKind=dummy\nPtzServerEnabled=maybe\n",
     "PtzServerEnabled: \"maybe\" is not true or false"},
    {"negative number", "[Port 0]\nKind=dummy\nLockLease=-5\n", "LockLease: \"-5\" is not a number from 0 to 86400000"},
    {"lease above a day", "[Port 0]\nKind=dummy\nLockLease=86400001\n",
     "LockLease: \"86400001\" is not a number from 0 to 86400000"},
    {"gap above a minute", "[Port 0]\nKind=dummy\nGapTime=60001\n",
     "GapTime: \"60001\" is not a number from 0 to 60000"},
    {"gap limit above a minute", "[Daemon]\nMaxGapTime=0x10000\n[Port 0]\nKind=dummy\n",
     "[Daemon] MaxGapTime: \"0x10000\" is not a number from 0 to 60000"},
    {"hexadecimal without digits", "[Port 0]\nKind=dummy\nLockLease=0x\n", "LockLease: \"0x\" is not a number"},
    {"number with text", "[Port 0]\nKind=dummy\nGapTime=10ms\n", "GapTime: \"10ms\" is not a number"},
    {"serial without index", "[Port 0]\nKind=serial\n", "SerialIndex: missing (required: a number from 0 to 255)"},
    {"serial index beyond the serial file's limit", "[Port 0]\nKind=serial\nSerialIndex=256\n",
     "SerialIndex: \"256\" is not a number from 0 to 255"},
    {"remote without channel", "[Port 0]\nKind=remote\n", "[Port 0] RemoteChannel: missing"},
    {"channel for a serial port", "[Port 0]\nKind=serial\nSerialIndex=0\nRemoteChannel=1\n",
     "RemoteChannel: not a key of a port of kind serial"},
    {"i2c address above 7 bits",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=0x80\nIrqPin=X\n"
     "MaxWriteSize=8\nReadSize=8\n",
     "I2cAddress: \"0x80\" is not a number from 0 to 127"},
    {"i2c without read size", I2C_PORT_WITH("IrqPin=X\nMaxWriteSize=8\n"),
     "[Port 0] ReadSize: missing (required: a number from 1 to 254)"},
    {"i2c without device", "[Port 0]\nKind=i2c\nI2cAddress=1\nIrqPin=X\nMaxWriteSize=8\nReadSize=8\n",
     "[Port 0] I2cDevice: missing (required: an absolute path)"},
    {"i2c without address", "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nIrqPin=X\nMaxWriteSize=8\nReadSize=8\n",
     "[Port 0] I2cAddress: missing (required: a number from 0 to 127)"},
    {"i2c without interrupt line", I2C_PORT_WITH("MaxWriteSize=8\nReadSize=8\n"),
     "[Port 0] IrqPin: missing (required: a line name of at most 20 characters, or a GPIO number of at most 4 "
     "digits)"},
    {"i2c without write size", I2C_PORT_WITH("IrqPin=X\nReadSize=8\n"),
     "[Port 0] MaxWriteSize: missing (required: a number from 5 to 256)"},
    {"interrupt line name beyond what the port keeps",
     I2C_PORT_WITH("IrqPin=abcdefghij0123456789x\nMaxWriteSize=8\nReadSize=8\n"),
     "IrqPin: \"abcdefghij0123456789x\" is not a line name of at most 20 characters, or a GPIO number of at most 4 "
     "digits"},
    {"interrupt line number beyond what the port reads", I2C_PORT_WITH("IrqPin=12345\nMaxWriteSize=8\nReadSize=8\n"),
     "IrqPin: \"12345\" is not a line name"},
    {"interrupt line number with a sign", I2C_PORT_WITH("IrqPin=-1\nMaxWriteSize=8\nReadSize=8\n"),
     "IrqPin: \"-1\" is not a line name"},
    {"i2c write frame without room for data",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\nIrqPin=X\nMaxWriteSize=4\nReadSize=8\n",
     "MaxWriteSize: \"4\" is not a number from 5 to 256"},
    {"i2c write frame beyond its crc",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\nIrqPin=X\n"
     "MaxWriteSize=257\nReadSize=8\n",
     "MaxWriteSize: \"257\" is not a number from 5 to 256"},
    {"i2c response beyond its crc",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\nIrqPin=X\n"
     "MaxWriteSize=8\nReadSize=255\n",
     "ReadSize: \"255\" is not a number from 1 to 254"},
    {"i2c empty response",
     "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-0\nI2cAddress=1\nIrqPin=X\nMaxWriteSize=8\nReadSize=0\n",
     "ReadSize: \"0\" is not a number from 1 to 254"},
    {"coax socket not absolute", "[Port 0]\nKind=coax\nCoaxChannel=0\nDevice=coax.socket\n",
     "Device: \"coax.socket\" is not an absolute path"},
    {"no clients allowed", "[Port 0]\nKind=dummy\nMaxClients=0\n", "MaxClients: \"0\" is not a number from 1 to 256"},
    {"negative clients", "[Port 0]\nKind=dummy\nMaxClients=-1\n", "MaxClients: \"-1\" is not a number from 1 to 256"},
    {"clients above the limit", "[Port 0]\nKind=dummy\nMaxClients=257\n",
     "MaxClients: \"257\" is not a number from 1 to 256"},
    {"gap above its limit", "[Port 0]\nKind=dummy\nGapTime=500\nMaxGapTime=100\n",
     "GapTime: 500 is larger than MaxGapTime 100"},
    {"empty socket group", "[Port 0]\nKind=dummy\nSocketGroup=\n",
     "[Port 0] SocketGroup: empty value (takes the name of a group of this system)"},
    {"socket group not UTF-8", "[Port 0]\nKind=dummy\nSocketGroup=\xff\xfe\n",
     "[Port 0] SocketGroup: the value is not UTF-8"},
    {"number not UTF-8", "[Daemon]\nLockLease=1\xe9\n[Port 0]\nKind=dummy\n",
     "[Daemon] LockLease: the value is not UTF-8"},
    {"path not UTF-8", "[Port 0]\nKind=pty\nDevice=/dev/tty\xc3\n", "[Port 0] Device: the value is not UTF-8"},
    {"kind not UTF-8", "[Port 0]\nKind=\xfe\n", "[Port 0] Kind: the value is not UTF-8"},
    {"group name not UTF-8", "[Port 0]\nKind=dummy\n[Z\xff]\n", "[Z\\377] unknown group"},
    {"key name not UTF-8", "[Port 0]\nKind=dummy\nK\xffy=1\n", "[Port 0] K\\377y: unknown key, line 3"},
    {"a NUL inside a value", "[Port 0]\nKind=echo\0pty\n"sv, "test.conf: line 2: a NUL byte; the file must be text"},
    {"a NUL in a comment", "[Port 0]\nKind=echo\n\n# \0\n"sv, "test.conf: line 4: a NUL byte"},
    {"localized unknown key", "[Port 0]\nKind=dummy\nBogus[de]=1\n",
     "[Port 0] Bogus[de]: unknown key (no key takes a [locale])"},
    {"localized serving key", "[Port 0]\nKind=dummy\nLockLease[fr]=abc\n", "[Port 0] LockLease[fr]: unknown key"},
    {"localized key of the kind", "[Port 0]\nKind=pty\nDevice=/dev/pts/1\nDevice[C]=/dev/pts/2\n",
     "[Port 0] Device[C]: unknown key"},
    {"localized daemon key", "[Daemon]\nGapTime[en_US.UTF-8]=1\n[Port 0]\nKind=dummy\n",
     "[Daemon] GapTime[en_US.UTF-8]: unknown key"},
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
    {"two ports on one coax channel", "[Port 3]\nKind=coax\nCoaxChannel=1\n[Port 1]\nKind=coax\nCoaxChannel=1\n",
     "[Port 3] CoaxChannel: 1 on /run/encoderd/coax.socket is the coax channel of [Port 1] already"},
    {"two ports on one coax channel, the socket named once",
     "[Port 0]\nKind=coax\nCoaxChannel=2\n[Port 1]\nKind=coax\nCoaxChannel=2\nDevice=/run/encoderd//coax.socket\n",
     "[Port 1] CoaxChannel: 2 on /run/encoderd/coax.socket is the coax channel of [Port 0] already"},
    {"two ports on one remote channel",
     "[Port 0]\nKind=remote\nRemoteChannel=0\n[Port 9]\nKind=remote\nRemoteChannel=0\n",
     "[Port 9] RemoteChannel: 0 is the remote channel of [Port 0] already"},
    {"two ports on one I2C address",
     I2C_PORT_WITH("IrqPin=a\nMaxWriteSize=8\nReadSize=8\n") "[Port 1]\nKind=i2c\nI2cDevice=/dev/./i2c-0\n"
                                                             "I2cAddress=0x01\nIrqPin=b\nMaxWriteSize=8\nReadSize=8\n",
     "[Port 1] I2cAddress: 0x01 on /dev/i2c-0 is the I2C address of [Port 0] already"},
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
  config.ports.push_back({});
  EXPECT_FALSE(parse(std::string(GetParam().text), &config));
  EXPECT_EQ(log.count_containing(GetParam().logged), 1u) << testing::PrintToString(log.texts());
  EXPECT_EQ(log.texts().size(), 1u) << "one line per problem: " << testing::PrintToString(log.texts());
  EXPECT_EQ(config.ports.size(), 1u) << "the caller's configuration is left alone";
}

// GoogleTest allows only letters, digits and underscores in these names and rejects duplicates, so
// the what texts, which contain spaces, go through case_name and have to stay distinct after it.
INSTANTIATE_TEST_SUITE_P(Cases, PmdConfigRefuses, ::testing::ValuesIn(kBadFiles),
                         [](const auto &info) { return gyrant_test::case_name(info.param.what); });

TEST(PmdConfig, TakesEveryKeyAtTheEndsOfItsRange)
{
  LogCapture log;
  PmdConfig config;
  ASSERT_TRUE(parse("[Daemon]\nLockLease=86400000\nGapTime=60000\nMaxGapTime=60000\nMaxClients=256\n"
                    "[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-1\nI2cAddress=0x7f\nIrqPin=abcdefghij0123456789\n"
                    "MaxWriteSize=256\nReadSize=254\n"
                    "[Port 1]\nKind=i2c\nI2cDevice=/dev/i2c-1\nI2cAddress=0\nIrqPin=1234\n"
                    "MaxWriteSize=5\nReadSize=1\nMaxClients=1\nLockLease=0\n"
                    "[Port 2]\nKind=serial\nSerialIndex=255\n"
                    "[Port 3]\nKind=serial\nSerialIndex=0x0\n"
                    "[Port 4]\nKind=coax\nCoaxChannel=2147483647\n"
                    "[Port 5]\nKind=remote\nRemoteChannel=0\n",
                    &config))
      << testing::PrintToString(log.texts());
  ASSERT_EQ(config.ports.size(), 6u);
  EXPECT_EQ(config.ports[0].lock_lease_ms, 86400000u);
  EXPECT_EQ(config.ports[0].gap_time_ms, 60000u);
  EXPECT_EQ(config.ports[0].max_clients, 256u);
  EXPECT_EQ(config.ports[0].i2c_address, 0x7fu);
  EXPECT_EQ(config.ports[0].irq_pin, "abcdefghij0123456789");
  EXPECT_EQ(config.ports[0].max_write_size, 256u);
  EXPECT_EQ(config.ports[0].read_size, 254u);
  EXPECT_EQ(config.ports[1].irq_pin, "1234");
  EXPECT_EQ(config.ports[1].max_write_size, 5u);
  EXPECT_EQ(config.ports[1].read_size, 1u);
  EXPECT_EQ(config.ports[1].max_clients, 1u);
  EXPECT_EQ(config.ports[2].serial_index, 255);
  EXPECT_EQ(config.ports[4].coax_channel, G_MAXINT32);
}

// Ports that share a bus, an encoder daemon or a service, but not the
// device behind it, are served side by side.
TEST(PmdConfig, PortsOnOneBusOrServiceWithDifferentDevicesAreServed)
{
  LogCapture log;
  PmdConfig config;
  ASSERT_TRUE(parse("[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-1\nI2cAddress=0x20\nIrqPin=a\nMaxWriteSize=8\nReadSize=8\n"
                    "[Port 1]\nKind=i2c\nI2cDevice=/dev/i2c-1\nI2cAddress=0x21\nIrqPin=b\nMaxWriteSize=8\nReadSize=8\n"
                    "[Port 2]\nKind=i2c\nI2cDevice=/dev/i2c-2\nI2cAddress=0x20\nIrqPin=c\nMaxWriteSize=8\nReadSize=8\n"
                    "[Port 3]\nKind=coax\nCoaxChannel=1\n"
                    "[Port 4]\nKind=coax\nCoaxChannel=1\nDevice=/run/encoder2/coax.socket\n"
                    "[Port 5]\nKind=coax\nCoaxChannel=2\n"
                    "[Port 6]\nKind=remote\nRemoteChannel=1\n"
                    "[Port 7]\nKind=remote\nRemoteChannel=2\n"
                    "[Port 8]\nKind=serial\nSerialIndex=1\n"
                    "[Port 9]\nKind=serial\nSerialIndex=2\n",
                    &config))
      << testing::PrintToString(log.texts());
  EXPECT_EQ(config.ports.size(), 10u);
}

// Every serving key written with the default its description gives leaves
// the settings as a file without it does.
TEST(PmdConfig, TheDocumentedDefaultsAreTheDefaults)
{
  PmdConfig without;
  ASSERT_TRUE(parse("[Port 0]\nKind=dummy\n", &without));
  for (const PmdKeySpec *key : pmd_serving_keys()) {
    if (key->value != PmdValue::Number && key->value != PmdValue::Bool)
      continue; // a text default describes what applies
    ASSERT_FALSE(key->required()) << key->name;
    PmdConfig with;
    ASSERT_TRUE(parse(std::string("[Port 0]\nKind=dummy\n") + key->name + "=" + key->fallback + "\n", &with))
        << key->name;
    ASSERT_EQ(with.ports.size(), 1u);
    EXPECT_TRUE(with.ports[0] == without.ports[0]) << key->name << "=" << key->fallback << " is not the default";
  }
}

// A file of any size costs a bounded number of lines: the first problems,
// then their count.
TEST(PmdConfig, ReportsTheFirstProblemsThenTheirCount)
{
  struct Case {
    guint groups;
    size_t lines;
  };
  for (const Case &c :
       {Case{kPmdReportedProblems, kPmdReportedProblems}, Case{kPmdReportedProblems + 1, kPmdReportedProblems + 1},
        Case{50000, kPmdReportedProblems + 1}}) {
    std::string text = "[Port 0]\nKind=dummy\n";
    for (guint i = 0; i < c.groups; i++)
      text += "[Side " + std::to_string(i) + "]\nKey=1\n";
    LogCapture log;
    PmdConfig config;
    EXPECT_FALSE(parse(text, &config));
    const auto texts = log.texts();
    EXPECT_EQ(texts.size(), c.lines) << c.groups;
    EXPECT_EQ(log.count_containing("unknown group"), std::min<size_t>(c.groups, kPmdReportedProblems)) << c.groups;
    const std::string summary = "test.conf: " + std::to_string(c.groups) + " problems in all, only the first 10 logged";
    EXPECT_EQ(log.count_containing(summary), c.groups > kPmdReportedProblems ? 1u : 0u) << c.groups;
    if (c.groups > kPmdReportedProblems) {
      EXPECT_NE(texts.back().find(summary), std::string::npos) << "the count comes last";
    }
  }
}

// The temporary folder may itself lie behind a link.
std::string resolved(const std::string &path)
{
  char *real = realpath(path.c_str(), nullptr);
  std::string text = real != nullptr ? real : path;
  free(real);
  return text;
}

TEST(PmdConfig, TwoPtyPortsOnLinksToOneTtyAreRefused)
{
  gyrant_test::TempSysroot root;
  root.write_file("/dev/ttyPTZ", "");
  const std::string tty = resolved(root.path("/dev/ttyPTZ"));
  ASSERT_EQ(symlink(tty.c_str(), root.path("/dev/camera").c_str()), 0);
  ASSERT_EQ(symlink("camera", root.path("/dev/camera2").c_str()), 0);
  root.write_file("/dev/other", "");

  struct Case {
    const char *first;
    const char *second;
    bool refused;
  };
  for (const Case &c : {Case{"/dev/ttyPTZ", "/dev/camera", true}, Case{"/dev/camera", "/dev/camera2", true},
                        Case{"/dev/camera2", "/dev/other", false}}) {
    LogCapture log;
    PmdConfig config;
    const std::string first = root.path(c.first);
    const std::string second = root.path(c.second);
    const bool loaded =
        parse("[Port 0]\nKind=pty\nDevice=" + first + "\n[Port 1]\nKind=pty\nDevice=" + second + "\n", &config);
    EXPECT_EQ(loaded, !c.refused) << c.first << " " << c.second << testing::PrintToString(log.texts());
    if (c.refused) {
      EXPECT_EQ(log.count_containing("[Port 1] Device: " + second + " (" + tty + ") is the device of [Port 0] already"),
                1u)
          << testing::PrintToString(log.texts());
    }
  }
}

TEST(PmdConfig, TwoI2cPortsOnOneAddressOfOneBusByLinksAreRefused)
{
  gyrant_test::TempSysroot root;
  root.write_file("/dev/i2c-1", "");
  ASSERT_EQ(symlink("i2c-1", root.path("/dev/i2c-ptz").c_str()), 0);
  const std::string keys = "IrqPin=a\nMaxWriteSize=8\nReadSize=8\n";
  LogCapture log;
  PmdConfig config;
  EXPECT_FALSE(parse("[Port 0]\nKind=i2c\nI2cDevice=" + root.path("/dev/i2c-1") + "\nI2cAddress=0x20\n" + keys +
                         "[Port 1]\nKind=i2c\nI2cDevice=" + root.path("/dev/i2c-ptz") + "\nI2cAddress=32\n" + keys,
                     &config));
  EXPECT_EQ(log.count_containing("[Port 1] I2cAddress: 0x20 on " + resolved(root.path("/dev/i2c-1")) +
                                 " is the I2C address of [Port 0] already"),
            1u)
      << testing::PrintToString(log.texts());
}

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

// The file as the daemon reads it: at most kPmdConfigMaxBytes, and not a
// byte more is read from a file that holds more.
TEST(PmdConfig, AFileAboveTheLimitIsRefusedWithOneLineNamingIt)
{
  gyrant_test::TempSysroot root;
  const std::string valid = "[Port 2]\nKind=dummy\n";
  std::string at_limit = valid + "#" + std::string(kPmdConfigMaxBytes - valid.size() - 2, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), kPmdConfigMaxBytes);
  root.write_file("/etc/ptz/limit.conf", at_limit);
  root.write_file("/etc/ptz/above.conf", at_limit + "\n");

  LogCapture log;
  PmdConfig config;
  ASSERT_TRUE(pmd_config_load(root.path("/etc/ptz/limit.conf").c_str(), &config))
      << testing::PrintToString(log.texts());
  ASSERT_EQ(config.ports.size(), 1u);

  const std::string above = root.path("/etc/ptz/above.conf");
  EXPECT_FALSE(pmd_config_load(above.c_str(), &config));
  EXPECT_EQ(config.ports.size(), 1u) << "the caller's configuration is left alone";
  EXPECT_EQ(log.texts(), std::vector<std::string>{"pmd_config_load: " + above +
                                                  " is larger than 1048576 bytes (1 MiB), the most a configuration "
                                                  "file may hold"});
}

// A source without an end (a pipe, a device node given as the file) is
// read one byte past the limit and no further: the writer's later bytes
// find the pipe closed.
TEST(PmdConfig, APipeIsReadOnlyUpToTheLimit)
{
  gyrant_test::TempSysroot root;
  const std::string fifo = root.path("/etc/ptz/pipe.conf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  const size_t offered = 4 * kPmdConfigMaxBytes;
  size_t sent = 0;
  int write_error = 0;
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      write_error = errno;
      return;
    }
    const std::string text = "[Port 1]\nKind=dummy\n#" + std::string(offered, 'x');
    while (sent < offered) {
      ssize_t count = write(fd, text.data() + sent, offered - sent);
      if (count < 0) {
        write_error = errno;
        break;
      }
      sent += static_cast<size_t>(count);
    }
    close(fd);
  });
  LogCapture log;
  PmdConfig config;
  EXPECT_FALSE(pmd_config_load(fifo.c_str(), &config));
  writer.join();
  sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(write_error, EPIPE) << "the reader read " << sent << " bytes";
  EXPECT_LT(sent, offered);
  EXPECT_EQ(log.count_containing(fifo + " is larger than 1048576 bytes (1 MiB)"), 1u)
      << testing::PrintToString(log.texts());
}

} // namespace

namespace {

// The manual page's lines from the one starting with ".SH title" (or ".SS
// title") up to the next heading of that level or above.
std::vector<std::string> man_section(const std::vector<std::string> &lines, const std::string &heading)
{
  std::vector<std::string> section;
  bool inside = false;
  const bool sub = heading.rfind(".SS ", 0) == 0;
  for (const std::string &line : lines) {
    const bool is_sh = line.rfind(".SH ", 0) == 0;
    const bool is_ss = line.rfind(".SS ", 0) == 0;
    if (inside && (is_sh || (sub && is_ss)))
      break;
    if (line == heading)
      inside = true;
    else if (inside)
      section.push_back(line);
  }
  return section;
}

// The text of the paragraph under ".TP" whose tag is ".BI Key= PLACEHOLDER",
// its lines joined by spaces; "" when the section has none.
std::string man_entry(const std::vector<std::string> &section, const PmdKeySpec &key)
{
  const std::string tag = std::string(".BI ") + key.name + "= " + key.placeholder;
  std::string text;
  bool inside = false;
  for (const std::string &line : section) {
    if (inside && (line == ".TP" || line == ".PP"))
      break;
    if (line == tag)
      inside = true;
    else if (inside)
      text += (text.empty() ? "" : " ") + line;
  }
  return text;
}

} // namespace

// The manual page describes every key as the reader reads it: a key added
// to the tables, or a range or default changed there, fails here until the
// page says it.
TEST(PmdConfig, TheManualPageGivesEveryKeyItsRuleAndDefault)
{
  g_autofree gchar *text = nullptr;
  ASSERT_TRUE(g_file_get_contents(GYRANT_SOURCE_DIR "/data/man/ptz-portmanagerd.conf.5", &text, nullptr, nullptr));
  g_auto(GStrv) split = g_strsplit(text, "\n", -1);
  const std::vector<std::string> lines(split, split + g_strv_length(split));

  const auto serving = man_section(lines, ".SH SERVING KEYS");
  for (const PmdKeySpec *key : pmd_serving_keys())
    EXPECT_NE(man_entry(serving, *key).find(pmd_key_terms(*key)), std::string::npos)
        << key->name << ": " << pmd_key_terms(*key) << "\n"
        << man_entry(serving, *key);
  const auto port = man_section(lines, ".SH PORT KEYS");
  EXPECT_NE(man_entry(port, pmd_kind_key()).find(pmd_key_terms(pmd_kind_key())), std::string::npos)
      << pmd_key_terms(pmd_kind_key()) << "\n"
      << man_entry(port, pmd_kind_key());
  for (const PmdKind &kind : pmd_kinds()) {
    const auto section = man_section(lines, std::string(".SS ") + kind.name);
    EXPECT_FALSE(section.empty()) << "no section for kind " << kind.name;
    for (const PmdKeySpec *key : kind.keys) {
      if (key == nullptr)
        continue;
      EXPECT_NE(man_entry(section, *key).find(pmd_key_terms(*key)), std::string::npos)
          << kind.name << " " << key->name << ": " << pmd_key_terms(*key) << "\n"
          << man_entry(section, *key);
    }
  }
}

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
