// The daemon's coax, remote and i2c kinds, end to end: the real port client
// through ptz-portmanagerd to the simulated peers (`ptz-sim encoder` on the
// coax socket, `ptz-sim remote` on the private bus, the daemon inside
// `ptz-sim i2c`), a peer that dies and comes back, and a remote open that
// waits without stalling other ports.

#include <gyrant-ports/ptz-port-client.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "child_process.h"
#include "daemon_test.h"

namespace {

using gyrant_test::ChildProcess;
using gyrant_test::kDeviceTimeoutMs;
using gyrant_test::RawClient;

constexpr guint kLockType = 2;

// Pelco-D: query the pan position of camera 1, and the camera's answer
// while it still stands at 0.
const std::string kQueryPan("\xff\x01\x00\x51\x00\x00\x52", 7);
const std::string kPanAnswer("\xff\x01\x00\x59\x00\x00\x5a", 7);

// One PTZPortClient driven through PTZPortClass, as a PTZ host drives it.
class Client {
public:
  explicit Client(gint index) : port_(PTZ_PORT(ptz_port_client_new(index))) {}
  ~Client()
  {
    klass()->close(port_);
    g_object_unref(port_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  PTZPortClass *klass() const
  {
    return PTZ_PORT_GET_CLASS(port_);
  }
  // Config, open and lock; false at the first step that failed.
  bool open_and_lock()
  {
    PTZPortConfigSerial config = gyrant_test::make_serial_config(9600);
    klass()->config(port_, reinterpret_cast<PTZPortConfig *>(&config));
    if (klass()->open(port_) < 0)
      return false;
    guint received = 0;
    return klass()->lock(port_, kLockType, async_, sizeof(async_), &received);
  }
  // Writes the query and reads as many bytes as the answer has, waiting at
  // most timeout_ms.
  std::string ask(const std::string &query, size_t answer_length, int timeout_ms = kDeviceTimeoutMs)
  {
    if (klass()->write(port_, reinterpret_cast<const guint8 *>(query.data()), static_cast<guint>(query.size()), nullptr,
                       1000) != static_cast<gint>(query.size()))
      return "(write failed)";
    std::string answer;
    auto deadline = gyrant_test::deadline_in(timeout_ms);
    while (answer.size() < answer_length && gyrant_test::remaining_ms(deadline) > 0) {
      std::string buffer(answer_length - answer.size(), '\0');
      gint count = klass()->read(port_, reinterpret_cast<guint8 *>(buffer.data()), static_cast<guint>(buffer.size()),
                                 nullptr, 200);
      if (count > 0)
        answer.append(buffer, 0, static_cast<size_t>(count));
    }
    return answer;
  }

private:
  PTZPort *port_;
  guint8 async_[256] = {};
};

// The answer to query from port index, asked again until it comes: the
// daemon opens a remote port on a thread of its own, and bytes that reach a
// port before it is open are dropped.
std::string ask_until_answered(gint index, const std::string &query, size_t answer_length)
{
  std::string answer;
  auto deadline = gyrant_test::deadline_in(kDeviceTimeoutMs);
  while (answer.size() < answer_length && gyrant_test::remaining_ms(deadline) > 0) {
    Client client(index);
    if (client.open_and_lock())
      answer = client.ask(query, answer_length, 300);
  }
  return answer;
}

class PortManagerKinds : public gyrant_test::DaemonBusTest {
protected:
  std::string coax_socket() const
  {
    return root_.path("/run/encoderd/coax.socket");
  }
  // ptz-sim encoder on path, up and listening.
  void start_encoder(ChildProcess &encoder, const std::string &path)
  {
    encoder.start();
    ASSERT_TRUE(encoder.wait_for_out("ptz-sim: encoder with camera 1 on " + path)) << encoder.err();
  }
  // The daemon's line for a device that came back, seen count times.
  bool wait_for_log(const std::string &fragment, size_t count = 1)
  {
    return daemon_->wait_for_log(fragment, kDeviceTimeoutMs, count);
  }
};

// ------------------------------------------------------------------------
// Coax

TEST_F(PortManagerKinds, ACoaxPortReachesTheEncoderSocket)
{
  ChildProcess encoder({PTZ_SIM_PATH, "encoder"});
  start_encoder(encoder, coax_socket());
  start_with_groups(port_group(0, "coax", "CoaxChannel=1\n"));
  Client client(0);
  ASSERT_TRUE(client.open_and_lock()) << daemon_->log_text();
  EXPECT_EQ(client.ask(kQueryPan, 7), kPanAnswer) << daemon_->log_text();
}

TEST_F(PortManagerKinds, ACoaxPortTakesTheSocketFromDevice)
{
  const std::string path = root_.path("/run/other-coax.socket");
  ChildProcess encoder({PTZ_SIM_PATH, "encoder", "--socket", path});
  start_encoder(encoder, path);
  start_with_groups(port_group(0, "coax", "CoaxChannel=0\nDevice=" + path + "\n"));
  Client client(0);
  ASSERT_TRUE(client.open_and_lock()) << daemon_->log_text();
  EXPECT_EQ(client.ask(kQueryPan, 7), kPanAnswer) << daemon_->log_text();
}

// The encoder daemon goes away: the port is closed and the outage logged
// once; while the socket is gone the port is not tried; once the encoder
// is back the port opens again and a new client is answered.
TEST_F(PortManagerKinds, ADeadEncoderIsClosedLoggedOnceAndReopened)
{
  ChildProcess encoder({PTZ_SIM_PATH, "encoder"});
  start_encoder(encoder, coax_socket());
  start_with_groups(port_group(0, "coax", "CoaxChannel=1\n"));
  {
    Client client(0);
    ASSERT_TRUE(client.open_and_lock()) << daemon_->log_text();
    ASSERT_EQ(client.ask(kQueryPan, 7), kPanAnswer);
  }
  EXPECT_EQ(encoder.stop(), 0);
  ASSERT_TRUE(wait_for_log("P0: the coax device " + coax_socket() + " failed (hang-up); closing it and reopening it"))
      << daemon_->log_text();

  start_encoder(encoder, coax_socket());
  ASSERT_TRUE(wait_for_log("P0: the coax device " + coax_socket() + " is open again")) << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("failed (hang-up)"), 1u) << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("cannot open the coax device"), 0u)
      << "a missing socket is waited for, not opened: " << daemon_->log_text();
  Client client(0);
  ASSERT_TRUE(client.open_and_lock()) << daemon_->log_text();
  EXPECT_EQ(client.ask(kQueryPan, 7), kPanAnswer) << daemon_->log_text();
}

// An encoder that reads slowly fills the socket: the coax port's write then
// says EAGAIN, which is no room for now, not a failed device. Every byte the
// client sent arrives, in order, once the encoder reads again.
TEST_F(PortManagerKinds, AFullCoaxSocketIsWaitedForNotFailed)
{
  const std::string path = root_.path("/run/slow-coax.socket");
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  start_with_groups(port_group(0, "coax", "CoaxChannel=0\nDevice=" + path + "\n"), "DeviceStallTimeout=0\n");
  ASSERT_TRUE(gyrant_test::poll_until(listener, POLLIN, gyrant_test::deadline_in(kDeviceTimeoutMs)));
  int encoder = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(encoder, 0);

  // More than the socket holds; the client stops when the daemon stops
  // taking its bytes.
  RawClient client(0);
  ASSERT_EQ(client.handshake(), 0);
  ASSERT_EQ(client.lock(kLockType), 0);
  std::string sent;
  for (int chunk = 0; chunk < 256; chunk++) {
    std::string bytes(4096, static_cast<char>('a' + chunk % 26));
    if (!client.write(bytes, 200))
      break;
    sent += bytes;
  }
  ASSERT_GT(sent.size(), 256u * 1024) << "the socket holds less than that";

  std::string received;
  while (received.size() < sent.size() &&
         gyrant_test::poll_until(encoder, POLLIN, gyrant_test::deadline_in(kDeviceTimeoutMs))) {
    char buffer[65536];
    ssize_t count = recv(encoder, buffer, sizeof(buffer), 0);
    if (count <= 0)
      break;
    received.append(buffer, static_cast<size_t>(count));
  }
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes\n" << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("failed (write failed"), 0u) << daemon_->log_text();
  close(encoder);
  close(listener);
}

// ------------------------------------------------------------------------
// Remote

TEST_F(PortManagerKinds, ARemotePortReachesTheChannelOfTheService)
{
  ChildProcess remote({PTZ_SIM_PATH, "remote", "--channels", "1,2"});
  remote.start();
  ASSERT_TRUE(remote.wait_for_out("ptz-sim: remote camera control on channels")) << remote.err();
  start_with_groups(port_group(0, "remote", "RemoteChannel=2\n"));
  EXPECT_EQ(ask_until_answered(0, kQueryPan, 7), kPanAnswer) << daemon_->log_text();
}

TEST_F(PortManagerKinds, ADeadRemoteServiceIsClosedLoggedOnceAndReopened)
{
  ChildProcess remote({PTZ_SIM_PATH, "remote", "--channels", "1"});
  remote.start();
  ASSERT_TRUE(remote.wait_for_out("ptz-sim: remote camera control on channels")) << remote.err();
  start_with_groups(port_group(0, "remote", "RemoteChannel=1\n"));
  ASSERT_EQ(ask_until_answered(0, kQueryPan, 7), kPanAnswer) << daemon_->log_text();
  EXPECT_EQ(remote.stop(), 0);
  ASSERT_TRUE(wait_for_log("P0: the remote device failed")) << daemon_->log_text();

  remote.start();
  ASSERT_TRUE(remote.wait_for_out("ptz-sim: remote camera control on channels")) << remote.err();
  ASSERT_TRUE(wait_for_log("P0: the remote device is open again")) << daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("P0: the remote device failed"), 1u) << daemon_->log_text();
  EXPECT_LE(daemon_->count_log("P0: cannot open the remote device"), 1u) << daemon_->log_text();
  Client client(0);
  ASSERT_TRUE(client.open_and_lock()) << daemon_->log_text();
  EXPECT_EQ(client.ask(kQueryPan, 7), kPanAnswer) << daemon_->log_text();
}

// A service that answers OpenChannel with the wrong type, again at every
// retry: one outage, logged once, with its cause and the channel.
TEST_F(PortManagerKinds, ARemoteServiceThatAnswersWronglyIsLoggedOnceWithItsCause)
{
  ChildProcess remote({PTZ_SIM_PATH, "remote", "--channels", "1", "--reply", "wrong-type", "--verbose"});
  remote.start();
  ASSERT_TRUE(remote.wait_for_out("ptz-sim: remote camera control on channels")) << remote.err();
  start_with_groups(port_group(0, "remote", "RemoteChannel=1\n"));
  // A retry starts once the attempt before it was handled and logged: four
  // attempts are through when the fifth asks.
  ASSERT_TRUE(remote.wait_for_out("OpenChannel 1 -> (u) 1", kDeviceTimeoutMs, 5)) << remote.out();
  const std::string log = daemon_->log_text();
  EXPECT_EQ(daemon_->count_log("Failed to open channel (Method \"OpenChannel\" returned type \"(u)\""), 1u) << log;
  EXPECT_EQ(daemon_->count_log("ptz_port_remote_zerin_open: channel 1 not opened: the service gave no socket path"), 1u)
      << log;
  EXPECT_EQ(daemon_->count_log("P0: cannot open the remote device: "), 1u) << log;
  EXPECT_EQ(daemon_->count_log("P0: cannot open the remote device: Protocol error; retrying until it opens"), 1u)
      << log;
}

// A service that never answers holds the remote open for seven seconds;
// meanwhile the daemon serves its other port at once.
TEST_F(PortManagerKinds, AWaitingRemoteOpenLeavesOtherPortsServed)
{
  ChildProcess remote({PTZ_SIM_PATH, "remote", "--channels", "1", "--reply", "none"});
  remote.start();
  ASSERT_TRUE(remote.wait_for_out("ptz-sim: remote camera control on channels")) << remote.err();
  start_with_groups(port_group(0, "remote", "RemoteChannel=1\n") + port_group(1, "echo"));
  auto served = gyrant_test::deadline_in(2000);
  Client client(1);
  ASSERT_TRUE(client.open_and_lock()) << daemon_->log_text();
  EXPECT_EQ(client.ask(kQueryPan, 7), kQueryPan) << "the echo port answers while the remote open waits";
  EXPECT_GT(gyrant_test::remaining_ms(served), 0) << "the echo port was served only after the remote open";
  EXPECT_EQ(daemon_->count_log("cannot open the remote device"), 0u) << "the remote open still waits";
}

// ------------------------------------------------------------------------
// I2C

// The daemon runs inside the simulated controller's test bed, so that its
// i2c-dev ioctls reach the controller; the client stays outside.
TEST_F(PortManagerKinds, AnI2cPortInTheTestBedAnswersAQuery)
{
  write_config(config_with_groups("", port_group(0, "i2c",
                                                 "I2cDevice=/dev/i2c-2\nI2cAddress=0x21\nIrqPin=PTZ_IRQ_D\n"
                                                 "MaxWriteSize=8\nReadSize=7\n") +
                                          port_group(1, "echo")));
  ChildProcess bed({PTZ_SIM_PATH, "i2c", "--device", "/dev/i2c-2", "--address", "0x21", "--irq", "ptz_irq_d", "--",
                    PMD_DAEMON_PATH, "--verbose", "--config", config_path()});
  bed.start();
  ASSERT_TRUE(bed.wait_for_err("ptz-portmanagerd: serving ")) << bed.err();
  {
    Client client(0);
    ASSERT_TRUE(client.open_and_lock()) << bed.err();
    // A write frame of 8 bytes carries 4: the query goes out in two frames.
    EXPECT_EQ(client.ask(kQueryPan, 7), kPanAnswer) << bed.err();
  }
  Client other(1);
  ASSERT_TRUE(other.open_and_lock()) << bed.err();
  EXPECT_EQ(other.ask("P1", 2), "P1");
  EXPECT_EQ(bed.stop(), 0) << bed.err();
  EXPECT_EQ(bed.count_err("P0: cannot open"), 0u) << bed.err();
  EXPECT_NE(bed.err().find("i2c controller 0x21 stopped: 2 frames, 0 bad, 1 commands, 1 answers"), std::string::npos)
      << bed.err();
}

} // namespace
