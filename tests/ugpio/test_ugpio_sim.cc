// Simulated lines of libugpio: how a request binds to the owner's socket,
// POLLPRI on every change, level reads, several readers, and the end of a
// line.

#include <ugpio/ugpio-sim.h>

#include "deadline.h"
#include "descriptor_count.h"
#include "sim_line.h"
#include "temp_sysroot.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using gyrant_test::TempSysroot;

namespace {

constexpr unsigned int kBothEdges = UGPIO_FLAG_INPUT | UGPIO_FLAG_EDGE_BOTH;
constexpr int kDeadlineMs = 5000;

// Whether the descriptor reports POLLPRI within timeout_ms.
bool priority_within(int fd, int timeout_ms)
{
  pollfd watched = {fd, POLLPRI, 0};
  return poll(&watched, 1, timeout_ms) == 1 && (watched.revents & POLLPRI) != 0;
}

struct GpioDeleter {
  void operator()(ugpio_t *gpio) const
  {
    ugpio_close(gpio);
    ugpio_free(gpio);
  }
};
using gyrant_test::SimLine;
using Gpio = std::unique_ptr<ugpio_t, GpioDeleter>;

class UgpioSim : public ::testing::Test {
protected:
  Gpio open_line(ugpio_t *gpio)
  {
    Gpio owned(gpio);
    EXPECT_NE(gpio, nullptr);
    if (gpio != nullptr) {
      EXPECT_EQ(ugpio_full_open(gpio), 0);
    }
    return owned;
  }

  TempSysroot root_;
};

TEST_F(UgpioSim, ARequestByNumberBindsToTheLineGpioN)
{
  SimLine line(ugpio_sim_line_new("gpio17"));
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(root_.exists("/run/ugpio/gpio17"));
  Gpio gpio = open_line(ugpio_request_one(17, kBothEdges, "17"));
  ASSERT_NE(gpio, nullptr);
  // Nothing of sysfs was looked at or made.
  EXPECT_FALSE(root_.exists("/sys"));
  EXPECT_GE(ugpio_fd(gpio.get()), 0);
  EXPECT_EQ(ugpio_get_value(gpio.get()), 0);
  EXPECT_FALSE(priority_within(ugpio_fd(gpio.get()), 0));

  ASSERT_EQ(ugpio_sim_line_set(line.get(), 1), 0);
  EXPECT_EQ(ugpio_sim_line_get(line.get()), 1);
  ASSERT_TRUE(priority_within(ugpio_fd(gpio.get()), kDeadlineMs));
  EXPECT_EQ(ugpio_get_value(gpio.get()), 1);
  // The read took the change.
  EXPECT_FALSE(priority_within(ugpio_fd(gpio.get()), 0));
  EXPECT_EQ(ugpio_get_value(gpio.get()), 1);

  ASSERT_EQ(ugpio_sim_line_set(line.get(), 0), 0);
  ASSERT_TRUE(priority_within(ugpio_fd(gpio.get()), kDeadlineMs));
  EXPECT_EQ(ugpio_get_value(gpio.get()), 0);
}

TEST_F(UgpioSim, ARequestByNameBindsToTheLineOfThatName)
{
  SimLine line(ugpio_sim_line_new("ptz_irq"));
  ASSERT_NE(line, nullptr);
  ASSERT_EQ(ugpio_sim_line_set(line.get(), 1), 0);
  Gpio gpio = open_line(ugpio_request_one_named("ptz_irq", kBothEdges));
  ASSERT_NE(gpio, nullptr);
  // The level at connect time is there at once, without a pending change.
  EXPECT_EQ(ugpio_get_value(gpio.get()), 1);
  EXPECT_FALSE(priority_within(ugpio_fd(gpio.get()), 0));
  // Another name or number is not this line.
  EXPECT_EQ(ugpio_request_one_named("ptz_irq2", kBothEdges), nullptr);
  EXPECT_EQ(ugpio_request_one(17, kBothEdges, "17"), nullptr);
}

TEST_F(UgpioSim, EveryReaderSeesEveryChange)
{
  SimLine line(ugpio_sim_line_new("gpio4"));
  ASSERT_NE(line, nullptr);
  std::vector<Gpio> readers;
  for (int i = 0; i < 3; i++) {
    readers.push_back(open_line(ugpio_request_one(4, kBothEdges, "4")));
    ASSERT_NE(readers.back(), nullptr);
  }
  for (int level : {1, 0, 1}) {
    ASSERT_EQ(ugpio_sim_line_set(line.get(), level), 0);
    for (Gpio &reader : readers) {
      ASSERT_TRUE(priority_within(ugpio_fd(reader.get()), kDeadlineMs));
      EXPECT_EQ(ugpio_get_value(reader.get()), level);
    }
  }
}

TEST_F(UgpioSim, AReaderThatReadsLateGetsTheLastLevelOnce)
{
  SimLine line(ugpio_sim_line_new("gpio4"));
  ASSERT_NE(line, nullptr);
  Gpio gpio = open_line(ugpio_request_one(4, kBothEdges, "4"));
  ASSERT_NE(gpio, nullptr);
  for (int i = 0; i < 101; i++)
    ASSERT_EQ(ugpio_sim_line_set(line.get(), (i % 2) == 0 ? 1 : 0), 0);
  // Every set has reached the reader when it returns.
  ASSERT_TRUE(priority_within(ugpio_fd(gpio.get()), 0));
  const int level = ugpio_get_value(gpio.get());
  EXPECT_EQ(level, 1);
  EXPECT_FALSE(priority_within(ugpio_fd(gpio.get()), 0));
}

// The wire as a reader sees it: the level at connect, then one
// out-of-band byte per change and nothing for a level set again.
TEST_F(UgpioSim, SendsOneOutOfBandByteForEachChangeOnly)
{
  SimLine line(ugpio_sim_line_new("wire"));
  ASSERT_NE(line, nullptr);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = root_.path("/run/ugpio/wire");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);

  char byte = 0;
  ASSERT_TRUE(priority_within(fd, kDeadlineMs));
  ASSERT_EQ(recv(fd, &byte, 1, MSG_OOB), 1);
  EXPECT_EQ(byte, '0');

  ASSERT_EQ(ugpio_sim_line_set(line.get(), 1), 0);
  ASSERT_EQ(ugpio_sim_line_set(line.get(), 1), 0);
  ASSERT_EQ(ugpio_sim_line_set(line.get(), 0), 0);
  // The last change is out of band; the one before it was pushed in line.
  ASSERT_TRUE(priority_within(fd, kDeadlineMs));
  ASSERT_EQ(recv(fd, &byte, 1, MSG_OOB), 1);
  EXPECT_EQ(byte, '0');
  std::string in_line;
  char buffer[16];
  ssize_t got;
  while ((got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
    in_line.append(buffer, static_cast<size_t>(got));
  EXPECT_EQ(in_line, "1");
  close(fd);
}

TEST_F(UgpioSim, FreeRemovesTheSocketAndEndsTheReaders)
{
  SimLine line(ugpio_sim_line_new("gpio9"));
  ASSERT_NE(line, nullptr);
  Gpio gpio = open_line(ugpio_request_one(9, kBothEdges, "9"));
  ASSERT_NE(gpio, nullptr);
  line.reset();
  EXPECT_FALSE(root_.exists("/run/ugpio/gpio9"));
  errno = 0;
  EXPECT_LT(ugpio_get_value(gpio.get()), 0);
  EXPECT_EQ(errno, ECONNRESET);
  // Without the socket the request goes to sysfs, which this sysroot lacks.
  EXPECT_EQ(ugpio_request_one(9, kBothEdges, "9"), nullptr);
}

TEST_F(UgpioSim, OpenFailsWhenTheOwnerWentAwayAfterTheRequest)
{
  SimLine line(ugpio_sim_line_new("gpio9"));
  ASSERT_NE(line, nullptr);
  Gpio gpio(ugpio_request_one(9, kBothEdges, "9"));
  ASSERT_NE(gpio, nullptr);
  line.reset();
  EXPECT_EQ(ugpio_full_open(gpio.get()), -1);
  EXPECT_EQ(ugpio_fd(gpio.get()), -1);
}

TEST_F(UgpioSim, ReplacesAStaleSocketButNotALiveOwner)
{
  // What a crashed owner leaves: a bound socket that nobody listens on.
  root_.make_dir("/run/ugpio");
  const std::string path = root_.path("/run/ugpio/gpio3");
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  close(stale);

  SimLine line(ugpio_sim_line_new("gpio3"));
  ASSERT_NE(line, nullptr);
  Gpio gpio = open_line(ugpio_request_one(3, kBothEdges, "3"));
  EXPECT_EQ(ugpio_get_value(gpio.get()), 0);

  errno = 0;
  EXPECT_EQ(ugpio_sim_line_new("gpio3"), nullptr);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST_F(UgpioSim, FullOpenOnAnOpenLineKeepsItsDescriptorAndOpensNothing)
{
  SimLine line(ugpio_sim_line_new("gpio5"));
  ASSERT_NE(line, nullptr);
  Gpio gpio = open_line(ugpio_request_one(5, kBothEdges, "5"));
  ASSERT_NE(gpio, nullptr);
  const int fd = ugpio_fd(gpio.get());
  // The owner's end of the connection is there once the open returned.
  ASSERT_EQ(ugpio_sim_line_readers(line.get()), 1);
  const size_t before = gyrant_test::open_descriptor_count();
  EXPECT_EQ(ugpio_full_open(gpio.get()), 0);
  EXPECT_EQ(ugpio_fd(gpio.get()), fd);
  EXPECT_EQ(gyrant_test::open_descriptor_count(), before);
  EXPECT_EQ(ugpio_sim_line_readers(line.get()), 1);
  // And the descriptor still carries the line.
  ASSERT_EQ(ugpio_sim_line_set(line.get(), 1), 0);
  ASSERT_TRUE(priority_within(fd, kDeadlineMs));
  EXPECT_EQ(ugpio_get_value(gpio.get()), 1);
}

// An owner of a line that sends what it likes: the test itself.
class FakeOwner {
public:
  explicit FakeOwner(const std::string &path)
  {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
             listen(listen_fd_, 1) == 0;
  }
  ~FakeOwner()
  {
    if (reader_fd_ >= 0)
      close(reader_fd_);
    close(listen_fd_);
  }
  bool bound() const
  {
    return bound_;
  }
  // Takes the reader that connected and sends it the first level.
  bool accept_reader(char level)
  {
    pollfd watched = {listen_fd_, POLLIN, 0};
    if (poll(&watched, 1, kDeadlineMs) != 1)
      return false;
    reader_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return reader_fd_ >= 0 && send(reader_fd_, &level, 1, MSG_OOB) == 1;
  }
  bool send_bytes(const std::string &bytes, int flags = 0) const
  {
    return send(reader_fd_, bytes.data(), bytes.size(), flags) == static_cast<ssize_t>(bytes.size());
  }

private:
  int listen_fd_ = -1;
  int reader_fd_ = -1;
  bool bound_ = false;
};

TEST_F(UgpioSim, TheReaderTakesOnlyZeroAndOneAsLevels)
{
  root_.make_dir("/run/ugpio");
  FakeOwner owner(root_.path("/run/ugpio/noisy"));
  ASSERT_TRUE(owner.bound());
  Gpio gpio(ugpio_request_one_named("noisy", kBothEdges));
  ASSERT_NE(gpio, nullptr);
  // The open waits for the first level, which the owner sends once it
  // has taken the connection.
  std::thread accept([&owner] { EXPECT_TRUE(owner.accept_reader('1')); });
  EXPECT_EQ(ugpio_full_open(gpio.get()), 0);
  accept.join();
  EXPECT_EQ(ugpio_get_value(gpio.get()), 1);

  ASSERT_TRUE(owner.send_bytes("x\n 2?"));
  ASSERT_TRUE(owner.send_bytes("#", MSG_OOB));
  ASSERT_TRUE(priority_within(ugpio_fd(gpio.get()), kDeadlineMs));
  EXPECT_EQ(ugpio_get_value(gpio.get()), 1) << "a byte that is no level changed the level";

  ASSERT_TRUE(owner.send_bytes("a0b"));
  ASSERT_TRUE(owner.send_bytes("\xff", MSG_OOB));
  ASSERT_TRUE(priority_within(ugpio_fd(gpio.get()), kDeadlineMs));
  EXPECT_EQ(ugpio_get_value(gpio.get()), 0);
}

// A reader that never reads fills its socket: the owner's send waits out
// its time-out once, then that reader is cut off, and the owner goes on at
// once for the readers that read.
TEST_F(UgpioSim, AReaderThatStopsReadingIsCutOffAndTheOthersGoOn)
{
  SimLine line(ugpio_sim_line_new("gpio6"));
  ASSERT_NE(line, nullptr);
  int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(idle, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = root_.path("/run/ugpio/gpio6");
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(idle, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(ugpio_sim_line_wait_readers(line.get(), 1, kDeadlineMs), 1);
  Gpio reading = open_line(ugpio_request_one(6, kBothEdges, "6"));
  ASSERT_NE(reading, nullptr);
  ASSERT_EQ(ugpio_sim_line_readers(line.get()), 2);

  int level = 0;
  int changes = 0;
  const auto deadline = gyrant_test::deadline_in(20000);
  for (; changes < 200000 && ugpio_sim_line_readers(line.get()) == 2 && gyrant_test::remaining_ms(deadline) > 0;
       changes++) {
    level = 1 - level;
    ASSERT_EQ(ugpio_sim_line_set(line.get(), level), 0);
    EXPECT_EQ(ugpio_get_value(reading.get()), level);
  }
  ASSERT_EQ(ugpio_sim_line_wait_readers(line.get(), 1, kDeadlineMs), 1) << "after " << changes << " changes";
  // The idle reader finds the end of the stream after what it was sent.
  char buffer[4096];
  ssize_t got;
  while ((got = recv(idle, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_EQ(got, 0) << std::strerror(errno);
  close(idle);

  // The reader that reads has every change since.
  for (int i = 0; i < 50; i++) {
    level = 1 - level;
    ASSERT_EQ(ugpio_sim_line_set(line.get(), level), 0);
    EXPECT_EQ(ugpio_get_value(reading.get()), level);
  }
  EXPECT_EQ(ugpio_sim_line_readers(line.get()), 1);
}

TEST_F(UgpioSim, RefusesBadNamesAndLevels)
{
  for (const char *name : {"", "a/b", ".."}) {
    errno = 0;
    EXPECT_EQ(ugpio_sim_line_new(name), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(ugpio_sim_line_new(std::string(200, 'x').c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);

  SimLine line(ugpio_sim_line_new("gpio1"));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(ugpio_sim_line_set(line.get(), 2), -1);
  EXPECT_EQ(ugpio_sim_line_set(line.get(), -1), -1);
  EXPECT_EQ(ugpio_sim_line_get(line.get()), 0);
  EXPECT_EQ(ugpio_sim_line_set(nullptr, 1), -1);
  EXPECT_EQ(ugpio_sim_line_get(nullptr), -1);
  ugpio_sim_line_free(nullptr);
  // Flags are checked for simulated lines as for real ones.
  EXPECT_EQ(ugpio_request_one(1, 16, "1"), nullptr);
}

} // namespace
