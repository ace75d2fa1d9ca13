// The remote camera-control port against the simulated service on a
// private system bus: the channel is opened over D-Bus and a camera answers
// through the socket that the service names; the faulty services are
// ptz-sim remote with --reply.

#include <gtest/gtest.h>

#include <gyrant-ports/ptz-port-remote-zerin.h>

#include <child_process.h>
#include <log_capture.h>
#include <pelco_frames.h>
#include <private_bus.h>
#include <temp_sysroot.h>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using gyrant_test::Bytes;
using gyrant_test::ChildProcess;
using gyrant_test::LogCapture;
using gyrant_test::pan_answer;
using gyrant_test::PrivateBus;
using gyrant_test::query_pan;
using gyrant_test::set_pan;
using gyrant_test::TempSysroot;
using Clock = std::chrono::steady_clock;

constexpr const char kServiceName[] = "com.kestu.RemoteCameraControl.PTZ";

// One counter serves both the open and the close callback, because the tests expect neither to run
// and need not know which one did.
struct Callbacks {
  int calls = 0;
  // The class takes plain function pointers, so this is static and gets its object back through
  // the data pointer.
  static void on_any(PTZPort *, gpointer data)
  {
    static_cast<Callbacks *>(data)->calls++;
  }
};

// The port on its own: nothing here needs a bus, and the bus address points
// at nothing, so any D-Bus traffic would show as a different failure.
class RemotePortAlone : public ::testing::Test {
protected:
  void SetUp() override
  {
    const char *previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    if (previous != nullptr)
      previous_address_ = previous;
    // Kept apart from the text so that TearDown can tell a variable that was set but empty from
    // one that was not set at all.
    had_address_ = previous != nullptr;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sysroot_.path("/run/no-bus")).c_str(), 1);
  }
  void TearDown() override
  {
    if (had_address_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address_.c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  TempSysroot sysroot_;
  LogCapture log_;
  std::string previous_address_;
  bool had_address_ = false;
};

TEST_F(RemotePortAlone, NewPortKeepsItsChannelAndOpensNothing)
{
  g_autoptr(PTZPortRemoteZerin) port = ptz_port_remote_zerin_new(4);
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(PTZ_IS_PORT(port));
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(port), "PTZPortRemoteZerin");
  EXPECT_EQ(g_type_parent(G_OBJECT_TYPE(port)), ptz_port_get_type());
  EXPECT_EQ(port->port_index, 4);
  // The mark of a closed port is -1, as 0 is a valid descriptor.
  EXPECT_EQ(PTZ_PORT(port)->fd, -1);
  EXPECT_EQ(PTZ_PORT(port)->param_group, nullptr);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(RemotePortAlone, PortWithoutChannelRefusesToOpenWithoutAsking)
{
  // The plain GObject constructor shows the initial channel of -1, while the other port is given a
  // negative channel explicitly. Both must count as having no channel.
  g_autoptr(PTZPortRemoteZerin) raw = PTZ_PORT_REMOTE_ZERIN(g_object_new(PTZ_TYPE_PORT_REMOTE_ZERIN, nullptr));
  g_autoptr(PTZPortRemoteZerin) negative = ptz_port_remote_zerin_new(-3);
  EXPECT_EQ(raw->port_index, -1);
  for (PTZPortRemoteZerin *port : {raw, negative}) {
    log_.clear();
    EXPECT_EQ(PTZ_PORT_GET_CLASS(port)->open(PTZ_PORT(port)), -1);
    EXPECT_EQ(PTZ_PORT(port)->fd, -1);
    // This is the only line allowed. Had the port tried the bus first, the connection error would
    // be here as well.
    EXPECT_EQ(log_.texts(), std::vector<std::string>{"Channel not set for port!"});
    EXPECT_TRUE(log_.contains(LOG_ERR, "Channel not set for port!"));
  }
}

TEST_F(RemotePortAlone, NoSystemBusFailsTheOpen)
{
  g_autoptr(PTZPortRemoteZerin) port = ptz_port_remote_zerin_new(1);
  errno = 0;
  EXPECT_EQ(PTZ_PORT_GET_CLASS(port)->open(PTZ_PORT(port)), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(PTZ_PORT(port)->fd, -1);
  const auto texts = log_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Could not connect to the bus Could not connect: No such file or directory");
  EXPECT_EQ(texts[1], "ptz_port_remote_zerin_open: channel 1 not opened: no system bus");
  EXPECT_TRUE(log_.contains(LOG_ERR, texts[0]));
  EXPECT_EQ(log_.count_containing("Could not connect to the bus "), 1u);
}

TEST_F(RemotePortAlone, OperationsOnAClosedPortFailQuietly)
{
  g_autoptr(PTZPortRemoteZerin) port = ptz_port_remote_zerin_new(1);
  // The class is fetched from a real port first, because the null instance used below has no class
  // to look up.
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  guint8 buffer[7] = {};
  EXPECT_EQ(klass->read(PTZ_PORT(port), buffer, sizeof buffer, nullptr, 0), -1);
  EXPECT_EQ(klass->read(PTZ_PORT(port), buffer, sizeof buffer, nullptr, 100), -1);
  EXPECT_EQ(klass->write(PTZ_PORT(port), buffer, sizeof buffer, nullptr, 100), -1);
  // Closing a closed port succeeds, so clean-up code may close without checking; the TearDown of
  // the other fixture does just that.
  EXPECT_EQ(klass->close(PTZ_PORT(port)), 0);
  EXPECT_EQ(klass->close(nullptr), 0);
  EXPECT_EQ(klass->open(nullptr), -1);
  // The six calls together leave this single line, so reading, writing and closing on a closed
  // port are all silent.
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"Port not set! Null pointer."});
}

// ------------------------------------------------------------------------
// With the simulated service on a private bus

class RemotePort : public ::testing::Test {
protected:
  // Starts ptz-sim remote for channels 1 and 2 with the extra arguments.
  void start_service(const std::vector<std::string> &extra = {})
  {
    start_service_on("1,2", extra);
  }
  // The same for the channels given ("0,1").
  void start_service_on(const std::string &channels, const std::vector<std::string> &extra = {})
  {
    std::vector<std::string> argv = {PTZ_SIM_PATH, "remote", "--channels", channels, "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    service_ = std::make_unique<ChildProcess>(argv);
    service_->start();
    std::string listed = channels;
    for (size_t at = listed.find(','); at != std::string::npos; at = listed.find(',', at + 2))
      listed.replace(at, 1, ", ");
    ASSERT_TRUE(service_->wait_for_out("ptz-sim: remote camera control on channels " + listed)) << service_->err();
    ASSERT_TRUE(bus_.wait_for_owner(kServiceName));
  }
  PTZPortRemoteZerin *make(gint32 channel)
  {
    PTZPortRemoteZerin *port = ptz_port_remote_zerin_new(channel);
    ports_.push_back(port);
    PTZ_PORT_GET_CLASS(port)->set_open_callback(PTZ_PORT(port), Callbacks::on_any, &callbacks_);
    PTZ_PORT_GET_CLASS(port)->set_close_callback(PTZ_PORT(port), Callbacks::on_any, &callbacks_);
    return port;
  }
  static gint open(PTZPortRemoteZerin *port)
  {
    return PTZ_PORT_GET_CLASS(port)->open(PTZ_PORT(port));
  }
  static gint close(PTZPortRemoteZerin *port)
  {
    return PTZ_PORT_GET_CLASS(port)->close(PTZ_PORT(port));
  }
  static void send(PTZPortRemoteZerin *port, const Bytes &bytes)
  {
    EXPECT_EQ(
        PTZ_PORT_GET_CLASS(port)->write(PTZ_PORT(port), bytes.data(), static_cast<guint>(bytes.size()), nullptr, 1000),
        static_cast<gint>(bytes.size()));
  }
  static Bytes ask(PTZPortRemoteZerin *port, const Bytes &query)
  {
    send(port, query);
    Bytes answer(pelco_d::kFrameSize);
    gint count =
        PTZ_PORT_GET_CLASS(port)->read(PTZ_PORT(port), answer.data(), static_cast<guint>(answer.size()), nullptr, 5000);
    answer.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return answer;
  }
  std::string socket_path(int channel) const
  {
    return sysroot_.path("/run/remote-camera-control/ptz-channel" + std::to_string(channel) + ".socket");
  }
  // The detail line of a failed open, naming the channel and what the
  // service gave.
  static std::string no_socket_path(int channel)
  {
    return "ptz_port_remote_zerin_open: channel " + std::to_string(channel) +
           " not opened: the service gave no socket path";
  }
  std::string at_socket(int channel) const
  {
    return "ptz_port_remote_zerin_open: channel " + std::to_string(channel) + " not opened: socket " +
           socket_path(channel);
  }
  void TearDown() override
  {
    for (PTZPortRemoteZerin *port : ports_) {
      close(port);
      g_object_unref(port);
    }
  }

  // Members are destroyed in reverse order: the service goes before its bus, and the directory
  // that holds the sockets goes last.
  TempSysroot sysroot_;
  PrivateBus bus_;
  LogCapture log_;
  std::unique_ptr<ChildProcess> service_;
  std::vector<PTZPortRemoteZerin *> ports_;
  Callbacks callbacks_;
};

TEST_F(RemotePort, CameraAnswersAPelcoDQueryThroughItsChannel)
{
  start_service();
  PTZPortRemoteZerin *port = make(2);
  ASSERT_EQ(open(port), 0);
  ASSERT_GE(PTZ_PORT(port)->fd, 0);
  // With this flag, a read on a socket without data returns at once instead of holding the caller
  // beyond its own time-out.
  EXPECT_TRUE(fcntl(PTZ_PORT(port)->fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(ask(port, query_pan()), pan_answer(0));
  EXPECT_TRUE(service_->wait_for_out("ptz-sim: remote: OpenChannel 2 -> " + socket_path(2))) << service_->out();
  // The last byte of a Pelco-D frame is the sum of the bytes after the sync byte, modulo 256: 0x01
  // + 0x00 + 0x59 + 0x00 + 0x00 = 0x5A.
  EXPECT_TRUE(service_->wait_for_out("ptz-sim: channel 2 camera 1: query-pan -> answered FF 01 00 59 00 00 5A"))
      << service_->out();
  EXPECT_TRUE(log_.texts().empty());
  EXPECT_EQ(callbacks_.calls, 0) << "the remote port runs neither callback";
  EXPECT_EQ(PTZ_PORT(port)->port_status, 0u);
}

// Channel 0 is a channel: only a negative number means none is set.
TEST_F(RemotePort, ChannelZeroOpensAndCarriesBytes)
{
  start_service_on("0,1");
  PTZPortRemoteZerin *port = make(0);
  ASSERT_EQ(open(port), 0);
  ASSERT_GE(PTZ_PORT(port)->fd, 0);
  EXPECT_EQ(ask(port, query_pan()), pan_answer(0));
  EXPECT_TRUE(service_->wait_for_out("ptz-sim: remote: OpenChannel 0 -> " + socket_path(0))) << service_->out();
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(RemotePort, BytesPassBothWaysUnchanged)
{
  start_service();
  PTZPortRemoteZerin *port = make(1);
  ASSERT_EQ(open(port), 0);
  // Bytes the camera cannot take arrive as they were sent: it reports them.
  const Bytes garbage = {0x00, 0x12, 0x80, 0xFE};
  send(port, garbage);
  // The two bytes of 0x7E5A differ, so a swap would show. The next frame read is already the
  // answer to the query, so neither the garbage nor this command puts a reply in front of it.
  send(port, set_pan(0x7E5A));
  EXPECT_EQ(ask(port, query_pan()), pan_answer(0x7E5A));
  EXPECT_TRUE(service_->wait_for_err("ignored 00 12 80 FE (no sync byte 0xFF)")) << service_->err();
}

TEST_F(RemotePort, EachChannelHasItsOwnCameraAndReopeningAsksAgain)
{
  start_service();
  PTZPortRemoteZerin *first = make(1);
  PTZPortRemoteZerin *second = make(2);
  ASSERT_EQ(open(first), 0);
  ASSERT_EQ(open(second), 0);
  // Only the first camera is moved. If the channels shared a camera, the second would answer 1234
  // instead of 0.
  send(first, set_pan(1234));
  EXPECT_EQ(ask(second, query_pan()), pan_answer(0));
  EXPECT_EQ(ask(first, query_pan()), pan_answer(1234));

  EXPECT_EQ(close(first), 0);
  EXPECT_EQ(PTZ_PORT(first)->fd, -1);
  EXPECT_EQ(close(first), 0);
  ASSERT_EQ(open(first), 0);
  // The position outlives the connection, because it belongs to the camera in the service and not
  // to the socket.
  EXPECT_EQ(ask(first, query_pan()), pan_answer(1234));
  // The first port was opened twice, and each open has to appear as a call of its own: the path
  // from the first reply is not reused.
  EXPECT_TRUE(service_->wait_for_out("OpenChannel 1 -> ", 5000, 2)) << service_->out();
  EXPECT_EQ(callbacks_.calls, 0);
}

TEST_F(RemotePort, OpeningAnOpenPortMakesNoCall)
{
  start_service();
  PTZPortRemoteZerin *port = make(1);
  ASSERT_EQ(open(port), 0);
  const gint fd = PTZ_PORT(port)->fd;
  // With the service gone, a call could only fail.
  EXPECT_EQ(service_->stop(), 0);
  // The bus may notice the lost connection slightly after the process has ended, so the test waits
  // until the name is really free.
  ASSERT_TRUE(bus_.wait_for_no_owner(kServiceName));
  EXPECT_EQ(open(port), 0);
  EXPECT_EQ(PTZ_PORT(port)->fd, fd);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(RemotePort, UnknownChannelFailsWithTheServicesErrorNamingIt)
{
  start_service();
  PTZPortRemoteZerin *port = make(3);
  EXPECT_EQ(open(port), -1);
  EXPECT_EQ(PTZ_PORT(port)->fd, -1);
  const std::string line = "Failed to open channel (GDBus.Error:com.kestu.RemoteCameraControl.PTZ.Error."
                           "UnknownChannel: No channel 3; the channels are 1, 2)";
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{line, no_socket_path(3)}));
  EXPECT_TRUE(log_.contains(LOG_ERR, line));
}

TEST_F(RemotePort, NoServiceFailsTheOpen)
{
  PTZPortRemoteZerin *port = make(1);
  EXPECT_EQ(open(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  const auto texts = log_.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(g_str_has_prefix(texts[0].c_str(), "Failed to open channel (GDBus.Error:org.freedesktop.DBus.Error."
                                                 "ServiceUnknown: "))
      << texts[0];
  EXPECT_EQ(texts[1], no_socket_path(1));
}

TEST_F(RemotePort, ReplyOfTheWrongTypeFailsTheOpenCleanly)
{
  start_service({"--reply", "wrong-type"});
  PTZPortRemoteZerin *port = make(1);
  EXPECT_EQ(open(port), -1);
  EXPECT_EQ(PTZ_PORT(port)->fd, -1);
  const std::string line =
      "Failed to open channel (Method \"OpenChannel\" returned type \"(u)\", but expected \"(s)\")";
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{line, no_socket_path(1)}));
  EXPECT_TRUE(log_.contains(LOG_ERR, line));
  EXPECT_EQ(log_.criticals_containing(""), 0u);
  EXPECT_TRUE(service_->wait_for_out("OpenChannel 1 -> (u) 1")) << service_->out();
}

// A host that reopens the port until it opens gets the failure logged once
// while it stays the same, again when it changes, and afresh after an open
// that worked; every failed open leaves its cause in errno.
TEST_F(RemotePort, RepeatedFailureIsLoggedOnceUntilItChangesOrTheChannelOpens)
{
  start_service();
  ASSERT_EQ(unlink(socket_path(1).c_str()), 0);
  PTZPortRemoteZerin *port = make(1);
  for (int attempt = 0; attempt < 3; attempt++) {
    errno = 0;
    EXPECT_EQ(open(port), -1);
    EXPECT_EQ(errno, ENOENT);
  }
  const std::vector<std::string> refused = {"Failed to connect socket (No such file or directory)", at_socket(1)};
  EXPECT_EQ(log_.texts(), refused);

  EXPECT_EQ(service_->stop(), 0);
  ASSERT_TRUE(bus_.wait_for_no_owner(kServiceName));
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(open(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  ASSERT_EQ(log_.texts().size(), 4u) << "a new cause is logged once";
  EXPECT_EQ(log_.texts()[3], no_socket_path(1));

  start_service();
  ASSERT_EQ(open(port), 0);
  EXPECT_EQ(close(port), 0);
  ASSERT_EQ(unlink(socket_path(1).c_str()), 0);
  log_.clear();
  EXPECT_EQ(open(port), -1);
  EXPECT_EQ(log_.texts(), refused) << "after an open that worked, the first failure is news again";
}

TEST_F(RemotePort, SocketPathOf108CharactersIsRefused)
{
  start_service({"--reply", "long-path"});
  PTZPortRemoteZerin *port = make(1);
  EXPECT_EQ(open(port), -1);
  EXPECT_EQ(PTZ_PORT(port)->fd, -1);
  ASSERT_EQ(log_.texts().size(), 2u);
  EXPECT_EQ(log_.texts()[0], "Failed to copy socket path, it was truncated");
  EXPECT_TRUE(g_str_has_prefix(log_.texts()[1].c_str(), "ptz_port_remote_zerin_open: channel 1 not opened: socket /"))
      << log_.texts()[1];
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(log_.contains(LOG_ERR, "Failed to copy socket path, it was truncated"));
  EXPECT_TRUE(service_->wait_for_out("(108 characters)")) << service_->out();
}

TEST_F(RemotePort, SocketThatNobodyServesFailsTheConnect)
{
  start_service();
  ASSERT_EQ(unlink(socket_path(1).c_str()), 0);
  PTZPortRemoteZerin *port = make(1);
  EXPECT_EQ(open(port), -1);
  EXPECT_EQ(PTZ_PORT(port)->fd, -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(log_.texts(),
            (std::vector<std::string>{"Failed to connect socket (No such file or directory)", at_socket(1)}));
}

TEST_F(RemotePort, ServiceGoingAwayFailsTheNextRead)
{
  start_service();
  PTZPortRemoteZerin *port = make(1);
  ASSERT_EQ(open(port), 0);
  EXPECT_EQ(service_->stop(), 0);
  guint8 buffer[7];
  // The peer's end of the socket is gone, and the port reports this as -1 and not as a read of 0
  // bytes.
  EXPECT_EQ(PTZ_PORT_GET_CLASS(port)->read(PTZ_PORT(port), buffer, sizeof buffer, nullptr, 1000), -1);
}

// Waits out the 7000 ms of the call: a test case of its own, so that ctest
// -j runs it beside the others.
TEST_F(RemotePort, ServiceThatNeverAnswersFailsTheOpenAfterItsTimeOut)
{
  start_service({"--reply", "none"});
  PTZPortRemoteZerin *port = make(1);
  const auto start = Clock::now();
  EXPECT_EQ(open(port), -1);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(took, PTZ_PORT_REMOTE_ZERIN_OPEN_TIMEOUT_MS - 50);
  EXPECT_LT(took, PTZ_PORT_REMOTE_ZERIN_OPEN_TIMEOUT_MS + 5000);
  EXPECT_EQ(PTZ_PORT(port)->fd, -1);
  EXPECT_EQ(errno, ETIMEDOUT) << "the time-out is the cause, not what the bus left in errno";
  EXPECT_EQ(log_.texts(),
            (std::vector<std::string>{"Failed to open channel (Timeout was reached)", no_socket_path(1)}));
  EXPECT_TRUE(service_->wait_for_out("OpenChannel 1 held without an answer")) << service_->out();
}

} // namespace
