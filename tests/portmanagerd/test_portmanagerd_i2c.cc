// The daemon's I2C kind against a controller that fails on request: the
// daemon runs inside `ptz-sim i2c`'s test bed with the simulator's faults
// (a response with a wrong CRC, a write not acknowledged, a transfer that
// never returns, an interrupt line stuck high and chattering), its clients
// outside. A transient fault costs one transfer, a device that keeps
// failing is failed, a stuck transfer holds up no other index and no stop
// or reload.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "daemon_test.h"

namespace {

using gyrant_test::ChildProcess;
using gyrant_test::kDeviceTimeoutMs;
using gyrant_test::RawClient;

constexpr guint kLockType = 2;

const std::string kQueryPan("\xff\x01\x00\x51\x00\x00\x52", 7);
// The answer as a client of the daemon gets it: in the pieces the
// controller hands out (FF 01 00 | 59 00 | 00 | 5A), the last one with the
// zero the port adds after a piece shorter than the read size.
const std::string kPanAnswerThroughTheDaemon("\xff\x01\x00\x59\x00\x00\x5a\x00", 8);

std::string i2c_group(int index, int max_write_size = 36)
{
  return "[Port " + std::to_string(index) + "]\nKind=i2c\nI2cDevice=/dev/i2c-2\nI2cAddress=0x21\nIrqPin=ptz_irq_d\n" +
         "MaxWriteSize=" + std::to_string(max_write_size) + "\nReadSize=7\n";
}

class PortManagerI2c : public gyrant_test::DaemonTest {
protected:
  ~PortManagerI2c() override
  {
    if (bed_ && bed_->running())
      bed_->stop();
  }

  // Starts the daemon in the bed of a controller with these faults, on the
  // configuration written before.
  void start_bed(const std::vector<std::string> &faults)
  {
    std::vector<std::string> argv{PTZ_SIM_PATH, "i2c",  "--device", "/dev/i2c-2",
                                  "--address",  "0x21", "--irq",    "ptz_irq_d"};
    argv.insert(argv.end(), faults.begin(), faults.end());
    for (const char *argument : {"--", PMD_DAEMON_PATH, "--verbose", "--config"})
      argv.push_back(argument);
    argv.push_back(config_path());
    bed_ = std::make_unique<ChildProcess>(argv);
    bed_->start();
    ASSERT_TRUE(bed_->wait_for_err("ptz-portmanagerd: serving ")) << bed_->err();
  }

  // The daemon is the simulator's one child.
  pid_t daemon_pid() const
  {
    const std::string task = "/proc/" + std::to_string(bed_->pid()) + "/task/" + std::to_string(bed_->pid());
    std::ifstream children(task + "/children");
    pid_t pid = 0;
    children >> pid;
    return pid;
  }

  std::unique_ptr<RawClient> holder(int index)
  {
    auto client = connected_client(index);
    EXPECT_EQ(client->lock(kLockType), 0) << bed_->err();
    return client;
  }

  bool logged(const std::string &fragment, size_t count = 1) const
  {
    return bed_->wait_for_err(fragment, kDeviceTimeoutMs, count);
  }

  std::unique_ptr<ChildProcess> bed_;
};

// Seed 59 spoils the second of the first eight response frames: the piece
// 59 00 of the first answer is lost, and nothing else.
TEST_F(PortManagerI2c, AWrongCrcCostsOneTransferAndTheHolderKeepsItsLock)
{
  write_config(config_with_groups("", i2c_group(0)));
  ASSERT_NO_FATAL_FAILURE(start_bed({"--crc-error", "2", "--seed", "59"}));
  auto client = holder(0);
  ASSERT_TRUE(client->write(kQueryPan));
  EXPECT_EQ(client->read(6, kDeviceTimeoutMs), std::string("\xff\x01\x00\x00\x5a\x00", 6)) << bed_->err();
  EXPECT_TRUE(logged("P0: the i2c device /dev/i2c-2: a read failed (a response with a wrong CRC); that transfer is "
                     "lost, the device stays open"))
      << bed_->err();
  EXPECT_EQ(bed_->count_err("i2c_read: CRC NOK!"), 1u) << bed_->err();

  // The same holder, without locking again, is answered in full.
  ASSERT_TRUE(client->write(kQueryPan));
  EXPECT_EQ(client->read(8, kDeviceTimeoutMs), kPanAnswerThroughTheDaemon) << bed_->err();
  EXPECT_EQ(bed_->count_err("pmd_server_device_failed"), 0u) << bed_->err();
  EXPECT_EQ(bed_->stop(), 0) << bed_->err();
  EXPECT_NE(bed_->err().find("faults: 1 CRC errors"), std::string::npos) << bed_->err();
}

// Seed 102 refuses the four attempts of the first write (a frame, its
// retry, and both again after the port reopened itself) and none after.
TEST_F(PortManagerI2c, AWriteNotAcknowledgedCostsThatWriteAndTheDeviceStaysOpen)
{
  write_config(config_with_groups("", i2c_group(0)));
  ASSERT_NO_FATAL_FAILURE(start_bed({"--nak", "2", "--seed", "102"}));
  auto client = holder(0);
  ASSERT_TRUE(client->write(kQueryPan));
  EXPECT_TRUE(logged("P0: the i2c device /dev/i2c-2: a write failed (" + std::string(g_strerror(EREMOTEIO)) +
                     "); that transfer is lost, the device stays open"))
      << bed_->err();
  EXPECT_EQ(bed_->count_err(std::string("i2c_write_limited_size: Error: ") + g_strerror(EREMOTEIO)), 2u) << bed_->err();

  ASSERT_TRUE(client->write(kQueryPan));
  EXPECT_EQ(client->read(8, kDeviceTimeoutMs), kPanAnswerThroughTheDaemon) << bed_->err();
  EXPECT_EQ(bed_->count_err("pmd_server_device_failed"), 0u) << bed_->err();
  EXPECT_EQ(bed_->stop(), 0) << bed_->err();
  EXPECT_NE(bed_->err().find("0 CRC errors, 4 NAKs"), std::string::npos) << bed_->err();
}

TEST_F(PortManagerI2c, AControllerThatKeepsFailingFailsTheDeviceWithTheRealCause)
{
  write_config(config_with_groups("", i2c_group(0)));
  ASSERT_NO_FATAL_FAILURE(start_bed({"--crc-error", "1"}));
  auto client = holder(0);
  // Two answers: eight response frames, every one spoilt.
  ASSERT_TRUE(client->write(kQueryPan + kQueryPan));
  EXPECT_TRUE(logged("P0: the i2c device /dev/i2c-2: 5 transfers in a row failed, the last a read (a response with "
                     "a wrong CRC)"))
      << bed_->err();
  EXPECT_TRUE(logged("P0: the i2c device /dev/i2c-2 failed (read failed: " + std::string(g_strerror(EBADMSG)) +
                     "); closing it and reopening it"))
      << bed_->err();
  EXPECT_EQ(bed_->count_err("a read failed (a response with a wrong CRC)"), 4u) << bed_->err();
  EXPECT_EQ(bed_->count_err("hang-up"), 0u) << bed_->err();
}

// The node is there (in the bed) and the line is not: the line is named.
TEST_F(PortManagerI2c, AMissingInterruptLineIsNamedNotTheNode)
{
  write_config(config_with_groups("", i2c_group(0)));
  std::vector<std::string> argv{PTZ_SIM_PATH, "i2c", "--device",      "/dev/i2c-2", "--address", "0x21",       "--irq",
                                "other_irq",  "--",  PMD_DAEMON_PATH, "--verbose",  "--config",  config_path()};
  bed_ = std::make_unique<ChildProcess>(argv);
  bed_->start();
  EXPECT_TRUE(logged("pmd_server_open_device: P0: cannot open the i2c device /dev/i2c-2: the interrupt line "
                     "ptz_irq_d is not there (" +
                     std::string(g_strerror(ENOENT)) + "); retrying until it opens"))
      << bed_->err();
}

// ------------------------------------------------------------------------
// A transfer that never returns

class PortManagerI2cStall : public PortManagerI2c {
protected:
  // Index 0 on the controller, whose first transfer (the first write frame)
  // stalls; index 1 an echo port.
  void start_stalled()
  {
    write_config(config_with_groups("", i2c_group(0) + port_group(1, "echo")));
    ASSERT_NO_FATAL_FAILURE(start_bed({"--stall-after", "0"}));
    stalled_ = holder(0);
    ASSERT_TRUE(stalled_->write(kQueryPan));
    ASSERT_TRUE(bed_->wait_for_err("fault: transfer 1 stalls until SIGUSR1")) << bed_->err();
  }

  std::unique_ptr<RawClient> stalled_;
};

TEST_F(PortManagerI2cStall, AReloadOfTheStuckIndexHoldsUpNoOtherAndTheNewDeviceServes)
{
  ASSERT_NO_FATAL_FAILURE(start_stalled());
  write_config(config_with_groups("", i2c_group(0, 35) + port_group(1, "echo")));
  ASSERT_EQ(kill(daemon_pid(), SIGHUP), 0);

  // The echo index answers while the old index's transfer still hangs.
  auto other = holder(1);
  ASSERT_TRUE(other->write("P1"));
  EXPECT_EQ(other->read(2, kDeviceTimeoutMs), "P1") << bed_->err();
  EXPECT_TRUE(logged("P0: the i2c device /dev/i2c-2: a transfer has not returned for 500 ms; its thread is left "
                     "behind and the port abandoned until it returns"))
      << bed_->err();
  EXPECT_TRUE(logged("P0: settings changed; restarted")) << bed_->err();

  // The restarted index has a port of its own, which the bus serves.
  auto client = holder(0);
  ASSERT_TRUE(client->write(kQueryPan));
  EXPECT_EQ(client->read(8, kDeviceTimeoutMs), kPanAnswerThroughTheDaemon) << bed_->err();

  ASSERT_EQ(kill(bed_->pid(), SIGUSR1), 0);
  EXPECT_TRUE(logged("the transfer that did not return has returned; the port left behind is closed")) << bed_->err();
  EXPECT_EQ(bed_->stop(), 0) << bed_->err();
}

TEST_F(PortManagerI2cStall, AStopEndsTheDaemonWhileATransferHangs)
{
  ASSERT_NO_FATAL_FAILURE(start_stalled());
  // SIGTERM to the simulator goes to the daemon first; the simulator ends
  // with it and passes its status on.
  EXPECT_EQ(bed_->stop(SIGTERM), 0) << bed_->err();
  EXPECT_NE(bed_->err().find("its thread is left behind"), std::string::npos) << bed_->err();
}

// ------------------------------------------------------------------------
// An interrupt line that never settles

// High from the start and an edge every 10 ms: what reaches the holder is
// bounded by the pace of the fetches (a burst of 64, then 50 a second), and
// the episode is logged once.
TEST_F(PortManagerI2c, AStuckChatteringLineCostsABoundedNumberOfFetches)
{
  write_config(config_with_groups("", i2c_group(0) + port_group(1, "echo")));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start_bed({"--irq-stuck", "--irq-chatter", "10"}));
  auto client = holder(0);
  const std::string received = client->read(120, 20000);
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(received.size(), 120u) << bed_->err();
  EXPECT_EQ(received, std::string(received.size(), '\0')) << "the controller had nothing to send";
  EXPECT_LE(received.size(), 64u + static_cast<size_t>(elapsed_ms) / 20 + 1) << elapsed_ms << " ms";
  EXPECT_TRUE(logged("P0: the i2c device /dev/i2c-2: its interrupt line asked for")) << bed_->err();

  // A round trip on another index later, the episode has still one line.
  auto other = holder(1);
  ASSERT_TRUE(other->write("P1"));
  EXPECT_EQ(other->read(2, kDeviceTimeoutMs), "P1") << bed_->err();
  EXPECT_EQ(bed_->count_err("without settling"), 1u) << bed_->err();
}

} // namespace
