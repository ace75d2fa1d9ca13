// ptz-sim camera as a real line behaves: answers paced at the line's speed
// and framing as the port set them, and the faults of a long cable and a
// busy camera on request, repeatable from a seed.

#include <gtest/gtest.h>

#include <child_process.h>
#include <deadline.h>
#include <temp_sysroot.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools_test_support.h"

namespace {

using gyrant_test::ChildProcess;
using Bytes = std::vector<guint8>;

bool contains(const std::string &text, const std::string &fragment)
{
  return text.find(fragment) != std::string::npos;
}

const Bytes kQueryPan = tools_test::hex("FF 01 00 51 00 00 52");
const Bytes kPanAnswer = tools_test::hex("FF 01 00 59 00 00 5A");

// The camera's line as a port holds it: raw, at a speed and framing the
// test sets.
class PortEnd {
public:
  explicit PortEnd(const std::string &path)
  {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
      throw std::runtime_error("cannot open " + path);
    set(B9600, false);
  }
  ~PortEnd()
  {
    close(fd_);
  }
  PortEnd(const PortEnd &) = delete;
  PortEnd &operator=(const PortEnd &) = delete;

  void set(speed_t speed, bool two_stop_bits) const
  {
    struct termios attributes {};
    tcgetattr(fd_, &attributes);
    cfmakeraw(&attributes);
    cfsetispeed(&attributes, speed);
    cfsetospeed(&attributes, speed);
    if (two_stop_bits)
      attributes.c_cflag |= CSTOPB;
    else
      attributes.c_cflag &= ~CSTOPB;
    tcsetattr(fd_, TCSANOW, &attributes);
  }

  void write_bytes(const Bytes &bytes) const
  {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Waits up to timeout_ms for length bytes.
  Bytes read_bytes(size_t length, int timeout_ms = 5000) const
  {
    Bytes bytes;
    const auto deadline = gyrant_test::deadline_in(timeout_ms);
    while (bytes.size() < length && gyrant_test::poll_until(fd_, POLLIN, deadline)) {
      guint8 chunk[256];
      ssize_t count = read(fd_, chunk, sizeof chunk);
      if (count > 0)
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    return bytes;
  }

  // What has arrived by now, without waiting.
  Bytes available() const
  {
    Bytes bytes;
    guint8 chunk[256];
    for (ssize_t count; (count = read(fd_, chunk, sizeof chunk)) > 0;)
      bytes.insert(bytes.end(), chunk, chunk + count);
    return bytes;
  }

private:
  int fd_ = -1;
};

class PacedCamera : public ::testing::Test {
protected:
  // Starts the camera with extra options; it says each command on its
  // standard output once its answer is on the line (or withheld).
  void start(std::vector<std::string> options)
  {
    std::vector<std::string> argv = {PTZ_SIM_PATH, "camera", "--link", link_, "--verbose"};
    argv.insert(argv.end(), options.begin(), options.end());
    camera_ = std::make_unique<ChildProcess>(argv);
    camera_->start();
    ASSERT_TRUE(camera_->wait_for_out("ptz-sim: camera 1 on ")) << camera_->err();
    port_ = std::make_unique<PortEnd>(link_);
  }

  // Sends count queries one after another, each once the camera has taken
  // the one before; all that came back.
  Bytes query(int count)
  {
    for (int i = 1; i <= count; i++) {
      port_->write_bytes(kQueryPan);
      EXPECT_TRUE(camera_->wait_for_out("query-pan", ChildProcess::kDefaultTimeoutMs, static_cast<size_t>(i)))
          << camera_->out();
    }
    return port_->available();
  }

  // The camera's summary line, after SIGTERM.
  std::string summary()
  {
    EXPECT_EQ(camera_->stop(), 0);
    std::string out = camera_->out();
    size_t at = out.find("ptz-sim: camera 1 stopped: ");
    return at == std::string::npos ? out : out.substr(at);
  }

  gyrant_test::TempSysroot sysroot_;
  std::string link_ = sysroot_.path("/dev/ttyPTZ0");
  std::unique_ptr<ChildProcess> camera_;
  std::unique_ptr<PortEnd> port_;
};

TEST_F(PacedCamera, AnswersAtTheLinesSpeedAndFollowsAChangeOfIt)
{
  start({});
  port_->set(B2400, false);
  // 7 characters of 10 bits at 2400 bit/s: a camera cannot answer sooner.
  const auto sent = std::chrono::steady_clock::now();
  port_->write_bytes(kQueryPan);
  EXPECT_EQ(port_->read_bytes(7), kPanAnswer);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(took, std::chrono::microseconds(7 * 10 * 1000000 / 2400));

  // Two stop bits: 11 bits a character.
  port_->set(B2400, true);
  const auto sent_8n2 = std::chrono::steady_clock::now();
  port_->write_bytes(kQueryPan);
  EXPECT_EQ(port_->read_bytes(7), kPanAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - sent_8n2, std::chrono::microseconds(7 * 11 * 1000000 / 2400));

  port_->set(B19200, false);
  port_->write_bytes(kQueryPan);
  EXPECT_EQ(port_->read_bytes(7), kPanAnswer);
  EXPECT_TRUE(contains(summary(), "3 frames, 0 bad, 0 answers dropped; answered at 19200 bit/s 8N1")) << camera_->out();
}

TEST_F(PacedCamera, FaultsRepeatFromTheirSeed)
{
  const std::vector<std::string> faults = {"--full-speed", "--noise", "4", "--drop", "6"};
  Bytes clean;
  for (int i = 0; i < 20; i++)
    clean.insert(clean.end(), kPanAnswer.begin(), kPanAnswer.end());

  std::vector<Bytes> runs;
  std::vector<std::string> summaries;
  for (const char *seed : {"7", "7", "8"}) {
    std::vector<std::string> options = faults;
    options.insert(options.end(), {"--seed", seed});
    start(options);
    runs.push_back(query(20));
    summaries.push_back(summary());
  }
  EXPECT_EQ(runs[0], runs[1]) << "one seed, one run";
  EXPECT_NE(runs[0], runs[2]) << "another seed, other faults";
  EXPECT_NE(runs[0], clean);
  EXPECT_LT(runs[0].size(), clean.size()) << "bytes were dropped";
  EXPECT_EQ(summaries[0], summaries[1]);
  EXPECT_TRUE(contains(summaries[0], "bytes garbled, ")) << summaries[0];
  EXPECT_TRUE(contains(summaries[0], "bytes dropped")) << summaries[0];
}

TEST_F(PacedCamera, ALateAnswerComesNoSoonerThanItsDelay)
{
  start({"--full-speed", "--delay", "300"});
  const auto sent = std::chrono::steady_clock::now();
  port_->write_bytes(kQueryPan);
  EXPECT_EQ(port_->read_bytes(7), kPanAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
}

TEST_F(PacedCamera, ASilentCameraTakesCommandsButAnswersNoMore)
{
  start({"--full-speed", "--silent-after", "2"});
  Bytes two_answers = kPanAnswer;
  two_answers.insert(two_answers.end(), kPanAnswer.begin(), kPanAnswer.end());
  EXPECT_EQ(query(2), two_answers);
  port_->write_bytes(kQueryPan);
  ASSERT_TRUE(camera_->wait_for_out("query-pan", ChildProcess::kDefaultTimeoutMs, 3)) << camera_->out();
  EXPECT_EQ(port_->available(), Bytes{}) << "the third command went unanswered";
  EXPECT_TRUE(contains(
      summary(),
      "3 frames, 0 bad, 0 answers dropped; answered at full speed (the line is set to 9600 bit/s 8N1), 1 answer "
      "withheld"))
      << camera_->out();
}

TEST_F(PacedCamera, ABabblingCameraSendsBytesNobodyAskedFor)
{
  start({"--babble"});
  EXPECT_FALSE(port_->read_bytes(1).empty());
  EXPECT_TRUE(contains(summary(), " babbled")) << camera_->out();
}

TEST(PacedCameraUsage, RefusesRatesAndCountsItCannotTake)
{
  const std::vector<std::vector<std::string>> refused = {
      {"--noise", "1"}, {"--drop", "x"}, {"--delay", "60001"}, {"--silent-after", "-1"}, {"--seed", "1e3"}};
  const std::vector<std::string> messages = {
      "--noise: 1 would spoil every byte", "--drop: \"x\" is not a number from 0 to",
      "--delay: \"60001\" is not a number from 0 to 60000", "--silent-after: \"-1\" is not a number",
      "--seed: \"1e3\" is not a number"};
  for (size_t i = 0; i < refused.size(); i++) {
    std::vector<std::string> argv = {PTZ_SIM_PATH, "camera", "--link", "/nonexistent/tty"};
    argv.insert(argv.end(), refused[i].begin(), refused[i].end());
    ChildProcess camera(argv);
    camera.start();
    EXPECT_EQ(camera.wait_exit(), std::optional<int>(2)) << refused[i][0];
    EXPECT_TRUE(contains(camera.err(), messages[i])) << camera.err();
  }
}

} // namespace
