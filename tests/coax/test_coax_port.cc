// The coax port against real Unix stream sockets: a listener of the test
// where the bytes themselves are the point (pass-through, data in pieces),
// the simulated encoder daemon where a camera must answer, and the private
// bus for the published port mode.

#include <gtest/gtest.h>

#include <gyrant-ports/ptz-port-coax.h>

#include <child_process.h>
#include <deadline.h>
#include <log_capture.h>
#include <pelco_frames.h>
#include <private_bus.h>
#include <socket_pair.h>
#include <temp_sysroot.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using gyrant_test::Bytes;
using gyrant_test::ChildProcess;
using gyrant_test::LogCapture;
using gyrant_test::pan_answer;
using gyrant_test::PeerScript;
using gyrant_test::PrivateBus;
using gyrant_test::query_pan;
using gyrant_test::ScriptedPeer;
using gyrant_test::TempSysroot;
using Clock = std::chrono::steady_clock;

// Drives a coax port through its class function table and judges it by return values, descriptors,
// callback counts, errno and the captured log lines. CoaxPort builds a port with index 1 in a
// temporary sysroot; the fixtures derived from it add a published bus object, a connected far end
// or a running encoder process. Control goes from a test through the fixture's open, read and
// write helpers into klass_, while the far end is observed on a separate descriptor. Something
// must be listening on the device path before open() can succeed. Tests that compare the whole log
// depend on no earlier step having logged.
constexpr const char kCoaxSocket[] = "/run/encoderd/coax.socket";
constexpr const char kInterface[] = "com.kestu.PTZ.Port.Coax";

// Whole milliseconds, rounded toward zero, so 499.9 ms counts as 499. The steady clock keeps a
// change of the wall time out of the measurement.
long elapsed_ms(Clock::time_point start)
{
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A listening Unix stream socket standing in for the encoder daemon when the
// test plays the far end itself.
class Listener {
public:
  // Makes the missing folders, binds the path and listens, and throws when the path is too long or
  // a socket call fails. Once it returns, a connect to the path can succeed.
  explicit Listener(const std::string &path) : path_(path)
  {
    g_autofree gchar *folder = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(folder, 0755);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The longest path is one byte shorter than sun_path, which leaves room for the final NUL.
    // That NUL comes from the zeroed address, as the copy below doesn't write one.
    if (path.size() >= sizeof address.sun_path)
      throw std::runtime_error("listener path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The backlog lets a connect complete before anybody accepts, so a test can call open() first
    // and accept_one() afterwards in the same thread.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || listen(fd_, 4) != 0)
      throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  ~Listener()
  {
    close(fd_);
    // Closing a Unix socket leaves its file behind, and a later bind to the same path would fail
    // on it.
    unlink(path_.c_str());
  }
  // A copy would close the same descriptor a second time and unlink the path under the other
  // object.
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  // The next connection, non-blocking; -1 when none came within the time.
  int accept_one(int timeout_ms = 5000) const
  {
    pollfd waited = {fd_, POLLIN, 0};
    // A time-out gives 0 and a failed or interrupted poll gives -1; both are reported as no
    // connection.
    if (poll(&waited, 1, timeout_ms) != 1)
      return -1;
    // An accepted socket doesn't inherit the non-blocking flag on Linux, so it is asked for here.
    // sees_end_of_stream() needs it, or its read would block past the deadline. The caller owns
    // the descriptor and must close it.
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }

private:
  std::string path_;
  int fd_ = -1;
};

// True when the far end of a connection sees the stream end within the time.
bool sees_end_of_stream(int fd, int timeout_ms = 5000)
{
  // One deadline covers the whole loop, so an interrupted read or an early wake-up doesn't extend
  // the wait. The descriptor must be non-blocking.
  const auto deadline = gyrant_test::deadline_in(timeout_ms);
  for (;;) {
    guint8 byte;
    const ssize_t count = read(fd, &byte, 1);
    if (count == 0)
      return true;
    // A byte from the other side means the stream is still carrying data, so that is a no as well.
    // EAGAIN and EINTR just mean trying again.
    if (count > 0 || (errno != EAGAIN && errno != EINTR))
      return false;
    // Checked after the read, so a time-out of 0 still makes one attempt. That turns the call into
    // a question about the present moment: has the stream ended already?
    if (gyrant_test::remaining_ms(deadline) == 0)
      return false;
    gyrant_test::poll_until(fd, POLLIN, deadline);
  }
}

// Counts the runs of the port's two callbacks. The functions are static to fit a plain C function
// pointer, and the object to count in arrives as the data pointer.
struct Callbacks {
  int opened = 0;
  int closed = 0;
  static void on_open(PTZPort *, gpointer data)
  {
    static_cast<Callbacks *>(data)->opened++;
  }
  static void on_close(PTZPort *, gpointer data)
  {
    static_cast<Callbacks *>(data)->closed++;
  }
};

// Base of the port fixtures. Its helpers named open, read and write hide the system calls of the
// same names inside the tests, while a plain close() there is still the system call on a
// descriptor.
class CoaxPort : public ::testing::Test {
protected:
  void SetUp() override
  {
    port_ = ptz_port_coax_new(1);
    ASSERT_NE(port_, nullptr);
    klass_ = PTZ_PORT_GET_CLASS(port_);
    // The port keeps the address of callbacks_, a member of the fixture, so TearDown gives the
    // port up before the fixture goes.
    klass_->set_open_callback(base(), Callbacks::on_open, &callbacks_);
    klass_->set_close_callback(base(), Callbacks::on_close, &callbacks_);
  }
  void TearDown() override
  {
    // A port that is already closed is left alone, because closing it again fails, logs an error
    // and runs the callback once more. The pointer is null when a test has released the port
    // itself.
    if (port_ != nullptr && base()->fd >= 0)
      klass_->close(base());
    g_clear_object(&port_);
  }

  PTZPort *base() const
  {
    return PTZ_PORT(port_);
  }
  // The default socket path moved under the temporary root. Listeners bind it and the expected log
  // lines quote it.
  std::string device() const
  {
    return sysroot_.path(kCoaxSocket);
  }
  gint open() const
  {
    return klass_->open(base());
  }
  // Returns the port's own result and cuts the buffer to the bytes that came: asking for 7 and
  // getting 3 leaves a vector of 3, while 0 or -1 leaves it empty.
  gint read(Bytes *into, guint length, gint timeout_ms) const
  {
    into->assign(length, 0);
    gint count = klass_->read(base(), into->data(), length, nullptr, timeout_ms);
    into->resize(count > 0 ? static_cast<size_t>(count) : 0);
    return count;
  }
  gint write(const Bytes &bytes) const
  {
    return klass_->write(base(), bytes.data(), static_cast<guint>(bytes.size()), nullptr, 0);
  }
  // A path inside the sysroot of exactly length characters.
  std::string path_of_length(size_t length) const
  {
    // The length must be at least that of the root plus the slash, or the unsigned subtraction
    // below wraps. With a root of 20 characters and a length of 108, the path is 21 characters
    // followed by 87 times 'd'.
    std::string path = sysroot_.root() + "/";
    path.append(length - path.size(), 'd');
    return path;
  }

  // Members are built in this order before SetUp makes the port, so the sysroot, the bus and the
  // log capture are in place by then. They are destroyed in reverse after TearDown has released
  // it.
  TempSysroot sysroot_;
  PrivateBus bus_;
  LogCapture log_;
  PTZPortCoax *port_ = nullptr;
  // Borrowed from the port instance, not owned; it is used while the port exists.
  PTZPortClass *klass_ = nullptr;
  Callbacks callbacks_;
};

// ------------------------------------------------------------------------
// Construction, types and layout

TEST_F(CoaxPort, NewPortTakesTheEncoderSocketUnderTheSysrootAndTheOnlyMode)
{
  EXPECT_TRUE(PTZ_IS_PORT(port_));
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(port_), "PTZPortCoax");
  EXPECT_EQ(port_->port_index, 1);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_STREQ(base()->param_group, "");
  // The right side is a std::string, so the characters are compared and not the pointers.
  EXPECT_EQ(port_->device, device());

  g_autofree gchar *device_property = nullptr;
  g_autofree gchar *mode_property = nullptr;
  // g_object_get hands out copies of string properties, which is why both receivers free
  // themselves.
  g_object_get(port_, PTZ_PORT_COAX_PROP_DEVICE, &device_property, PTZ_PORT_COAX_PROP_PORT_MODE, &mode_property,
               nullptr);
  EXPECT_EQ(device_property, device());
  EXPECT_STREQ(mode_property, "coaxctrl");

  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(port_), "device");
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(g_param_spec_get_nick(spec), "Device name");
  EXPECT_STREQ(g_param_spec_get_blurb(spec), "PTZ Port Device name");
  // The declared default is the bare path, without the sysroot that the instance's own device
  // carries.
  EXPECT_STREQ(G_PARAM_SPEC_STRING(spec)->default_value, "/run/encoderd/coax.socket");
  spec = g_object_class_find_property(G_OBJECT_GET_CLASS(port_), "port_mode");
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(g_param_spec_get_blurb(spec), "Coax PTZ Control Port mode");
  EXPECT_STREQ(G_PARAM_SPEC_STRING(spec)->default_value, "coaxctrl");
}

TEST(CoaxPortMode, IsTheEnumerationWithOneValue)
{
  GType type = ptz_port_coax_mode_get_type();
  EXPECT_STREQ(g_type_name(type), "CoaxPTZPortMode");
  // Taking a class reference makes the enumeration's values readable; the automatic pointer drops
  // the reference at the end.
  g_autoptr(GEnumClass) enum_class = static_cast<GEnumClass *>(g_type_class_ref(type));
  ASSERT_EQ(enum_class->n_values, 1u);
  EXPECT_EQ(enum_class->values[0].value, 0);
  EXPECT_STREQ(enum_class->values[0].value_name, "coaxctrl");
  EXPECT_STREQ(enum_class->values[0].value_nick, "coaxctrl-nice-name");
}

TEST(CoaxPortMode, ConcurrentFirstUseRegistersItOnce)
{
  // Each test case runs in a fresh process, so these are the first calls.
  std::vector<GType> seen(16, 0);
  // The vector has its full size before the first thread starts and each thread writes its own
  // element, so no lock is needed.
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++)
    threads.emplace_back([&seen, i] { seen[i] = ptz_port_coax_mode_get_type(); });
  for (auto &thread : threads)
    thread.join();
  for (GType type : seen) {
    // The slots start at 0, which is the invalid type, so a thread that stored nothing is noticed
    // here.
    EXPECT_NE(type, G_TYPE_INVALID);
    EXPECT_EQ(type, ptz_port_coax_mode_get_type());
  }
}

// ------------------------------------------------------------------------
// D-Bus

class CoaxPortOverDBus : public CoaxPort {
protected:
  // The name and the object path end in the number of the port index that SetUp passes, here 1.
  static constexpr const char *kBusName = "com.kestu.PTZ.Port.CoaxPTZControl.Ch1";
  static constexpr const char *kObjectPath = "/com/kestu/PTZ/Port/CoaxPTZControl/Ch1";

  void SetUp() override
  {
    CoaxPort::SetUp();
    // Owning the name is not enough for a call to be answered, as the object is exported
    // separately. The wait below runs the main context until the registration id is no longer 0,
    // so the tests don't race the export.
    ASSERT_TRUE(bus_.wait_for_owner(kBusName));
    // Registration follows the name from the main context.
    ASSERT_TRUE(PrivateBus::iterate_until([this] { return port_->dbus_server->registration_id != 0; }));
  }
  // True means the call was answered, not that the mode changed: an unknown name gets a reply too.
  // Callers must look at port_mode for the effect.
  bool set_port_mode(const char *name, std::string *error_text = nullptr)
  {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bus_.call(kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Set",
                  g_variant_new("(ssv)", kInterface, "PortMode", g_variant_new_string(name)), &error);
    if (error_text != nullptr && error != nullptr)
      *error_text = error->message;
    return reply != nullptr;
  }
};

TEST_F(CoaxPortOverDBus, PublishesPortModeAsAWriteOnlyProperty)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      bus_.call(kBusName, kObjectPath, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  const gchar *xml = nullptr;
  // The & borrows the text from the reply instead of copying it, so the reply has to outlive xml.
  g_variant_get(reply, "(&s)", &xml);
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(xml, &error);
  ASSERT_NE(node, nullptr) << error->message;
  GDBusInterfaceInfo *interface_info = g_dbus_node_info_lookup_interface(node, kInterface);
  ASSERT_NE(interface_info, nullptr) << xml;
  ASSERT_NE(interface_info->properties, nullptr);
  ASSERT_NE(interface_info->properties[0], nullptr);
  // The property array ends with a null pointer, so a null second entry proves that PortMode
  // stands alone.
  EXPECT_EQ(interface_info->properties[1], nullptr);
  EXPECT_STREQ(interface_info->properties[0]->name, "PortMode");
  EXPECT_STREQ(interface_info->properties[0]->signature, "s");
  // Compared for equality and not as a bit, so an added readable flag would fail the test.
  EXPECT_EQ(interface_info->properties[0]->flags, G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE);
}

// The enumeration has one name only; a mode that is not it (as a host could
// leave in the shared instance) shows which writes change the mode. A name
// the enumeration lacks (a nick is no name) is refused, saying what the
// property takes, and leaves the mode as it was.
TEST_F(CoaxPortOverDBus, PortModeWriteTakesAKnownNameAndRefusesAnUnknownOne)
{
  port_->port_mode = 5;
  const std::string takes = ": it takes one of coaxctrl";
  std::string error_text;
  EXPECT_FALSE(set_port_mode("coaxctrl-nice-name", &error_text));
  EXPECT_NE(error_text.find("org.freedesktop.DBus.Error.InvalidArgs"), std::string::npos) << error_text;
  EXPECT_NE(error_text.find("PortMode cannot take 'coaxctrl-nice-name'" + takes), std::string::npos) << error_text;
  EXPECT_EQ(port_->port_mode, 5) << "a nick is no name";
  EXPECT_FALSE(set_port_mode("bogus", &error_text));
  EXPECT_NE(error_text.find("PortMode cannot take 'bogus'" + takes), std::string::npos) << error_text;
  EXPECT_EQ(port_->port_mode, 5);
  ASSERT_TRUE(set_port_mode("coaxctrl"));
  EXPECT_EQ(port_->port_mode, COAX_PTZ_PORT_MODE_COAXCTRL);
  g_autofree gchar *mode = nullptr;
  g_object_get(port_, "port_mode", &mode, nullptr);
  EXPECT_STREQ(mode, "coaxctrl");
  EXPECT_FALSE(set_port_mode("bogus"));
  EXPECT_EQ(port_->port_mode, COAX_PTZ_PORT_MODE_COAXCTRL);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(CoaxPortOverDBus, DisposingThePortGivesTheNameUp)
{
  // Also sets port_ to null, so TearDown finds nothing to close.
  g_clear_object(&port_);
  EXPECT_TRUE(bus_.wait_for_no_owner(kBusName));
}

TEST_F(CoaxPort, PortModeThroughGObjectKeepsTheModeForAnUnknownName)
{
  port_->port_mode = 5;
  g_object_set(port_, "port_mode", "bogus", nullptr);
  EXPECT_EQ(port_->port_mode, 5);
  // A null string is treated like an unknown name and leaves the mode at 5.
  g_object_set(port_, "port_mode", nullptr, nullptr);
  EXPECT_EQ(port_->port_mode, 5);
  g_autofree gchar *mode = nullptr;
  g_object_get(port_, "port_mode", &mode, nullptr);
  EXPECT_EQ(mode, nullptr) << "a mode without a name reads as none";
  g_object_set(port_, "port_mode", "coaxctrl", nullptr);
  EXPECT_EQ(port_->port_mode, COAX_PTZ_PORT_MODE_COAXCTRL);
  EXPECT_EQ(log_.criticals_containing(""), 0u);
}

// ------------------------------------------------------------------------
// Config

struct ConfigCase {
  const char *name;
  PTZPortConfigType type;
  const char *port_mode;
  // When set, config gets a null pointer and the type and mode above play no part.
  bool null_record;
  gint mode_after; // from mode 5
  // The one line expected at error level, or null when config must stay silent.
  const char *logged;
};

class CoaxConfig : public CoaxPort, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(CoaxConfig, TakesOnlyACoaxRecordWithAKnownMode)
{
  const ConfigCase &c = GetParam();
  PTZPortConfigSerial serial = {};
  serial.type = c.type;
  serial.port_mode = const_cast<gchar *>(c.port_mode);
  // Both record kinds are filled from the same case, and the type picks the one to pass. Types
  // other than coax travel in the serial record with the same mode name, which shows that the type
  // decides before the mode is considered.
  PTZPortConfigCoax coax = {c.type, const_cast<gchar *>(c.port_mode)};
  PTZPortConfig *record = c.null_record                         ? nullptr
                          : c.type == PTZ_PORT_CONFIG_TYPE_COAX ? reinterpret_cast<PTZPortConfig *>(&coax)
                                                                : reinterpret_cast<PTZPortConfig *>(&serial);
  port_->port_mode = 5;
  klass_->config(base(), record);
  EXPECT_EQ(port_->port_mode, c.mode_after);
  if (c.logged == nullptr) {
    EXPECT_TRUE(log_.texts().empty());
  } else {
    EXPECT_EQ(log_.texts(), std::vector<std::string>{c.logged});
    EXPECT_TRUE(log_.contains(LOG_ERR, c.logged));
  }
}

// From mode 5, a coax record with "coaxctrl" ends at 0, while "RS485" or no mode stays at 5 and
// logs an error. Serial, none and null records also stay at 5 but without a log line: a record of
// another kind is not an error.
INSTANTIATE_TEST_SUITE_P(
    Records, CoaxConfig,
    ::testing::Values(ConfigCase{"CoaxKnownMode", PTZ_PORT_CONFIG_TYPE_COAX, "coaxctrl", false, 0, nullptr},
                      ConfigCase{"CoaxUnknownMode", PTZ_PORT_CONFIG_TYPE_COAX, "RS485", false, 5,
                                 "ptz_port_coax_config: Port mode 'RS485' is not valid"},
                      ConfigCase{"CoaxWithoutMode", PTZ_PORT_CONFIG_TYPE_COAX, nullptr, false, 5,
                                 "ptz_port_coax_config: Port mode '(null)' is not valid"},
                      ConfigCase{"SerialRecord", PTZ_PORT_CONFIG_TYPE_SERIAL, "coaxctrl", false, 5, nullptr},
                      ConfigCase{"NoneRecord", PTZ_PORT_CONFIG_TYPE_NONE, "coaxctrl", false, 5, nullptr},
                      ConfigCase{"NullRecord", PTZ_PORT_CONFIG_TYPE_COAX, nullptr, true, 5, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CoaxPort, ConfigLeavesAnOpenConnectionAlone)
{
  Listener listener(device());
  ASSERT_GE(open(), 0);
  const int fd = base()->fd;
  PTZPortConfigCoax coax = {PTZ_PORT_CONFIG_TYPE_COAX, const_cast<gchar *>("coaxctrl")};
  klass_->config(base(), reinterpret_cast<PTZPortConfig *>(&coax));
  // The same descriptor and no run of the close callback together show that config didn't
  // reconnect.
  EXPECT_EQ(base()->fd, fd);
  EXPECT_EQ(callbacks_.closed, 0);
}

// ------------------------------------------------------------------------
// Open and close

TEST_F(CoaxPort, OpenConnectsNonBlockingAndRunsTheOpenCallback)
{
  Listener listener(device());
  const gint fd = open();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(base()->fd, fd);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(callbacks_.opened, 1);
  // The connection has been waiting in the listener's backlog since open() returned.
  const int accepted = listener.accept_one();
  EXPECT_GE(accepted, 0);
  close(accepted);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(CoaxPort, OpeningAnOpenPortReplacesItsConnection)
{
  Listener listener(device());
  ASSERT_GE(open(), 0);
  const int first = listener.accept_one();
  ASSERT_GE(first, 0);
  ASSERT_GE(open(), 0);
  const int second = listener.accept_one();
  ASSERT_GE(second, 0);
  // The far end of the first connection sees its end although the test never closed the port, so
  // open() itself let go of the old descriptor.
  EXPECT_TRUE(sees_end_of_stream(first)) << "the replaced connection is closed, not leaked";
  // One read with no waiting: the new connection has neither ended nor carried data.
  EXPECT_FALSE(sees_end_of_stream(second, 0));
  EXPECT_EQ(callbacks_.opened, 2);
  close(first);
  close(second);
}

TEST_F(CoaxPort, OpenInAnotherModeFailsAndClosesTheConnectionItHad)
{
  Listener listener(device());
  ASSERT_GE(open(), 0);
  const int accepted = listener.accept_one();
  ASSERT_GE(accepted, 0);
  port_->port_mode = 1;
  errno = 0;
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_TRUE(sees_end_of_stream(accepted));
  EXPECT_EQ(log_.texts(),
            (std::vector<std::string>{"ptz_port_coax_open: Open called with incorrect port mode.",
                                      "ptz_port_coax_open: No luck trying to open \"" + device() + "\""}));
  EXPECT_EQ(log_.count(LOG_ERR, "ptz_port_coax_open: Open called with incorrect port mode."), 1u);
  EXPECT_EQ(callbacks_.opened, 1);
  close(accepted);
}

struct OpenFailure {
  const char *name;
  size_t path_length; // 0: the default device, with nobody listening
  const char *first_line_format;
  int error; // what the failed open leaves in errno
};

class CoaxOpenFailure : public CoaxPort, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(CoaxOpenFailure, LogsTheStepThenTheTailAndHoldsNoDescriptor)
{
  const OpenFailure &c = GetParam();
  const std::string path = c.path_length == 0 ? device() : path_of_length(c.path_length);
  g_object_set(port_, "device", path.c_str(), nullptr);
  errno = 0;
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(errno, c.error);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_EQ(callbacks_.opened, 0);
  g_autofree gchar *first = g_strdup_printf(c.first_line_format, path.c_str());
  const std::string tail = "ptz_port_coax_open: No luck trying to open \"" + path + "\"";
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{first, tail}));
  EXPECT_TRUE(log_.contains(LOG_ERR, first));
  EXPECT_TRUE(log_.contains(LOG_ERR, tail));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CoaxOpenFailure,
    ::testing::Values(
        OpenFailure{"PathOf108Characters", 108, "ptz_port_coax_open: Socket initialization \"%s\" failed.",
                    ENAMETOOLONG},
        OpenFailure{"PathOf200Characters", 200, "ptz_port_coax_open: Socket initialization \"%s\" failed.",
                    ENAMETOOLONG},
        OpenFailure{"PathOf107CharactersWithoutListener", 107,
                    "ptz_port_coax_open: Connect device \"%s\" failed (error: 2, msg: No such file or directory).",
                    ENOENT},
        OpenFailure{"NoEncoderListening", 0,
                    "ptz_port_coax_open: Connect device \"%s\" failed (error: 2, msg: No such file or directory).",
                    ENOENT}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CoaxPort, ClosingTwiceReportsTheSecondCloseAndRunsTheCallbackBothTimes)
{
  Listener listener(device());
  ASSERT_GE(open(), 0);
  EXPECT_EQ(klass_->close(base()), 0);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_EQ(callbacks_.closed, 1);
  EXPECT_TRUE(log_.texts().empty());

  // With the descriptor at -1 the close fails and is logged, yet the callback runs again, so a
  // host can't take one callback to mean one closed connection.
  EXPECT_EQ(klass_->close(base()), -1);
  EXPECT_EQ(base()->fd, -1);
  EXPECT_EQ(callbacks_.closed, 2);
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"ptz_port_coax_close: Close(fd=-1) failed: Bad file descriptor"});
  EXPECT_TRUE(log_.contains(LOG_ERR, "ptz_port_coax_close: Close(fd=-1) failed: Bad file descriptor"));
}

// ------------------------------------------------------------------------
// Read and write against a far end played by the test

class CoaxTransfer : public CoaxPort {
protected:
  // The order matters: the listener must exist before open(), and the accept picks up that
  // connection. The log is cleared last, so tests can compare it whole with their own lines.
  void SetUp() override
  {
    CoaxPort::SetUp();
    listener_ = std::make_unique<Listener>(device());
    ASSERT_GE(open(), 0);
    far_end_ = listener_->accept_one();
    ASSERT_GE(far_end_, 0);
    log_.clear();
  }
  // Hands the far end to a peer that plays the script.
  std::unique_ptr<ScriptedPeer> play(PeerScript script)
  {
    const int fd = far_end_;
    // The peer owns the descriptor from here on. Without the reset TearDown would close it too,
    // perhaps after the number had been given to something else.
    far_end_ = -1;
    return std::make_unique<ScriptedPeer>(fd, std::move(script));
  }
  void TearDown() override
  {
    if (far_end_ >= 0)
      close(far_end_);
    CoaxPort::TearDown();
  }

  std::unique_ptr<Listener> listener_;
  int far_end_ = -1;
};

TEST_F(CoaxTransfer, EveryByteValuePassesBothWaysUnchanged)
{
  Bytes up(256);
  for (size_t i = 0; i < up.size(); i++)
    up[i] = static_cast<guint8>(i);
  // The answer is the same 256 values in reverse, so bytes merely echoed back would not match.
  const Bytes down(up.rbegin(), up.rend());
  // The script reads all 256 bytes before it answers, so what comes back also shows that the write
  // arrived complete.
  auto peer = play(PeerScript().read(up.size()).write(down));

  EXPECT_EQ(write(up), 256);
  Bytes got;
  EXPECT_EQ(read(&got, 256, 5000), 256);
  EXPECT_EQ(got, down);
  ASSERT_TRUE(peer->finish()) << peer->failure();
  EXPECT_EQ(peer->received(), up);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(CoaxTransfer, ReadWithTimeOutZeroTakesWhatIsThereWithoutWaiting)
{
  Bytes got;
  auto start = Clock::now();
  // No data on an open connection gives 0; -1 is kept for a connection that has ended or a port
  // that isn't open.
  EXPECT_EQ(read(&got, 7, 0), 0);
  EXPECT_LT(elapsed_ms(start), 100);

  ASSERT_TRUE(gyrant_test::write_all(far_end_, {0xFF, 0x01, 0x00}));
  // Waits on the port's own descriptor until the bytes are there, because the read under test
  // doesn't wait for them.
  pollfd waited = {base()->fd, POLLIN, 0};
  ASSERT_EQ(poll(&waited, 1, 5000), 1);
  // Fewer bytes than asked for are a normal result: 3 of 7.
  EXPECT_EQ(read(&got, 7, 0), 3);
  EXPECT_EQ(got, (Bytes{0xFF, 0x01, 0x00}));
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(CoaxTransfer, ReadOfNothingGivesZeroAtOnce)
{
  ASSERT_TRUE(gyrant_test::write_all(far_end_, {0x42}));
  Bytes got;
  // A length of 0 returns before the long time-out matters and without consuming the waiting byte.
  EXPECT_EQ(read(&got, 0, 5000), 0);
  EXPECT_EQ(read(&got, 1, 5000), 1) << "the byte is still there";
  EXPECT_TRUE(log_.texts().empty());
}

// Waits out its time-out: a test case of its own, so that ctest -j runs it
// beside the others.
TEST_F(CoaxTransfer, ReadWithTimeOut500AndNoDataGivesZeroAfterTheTimeOut)
{
  Bytes got;
  auto start = Clock::now();
  EXPECT_EQ(read(&got, 7, 500), 0);
  const long took = elapsed_ms(start);
  // The lower bound leaves 5 ms for rounding, and the upper one leaves room for a busy machine.
  EXPECT_GE(took, 495);
  EXPECT_LT(took, 3000);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(CoaxTransfer, ReadReturnsAsSoonAsPiecesFillTheLength)
{
  // The pieces hold 2, 2 and 4 bytes. A read of 7 takes the first two and three bytes of the last,
  // and leaves 0x77 for the next read.
  auto peer = play(
      PeerScript().write({0xFF, 0x01}).wait_ms(100).write({0x00, 0x59}).wait_ms(100).write({0x12, 0x34, 0xA0, 0x77}));
  Bytes got;
  auto start = Clock::now();
  EXPECT_EQ(read(&got, 7, 10000), 7);
  EXPECT_LT(elapsed_ms(start), 5000) << "the read ends when the length is filled, not at its time-out";
  EXPECT_EQ(got, (Bytes{0xFF, 0x01, 0x00, 0x59, 0x12, 0x34, 0xA0}));
  ASSERT_TRUE(peer->finish()) << peer->failure();
  // The peer has finished writing by now, so the left-over byte is found with a time-out of 0.
  EXPECT_EQ(read(&got, 7, 0), 1);
  EXPECT_EQ(got, Bytes{0x77});
}

TEST_F(CoaxTransfer, ReadGivesThePiecesThatCameWhenTheTimeOutEnds)
{
  auto peer = play(PeerScript().write({0xFF, 0x01}).wait_ms(50).write({0x00}));
  Bytes got;
  auto start = Clock::now();
  // Three bytes are there after about 50 ms, but 7 were asked for, so the read waits on to 400 ms
  // and then returns the 3 instead of dropping them or failing.
  EXPECT_EQ(read(&got, 7, 400), 3);
  EXPECT_GE(elapsed_ms(start), 395);
  EXPECT_EQ(got, (Bytes{0xFF, 0x01, 0x00}));
  ASSERT_TRUE(peer->finish()) << peer->failure();
}

class CoaxPeerClosing : public CoaxTransfer, public ::testing::WithParamInterface<gint> {};

TEST_P(CoaxPeerClosing, MakesTheNextReadFail)
{
  close(far_end_);
  far_end_ = -1;
  Bytes got;
  // The end of the stream gives -1 even with a time-out of 0, which sets it apart from a quiet
  // connection, where the result is 0.
  EXPECT_EQ(read(&got, 7, GetParam()), -1);
  EXPECT_EQ(log_.texts(),
            std::vector<std::string>{"ptz_port_coax_read: reading port returned 0. The port is probably closed."});
  EXPECT_TRUE(log_.contains(LOG_WARNING, "ptz_port_coax_read: reading port returned 0. The port is probably closed."));
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, CoaxPeerClosing, ::testing::Values(0, 1000));

// Under the default action a SIGPIPE would end the process, so reaching the checks at all is part
// of the result.
TEST_F(CoaxTransfer, WriteToAClosedPeerFailsWithoutSigpipe)
{
  // GIO ignores SIGPIPE once a bus connection exists; a host need not.
  signal(SIGPIPE, SIG_DFL);
  close(far_end_);
  far_end_ = -1;
  // The first write may still land in the socket buffer on some kernels;
  // the second finds the peer gone.
  gint result = write({0xFF});
  if (result > 0)
    result = write({0xFF});
  EXPECT_EQ(result, -1);
  // The port leaves errno as the failed write set it, so callers can tell a vanished peer from
  // other errors.
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(CoaxPort, OperationsOnAClosedPort)
{
  Bytes got;
  EXPECT_EQ(read(&got, 7, 0), -1);
  // On an open port a length of 0 gives 0; here the missing connection is reported first.
  EXPECT_EQ(read(&got, 0, 0), -1) << "the port is checked before the length";
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_coax_read: The port is not open"), 2u);
  log_.clear();
  // Unlike read, write logs nothing on a closed port and reports through errno alone.
  EXPECT_EQ(write({0xFF}), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(log_.texts().empty());
}

// ------------------------------------------------------------------------
// The simulated encoder daemon with its camera

class CoaxEncoder : public CoaxPort {
protected:
  void SetUp() override
  {
    CoaxPort::SetUp();
    encoder_.start();
    // The tests connect after this line has appeared, so open() doesn't race the start of the
    // process.
    ASSERT_TRUE(encoder_.wait_for_out("ptz-sim: encoder with camera 1 on " + device())) << encoder_.err();
  }
  // Sends one query and reads one frame. A missing or short answer comes back as a shorter vector,
  // so the caller's comparison fails without a check of its own here.
  Bytes ask(const Bytes &query)
  {
    EXPECT_EQ(write(query), static_cast<gint>(query.size()));
    Bytes got;
    read(&got, pelco_d::kFrameSize, 5000);
    return got;
  }

  // A member of the derived fixture, so it is destroyed before the sysroot and the bus of the
  // base.
  ChildProcess encoder_{{PTZ_SIM_PATH, "encoder", "--verbose"}};
};

TEST_F(CoaxEncoder, CameraAnswersAPelcoDQueryAndKeepsItsStateAcrossConnections)
{
  ASSERT_GE(open(), 0);
  EXPECT_EQ(ask(query_pan()), pan_answer(0));
  // No answer is read for this command. If the camera sent one, the next ask() would take it in
  // place of the pan answer.
  EXPECT_EQ(write(gyrant_test::set_pan(0x1234)), 7);
  EXPECT_EQ(ask(query_pan()), pan_answer(0x1234));
  EXPECT_EQ(klass_->close(base()), 0);

  ASSERT_GE(open(), 0);
  // The position set over the first connection is still reported on the second, so it belongs to
  // the camera and not to the connection.
  EXPECT_EQ(ask(query_pan()), pan_answer(0x1234));
  EXPECT_TRUE(encoder_.wait_for_out("ptz-sim: encoder: connection 2 opened")) << encoder_.out();
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(CoaxEncoder, EncoderGoingAwayMakesTheNextReadFail)
{
  ASSERT_GE(open(), 0);
  // Waits until the encoder has taken the connection, so that stopping it ends an accepted stream
  // and not one still in the backlog.
  ASSERT_TRUE(encoder_.wait_for_out("connection 1 opened"));
  EXPECT_EQ(encoder_.stop(), 0);
  Bytes got;
  // The read doesn't wait, so the end of the stream must have reached the port by the time stop()
  // returns.
  EXPECT_EQ(read(&got, 7, 0), -1);
  EXPECT_TRUE(log_.contains(LOG_WARNING, "ptz_port_coax_read: reading port returned 0. The port is probably closed."));
}

} // namespace
