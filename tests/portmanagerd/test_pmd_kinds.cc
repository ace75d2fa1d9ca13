// The kind table of the daemon: every kind is reached by its name and its
// value, the ports it makes, what the loop watches, what a port of each kind
// owns alone and tells in the monitor's hello, and an entry without a
// factory.

#include "pmd-kinds.h"
#include "pmd-monitor-wire.h"
#include "pmd-port-pty.h"
#include "pmd-port-worker.h"

#include <gyrant-ports/ptz-port-coax.h>
#include <gyrant-ports/ptz-port-i2c.h>
#include <gyrant-ports/ptz-port-remote-zerin.h>

#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <optional>
#include <string>

#include "case_name.h"
#include "log_capture.h"
#include "pty_pair.h"

namespace {

using gyrant_test::LogCapture;

// Takes entries from the kind table and checks them against the ports they make. Most tests fill a
// PmdPortSettings, build a port with pmd_port_new, and pass the same entry and port to
// pmd_port_device or pmd_port_watch. Entry and port have to match, because the entry decides how
// the port is questioned. Each port made is released by its test with g_object_unref.
constexpr PmdPortKind kEveryKind[] = {PmdPortKind::Dummy, PmdPortKind::Echo, PmdPortKind::Pty,   PmdPortKind::Serial,
                                      PmdPortKind::Coax,  PmdPortKind::I2c,  PmdPortKind::Remote};

TEST(PmdKinds, EveryKindHasOneEntryFoundByItsName)
{
  std::string names;
  for (PmdPortKind kind : kEveryKind) {
    const PmdKind &entry = pmd_kind(kind);
    EXPECT_EQ(entry.kind, kind);
    ASSERT_NE(entry.read_keys, nullptr) << entry.name;
    // The addresses are compared, so both lookups must give the very same entry. Two kinds sharing
    // a name would fail here for one of them.
    EXPECT_EQ(pmd_kind_by_name(entry.name), &entry);
    // The separator goes before each name but the first. The result follows the order of
    // kEveryKind, so the array has to list the kinds in the order pmd_kind_names reports them.
    names += names.empty() ? entry.name : std::string(", ") + entry.name;
  }
  EXPECT_EQ(pmd_kind_names(), names);
  EXPECT_EQ(pmd_kind_by_name("usb"), nullptr);
}

TEST(PmdKinds, APtyPortNamesItsNodeAndIsWatchedOnItsDescriptorForInput)
{
  gyrant_test::PtyPair pty;
  PmdPortSettings settings;
  settings.index = 0;
  settings.kind = PmdPortKind::Pty;
  settings.device = pty.slave_path();
  const PmdKind &kind = pmd_kind(PmdPortKind::Pty);
  PTZPort *port = pmd_port_new(kind, settings);
  ASSERT_TRUE(PMD_IS_PORT_PTY(port));
  EXPECT_EQ(pmd_port_device(kind, port), pty.slave_path());
  // The watch is asked for only after the open, since it has to carry the descriptor the open
  // stored in port->fd.
  ASSERT_GE(PTZ_PORT_GET_CLASS(port)->open(port), 0);
  PmdPortWatch watch = pmd_port_watch(kind, port);
  EXPECT_EQ(watch.fd, port->fd);
  EXPECT_EQ(watch.input, G_IO_IN);
  EXPECT_EQ(watch.hang_up, G_IO_HUP | G_IO_ERR);
  PTZ_PORT_GET_CLASS(port)->close(port);
  g_object_unref(port);
  // The kind alone settles this answer, so no port has to be made for it.
  EXPECT_EQ(pmd_port_device(pmd_kind(PmdPortKind::Echo), nullptr), nullptr) << "an echo port has no node";
}

TEST(PmdKinds, ACoaxPortTakesItsSocketFromDeviceOrTheDefault)
{
  PmdPortSettings settings;
  settings.index = 0;
  // The channel differs from the index 0 on purpose: a port given the daemon's index instead would
  // show 0, not 2.
  settings.coax_channel = 2;
  const PmdKind &kind = pmd_kind(PmdPortKind::Coax);
  PTZPort *port = pmd_port_new(kind, settings);
  ASSERT_TRUE(PTZ_IS_PORT_COAX(port));
  EXPECT_EQ(PTZ_PORT_COAX(port)->port_index, 2);
  // Only the end of the default is compared, which leaves room for a root folder in front; the
  // configured path below must match whole.
  EXPECT_TRUE(g_str_has_suffix(pmd_port_device(kind, port), "/run/encoderd/coax.socket"));
  g_object_unref(port);

  settings.device = "/run/other/coax.socket";
  port = pmd_port_new(kind, settings);
  EXPECT_STREQ(pmd_port_device(kind, port), "/run/other/coax.socket");
  g_object_unref(port);
}

TEST(PmdKinds, ARemotePortHasItsChannelAndNoNode)
{
  PmdPortSettings settings;
  settings.index = 0;
  settings.remote_channel = 5;
  const PmdKind &kind = pmd_kind(PmdPortKind::Remote);
  PTZPort *port = pmd_port_new(kind, settings);
  ASSERT_TRUE(PTZ_IS_PORT_REMOTE_ZERIN(port));
  EXPECT_EQ(PTZ_PORT_REMOTE_ZERIN(port)->port_index, 5);
  EXPECT_EQ(pmd_port_device(kind, port), nullptr);
  EXPECT_TRUE(kind.open_may_block) << "its open waits for the service";
  g_object_unref(port);
}

// The I2C port is driven by a worker: the loop watches the worker's socket;
// the worker the interrupt line for POLLPRI, where POLLERR (raised by a
// sysfs value with every POLLPRI) is no hang-up.
TEST(PmdKinds, AnI2cPortIsConfiguredAndDrivenByAWorkerThatWatchesItsLine)
{
  PmdPortSettings settings;
  settings.index = 0;
  settings.i2c_device = "/dev/i2c-3";
  settings.i2c_address = 0x21;
  settings.irq_pin = "PTZ_IRQ";
  settings.max_write_size = 12;
  settings.read_size = 9;
  const PmdKind &kind = pmd_kind(PmdPortKind::I2c);
  PTZPort *port = pmd_port_new(kind, settings);
  ASSERT_TRUE(PMD_IS_PORT_WORKER(port));
  // The settings end up in the I2C port inside the worker, so the fields are read from there. The
  // test takes no reference to the inner port and releases only the outer one.
  PTZPort *inner = pmd_port_worker_get_inner(PMD_PORT_WORKER(port));
  ASSERT_TRUE(PTZ_IS_PORT_I2C(inner));
  PTZPortI2c *i2c = PTZ_PORT_I2C(inner);
  EXPECT_STREQ(i2c->device, "/dev/i2c-3");
  EXPECT_EQ(i2c->address, 0x21u);
  EXPECT_STREQ(i2c->irq_pin, "PTZ_IRQ");
  EXPECT_EQ(i2c->max_write_size, 12u);
  EXPECT_EQ(i2c->read_size, 9u);
  EXPECT_STREQ(pmd_port_device(kind, port), "/dev/i2c-3");

  EXPECT_EQ(pmd_port_watch(kind, port).input, G_IO_IN) << "the loop reads the worker's socket";
  // A made-up descriptor stands for the interrupt line, so no hardware is needed. Calling
  // kind.watch on the inner port skips the worker, whose own watch was checked just above. The
  // value goes back to -1 before the port is released, so that nothing takes 42 for a descriptor
  // of the port.
  i2c->irq_poll.fd = 42;
  PmdPortWatch line = kind.watch(inner);
  i2c->irq_poll.fd = -1;
  EXPECT_EQ(line.fd, 42);
  EXPECT_EQ(line.input, G_IO_PRI);
  EXPECT_EQ(line.hang_up, G_IO_HUP);
  EXPECT_TRUE(kind.io_may_block);
  g_object_unref(port);
}

// An entry without a factory is read from the file but refused.
TEST(PmdKinds, AKindWithoutAFactoryIsRefusedWithOneLine)
{
  LogCapture log;
  PmdPortSettings settings;
  settings.index = 3;
  const PmdKind kind = {.kind = PmdPortKind::Dummy, .name = "future", .summary = "future is to come"};
  EXPECT_EQ(pmd_port_new(kind, settings), nullptr);
  EXPECT_EQ(log.count(LOG_ERR, "pmd_port_new: P3: ports of kind future are not available in this build"), 1u)
      << testing::PrintToString(log.texts());
}

// One port of each kind as a [Port N] group writes it, what a second port
// with the same keys is refused with (null: ports of the kind own nothing
// and any number of them is served), and the hello's fields of the port.
struct KindSample {
  const char *kind;
  const char *keys;
  const char *refused; // the line for [Port 1] beside [Port 0]
  std::optional<guint32> serial_index;
  std::optional<guint32> channel;
  const char *device;
};

const KindSample kKindSamples[] = {
    {"dummy", "", nullptr, {}, {}, ""},
    {"echo", "", nullptr, {}, {}, ""},
    {"pty",
     "Device=/dev/pts/7\n",
     "[Port 1] Device: /dev/pts/7 is the device of [Port 0] already",
     {},
     {},
     "/dev/pts/7"},
    {"serial", "SerialIndex=3\n", "[Port 1] SerialIndex: 3 is the serial index of [Port 0] already", 3u, {}, ""},
    {"coax",
     "CoaxChannel=4\nDevice=/run/enc/c.socket\n",
     "[Port 1] CoaxChannel: 4 on /run/enc/c.socket is the coax channel of [Port 0] already",
     {},
     4u,
     "/run/enc/c.socket"},
    {"i2c",
     "I2cDevice=/dev/i2c-5\nI2cAddress=0x22\nIrqPin=line\nMaxWriteSize=8\nReadSize=8\n",
     "[Port 1] I2cAddress: 0x22 on /dev/i2c-5 is the I2C address of [Port 0] already",
     {},
     {},
     "/dev/i2c-5"},
    {"remote", "RemoteChannel=6\n", "[Port 1] RemoteChannel: 6 is the remote channel of [Port 0] already", {}, 6u, ""},
};

void PrintTo(const KindSample &sample, std::ostream *out)
{
  *out << sample.kind;
}

std::string port_group(int index, const KindSample &sample)
{
  return "[Port " + std::to_string(index) + "]\nKind=" + sample.kind + "\n" + sample.keys;
}

bool parse(const std::string &text, PmdConfig *config)
{
  return pmd_config_parse(text.c_str(), text.size(), "test.conf", config);
}

// A kind added to the table says what its ports own and tell: it needs its
// sample here before the cases below cover it.
TEST(PmdKinds, EveryKindHasItsSample)
{
  for (const PmdKind &kind : pmd_kinds()) {
    auto sample = std::find_if(std::begin(kKindSamples), std::end(kKindSamples),
                               [&](const KindSample &entry) { return std::string(entry.kind) == kind.name; });
    EXPECT_NE(sample, std::end(kKindSamples)) << kind.name;
  }
  EXPECT_EQ(std::size(kKindSamples), pmd_kinds().size());
}

class PmdKindSample : public ::testing::TestWithParam<KindSample> {};

// The one-owner rule as each kind's entry draws it: a second port of the
// kind on what the first owns is refused, naming the key that collides.
TEST_P(PmdKindSample, ASecondPortOnWhatTheFirstOwnsIsRefusedByTheKindsRule)
{
  const KindSample &sample = GetParam();
  LogCapture log;
  PmdConfig config;
  const bool parsed = parse(port_group(0, sample) + port_group(1, sample), &config);
  if (sample.refused == nullptr) {
    EXPECT_TRUE(parsed) << testing::PrintToString(log.texts());
    EXPECT_EQ(config.ports.size(), 2u);
    EXPECT_TRUE(pmd_port_owned(config.ports[0]).what.empty());
    return;
  }
  EXPECT_FALSE(parsed);
  EXPECT_EQ(log.count_containing(sample.refused), 1u) << testing::PrintToString(log.texts());
  EXPECT_EQ(log.texts().size(), 1u) << testing::PrintToString(log.texts());
}

// The hello tells the fields of the port's kind and leaves the others unset.
TEST_P(PmdKindSample, TheHelloTellsTheFieldsOfTheKind)
{
  const KindSample &sample = GetParam();
  LogCapture log;
  PmdConfig config;
  ASSERT_TRUE(parse(port_group(0, sample), &config)) << testing::PrintToString(log.texts());
  const PmdKind &kind = pmd_kind(config.ports[0].kind);
  EXPECT_STREQ(kind.name, sample.kind);
  PmdHello hello;
  pmd_port_hello_fields(config.ports[0], &hello);
  EXPECT_EQ(hello.serial_index, sample.serial_index);
  EXPECT_EQ(hello.channel, sample.channel);
  EXPECT_EQ(hello.device, sample.device);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PmdKindSample, ::testing::ValuesIn(kKindSamples),
                         [](const auto &info) { return gyrant_test::case_name(info.param.kind); });

// What one kind owns is no claim on a port of another kind that happens to
// print the same: serial index 1 and remote channel 1 are two owners.
TEST(PmdKinds, OwnersOfTwoKindsNeverCollide)
{
  LogCapture log;
  PmdConfig config;
  EXPECT_TRUE(parse("[Port 0]\nKind=serial\nSerialIndex=1\n[Port 1]\nKind=remote\nRemoteChannel=1\n", &config))
      << testing::PrintToString(log.texts());
  ASSERT_EQ(config.ports.size(), 2u);
  EXPECT_EQ(pmd_port_owned(config.ports[0]).what, pmd_port_owned(config.ports[1]).what);
}

} // namespace
