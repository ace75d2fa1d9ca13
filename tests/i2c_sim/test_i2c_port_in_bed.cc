// The production I2C port against the simulated controller, end to end: its
// real i2c-dev calls (I2C_SLAVE_FORCE, I2C_RDWR with their nested buffers)
// under umockdev and its interrupt line through libugpio's simulated line.
//
// Each case runs twice: started by CTest it makes a sysroot and runs itself
// again as the command of `ptz-sim i2c ... -- <this program>`; inside the
// bed (UMOCKDEV_DIR set) it drives the port and its status is the verdict.

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-i2c.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "deadline.h"
#include "gyrant-owned.h"
#include "log_capture.h"
#include "temp_sysroot.h"

namespace {

using gyrant_test::ChildProcess;

constexpr const char *kDevice = "/dev/i2c-6";
constexpr guint kAddress = 0x20;
constexpr const char *kLine = "ptz_irq_bed";

const std::vector<guint8> kQueryPan = {0xFF, 0x01, 0x00, 0x51, 0x00, 0x00, 0x52};
const std::vector<guint8> kPanAnswer = {0xFF, 0x01, 0x00, 0x59, 0x00, 0x00, 0x5A};

bool inside_bed()
{
  return getenv("UMOCKDEV_DIR") != nullptr;
}

std::string self_path()
{
  g_autofree gchar *path = g_file_read_link("/proc/self/exe", nullptr);
  return path != nullptr ? path : "";
}

std::string current_test()
{
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs the current case inside `ptz-sim i2c` with the read size given;
// fails the test when the inner run failed.
void run_in_bed(guint read_size)
{
  gyrant_test::TempSysroot sysroot;
  ChildProcess bed({PTZ_SIM_PATH, "i2c", "--device", kDevice, "--address", "0x20", "--irq", kLine, "--read-size",
                    std::to_string(read_size), "--", self_path(), "--gtest_filter=" + current_test()});
  bed.start();
  std::optional<int> status = bed.wait_exit(60000);
  ASSERT_TRUE(status.has_value()) << "the run in the bed did not end";
  EXPECT_EQ(*status, 0) << bed.out() << bed.err();
  EXPECT_NE(bed.out().find("[  PASSED  ] 1 test."), std::string::npos) << bed.out() << bed.err();
}

using PortPtr = gyrant::ObjectPtr<PTZPort>;

// A configured port on the bed's node; null with a failure when it does not
// open.
PortPtr open_port(guint address, guint max_write_size, guint read_size)
{
  PortPtr port(PTZ_PORT(ptz_port_i2c_new()));
  PTZPortConfig record = {};
  record.type = PTZ_PORT_CONFIG_TYPE_I2C;
  record.i2c.device = const_cast<gchar *>(kDevice);
  record.i2c.address = address;
  record.i2c.irq_pin = const_cast<gchar *>(kLine);
  record.i2c.max_write_size = max_write_size;
  record.i2c.read_size = read_size;
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port.get());
  klass->config(port.get(), &record);
  if (klass->open(port.get()) < 0) {
    ADD_FAILURE() << "the port did not open";
    return nullptr;
  }
  klass->lock(port.get(), 1, nullptr, 0, nullptr);
  return port;
}

// Reads until length bytes arrived, asking each time for just the bytes
// still expected, as a Pelco-D reader does.
std::vector<guint8> read_answer(PTZPort *port, size_t length)
{
  std::vector<guint8> answer;
  const auto deadline = gyrant_test::deadline_in(5000);
  while (answer.size() < length && gyrant_test::remaining_ms(deadline) > 0) {
    guint8 buffer[256];
    gint count = PTZ_PORT_GET_CLASS(port)->read(port, buffer, static_cast<guint>(length - answer.size()), nullptr,
                                                gyrant_test::remaining_ms(deadline));
    if (count < 0)
      break;
    answer.insert(answer.end(), buffer, buffer + count);
  }
  return answer;
}

struct SizeCase {
  const char *name;
  guint max_write_size;
  guint read_size;
};

// One frame each way; one data byte per frame and one answer byte per
// response; pieces that end inside the answer.
constexpr SizeCase kSizeCases[] = {
    {"one_frame_each_way", 36, 7},
    {"a_byte_per_frame_and_response", 5, 1},
    {"pieces_of_three", 8, 3},
};

class I2cPortInBed : public ::testing::TestWithParam<SizeCase> {};

TEST_P(I2cPortInBed, AQueryIsAnswered)
{
  const SizeCase &sizes = GetParam();
  if (!inside_bed()) {
    run_in_bed(sizes.read_size);
    return;
  }
  PortPtr port = open_port(kAddress, sizes.max_write_size, sizes.read_size);
  ASSERT_TRUE(port);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port.get());
  EXPECT_EQ(port->port_status, static_cast<guint>(PTZ_PORT_STATUS_OPEN));
  ASSERT_EQ(klass->write(port.get(), kQueryPan.data(), static_cast<guint>(kQueryPan.size()), nullptr, 0),
            static_cast<gint>(kQueryPan.size()));
  EXPECT_EQ(read_answer(port.get(), kPanAnswer.size()), kPanAnswer);

  // Every answer byte was fetched: the line is low and nothing more comes.
  guint8 buffer[8];
  EXPECT_EQ(klass->read(port.get(), buffer, sizeof(buffer), nullptr, 50), 0);
  EXPECT_EQ(klass->close(port.get()), 0);
  EXPECT_EQ(port->port_status, static_cast<guint>(PTZ_PORT_STATUS_CLOSED));
}

INSTANTIATE_TEST_SUITE_P(Sizes, I2cPortInBed, ::testing::ValuesIn(kSizeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// No controller answers at another address: the write fails on the bus,
// once more after the port reopened itself, and says so.
TEST(I2cPortInBedErrors, AWriteToAnAddressWithoutAControllerFails)
{
  if (!inside_bed()) {
    run_in_bed(7);
    return;
  }
  gyrant_test::LogCapture log;
  PortPtr port = open_port(kAddress + 1, 36, 7);
  ASSERT_TRUE(port);
  EXPECT_LT(PTZ_PORT_GET_CLASS(port.get())
                ->write(port.get(), kQueryPan.data(), static_cast<guint>(kQueryPan.size()), nullptr, 0),
            0);
  EXPECT_EQ(log.count(LOG_ERR, std::string("i2c_write_limited_size: Error: ") + g_strerror(ENXIO) + " "), 2u)
      << testing::PrintToString(log.texts());
}

} // namespace
