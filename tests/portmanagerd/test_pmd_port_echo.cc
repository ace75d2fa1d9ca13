// The echo port kind: a loopback device served from the main loop, in
// process and as the owned port of the real daemon.

#include "pmd-port-echo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_process.h"
#include "deadline.h"
#include "raw_client.h"
#include "temp_sysroot.h"

namespace {

PTZPortClass *klass(PTZPort *port)
{
  return PTZ_PORT_GET_CLASS(port);
}

struct PortDeleter {
  void operator()(PTZPort *port) const
  {
    g_object_unref(port);
  }
};
using PortPtr = std::unique_ptr<PTZPort, PortDeleter>;

// Writes everything with one-attempt writes, as the daemon does, while the
// main context runs the far end and the port is read back. The bytes read.
std::vector<guint8> round_trip(PTZPort *port, const std::vector<guint8> &data)
{
  std::vector<guint8> received;
  size_t written = 0;
  const auto deadline = gyrant_test::deadline_in(20000);
  while (received.size() < data.size() && gyrant_test::remaining_ms(deadline) > 0) {
    if (written < data.size()) {
      guint chunk = static_cast<guint>(std::min<size_t>(data.size() - written, 3000));
      gint count = klass(port)->write(port, data.data() + written, chunk, nullptr, 0);
      if (count < 0)
        break;
      written += static_cast<size_t>(count);
    }
    g_main_context_iteration(nullptr, FALSE);
    guint8 buffer[1500];
    gint count = klass(port)->read(port, buffer, sizeof(buffer), nullptr, 0);
    if (count < 0)
      break;
    received.insert(received.end(), buffer, buffer + count);
  }
  return received;
}

void count_call(PTZPort *, gpointer user_data)
{
  ++*static_cast<int *>(user_data);
}

TEST(PmdPortEcho, SendsBackEveryByteInOrder)
{
  PortPtr port(pmd_port_echo_new());
  ASSERT_GE(klass(port.get())->open(port.get()), 0);
  // Far more than the socket pair and the echo buffer hold at once, so the
  // echo has to wait for room and resume.
  std::vector<guint8> data(1 << 20);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<guint8>((i * 7919) >> 3);
  EXPECT_EQ(round_trip(port.get(), data), data);
  EXPECT_EQ(klass(port.get())->close(port.get()), 0);
}

TEST(PmdPortEcho, OpensClosesAndOpensAgainWithTheCallbacks)
{
  PortPtr port(pmd_port_echo_new());
  int opened = 0;
  int closed = 0;
  klass(port.get())->set_open_callback(port.get(), count_call, &opened);
  klass(port.get())->set_close_callback(port.get(), count_call, &closed);

  gint fd = klass(port.get())->open(port.get());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(klass(port.get())->open(port.get()), fd) << "an open port stays as it is";
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(klass(port.get())->close(port.get()), 0);
  EXPECT_EQ(port->fd, -1);
  EXPECT_EQ(closed, 1);
  guint8 byte = 0;
  EXPECT_EQ(klass(port.get())->read(port.get(), &byte, 1, nullptr, 0), -1);
  EXPECT_EQ(klass(port.get())->write(port.get(), &byte, 1, nullptr, 0), -1);

  ASSERT_GE(klass(port.get())->open(port.get()), 0);
  std::vector<guint8> data = {'a', 'g', 'a', 'i', 'n'};
  EXPECT_EQ(round_trip(port.get(), data), data);
}

TEST(PmdPortEcho, ClosingOrDroppingWithBytesInFlightLeavesNothingBehind)
{
  std::vector<guint8> data(200000, 'x');
  for (bool close_first : {true, false}) {
    PortPtr port(pmd_port_echo_new());
    ASSERT_GE(klass(port.get())->open(port.get()), 0);
    gint count = klass(port.get())->write(port.get(), data.data(), static_cast<guint>(data.size()), nullptr, 0);
    EXPECT_GT(count, 0);
    for (int i = 0; i < 10; i++)
      g_main_context_iteration(nullptr, FALSE);
    if (close_first) {
      EXPECT_EQ(klass(port.get())->close(port.get()), 0);
    }
  }
  // No source of a gone port may still run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(PmdPortEcho, TheDaemonEchoesTheHoldersBytesBackToIt)
{
  gyrant_test::TempSysroot root;
  std::string no_bus = "unix:path=" + root.path("/no-bus");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  root.write_file("/etc/ptz/echo.conf", "[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=echo\n");
  gyrant_test::DaemonProcess daemon({"--config", root.path("/etc/ptz/echo.conf")});
  ASSERT_TRUE(daemon.start_and_wait_ready()) << daemon.log_text();

  gyrant_test::RawClient client(0);
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.handshake(), 0);
  ASSERT_EQ(client.lock(2), 0);
  ASSERT_TRUE(client.write("ping 1"));
  ASSERT_TRUE(client.write("ping 2"));
  EXPECT_EQ(client.read(12, 3000), "ping 1ping 2");
  EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
}

} // namespace
