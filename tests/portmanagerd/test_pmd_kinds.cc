// The kind table of the daemon: every kind is reached by its name and its
// value, the ports it makes, what the loop watches by default, and the
// kinds this build reads but cannot serve.

#include "pmd-kinds.h"
#include "pmd-port-pty.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <string>

#include "case_name.h"
#include "log_capture.h"
#include "pty_pair.h"

namespace {

using gyrant_test::LogCapture;

constexpr PmdPortKind kEveryKind[] = {PmdPortKind::Dummy, PmdPortKind::Echo, PmdPortKind::Pty,   PmdPortKind::Serial,
                                      PmdPortKind::Coax,  PmdPortKind::I2c,  PmdPortKind::Remote};

TEST(PmdKinds, EveryKindHasOneEntryFoundByItsName)
{
  std::string names;
  for (PmdPortKind kind : kEveryKind) {
    const PmdKind &entry = pmd_kind(kind);
    EXPECT_EQ(entry.kind, kind);
    ASSERT_NE(entry.read_keys, nullptr) << entry.name;
    EXPECT_EQ(pmd_kind_by_name(entry.name), &entry);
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
  ASSERT_GE(PTZ_PORT_GET_CLASS(port)->open(port), 0);
  PmdPortWatch watch = pmd_port_watch(kind, port);
  EXPECT_EQ(watch.fd, port->fd);
  EXPECT_EQ(watch.input, G_IO_IN);
  EXPECT_EQ(watch.hang_up, G_IO_HUP | G_IO_ERR);
  PTZ_PORT_GET_CLASS(port)->close(port);
  g_object_unref(port);
  EXPECT_EQ(pmd_port_device(pmd_kind(PmdPortKind::Echo), nullptr), nullptr) << "an echo port has no node";
}

// An entry without a factory is read from the file but refused.
TEST(PmdKinds, AKindWithoutAFactoryIsRefusedWithOneLine)
{
  LogCapture log;
  PmdPortSettings settings;
  settings.index = 3;
  const PmdKind kind = {PmdPortKind::Dummy, "future", {}, nullptr, nullptr, nullptr, nullptr, false, false};
  EXPECT_EQ(pmd_port_new(kind, settings), nullptr);
  EXPECT_EQ(log.count(LOG_ERR, "pmd_port_new: P3: ports of kind future are not available in this build"), 1u)
      << testing::PrintToString(log.texts());
}

} // namespace
