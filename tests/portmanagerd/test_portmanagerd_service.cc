// The daemon as a service: its signals, --check and --help, the
// notifications to a service manager (on a notification socket the test
// binds), the reload on SIGHUP, and the systemd unit.

#include <gtest/gtest.h>

#include <gyrant-sysroot.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "pmd-config.h"
#include "pmd-key-reader.h"
#include "pmd-kinds.h"
#include "daemon_test.h"
#include "deadline.h"

namespace {

using gyrant_test::ChildProcess;
using gyrant_test::DaemonProcess;
using gyrant_test::kDeviceTimeoutMs;
using gyrant_test::RawClient;

// Runs the built daemon as a child process and checks what a service manager or administrator sees
// of it: exit statuses, log lines, notification datagrams, and the socket files and bus names that
// come and go. The reload cases start from one configuration, rewrite it, send SIGHUP and wait for
// a log line or a bus name before they check the effects. Clients connected before a reload act as
// probes: a surviving connection, lock or queue marks an unchanged port, a closed connection a
// restarted or removed one. The --check, --help, unit and manual page cases serve no ports and
// compare program output with files or expected text.
constexpr guint kLockType = 2;

// The service manager's end of the notification protocol: a datagram socket
// in the sysroot, named to the daemon through NOTIFY_SOCKET.
class NotifySocket {
public:
  // A path, or an abstract name written with a leading '@' as a service
  // manager may hand it out.
  explicit NotifySocket(const std::string &name)
  {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    EXPECT_LT(name.size(), sizeof(address.sun_path));
    name.copy(address.sun_path, sizeof(address.sun_path) - 1);
    socklen_t length = sizeof(address);
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name.size());
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&address), length), 0) << g_strerror(errno);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifySocket()
  {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;

  // The next message, "" when none came in time.
  std::string receive(int timeout_ms = kDeviceTimeoutMs) const
  {
    struct pollfd entry = {fd_, POLLIN, 0};
    // poll() gives 0 at the time-out and -1 on an error. Both become "", so a caller's search for
    // a fragment fails instead of the test hanging.
    if (poll(&entry, 1, timeout_ms) != 1)
      return "";
    // A datagram longer than the buffer is cut, and recv() drops the rest of it.
    char buffer[4096];
    ssize_t count = recv(fd_, buffer, sizeof(buffer), 0);
    return count > 0 ? std::string(buffer, static_cast<size_t>(count)) : "";
  }

private:
  int fd_ = -1;
};

bool contains(const std::string &text, const std::string &fragment)
{
  return text.find(fragment) != std::string::npos;
}

class PortManagerService : public gyrant_test::DaemonTest {
protected:
  // Sends SIGHUP and waits for the reload's summary line.
  void reload(size_t reloads_before = 0)
  {
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    // The count asks for one summary line more than there were before: after one reload a caller
    // passes 1 and waits for the second line, where the default 0 would be content with the old
    // one.
    ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
    ASSERT_TRUE(daemon_->wait_for_log("pmd_daemon_reload: reloaded", kDeviceTimeoutMs, reloads_before + 1))
        << daemon_->log_text();
  }
  void reload_failed()
  {
    ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
    ASSERT_TRUE(daemon_->wait_for_log("did not load; the running configuration is kept")) << daemon_->log_text();
  }
};

// ------------------------------------------------------------------------
// Signals

class PortManagerIgnoredSignal : public PortManagerService, public ::testing::WithParamInterface<int> {};

// The client locks before the signal and writes after it without locking again, so the byte at the
// device shows that connection and lock outlived the signal.
TEST_P(PortManagerIgnoredSignal, IsLoggedAndServingGoesOn)
{
  start();
  auto client = connected_client();
  ASSERT_EQ(client->lock(kLockType), 0);
  ASSERT_EQ(kill(daemon_->pid(), GetParam()), 0);
  // Whatever is not SIGUSR1 is taken for SIGUSR2, here and in the name generator below. A third
  // signal in the parameter list needs both expressions extended.
  EXPECT_TRUE(
      logged_once(std::string("ptz-portmanagerd: ") + (GetParam() == SIGUSR1 ? "SIGUSR1" : "SIGUSR2") + " ignored"));
  ASSERT_TRUE(client->write("A"));
  EXPECT_EQ(from_device(1), "A");
  // Stopping comes before the last two checks because the "stopped" line and the removal of the
  // socket file belong to the shutdown.
  EXPECT_EQ(daemon_->stop(SIGTERM), 0);
  EXPECT_TRUE(logged_once("ptz-portmanagerd: stopped"));
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket0"));
}

INSTANTIATE_TEST_SUITE_P(Signals, PortManagerIgnoredSignal, ::testing::Values(SIGUSR1, SIGUSR2),
                         [](const auto &info) { return std::string(info.param == SIGUSR1 ? "SIGUSR1" : "SIGUSR2"); });

// The configuration is not rewritten between start and SIGHUP, so its single port counts as
// unchanged and the other four counts stay 0.
TEST_F(PortManagerService, SighupReloadsAndAStopAfterItIsClean)
{
  start();
  reload();
  EXPECT_TRUE(logged_once("ptz-portmanagerd: SIGHUP: reading the configuration again"));
  EXPECT_TRUE(logged_once("0 added, 0 removed, 0 restarted, 1 unchanged, 0 failed"));
  EXPECT_EQ(daemon_->stop(SIGTERM), 0);
  EXPECT_TRUE(logged_once("ptz-portmanagerd: stopped"));
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket0"));
}

// ------------------------------------------------------------------------
// --check and --help

struct CheckCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char *name;
  // Null: no configuration file is written, and --check is given a path that does not exist.
  const char *config;
  const char *serial_conf; // null: no serial configuration file
  // The expected exit status. With 0 the test also demands an empty standard error, so such a case
  // must leave lines empty.
  int status;
  std::vector<std::string> lines; // each must be on standard error once
};

// Describes exactly one port, SerialPort0. SerialIndex=0 therefore fits it, while SerialIndex=3
// names a port outside the count.
constexpr const char *kSerialConf = "[General]\nSerialPorts=1\n[SerialPort0]\nDevice=/dev/ttyS1\nRS232=true\n"
                                    "RS485_2W=true\nRS485_4W=false\nRS422=false\nRTS_CTS=false\nXONXOFF=false\n"
                                    "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=true\n";

// GoogleTest finds this overload through the argument's namespace and prints a failing case by its
// name instead of by its raw bytes.
void PrintTo(const CheckCase &check, std::ostream *out)
{
  *out << check.name;
}

// GoogleTest builds a new fixture for each case, so a case without a serial file cannot find the
// one an earlier case wrote.
class PortManagerCheck : public ::testing::TestWithParam<CheckCase> {
protected:
  gyrant_test::TempSysroot root_;
};

TEST_P(PortManagerCheck, ListsEveryProblem)
{
  const CheckCase &check = GetParam();
  if (check.config != nullptr)
    root_.write_file("/etc/ptz/check.conf", check.config);
  if (check.serial_conf != nullptr)
    root_.write_file(GYRANT_PATH_SERIAL_CONF, check.serial_conf);
  ChildProcess process({PMD_DAEMON_PATH, "--check", root_.path("/etc/ptz/check.conf")});
  process.start();
  // An optional without a value is unequal to any status, so a missing exit status fails here too.
  EXPECT_EQ(process.wait_exit(), std::optional<int>(check.status)) << process.err();
  // Exactly one match is wanted: a problem reported twice fails just like one that is missing.
  for (const std::string &line : check.lines)
    EXPECT_EQ(process.count_err(line), 1u) << line << "\n" << process.err();
  // The two outcomes use different streams: a valid file is confirmed on standard output with
  // standard error empty, an invalid one ends with a verdict on standard error besides the single
  // problems.
  if (check.status == 0) {
    EXPECT_TRUE(process.wait_for_out("valid, "));
    EXPECT_EQ(process.err(), "");
  } else {
    EXPECT_EQ(process.count_err("check.conf: not valid"), 1u) << process.err();
  }
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket0")) << "a check serves nothing";
}

const CheckCase kCheckCases[] = {
    {"Valid",
     "[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=serial\nSerialIndex=0\n[Port 1]\nKind=dummy\n",
     kSerialConf,
     0,
     {}},
    {"ValidWithoutSerialPortsNeedsNoSerialFile", "[Port 2]\nKind=echo\n", nullptr, 0, {}},
    {"EveryProblemOfTheFile",
     "[Daemon]\nColour=blue\n[Port 0]\nKind=pty\n[Port 1]\nKind=telepathy\n[Side]\n",
     nullptr,
     1,
     {"[Daemon] Colour: unknown key", "[Port 0] Device: missing", "[Port 1] Kind: \"telepathy\" is none of",
      "[Side] unknown group"}},
    {"SerialPortTheHardwareLacks",
     "[Port 0]\nKind=serial\nSerialIndex=3\n",
     kSerialConf,
     1,
     {"[Port 0] SerialIndex: serial port 3 is not one of"}},
    {"NoSerialConfigurationFile", "[Port 0]\nKind=serial\nSerialIndex=0\n", nullptr, 1, {"the serial ports need"}},
    {"SerialPortWithoutDeviceAndABadFlag",
     "[Port 0]\nKind=serial\nSerialIndex=0\n",
     "[General]\nSerialPorts=1\n[SerialPort0]\nRS232=perhaps\nRS485_2W=true\nRS485_4W=false\nRS422=false\n"
     "RTS_CTS=false\nXONXOFF=false\nRS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=true\n",
     1,
     {"[SerialPort0] Device:", "[SerialPort0] RS232:"}},
    {"SerialFileWithoutCount",
     "[Port 0]\nKind=serial\nSerialIndex=0\n",
     "[SerialPort0]\nDevice=/dev/ttyS1\n",
     1,
     {"[General] SerialPorts:"}},
    {"SocketGroupThatDoesNotExist",
     "[Daemon]\nSocketGroup=no-such-group-here\n[Port 0]\nKind=dummy\n",
     nullptr,
     1,
     {"[Port 0] SocketGroup: no group \"no-such-group-here\" on this system"}},
    // Once per group, however many ports inherit it.
    {"SocketGroupThatDoesNotExistForManyPorts",
     "[Daemon]\nSocketGroup=no-such-group-here\n[Port 0]\nKind=dummy\n[Port 1]\nKind=echo\n[Port 2]\nKind=dummy\n"
     "[Port 3]\nKind=dummy\nSocketGroup=no-such-group-either\n",
     nullptr,
     1,
     {"[Port 3] SocketGroup: no group \"no-such-group-either\" on this system",
      "[Port 0] SocketGroup: no group \"no-such-group-here\" on this system (nor for the 2 "
      "more ports that use it)"}},
    {"TwoPortsOnOneDeviceOfEachKind",
     "[Port 0]\nKind=coax\nCoaxChannel=1\n[Port 1]\nKind=coax\nCoaxChannel=1\n"
     "[Port 2]\nKind=remote\nRemoteChannel=3\n[Port 3]\nKind=remote\nRemoteChannel=3\n"
     "[Port 4]\nKind=i2c\nI2cDevice=/dev/i2c-1\nI2cAddress=0x20\nIrqPin=a\nMaxWriteSize=36\nReadSize=7\n"
     "[Port 5]\nKind=i2c\nI2cDevice=/dev/i2c-1\nI2cAddress=0x20\nIrqPin=b\nMaxWriteSize=36\nReadSize=7\n",
     nullptr,
     1,
     {"[Port 1] CoaxChannel: 1 on ", "is the coax channel of [Port 0] already",
      "[Port 3] RemoteChannel: 3 is the remote channel of [Port 2] already",
      "[Port 5] I2cAddress: 0x20 on /dev/i2c-1 is the I2C address of [Port 4] already"}},
    {"NoFile", nullptr, nullptr, 1, {"pmd_config_load"}},
};

INSTANTIATE_TEST_SUITE_P(Files, PortManagerCheck, ::testing::ValuesIn(kCheckCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each problem once, in one line that names the rule the value breaks,
// and no other line.
TEST(PortManagerCheckLines, OneLinePerProblemNamingItsRule)
{
  gyrant_test::TempSysroot root;
  root.write_file("/etc/ptz/check.conf", "[Daemon]\nMaxClients=-1\n[Port 0]\nKind=i2c\nI2cDevice=/dev/i2c-1\n"
                                         "I2cAddress=0x20\nIrqPin=a_line_name_too_long_\nMaxWriteSize=257\n"
                                         "ReadSize=7\nBogus[de]=1\nLockLease=\xff\n");
  ChildProcess process({PMD_DAEMON_PATH, "--check", root.path("/etc/ptz/check.conf")});
  process.start();
  EXPECT_EQ(process.wait_exit(), std::optional<int>(1)) << process.err();
  const std::vector<std::string> problems = {
      "[Daemon] MaxClients: \"-1\" is not a number from 1 to 256",
      "[Port 0] IrqPin: \"a_line_name_too_long_\" is not a line name of at most 20 characters, or a GPIO number of "
      "at most 4 digits",
      "[Port 0] MaxWriteSize: \"257\" is not a number from 5 to 256",
      "[Port 0] Bogus[de]: unknown key (no key takes a [locale]), line 10",
      "[Port 0] LockLease: the value is not UTF-8",
  };
  for (const std::string &problem : problems)
    EXPECT_EQ(process.count_err(problem), 1u) << problem << "\n" << process.err();
  EXPECT_EQ(process.count_err("pmd_config_parse"), problems.size()) << process.err();
}

// Two pty ports whose paths lead to one tty, one of them through links.
TEST(PortManagerCheckLines, TwoPtyPortsOnLinksToOneTtyAreRefused)
{
  gyrant_test::TempSysroot root;
  gyrant_test::PtyPair pty;
  ASSERT_EQ(symlink(pty.slave_path().c_str(), root.path("/dev/ttyCamera").c_str()), 0);
  ASSERT_EQ(symlink("ttyCamera", root.path("/dev/ttyPTZ").c_str()), 0);
  root.write_file("/etc/ptz/check.conf", "[Port 0]\nKind=pty\nDevice=" + pty.slave_path() +
                                             "\n[Port 1]\nKind=pty\nDevice=" + root.path("/dev/ttyPTZ") + "\n");
  ChildProcess process({PMD_DAEMON_PATH, "--check", root.path("/etc/ptz/check.conf")});
  process.start();
  EXPECT_EQ(process.wait_exit(), std::optional<int>(1)) << process.err();
  EXPECT_EQ(process.count_err("[Port 1] Device: " + root.path("/dev/ttyPTZ") + " (" + pty.slave_path() +
                              ") is the device of [Port 0] already"),
            1u)
      << process.err();
}

TEST(PortManagerHelp, NamesTheDefaultConfigurationAndItsFormat)
{
  ChildProcess process({PMD_DAEMON_PATH, "--help"});
  process.start();
  ASSERT_EQ(process.wait_exit(), std::optional<int>(0));
  const std::string help = process.out();
  for (const char *fragment : {GYRANT_PATH_PORTMANAGERD_CONF, "GYRANT_SYSROOT", "[Daemon]", "[Port N]", "1 MiB",
                               "hexadecimal after 0x", "--check", "SIGHUP", "ptz-portmanagerd.conf(5)"})
    EXPECT_TRUE(contains(help, fragment)) << fragment << "\n" << help;
}

// --help describes every key from the table the reader reads by: its name,
// what it takes and its default or that it is required.
TEST(PortManagerHelp, DescribesEveryKeyWithItsRuleAndDefault)
{
  ChildProcess process({PMD_DAEMON_PATH, "--help"});
  process.start();
  ASSERT_EQ(process.wait_exit(), std::optional<int>(0));
  // The descriptions are wrapped: compare with single spaces.
  std::string help;
  for (char c : process.out())
    if (!(g_ascii_isspace(c) && !help.empty() && help.back() == ' '))
      help += g_ascii_isspace(c) ? ' ' : c;
  std::vector<const PmdKeySpec *> keys(pmd_serving_keys().begin(), pmd_serving_keys().end());
  keys.push_back(&pmd_kind_key());
  for (const PmdKind &kind : pmd_kinds())
    for (const PmdKeySpec *key : kind.keys)
      if (key != nullptr)
        keys.push_back(key);
  const auto entry_of = [](const PmdKeySpec &key) {
    std::string entry = " ";
    entry.append(key.name).append("=").append(key.placeholder).append(" ");
    return entry;
  };
  // The entry of key under scope, up to the next entry or heading.
  const auto described = [&](const std::string &scope, const PmdKeySpec &key) {
    const size_t at = help.find(entry_of(key), help.find(scope));
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << key.name << " is not under " << scope << "\n" << help;
    size_t next = help.find(" Keys of", at);
    for (const PmdKeySpec *other : keys)
      next = std::min(next, help.find(entry_of(*other), at + 1));
    if (help.substr(at, next - at).find(pmd_key_terms(key)) == std::string::npos)
      return ::testing::AssertionFailure() << key.name << " lacks \"" << pmd_key_terms(key) << "\"\n" << help;
    return ::testing::AssertionSuccess();
  };
  for (const PmdKeySpec *key : pmd_serving_keys())
    EXPECT_TRUE(described("Keys of [Daemon]", *key));
  EXPECT_TRUE(described("Keys of [Port N]", pmd_kind_key()));
  for (const PmdKind &kind : pmd_kinds()) {
    for (const PmdKeySpec *key : kind.keys) {
      if (key != nullptr) {
        EXPECT_TRUE(described(std::string("Keys of a port of kind ") + kind.name + ":", *key));
      }
    }
  }
}

// ------------------------------------------------------------------------
// Notifications to the service manager

class PortManagerNotify : public gyrant_test::DaemonBusTest {
protected:
  // The base class, and root_ with it, is constructed before this member, so the path is usable
  // here. NOTIFY_SOCKET is set before the test body can start a daemon.
  PortManagerNotify() : notify_(root_.path("/run/notify")) {}
  // Destroyed before the base class's members, so the variable is unset and the socket closed
  // while root_ still exists.
  NotifySocket notify_;
};

// Follows one daemon through its whole life. Each receive() takes one datagram, so the order
// READY, RELOADING, READY, STOPPING is checked as well: an extra or missing message would shift
// the ones after it.
TEST_F(PortManagerNotify, ReadyOnceServingStatusListsPortsStoppingAtTheEnd)
{
  write_config(config_with_groups("", pty_group(0) + port_group(3, "dummy")));
  daemon_ = std::make_unique<DaemonProcess>(daemon_arguments());
  daemon_->start();
  const std::string ready = notify_.receive();
  ASSERT_TRUE(contains(ready, "READY=1")) << ready << "\n" << daemon_->log_text();
  // What READY promises holds when it arrives, without waiting further.
  EXPECT_TRUE(root_.exists("/run/ptz/portmanagerdsocket0"));
  // The number in the file name is the port's index in its group name, not its position: the
  // second group here is Port 3.
  EXPECT_TRUE(root_.exists("/run/ptz/portmanagerdsocket3"));
  EXPECT_NE(bus_->name_owner("com.kestu.PTZ.Port.P0.Manager"), "");
  EXPECT_NE(bus_->name_owner("com.kestu.PTZ.Port.P3.Manager"), "");
  EXPECT_TRUE(contains(ready, "STATUS=serving P0 pty, P3 dummy")) << ready;

  ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
  EXPECT_TRUE(contains(notify_.receive(), "RELOADING=1"));
  EXPECT_TRUE(contains(notify_.receive(), "READY=1"));

  ASSERT_EQ(kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_TRUE(contains(notify_.receive(), "STOPPING=1"));
  EXPECT_EQ(daemon_->wait_exit(), std::optional<int>(0));
}

TEST_F(PortManagerNotify, WithoutABusReadyComesOnceTheSocketsAreBound)
{
  // Without a bus the daemon is ready as soon as its sockets are bound.
  std::string no_bus = "unix:path=" + root_.path("/no-bus");
  // The address names a socket path in the sysroot where no bus listens. It must be set before the
  // daemon starts, since the child takes its environment from this process.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  write_config(config_with_groups("", port_group(1, "echo")));
  daemon_ = std::make_unique<DaemonProcess>(daemon_arguments());
  daemon_->start();
  const std::string ready = notify_.receive();
  // The fragment spans the line break, so READY and STATUS must stand next to each other in the
  // same datagram.
  EXPECT_TRUE(contains(ready, "READY=1\nSTATUS=serving P1 echo")) << ready << daemon_->log_text();
  EXPECT_TRUE(root_.exists("/run/ptz/portmanagerdsocket1"));
}

TEST_F(PortManagerNotify, AnAbstractSocketIsReachedAndOneThatCannotBeIsLogged)
{
  {
    NotifySocket abstract("@gyrant-notify-" + std::to_string(getpid()));
    write_config(config_with_groups("", port_group(1, "echo")));
    daemon_ = std::make_unique<DaemonProcess>(daemon_arguments());
    daemon_->start();
    EXPECT_TRUE(contains(abstract.receive(), "READY=1\nSTATUS=serving P1 echo")) << daemon_->log_text();
    ASSERT_EQ(kill(daemon_->pid(), SIGTERM), 0);
    EXPECT_TRUE(contains(abstract.receive(), "STOPPING=1"));
    EXPECT_EQ(daemon_->wait_exit(), std::optional<int>(0));
  }
  // No socket at this path.
  setenv("NOTIFY_SOCKET", root_.path("/run/nobody").c_str(), 1);
  daemon_ = std::make_unique<DaemonProcess>(daemon_arguments());
  daemon_->start();
  EXPECT_TRUE(daemon_->wait_for_log("pmd_notify: cannot tell the service manager READY: No such file or directory"))
      << daemon_->log_text();
}

// ------------------------------------------------------------------------
// Reload

TEST_F(PortManagerService, AnUnchangedPortKeepsItsClientsLockAndQueue)
{
  start_with_groups(pty_group(0));
  auto holder = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);
  auto waiter = connected_client();
  ASSERT_TRUE(waiter->request_lock(kLockType));
  // Makes sure the daemon has taken the second client before the reload, so that the reload meets
  // a waiting client as well as the holder.
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 2 connected"));

  // Port 0 is written exactly as before and port 1 is new, which gives the 1 added and 1 unchanged
  // expected below.
  write_config(config_with_groups("", pty_group(0) + port_group(1, "echo")));
  reload();
  EXPECT_TRUE(logged_once("1 added, 0 removed, 0 restarted, 1 unchanged, 0 failed"));

  // The holder still holds the lock and reaches the device.
  ASSERT_TRUE(holder->write("kept"));
  EXPECT_EQ(from_device(4), "kept");
  // The waiter still waits, and gets the lock when the holder lets go.
  EXPECT_FALSE(waiter->readable_within(200));
  ASSERT_TRUE(holder->release());
  EXPECT_EQ(waiter->lock_answer(kLockType), 0);
  // The added port serves.
  auto echo_client = connected_client(1);
  ASSERT_EQ(echo_client->lock(kLockType), 0);
  ASSERT_TRUE(echo_client->write("ping"));
  EXPECT_EQ(echo_client->read(4, kDeviceTimeoutMs), "ping");
}

TEST_F(PortManagerService, ARemovedPortStopsAndAChangedOneRestarts)
{
  // One port for each outcome, with a client on each: port 0 will change, port 1 will go and port
  // 2 will stay.
  start_with_groups(pty_group(0) + port_group(1, "echo") + port_group(2, "dummy"));
  auto on_changed = connected_client(0);
  auto on_removed = connected_client(1);
  auto on_unchanged = connected_client(2);
  ASSERT_EQ(on_changed->lock(kLockType), 0);

  // Port 0 gains a key, port 1 is left out and port 2 is repeated word for word: 1 restarted, 1
  // removed, 1 unchanged.
  write_config(config_with_groups("", pty_group(0, "MaxClients=4\n") + port_group(2, "dummy")));
  reload();
  EXPECT_TRUE(logged_once("0 added, 1 removed, 1 restarted, 1 unchanged, 0 failed"));
  EXPECT_TRUE(logged_once("P1: no longer in the configuration; stopped"));
  EXPECT_TRUE(logged_once("P0: settings changed; restarted"));
  EXPECT_TRUE(on_removed->wait_closed(kDeviceTimeoutMs));
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket1"));
  // A port has two socket files, and its removal must take away both.
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdmonitor1"));
  // A restart closes the port's clients even when one of them holds the lock, as this one does; it
  // has to connect and lock again.
  EXPECT_TRUE(on_changed->wait_closed(kDeviceTimeoutMs));
  EXPECT_FALSE(on_unchanged->readable_within(200)) << "the unchanged port's client stays";

  // The restarted port serves with its new settings, its device included.
  auto again = connected_client(0);
  ASSERT_EQ(again->lock(kLockType), 0);
  ASSERT_TRUE(again->write("B"));
  EXPECT_EQ(from_device(1), "B");
}

TEST_F(PortManagerService, AFileThatDoesNotLoadKeepsEverything)
{
  start_with_groups(pty_group(0));
  auto holder = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);

  // Only port 0 is wrong, as it lacks its Device. Port 1 would be valid alone but must not appear:
  // a file loads as a whole or not at all.
  write_config("[Port 0]\nKind=pty\n[Port 1]\nKind=echo\n");
  reload_failed();
  EXPECT_TRUE(logged_once("[Port 0] Device: missing"));
  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket1"));
  // The holder writes without locking again, which shows that the refused reload left its lock in
  // place.
  ASSERT_TRUE(holder->write("C"));
  EXPECT_EQ(from_device(1), "C");

  // Fixed, the same file loads on the next signal.
  write_config(config_with_groups("", pty_group(0) + port_group(1, "echo")));
  // The default count fits although this is the second SIGHUP, because the refused reload is
  // expected to log its own line and not the summary.
  reload();
  EXPECT_TRUE(root_.exists("/run/ptz/portmanagerdsocket1"));
}

// A file above the size limit, and one with more problems than are
// logged, change nothing, and cost a bounded number of lines.
TEST_F(PortManagerService, AFileTooLargeOrWithManyProblemsKeepsEverything)
{
  start_with_groups(pty_group(0));
  auto holder = connected_client();
  ASSERT_EQ(holder->lock(kLockType), 0);

  const std::string valid = config_with_groups("", pty_group(0) + port_group(1, "echo"));
  write_config(valid + "#" + std::string(kPmdConfigMaxBytes, 'x') + "\n");
  reload_failed();
  EXPECT_TRUE(logged_once(config_path() + " is larger than 1048576 bytes (1 MiB)"));

  std::string groups;
  for (int i = 0; i < 5000; i++)
    groups += "[Group " + std::to_string(i) + "]\n";
  write_config(valid + groups);
  ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon_->wait_for_log("did not load; the running configuration is kept", kDeviceTimeoutMs, 2))
      << daemon_->log_text();
  EXPECT_TRUE(logged_once("5000 problems in all, only the first 10 logged"));
  EXPECT_EQ(daemon_->count_log("unknown group"), kPmdReportedProblems);

  EXPECT_FALSE(root_.exists("/run/ptz/portmanagerdsocket1"));
  ASSERT_TRUE(holder->write("D"));
  EXPECT_EQ(from_device(1), "D") << "the holder keeps the lock and the device";
}

TEST_F(PortManagerService, AChangeThatCannotBeServedRunsThePreviousSettingsAgain)
{
  // With no serial ports declared, the SerialIndex=5 set below names a port that cannot be opened
  // for service.
  root_.write_file(GYRANT_PATH_SERIAL_CONF, "[General]\nSerialPorts=0\n");
  start_with_groups(port_group(0, "echo"));
  write_config(config_with_groups("", port_group(0, "serial", "SerialIndex=5\n") + port_group(1, "dummy")));
  reload();
  EXPECT_TRUE(logged_once("P0: the new settings cannot be served; the previous ones run again"));
  // Port 0 counts as failed and not as restarted, while port 1 is still added: one port that
  // cannot be served does not hold back the others.
  EXPECT_TRUE(logged_once("1 added, 0 removed, 0 restarted, 0 unchanged, 1 failed"));
  auto client = connected_client(0);
  ASSERT_EQ(client->lock(kLockType), 0);
  ASSERT_TRUE(client->write("echo"));
  EXPECT_EQ(client->read(4, kDeviceTimeoutMs), "echo") << "the echo port runs again";
}

class PortManagerReloadBus : public gyrant_test::DaemonBusTest {};

// Port 0 changes, port 1 goes and port 2 comes. The names of ports 1 and 2 are waited for, because
// they change some time after the signal has been sent.
TEST_F(PortManagerReloadBus, NamesFollowThePorts)
{
  start_with_groups(port_group(0, "dummy") + port_group(1, "dummy"));
  ASSERT_TRUE(bus_->wait_for_owner("com.kestu.PTZ.Port.P0.Manager"));
  ASSERT_TRUE(bus_->wait_for_owner("com.kestu.PTZ.Port.P1.Manager"));
  write_config(config_with_groups("", port_group(0, "dummy", "MaxClients=2\n") + port_group(2, "dummy")));
  ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
  EXPECT_TRUE(bus_->wait_for_owner("com.kestu.PTZ.Port.P2.Manager")) << daemon_->log_text();
  EXPECT_TRUE(bus_->wait_for_no_owner("com.kestu.PTZ.Port.P1.Manager")) << daemon_->log_text();
  // The restarted index keeps its name and answers from its new server.
  EXPECT_NE(bus_->name_owner("com.kestu.PTZ.Port.P0.Manager"), "");
  // 1 stands for true and 0 for false. The configuration does not set the key, so this is its
  // default.
  EXPECT_EQ(read_ptz_server_enabled("com.kestu.PTZ.Port.P0.Manager", "/com/kestu/PTZ/Port/P0/Manager"), 1);
}

TEST_F(PortManagerReloadBus, AnUnchangedPortKeepsWhatWasSetOverDBus)
{
  start_with_groups(port_group(1, "dummy"));
  ASSERT_TRUE(bus_->wait_for_owner("com.kestu.PTZ.Port.P1.Manager"));
  g_autoptr(GError) error = nullptr;
  // The value changes only in the running daemon; the configuration file does not mention it. The
  // three arguments are the interface, the property and the new value.
  g_autoptr(GVariant) reply = bus_->call(
      "com.kestu.PTZ.Port.P1.Manager", "/com/kestu/PTZ/Port/P1/Manager", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "com.kestu.PTZ.Port.Manager", "PtzServerEnabled", g_variant_new_boolean(FALSE)), &error);
  // The streamed message is evaluated only when the assertion fails, so error is not read after a
  // call that succeeded.
  ASSERT_NE(reply, nullptr) << error->message;
  write_config(config_with_groups("", port_group(1, "dummy") + port_group(2, "dummy")));
  ASSERT_EQ(kill(daemon_->pid(), SIGHUP), 0);
  // Without this wait the read below could be answered before the reload and would prove nothing.
  ASSERT_TRUE(daemon_->wait_for_log("pmd_daemon_reload: reloaded")) << daemon_->log_text();
  // A restarted port would be back at the default of 1. The 0 set over D-Bus shows that the
  // unchanged port kept its running state.
  EXPECT_EQ(read_ptz_server_enabled("com.kestu.PTZ.Port.P1.Manager", "/com/kestu/PTZ/Port/P1/Manager"), 0);
}

// ------------------------------------------------------------------------
// The systemd unit

TEST(PortManagerUnit, VerifiesCleanAndRunsTheDefaultConfiguration)
{
  const char *analyze = "/usr/bin/systemd-analyze";
  // A machine without the tool skips the test instead of failing it.
  if (access(analyze, X_OK) != 0)
    GTEST_SKIP() << "no systemd-analyze";
  std::ifstream input(GYRANT_SOURCE_DIR "/data/systemd/ptz-portmanagerd.service.in");
  std::stringstream text;
  text << input.rdbuf();
  std::string unit = text.str();
  // The daemon of this build in place of the installed one.
  const std::string daemon_path = PMD_DAEMON_PATH;
  // Keeps what stands before the last slash: /build/sbin/daemon gives /build/sbin.
  const std::string sbindir = daemon_path.substr(0, daemon_path.rfind('/'));
  // Each round searches from the start again. The loop ends because the directory put in does not
  // itself contain the placeholder.
  for (size_t at = unit.find("@CMAKE_INSTALL_FULL_SBINDIR@"); at != std::string::npos;
       at = unit.find("@CMAKE_INSTALL_FULL_SBINDIR@"))
    unit.replace(at, std::string("@CMAKE_INSTALL_FULL_SBINDIR@").size(), sbindir);
  // The line break in the expected text makes the path the end of the line, so an option added
  // after it fails the check. The same holds for ExecReload below.
  EXPECT_TRUE(contains(unit, "ExecStart=" + daemon_path + " --config " GYRANT_PATH_PORTMANAGERD_CONF "\n"));
  EXPECT_TRUE(contains(unit, "ExecReload=" + daemon_path + " --check " GYRANT_PATH_PORTMANAGERD_CONF "\n"));

  gyrant_test::TempSysroot root;
  root.write_file("/ptz-portmanagerd.service", unit);
  // The verification also looks for the programs the unit runs, which is why the placeholder was
  // replaced by a real directory. --man=no leaves out the check of the manual pages it refers to.
  ChildProcess verify({analyze, "verify", "--man=no", root.path("/ptz-portmanagerd.service")});
  verify.start();
  EXPECT_EQ(verify.wait_exit(), std::optional<int>(0));
  EXPECT_EQ(verify.err(), "") << "every key known and every value understood";
}

// ------------------------------------------------------------------------
// Manual pages and README

std::string read_source_file(const std::string &relative)
{
  // A file that cannot be opened gives an empty string, so the callers' searches fail rather than
  // this function.
  std::ifstream input(std::string(GYRANT_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << input.rdbuf();
  return text.str();
}

TEST(PortManagerDocs, ManualPagesRenderWithoutWarnings)
{
  const char *groff = "/usr/bin/groff";
  if (access(groff, X_OK) != 0)
    GTEST_SKIP() << "no groff";
  for (const char *page : {"ptz-portmanagerd.8", "ptz-portmanagerd.conf.5", "ptz-port.1", "ptz-sim.1"}) {
    // -ww turns on all warnings and -z suppresses the formatted page, which leaves standard error
    // as the result. The exit status alone is not enough, since groff can warn and still exit with
    // 0.
    ChildProcess render({groff, "-man", "-ww", "-z", std::string(GYRANT_SOURCE_DIR) + "/data/man/" + page});
    render.start();
    EXPECT_EQ(render.wait_exit(), std::optional<int>(0)) << page;
    EXPECT_EQ(render.err(), "") << page;
  }
}

TEST(PortManagerDocs, TheManualPageNamesEveryOptionOfHelp)
{
  ChildProcess help({PMD_DAEMON_PATH, "--help"});
  help.start();
  ASSERT_EQ(help.wait_exit(), std::optional<int>(0));
  const std::string page = read_source_file("data/man/ptz-portmanagerd.8");
  std::istringstream words(help.out());
  std::string word;
  size_t options = 0;
  while (words >> word) {
    // rfind() with position 0 tests for a prefix. Words that are no option, a bare "--", --help
    // itself and the --help- variants are passed over.
    if (word.rfind("--", 0) != 0 || word.size() < 3 || word == "--help" || word.rfind("--help-", 0) == 0)
      continue;
    // Cuts a value or a comma off the name: in "--config=FILE" the "=" is at 8, and 8 - 2 leaves
    // the six letters of "config". Without either character the count is huge, and substr() takes
    // the rest of the word.
    std::string name = word.substr(2, word.find_first_of("=,") - 2);
    options++;
    // roff writes every hyphen of an option as \-.
    std::string written = "\\-\\-";
    // A name such as a-b is looked for as \-\-a\-b.
    for (char c : name)
      written += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(contains(page, written)) << "--" << name;
  }
  // Guards against a loop that found nothing to check, for instance after a change in the layout
  // of the help text. An option that appears twice counts twice.
  EXPECT_GE(options, 5u) << help.out();
}

TEST(PortManagerDocs, EveryFixedPathIsListed)
{
  const std::string readme = read_source_file("README.md");
  const std::string page = read_source_file("data/man/ptz-portmanagerd.8");
  struct Path {
    const char *path;
    // False for a path that the README must list but the daemon's manual page need not.
    bool daemon_uses;
  };
  const Path paths[] = {
      {GYRANT_PATH_PORTMANAGERD_CONF, true},   {GYRANT_PATH_PORTMANAGER_SOCKET, true},
      {GYRANT_PATH_PORTMANAGER_MONITOR, true}, {GYRANT_PATH_SERIAL_CONF, true},
      {GYRANT_PATH_SERIAL_SETUP, true},        {GYRANT_PATH_COAX_SOCKET, true},
      {GYRANT_PATH_PARAMETERS, true},          {GYRANT_PATH_SHELL_SETTINGS, true},
      {GYRANT_PATH_SERIAL_SETUP_STATE, false},
  };
  for (const Path &entry : paths) {
    // Only the opening backtick is part of the search, so a path that is followed by more text
    // inside the quotes still counts.
    EXPECT_TRUE(contains(readme, std::string("`") + entry.path)) << entry.path;
    if (entry.daemon_uses) {
      // The page may set a path in italics with .I, or with .IR when roman text such as a comma
      // follows it directly.
      EXPECT_TRUE(contains(page, std::string(".I ") + entry.path) || contains(page, std::string(".IR ") + entry.path))
          << entry.path;
    }
  }
}

} // namespace
