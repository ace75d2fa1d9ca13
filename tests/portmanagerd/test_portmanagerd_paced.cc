// The daemon's lock rules against a camera that answers as a real one does:
// ptz-sim camera on the pty, its answers paced at the line's speed. Each
// case runs with the camera at full speed and on a 2400 bit/s line, where a
// 7-byte answer takes 29 ms and so is still on its way when the next holder
// is granted, the gap runs or the lease ends.

#include <gtest/gtest.h>

#include <child_process.h>
#include <pelco_frames.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "daemon_test.h"
#include "wire_bytes.h"

namespace {

using gyrant_test::ChildProcess;
using gyrant_test::kDeviceTimeoutMs;

constexpr guint kLockType = 2;
constexpr size_t kAnswerLength = 7;

std::string frame(const std::string &hex_bytes)
{
  const gyrant_test::Bytes bytes = gyrant_test::hex(hex_bytes);
  return std::string(bytes.begin(), bytes.end());
}

const std::string kQueryPan = frame("FF 01 00 51 00 00 52");
const std::string kQueryTilt = frame("FF 01 00 53 00 00 54");
const std::string kPanAnswer = frame("FF 01 00 59 00 00 5A");
const std::string kTiltAnswer = frame("FF 01 00 5B 00 00 5C");

// A header as the text that RawClient::send_raw takes.
std::string header(guint type, guint length = 0, guint status = 0, guint lock_type = 0)
{
  const gyrant_test::Bytes bytes = gyrant_test::header_bytes(type, length, status, lock_type, {0, 1, 1});
  return std::string(bytes.begin(), bytes.end());
}

struct Line {
  const char *name;
  speed_t speed;
  bool full_speed;
  // The least time an answer takes on this line.
  std::chrono::microseconds answer_time;
};

void PrintTo(const Line &line, std::ostream *out)
{
  *out << line.name;
}

class PacedCameraDaemon : public gyrant_test::DaemonTest, public ::testing::WithParamInterface<Line> {
protected:
  void SetUp() override
  {
    link_ = root_.path("/dev/ttyCAM0");
    std::vector<std::string> argv = {PTZ_SIM_PATH, "camera", "--link", link_, "--verbose"};
    if (GetParam().full_speed)
      argv.push_back("--full-speed");
    camera_ = std::make_unique<ChildProcess>(argv);
    camera_->start();
    ASSERT_TRUE(camera_->wait_for_out("ptz-sim: camera 1 on ")) << camera_->err();
    // The line's speed, as a serial port would set it: the daemon's pty
    // kind makes the line raw and keeps its speed.
    int fd = open(link_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct termios attributes {};
    ASSERT_EQ(tcgetattr(fd, &attributes), 0);
    cfsetispeed(&attributes, GetParam().speed);
    cfsetospeed(&attributes, GetParam().speed);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &attributes), 0);
    close(fd);
  }

  void start_on_camera(const std::string &daemon_keys = "")
  {
    start_with_groups(port_group(0, "pty", "Device=" + link_ + "\n"), daemon_keys, {"--trace-locks"});
  }

  std::string link_;
  std::unique_ptr<ChildProcess> camera_;
};

TEST_P(PacedCameraDaemon, AnAnswerAfterAReleaseGoesToTheClientThatAsked)
{
  start_on_camera();
  auto first = connected_client();
  auto second = connected_client();
  ASSERT_EQ(first->lock(kLockType), 0);
  ASSERT_TRUE(second->request_lock(kLockType));
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 2: queued for lock type")) << daemon_->log_text();

  // The query and the release in one send: the next holder is granted while
  // the camera's answer is still on the line.
  ASSERT_TRUE(
      first->send_raw(header(MESSAGE_TYPE_SERIAL_DATA, 7) + kQueryPan + header(MESSAGE_TYPE_LOCK_REQ, 0, 0, 3)));
  ASSERT_EQ(second->lock_answer(kLockType), 0);
  EXPECT_EQ(first->read(kAnswerLength, kDeviceTimeoutMs), kPanAnswer) << daemon_->log_text();

  ASSERT_TRUE(second->write(kQueryTilt));
  EXPECT_EQ(second->read(kAnswerLength, kDeviceTimeoutMs), kTiltAnswer) << "its own answer, whole and first";
  EXPECT_FALSE(first->readable_within(200));
}

TEST_P(PacedCameraDaemon, TheGapSeparatesAHoldersQueries)
{
  start_on_camera();
  auto holder = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  ASSERT_TRUE(holder->gap_time(300));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(holder->write(kQueryPan));
  ASSERT_TRUE(holder->write(kQueryTilt));
  EXPECT_EQ(holder->read(kAnswerLength, kDeviceTimeoutMs), kPanAnswer);
  EXPECT_EQ(holder->read(kAnswerLength, kDeviceTimeoutMs), kTiltAnswer);
  // The second query left the daemon a gap after the first, and its answer
  // took the line's time after that.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300) + GetParam().answer_time);
}

TEST_P(PacedCameraDaemon, AnAnswerStillOnTheLineWhenTheLeaseEndsReachesItsAsker)
{
  // A lease shorter than the answer takes on a 2400 bit/s line.
  start_on_camera("LockLease=20\n");
  auto asker = connected_client();
  auto waiter = connected_client();
  ASSERT_EQ(asker->lock(kLockType), 0);
  ASSERT_TRUE(waiter->request_lock(kLockType));
  ASSERT_TRUE(asker->write(kQueryPan));
  EXPECT_EQ(waiter->lock_answer(kLockType, 3), 0);
  EXPECT_EQ(asker->read(kAnswerLength, kDeviceTimeoutMs), kPanAnswer) << daemon_->log_text();
  ASSERT_TRUE(waiter->write(kQueryTilt));
  EXPECT_EQ(waiter->read(kAnswerLength, kDeviceTimeoutMs), kTiltAnswer) << "none of the asker's answer came first";
}

INSTANTIATE_TEST_SUITE_P(Lines, PacedCameraDaemon,
                         ::testing::Values(Line{"FullSpeed", B9600, true, std::chrono::microseconds(0)},
                                           Line{"At2400Baud", B2400, false,
                                                std::chrono::microseconds(kAnswerLength * 10 * 1000000 / 2400)}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
