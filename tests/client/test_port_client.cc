// The port client against a scripted port manager: the test plays the port
// manager's side of every exchange and checks the client's bytes exactly.

#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include "fake_manager_object.h"
#include "fake_port_manager.h"
#include "log_capture.h"
#include "private_bus.h"
#include "temp_sysroot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

namespace {

using gyrant_test::be32_bytes;
using gyrant_test::Bytes;
using gyrant_test::concat;
using gyrant_test::config_request_bytes;
using gyrant_test::connect_request_bytes;
using gyrant_test::FakePeer;
using gyrant_test::FakePortManager;
using gyrant_test::gap_time_bytes;
using gyrant_test::header_bytes;
using gyrant_test::lock_request_bytes;
using gyrant_test::serial_data_bytes;
using gyrant_test::string_item_bytes;

// The tests read fd, port_status, locked and lock_type through this cast, because those fields
// belong to the parent PTZPort part of the instance and not to PTZPortClient itself.
PTZPort *port_of(PTZPortClient *client)
{
  return PTZ_PORT(client);
}

// Calls go through the function pointers of the instance's real class, the way a host reaches a
// port. A subclass that replaces a slot is therefore exercised by the same test code, as the
// recording client further down shows.
PTZPortClass *klass(PTZPortClient *client)
{
  return PTZ_PORT_GET_CLASS(client);
}

// A serial record as a host fills it, and its serialized form as the port
// manager must receive it.
struct SerialRecord {
  // The two strings are writable arrays inside the record, and serial points at them. A copied
  // SerialRecord would still point into the original's arrays, so pass the record by reference or
  // through config().
  char port_mode[8] = "RS485";
  char parity[8] = "None";
  // The values are positional and must stay in step with serialized(): type, mode, 9600, 8, 1,
  // parity, then four flags. A change here without the same change there makes each open that
  // carries a record fail its byte comparison.
  PTZPortConfigSerial serial{PTZ_PORT_CONFIG_TYPE_SERIAL, port_mode, 9600, 8, 1, parity, FALSE, TRUE, TRUE, FALSE};

  PTZPortConfig *config()
  {
    // The client gets a pointer into this object and the tests later find that very pointer in
    // port_config, so the record has to stay alive until the open that sends it has returned.
    return reinterpret_cast<PTZPortConfig *>(&serial);
  }
  static Bytes serialized()
  {
    // Written out by hand rather than built with the client's own serializer, so an error there
    // cannot hide in both sides of the comparison. Each flag takes four bytes on the wire: FALSE,
    // TRUE, TRUE, FALSE becomes 0, 1, 1, 0 as big-endian words.
    return concat({be32_bytes(1), string_item_bytes("RS485"), be32_bytes(9600), be32_bytes(8), be32_bytes(1),
                   string_item_bytes("None"), be32_bytes(0), be32_bytes(1), be32_bytes(1), be32_bytes(0)});
  }
};

Bytes text_bytes(const std::string &text)
{
  return Bytes(text.begin(), text.end());
}

class PortClient : public ::testing::Test {
protected:
  void SetUp() override
  {
    // No system bus unless a test brings its own: the client must never
    // reach the machine's real one.
    std::string no_bus = "unix:path=" + sysroot_.path("/run/no-system-bus");
    // This has to happen before the first make_client, since creating a client already tries to
    // reach the bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  }

  void TearDown() override
  {
    // Runs after the test body's local peers and managers are gone but before the fixture's
    // members are destroyed, so the sysroot and the log capture still exist while the clients are
    // finalized.
    for (PTZPortClient *client : clients_)
      g_object_unref(client);
  }

  PTZPortClient *make_client(gint32 port_index)
  {
    PTZPortClient *client = ptz_port_client_new(port_index);
    // The fixture owns this reference and drops it in TearDown. A test that wants to drop a client
    // itself must create it with ptz_port_client_new directly, or it would be released twice.
    clients_.push_back(client);
    return client;
  }

  // Plays the port manager's side of a successful open and gives the
  // accepted connection.
  FakePeer open_client(PTZPortClient *client, const FakePortManager &manager, const Bytes &record = {})
  {
    // open blocks until the port manager has answered, and the answer comes from this thread, so
    // the call needs a thread of its own. Until opened.get() returns, the test must leave the
    // client's fields alone.
    auto opened = std::async(std::launch::async, [client] { return klass(client)->open(port_of(client)); });
    FakePeer peer = manager.accept_client();
    EXPECT_TRUE(peer.valid());
    EXPECT_EQ(peer.read_bytes(8), connect_request_bytes());
    Bytes config_request = config_request_bytes(record);
    // The config request arrives right behind the connect request, without an answer in between.
    // An empty record still produces a request, a bare one of 8 bytes.
    EXPECT_EQ(peer.read_bytes(config_request.size()), config_request);
    // One answer settles both requests. It is sent only after both were read, so nothing of the
    // handshake is left in the socket to disturb a later exact read or read_available().
    EXPECT_TRUE(send_connect_resp(peer.fd(), MESSAGE_STATUS_OK, nullptr));
    // get() joins the worker, which makes it sound to look at fd and port_status from this thread
    // afterwards.
    gint fd = opened.get();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(port_of(client)->fd, fd);
    EXPECT_EQ(port_of(client)->port_status, static_cast<guint>(PTZ_PORT_STATUS_OPEN));
    return peer;
  }

  void lock_client(PTZPortClient *client, const FakePeer &peer, guint8 lock_type)
  {
    // Same pattern as open_client: lock waits for its answer, so it runs on a worker while this
    // thread reads the request and replies. Only use this when the lock type differs from the one
    // held, because locking again with the same type sends no request and read_bytes would run
    // into its deadline.
    auto locked = std::async(std::launch::async, [client, lock_type] {
      return klass(client)->lock(port_of(client), lock_type, nullptr, 0, nullptr);
    });
    EXPECT_EQ(peer.read_bytes(8), lock_request_bytes(lock_type));
    EXPECT_TRUE(send_lock_resp(peer.fd(), lock_type, MESSAGE_STATUS_OK));
    EXPECT_TRUE(locked.get());
  }

  gint write_text(PTZPortClient *client, const std::string &text)
  {
    // The length is that of the text without a terminating zero, so an empty string is a write of
    // zero bytes. The last argument is a timeout of 1000 ms.
    return klass(client)->write(port_of(client), reinterpret_cast<const guint8 *>(text.data()),
                                static_cast<guint>(text.size()), nullptr, 1000);
  }

  // Declared first, so it is set up before the other members and destroyed after them, and its
  // path is already available when SetUp builds the bus address.
  gyrant_test::TempSysroot sysroot_;
  gyrant_test::LogCapture log_;
  std::vector<PTZPortClient *> clients_;
};

// ------------------------------------------------------------------------
// Creation and the read-retry count

TEST_F(PortClient, NewClientIsUnconnectedAndWithoutBusLogsOnce)
{
  PTZPortClient *client = make_client(4);

  EXPECT_STREQ(G_OBJECT_TYPE_NAME(client), "PTZPortClient");
  EXPECT_EQ(g_type_parent(PTZ_TYPE_PORT_CLIENT), PTZ_TYPE_PORT);
  EXPECT_EQ(client->port_index, 4);
  EXPECT_EQ(port_of(client)->fd, -1);
  EXPECT_EQ(client->port_config, nullptr);
  EXPECT_EQ(client->connection, nullptr);
  EXPECT_EQ(client->proxy, nullptr);
  EXPECT_EQ(client->proxy_ready, 0);
  EXPECT_EQ(client->pending_length, 0u);
  EXPECT_EQ(client->read_retries, 30u);
  // This count and the total of 1 below belong together: the failed bus connection is reported
  // once, and creation logs nothing else.
  EXPECT_EQ(log_.count_containing("ptz_port_client_init_dbus: Could not connect to the bus ("), 1u);
  EXPECT_EQ(log_.texts().size(), 1u);
}

// The cases run in order on one client, because a refused value must leave the previously stored
// one in place: after 99999 is accepted, both 100000 and G_MAXUINT32 are refused and 99999 is
// still read back.
TEST_F(PortClient, ReadRetriesAcceptUpTo99999)
{
  PTZPortClient *client = make_client(0);
  struct Case {
    guint32 retries;
    gboolean accepted;
    guint32 stored;
  };
  const Case cases[] = {{0, TRUE, 0}, {99999, TRUE, 99999}, {100000, FALSE, 99999}, {G_MAXUINT32, FALSE, 99999}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.retries);
    EXPECT_EQ(ptz_port_client_set_read_retries(client, c.retries), c.accepted);
    // A value that no case stores, so a getter that returned TRUE without writing its result would
    // be noticed, even in the case that expects 0.
    guint32 stored = 12345;
    EXPECT_TRUE(ptz_port_client_get_read_retries(client, &stored));
    EXPECT_EQ(stored, c.stored);
  }
  EXPECT_FALSE(ptz_port_client_set_read_retries(nullptr, 5));
  guint32 untouched = 7;
  EXPECT_FALSE(ptz_port_client_get_read_retries(nullptr, &untouched));
  EXPECT_EQ(untouched, 7u);
  EXPECT_FALSE(ptz_port_client_get_read_retries(client, nullptr));
}

// ------------------------------------------------------------------------
// A client without a port index

TEST_F(PortClient, NegativeIndexRefusesEveryTransfer)
{
  PTZPortClient *client = make_client(-1);
  PTZPort *port = port_of(client);
  log_.clear();

  errno = 0;
  EXPECT_EQ(klass(client)->open(port), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(log_.contains(LOG_WARNING, "ptz_port_client_open: no COM Port selected"));
  EXPECT_EQ(port->port_status, static_cast<guint>(PTZ_PORT_STATUS_FAILED));
  EXPECT_EQ(port->fd, -1);

  guint8 buffer[4] = {1, 2, 3, 4};
  port->locked = TRUE;
  EXPECT_EQ(klass(client)->read(port, buffer, sizeof buffer, nullptr, 100), 0);
  EXPECT_TRUE(log_.contains(LOG_WARNING, "read: no COM Port selected"));
  EXPECT_EQ(klass(client)->write(port, buffer, sizeof buffer, nullptr, 100), 0);
  EXPECT_TRUE(log_.contains(LOG_WARNING, "write: no COM Port selected"));

  EXPECT_EQ(klass(client)->close(port), 0);
  EXPECT_EQ(port->port_status, static_cast<guint>(PTZ_PORT_STATUS_CLOSED));
  EXPECT_EQ(log_.texts().size(), 3u);
}

// ------------------------------------------------------------------------
// Open and close

TEST_F(PortClient, OpenConnectsToTheSocketOfItsIndex)
{
  for (gint32 index : {0, 3}) {
    SCOPED_TRACE(index);
    // The manager has to be listening before open runs, since a client that finds no socket fails
    // at once instead of waiting for one to appear.
    FakePortManager manager(index);
    EXPECT_EQ(manager.path(), sysroot_.path("/run/ptz/portmanagerdsocket" + std::to_string(index)));
    PTZPortClient *client = make_client(index);
    FakePeer peer = open_client(client, manager);
    // Nothing may follow the two handshake requests on its own; in particular, opening does not
    // ask for the lock.
    EXPECT_EQ(peer.read_available(), Bytes{});
  }
}

// Non-blocking, so a port manager with a full backlog refuses at once and
// no read stalls the host; closed on exec, so a host's child programs never
// hold the connection, and with it the lock, after the host closed it.
TEST_F(PortClient, OpenedSocketIsNonBlockingAndClosedOnExec)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  FakePeer peer = open_client(client, manager);
  const int fd = port_of(client)->fd;
  // O_NONBLOCK is a file status flag and FD_CLOEXEC a descriptor flag, so they need two different
  // fcntl queries; asking for one with the other's command would test unrelated bits.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// No FakePortManager exists here, so the socket file is missing and connect fails with errno 2,
// ENOENT.
TEST_F(PortClient, OpenWithoutPortManagerLogsThePath)
{
  PTZPortClient *client = make_client(3);
  std::string path = sysroot_.path("/run/ptz/portmanagerdsocket3");
  log_.clear();

  EXPECT_EQ(klass(client)->open(port_of(client)), -1);
  EXPECT_EQ(port_of(client)->fd, -1);
  EXPECT_EQ(port_of(client)->port_status, static_cast<guint>(PTZ_PORT_STATUS_FAILED));
  std::vector<std::string> expected = {"ptz_port_client_open_unix_socket: errno=2, No such file or directory",
                                       "ptz_port_client_open_unix_socket: Unable to connect to port_manager '" + path +
                                           "'.",
                                       "ptz_port_client_open: Failed to open_socket"};
  // Comparing the whole list fixes the order as well as the wording: first the system's reason,
  // then the path that was tried, then the summary from open. An extra message fails the test too.
  EXPECT_EQ(log_.texts(), expected);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_client_open: Failed to open_socket"), 1u);
}

TEST_F(PortClient, SocketPathLengthLimits)
{
  // The full path is the sysroot, "/run/ptz/portmanagerdsocket" and "0".
  const size_t fixed = std::string("/run/ptz/portmanagerdsocket0").size();
  struct Case {
    size_t path_length;
    const char *refusal; // null: the path is used and connect fails
  };
  // Both limits leave room for the terminating zero. A Linux sun_path holds 108 bytes, so 107
  // characters fit and 108 do not. The client's own path buffer is checked first: 4095 characters
  // pass it and are stopped by sun_path, while 4096 already fail there with the other message.
  const Case cases[] = {
      {107, nullptr},
      {108, "ptz_port_client_open_unix_socket: Server_addr.sun_path too short(truncated)."},
      {4095, "ptz_port_client_open_unix_socket: Server_addr.sun_path too short(truncated)."},
      {4096, "ptz_port_client_open_unix_socket: Listen_socket_path too short(truncated)."},
  };
  PTZPortClient *client = make_client(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path_length);
    std::string root = "/";
    // The fixed part is 28 characters long and the leading slash is one more. For a path of 107
    // this appends 78 letters, giving a root of 79 characters, and 79 + 28 = 107.
    root.append(c.path_length - fixed - 1, 'r');
    // The client was created before the loop, so this also relies on the sysroot being looked up
    // on each open and not remembered from creation.
    setenv("GYRANT_SYSROOT", root.c_str(), 1);
    log_.clear();
    EXPECT_EQ(klass(client)->open(port_of(client)), -1);
    EXPECT_EQ(port_of(client)->fd, -1);
    EXPECT_EQ(port_of(client)->port_status, static_cast<guint>(PTZ_PORT_STATUS_FAILED));
    if (c.refusal != nullptr) {
      EXPECT_TRUE(log_.contains(LOG_ERR, c.refusal));
      // No errno line means that connect was never tried with a shortened path, which could have
      // named a different socket.
      EXPECT_EQ(log_.count_containing("errno="), 0u);
    } else {
      EXPECT_EQ(log_.count_containing("too short(truncated)"), 0u);
      EXPECT_TRUE(log_.contains(LOG_ERR, "ptz_port_client_open_unix_socket: Unable to connect to port_manager '" +
                                             root + "/run/ptz/portmanagerdsocket0'."));
    }
  }
  // The variable belongs to the whole process, so the test's own root is put back after the loop.
  setenv("GYRANT_SYSROOT", sysroot_.root().c_str(), 1);
}

// One client goes through all the refusals in turn, which also shows that a failed open leaves it
// able to connect again. Each round needs its own connection, because the client closes the
// refused one.
TEST_F(PortClient, RefusedConnectionGivesTheMappedPortStatus)
{
  struct Case {
    guint status;
    bool with_payload;
    guint port_status;
  };
  // The status in the answer and the port status are two separate numberings: 4 becomes 6 and 5
  // becomes 7. Passing the number straight through would therefore fail these cases.
  const Case cases[] = {
      {MESSAGE_STATUS_FAILED, false, PTZ_PORT_STATUS_FAILED},
      {MESSAGE_STATUS_BAD_LENGTH, false, PTZ_PORT_STATUS_BAD_LENGTH},
      {MESSAGE_STATUS_BAD_CONFIG, false, PTZ_PORT_STATUS_BAD_CONFIG},
      {4, false, 6},
      {5, false, 7},
      // The client gives no place for a payload: one counts as a bad length.
      {MESSAGE_STATUS_OK, true, PTZ_PORT_STATUS_BAD_LENGTH},
  };
  FakePortManager manager(1);
  PTZPortClient *client = make_client(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    auto opened = std::async(std::launch::async, [client] { return klass(client)->open(port_of(client)); });
    FakePeer peer = manager.accept_client();
    ASSERT_TRUE(peer.valid());
    // Two requests of 8 bytes each, the second without a record. Reading them together shows that
    // the client does not wait for an answer after the first.
    EXPECT_EQ(peer.read_bytes(16), concat({connect_request_bytes(), config_request_bytes({})}));
    guint8 challenge[64] = {};
    EXPECT_TRUE(send_connect_resp(peer.fd(), c.status, c.with_payload ? challenge : nullptr));
    EXPECT_EQ(opened.get(), -1);
    EXPECT_EQ(port_of(client)->fd, -1);
    EXPECT_EQ(port_of(client)->port_status, c.port_status);
    EXPECT_TRUE(peer.wait_for_eof());
  }
}

// Follows one record through three opens: config stores it and the first open sends it, close
// drops it so the second open sends an empty config request, and a new config call makes the third
// open send it again.
TEST_F(PortClient, ConfigWithoutBusKeepsTheRecordForOpenAndCloseForgetsIt)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  SerialRecord record;
  log_.clear();

  klass(client)->config(port_of(client), record.config());
  // This compares pointers: the client keeps the caller's record itself and not a copy, so the
  // caller must keep it alive while it is configured.
  EXPECT_EQ(client->port_config, record.config());
  EXPECT_EQ(client->proxy, nullptr);
  EXPECT_EQ(client->proxy_ready, 0);
  EXPECT_EQ(log_.texts(), std::vector<std::string>{});

  FakePeer first = open_client(client, manager, SerialRecord::serialized());
  EXPECT_EQ(klass(client)->close(port_of(client)), 0);
  EXPECT_EQ(port_of(client)->fd, -1);
  EXPECT_EQ(client->port_config, nullptr);
  EXPECT_EQ(port_of(client)->port_status, static_cast<guint>(PTZ_PORT_STATUS_CLOSED));
  EXPECT_TRUE(first.wait_for_eof());

  // No config call came before this open, so open_client expects the empty request. A record that
  // survived close would add its bytes and fail the comparison.
  FakePeer second = open_client(client, manager);
  EXPECT_EQ(klass(client)->close(port_of(client)), 0);

  klass(client)->config(port_of(client), record.config());
  FakePeer third = open_client(client, manager, SerialRecord::serialized());
}

// A record is configured first so that both rejected calls have something to spoil; the last check
// shows that neither replaced nor cleared it.
TEST_F(PortClient, ConfigPreconditions)
{
  PTZPortClient *client = make_client(0);
  SerialRecord record;
  klass(client)->config(port_of(client), record.config());
  log_.clear();

  klass(client)->config(port_of(client), nullptr);
  EXPECT_EQ(log_.criticals_containing("ptz_port_client_config: assertion 'config != NULL' failed"), 1u);
  // A real GObject of the wrong type, so the type check has a valid class to inspect and rejects
  // it for its type, not because the memory is unreadable.
  g_autoptr(GObject) not_a_port = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  klass(client)->config(reinterpret_cast<PTZPort *>(not_a_port), record.config());
  EXPECT_EQ(log_.criticals_containing("ptz_port_client_config: assertion 'PTZ_IS_PORT (base)' failed"), 1u);
  EXPECT_EQ(client->port_config, record.config());
}

TEST_F(PortClient, CloseKeepsTheLockStateAndResetsThePendingCount)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  FakePeer peer = open_client(client, manager);
  lock_client(client, peer, 2);
  // Set by hand, as if nine bytes of a data message were still unread, so that the 0 after close
  // is a visible change.
  client->pending_length = 9;

  EXPECT_EQ(klass(client)->close(port_of(client)), 0);
  // The lock fields outlive the connection on purpose of the contract tested here: a write that
  // reconnects goes through a close as well and relies on locked still being TRUE to send its data
  // afterwards.
  EXPECT_TRUE(port_of(client)->locked);
  EXPECT_EQ(port_of(client)->lock_type, 2u);
  EXPECT_EQ(client->pending_length, 0u);
  EXPECT_TRUE(peer.wait_for_eof());
}

TEST_F(PortClient, SecondOpenReplacesTheConnection)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  FakePeer first = open_client(client, manager);
  // Half a message read on the first connection: its rest is counted.
  const Bytes old_answer(25, 0x11);
  // The message holds 25 bytes and the read takes 10, so 15 bytes of payload are still due on the
  // first connection when the second open happens, without a close in between.
  ASSERT_EQ(send_serial_data(first.fd(), old_answer.data(), 25, 1000, 0), 25);
  Bytes part(10);
  ASSERT_EQ(klass(client)->read(port_of(client), part.data(), 10, nullptr, 1000), 10);
  ASSERT_EQ(client->pending_length, 15u);

  FakePeer second = open_client(client, manager);
  EXPECT_TRUE(first.wait_for_eof());
  EXPECT_EQ(second.read_available(), Bytes{});
  // With the old count of 15 still in place, the next read would take the 8 header bytes of the
  // new message for payload and hand them to the host.
  EXPECT_EQ(client->pending_length, 0u) << "the count belonged to the connection that went";
  // The next read starts with a header on the new connection.
  const Bytes answer = text_bytes("fresh");
  ASSERT_EQ(send_serial_data(second.fd(), answer.data(), 5, 1000, 0), 5);
  Bytes got(5);
  EXPECT_EQ(klass(client)->read(port_of(client), got.data(), 5, nullptr, 1000), 5);
  EXPECT_EQ(got, answer);
}

// Dropping the last reference without calling close must still close the descriptor, or the port
// manager would go on seeing a connected client.
TEST_F(PortClient, DroppingAConnectedClientClosesItsSocket)
{
  FakePortManager manager(0);
  // Created without make_client, because the test drops the only reference itself and TearDown
  // must not drop it again.
  PTZPortClient *client = ptz_port_client_new(0);
  FakePeer peer = open_client(client, manager);
  g_object_unref(client);
  EXPECT_TRUE(peer.wait_for_eof());
}

// ------------------------------------------------------------------------
// Lock and unlock

TEST_F(PortClient, LockCollectsEarlyDataAndRelocksOnlyForAnotherType)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  PTZPort *port = port_of(client);
  FakePeer peer = open_client(client, manager);

  guint8 buffer[100] = {'x', 'y'};
  // The count goes in and out: on entry it says how many bytes the buffer already holds, and early
  // data is appended behind them. Here 2 bytes are present and 3 arrive, so 5 come back and the
  // text reads "xyabc".
  guint received = 2;
  auto locked =
      std::async(std::launch::async, [&] { return klass(client)->lock(port, 2, buffer, sizeof buffer, &received); });
  EXPECT_EQ(peer.read_bytes(8), lock_request_bytes(2));
  // The data message is sent ahead of the lock answer, so the client has to recognise and store it
  // while it is still waiting for the answer.
  EXPECT_EQ(send_serial_data(peer.fd(), reinterpret_cast<const guint8 *>("abc"), 3, 1000, 0), 3);
  EXPECT_TRUE(send_lock_resp(peer.fd(), 2, MESSAGE_STATUS_OK));
  EXPECT_TRUE(locked.get());
  EXPECT_EQ(received, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), received), "xyabc");
  EXPECT_TRUE(port->locked);
  EXPECT_EQ(port->lock_type, 2u);

  log_.clear();
  // The held type is requested again, so the client answers from its own state. That is why this
  // call needs no worker thread: it would block here if it waited for the port manager.
  EXPECT_TRUE(klass(client)->lock(port, 2, nullptr, 0, nullptr));
  EXPECT_EQ(peer.read_available(), Bytes{});
  EXPECT_EQ(log_.texts(), std::vector<std::string>{});

  auto relocked = std::async(std::launch::async, [&] { return klass(client)->lock(port, 5, nullptr, 0, nullptr); });
  EXPECT_EQ(peer.read_bytes(8), lock_request_bytes(5));
  EXPECT_TRUE(send_lock_resp(peer.fd(), 5, MESSAGE_STATUS_OK));
  EXPECT_TRUE(relocked.get());
  EXPECT_EQ(port->lock_type, 5u);
  EXPECT_EQ(log_.count(LOG_WARNING, "ptz_port_client_lock, Locking with different lock types!"), 1u);

  // Unlock sends the release request and does not wait for an answer, so it can run on this thread
  // before the request is read.
  klass(client)->unlock(port);
  EXPECT_EQ(peer.read_bytes(8), lock_request_bytes(LOCK_TYPE_RELEASE));
  EXPECT_FALSE(port->locked);
  EXPECT_EQ(port->lock_type, static_cast<guint>(LOCK_TYPE_RELEASE));
  EXPECT_EQ(peer.read_available(), Bytes{});
}

// Each way a lock can fail leaves the client unlocked, its pending count and
// the caller's received length at 0, and a release sent.
TEST_F(PortClient, FailedLockReleasesAndForgetsEverything)
{
  enum class Failure { Refused, RefusedWithStatus4, EarlyDataOverflows };
  for (Failure failure : {Failure::Refused, Failure::RefusedWithStatus4, Failure::EarlyDataOverflows}) {
    SCOPED_TRACE(static_cast<int>(failure));
    FakePortManager manager(0);
    PTZPortClient *client = make_client(0);
    PTZPort *port = port_of(client);
    FakePeer peer = open_client(client, manager);
    // The client first holds a lock of type 1, so each failure below has to take away an existing
    // lock and not merely fail to set one. The different type 2 makes sure a request really goes
    // out.
    lock_client(client, peer, 1);

    guint8 buffer[4] = {};
    guint received = 1;
    if (failure == Failure::EarlyDataOverflows) {
      // Six bytes of a data message stay unread, more than the lock's
      // buffer can take in front of the answer.
      Bytes ten(10, 0x42);
      EXPECT_EQ(send_serial_data(peer.fd(), ten.data(), 10, 1000, 0), 10);
      // Of the 10 bytes sent, 4 are read and 6 stay pending. The buffer has 4 bytes with 1 counted
      // as used, so only 3 are free and the 6 cannot fit.
      EXPECT_EQ(klass(client)->read(port, buffer, 4, nullptr, 1000), 4);
      EXPECT_EQ(client->pending_length, 6u);
    }
    auto locked =
        std::async(std::launch::async, [&] { return klass(client)->lock(port, 2, buffer, sizeof buffer, &received); });
    EXPECT_EQ(peer.read_bytes(8), lock_request_bytes(2));
    if (failure == Failure::Refused) {
      EXPECT_TRUE(send_lock_resp(peer.fd(), 2, MESSAGE_STATUS_FAILED));
    } else if (failure == Failure::RefusedWithStatus4) {
      EXPECT_TRUE(send_lock_resp(peer.fd(), 2, 4));
    }
    // In the overflow case no lock answer was sent at all: the lock fails while clearing the
    // pending data and does not get as far as waiting for one.
    EXPECT_FALSE(locked.get());

    EXPECT_FALSE(port->locked);
    EXPECT_EQ(client->pending_length, 0u);
    EXPECT_EQ(received, 0u);
    // The release follows the refused request on the same connection, so a port manager that had
    // granted the lock after all would let it go again.
    EXPECT_EQ(peer.read_bytes(8), lock_request_bytes(LOCK_TYPE_RELEASE));
    EXPECT_EQ(port->lock_type, static_cast<guint>(LOCK_TYPE_RELEASE));
  }
}

// Nobody answers in this test, so lock can run on the test's own thread and simply times out. The
// lower bound leaves some slack for timer precision, the upper one for a busy machine while
// staying well below the default wait.
TEST_F(PortClient, LockWaitsForTheAnswerWithTheReadRetries)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  FakePeer peer = open_client(client, manager);
  ASSERT_TRUE(ptz_port_client_set_read_retries(client, 0));

  // One attempt of 1000 ms, where the default of 30 retries would wait 31 s.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(klass(client)->lock(port_of(client), 2, nullptr, 0, nullptr));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(10000));
  // The timeout counts as a failed lock, so the 8 bytes of the request are followed by the 8 bytes
  // of the release.
  EXPECT_EQ(peer.read_bytes(16), concat({lock_request_bytes(2), lock_request_bytes(LOCK_TYPE_RELEASE)}));
}

// With no port there is nothing to release or reset, so the caller's count stays at 3. This
// differs from a lock that fails on a real port, which sets the count to 0.
TEST_F(PortClient, LockAndUnlockOfNoPortLogOnly)
{
  PTZPortClient *client = make_client(0);
  log_.clear();
  guint received = 3;
  EXPECT_FALSE(klass(client)->lock(nullptr, 2, nullptr, 0, &received));
  EXPECT_EQ(received, 3u);
  klass(client)->unlock(nullptr);
  std::vector<std::string> expected = {"ptz_port_client_lock: Port does not exist",
                                       "ptz_port_client_unlock: Port does not exist"};
  EXPECT_EQ(log_.texts(), expected);
  EXPECT_EQ(log_.count(LOG_ERR, expected[0]), 1u);
}

// ------------------------------------------------------------------------
// Write, read and gap time

TEST_F(PortClient, WriteNeedsTheLockAndZeroBytesNeedNothing)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  FakePeer peer = open_client(client, manager);

  EXPECT_EQ(write_text(client, "abc"), -1);
  // A write of zero bytes returns 0 even without the lock, so the length is looked at before the
  // lock. Either way nothing reaches the socket, not even an empty message.
  EXPECT_EQ(write_text(client, ""), 0);
  EXPECT_EQ(peer.read_available(), Bytes{});

  lock_client(client, peer, 2);
  EXPECT_EQ(write_text(client, ""), 0);
  EXPECT_EQ(write_text(client, "abc"), 3);
  // 8 header bytes and 3 bytes of payload. The return value 3 above counts the payload only.
  EXPECT_EQ(peer.read_bytes(11), serial_data_bytes(text_bytes("abc")));
  EXPECT_EQ(peer.read_available(), Bytes{});
}

// A whole session in the order a host would use it: open, lock, write, read in two parts, gap
// time, unlock, close. The second client index, 2, plays no part beyond choosing the socket.
TEST_F(PortClient, TransfersOnAnOpenLockedPort)
{
  FakePortManager manager(2);
  PTZPortClient *client = make_client(2);
  PTZPort *port = port_of(client);
  FakePeer peer = open_client(client, manager);
  lock_client(client, peer, 2);

  const Bytes command = {0xff, 0x01, 0x00, 0x08, 0x00, 0x20, 0x29};
  EXPECT_EQ(klass(client)->write(port, command.data(), static_cast<guint>(command.size()), nullptr, 1000), 7);
  EXPECT_EQ(peer.read_bytes(15), serial_data_bytes(command));

  Bytes answer(25);
  for (size_t i = 0; i < answer.size(); i++)
    answer[i] = static_cast<guint8>(i);
  EXPECT_EQ(send_serial_data(peer.fd(), answer.data(), 25, 1000, 0), 25);
  Bytes first(10), rest(100);
  EXPECT_EQ(klass(client)->read(port, first.data(), 10, nullptr, 1000), 10);
  EXPECT_EQ(client->pending_length, 15u);
  // The rest of the message has already arrived, so a timeout of 0 is enough. Although 100 bytes
  // are asked for, the read returns at the end of the message with the 15 that were left.
  EXPECT_EQ(klass(client)->read(port, rest.data(), 100, nullptr, 0), 15);
  EXPECT_EQ(client->pending_length, 0u);
  first.insert(first.end(), rest.begin(), rest.begin() + 15);
  EXPECT_EQ(first, answer);
  EXPECT_EQ(klass(client)->read(port, rest.data(), 0, nullptr, 1000), 0);
  // With no bytes pending and nothing in the socket, a timeout of 0 gives an immediate 0, which is
  // not an error.
  EXPECT_EQ(klass(client)->read(port, rest.data(), 100, nullptr, 0), 0);

  EXPECT_TRUE(klass(client)->send_gap_time(port, 150));
  // An 8 byte header and the gap time as a 32-bit value make 12 bytes.
  EXPECT_EQ(peer.read_bytes(12), gap_time_bytes(150));

  klass(client)->unlock(port);
  EXPECT_EQ(peer.read_bytes(8), lock_request_bytes(LOCK_TYPE_RELEASE));
  EXPECT_EQ(klass(client)->close(port), 0);
  EXPECT_TRUE(peer.wait_for_eof());
  EXPECT_FALSE(klass(client)->send_gap_time(port, 150));
}

// Unlike write, which returns -1 without the lock, read delivers what the port manager sends as
// soon as the connection is open.
TEST_F(PortClient, ReadDoesNotNeedTheLock)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  FakePeer peer = open_client(client, manager);
  EXPECT_EQ(send_serial_data(peer.fd(), reinterpret_cast<const guint8 *>("hi"), 2, 1000, 0), 2);
  guint8 buffer[2] = {};
  EXPECT_EQ(klass(client)->read(port_of(client), buffer, 2, nullptr, 1000), 2);
  EXPECT_EQ(buffer[0], 'h');
  EXPECT_EQ(buffer[1], 'i');
}

// A client without a connection still waits out the timeout, so a host that polls in a loop does
// not spin. With a timeout of 0 it returns at once. The result is 0 in both cases and nothing is
// logged.
TEST_F(PortClient, ReadWithoutConnectionWaitsQuietly)
{
  PTZPortClient *client = make_client(0);
  log_.clear();
  guint8 buffer[10];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(klass(client)->read(port_of(client), buffer, sizeof buffer, nullptr, 200), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  EXPECT_EQ(log_.texts(), std::vector<std::string>{});
  EXPECT_EQ(klass(client)->read(port_of(client), buffer, sizeof buffer, nullptr, 0), 0);
}

TEST_F(PortClient, WriteLongerThanOneMessageGoesOutInPieces)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  FakePeer peer = open_client(client, manager);
  lock_client(client, peer, 2);

  Bytes data(70000);
  // The pattern repeats every 256 bytes, and 65535 is not a multiple of that: the second piece has
  // to begin with 249. A piece that wrongly started again from the front of the data would begin
  // with 0.
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<guint8>(i * 7);
  // The write runs on a worker because 70000 bytes may not fit into the socket's buffer; it can
  // then finish only while this thread is reading.
  auto written = std::async(std::launch::async, [&] {
    return klass(client)->write(port_of(client), data.data(), static_cast<guint>(data.size()), nullptr, 5000);
  });
  // One message carries at most 65535 bytes of payload, so 70000 go out as 65535 and 4465, each
  // with its own header. The result is 70000, without the 16 header bytes.
  EXPECT_EQ(peer.read_bytes(8), header_bytes(1, 65535));
  EXPECT_EQ(peer.read_bytes(65535), Bytes(data.begin(), data.begin() + 65535));
  EXPECT_EQ(peer.read_bytes(8), header_bytes(1, 70000 - 65535));
  EXPECT_EQ(peer.read_bytes(70000 - 65535), Bytes(data.begin() + 65535, data.end()));
  EXPECT_EQ(written.get(), 70000);
}

// ------------------------------------------------------------------------
// Reconnecting

TEST_F(PortClient, WriteReconnectsOnceWhenThePortManagerWentAway)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  SerialRecord record;
  klass(client)->config(port_of(client), record.config());
  FakePeer first = open_client(client, manager, SerialRecord::serialized());
  lock_client(client, first, 2);
  // Only the accepted connection goes away while the manager keeps listening, so the client's next
  // send fails but its reconnect finds the socket.
  first.close();

  auto written = std::async(std::launch::async, [&] { return write_text(client, "abc"); });
  FakePeer second = manager.accept_client();
  ASSERT_TRUE(second.valid());
  // The reconnect's close forgot the record.
  EXPECT_EQ(second.read_bytes(16), concat({connect_request_bytes(), config_request_bytes({})}));
  EXPECT_TRUE(send_connect_resp(second.fd(), MESSAGE_STATUS_OK, nullptr));
  // No lock request on the new connection: the data follows at once.
  EXPECT_EQ(second.read_bytes(11), serial_data_bytes(text_bytes("abc")));
  EXPECT_EQ(written.get(), 3);
  // The lock state was carried over from the first connection; the client did not ask for the lock
  // again.
  EXPECT_TRUE(port_of(client)->locked);
  EXPECT_EQ(log_.count_containing("not correctly configured"), 0u);
}

// Here the failure is met by the lock request itself. The client reconnects with the full
// handshake and then has to repeat the request, because the first one was lost with the old
// connection.
TEST_F(PortClient, LockReconnectsOnceWhenItsRequestFails)
{
  FakePortManager manager(0);
  PTZPortClient *client = make_client(0);
  FakePeer first = open_client(client, manager);
  first.close();

  auto locked =
      std::async(std::launch::async, [&] { return klass(client)->lock(port_of(client), 2, nullptr, 0, nullptr); });
  FakePeer second = manager.accept_client();
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(second.read_bytes(16), concat({connect_request_bytes(), config_request_bytes({})}));
  EXPECT_TRUE(send_connect_resp(second.fd(), MESSAGE_STATUS_OK, nullptr));
  EXPECT_EQ(second.read_bytes(8), lock_request_bytes(2));
  EXPECT_TRUE(send_lock_resp(second.fd(), 2, MESSAGE_STATUS_OK));
  EXPECT_TRUE(locked.get());
  EXPECT_TRUE(port_of(client)->locked);
}

// The state behind the warning is shared by all clients of the process. This test ends with a
// failed reconnect, so a later test in the same process that expects the warning needs a
// successful reconnect first.
TEST_F(PortClient, FailedReconnectsWarnOncePerRunInTheWholeProcess)
{
  FakePortManager manager_a(0), manager_b(2);
  PTZPortClient *a = make_client(0);
  PTZPortClient *b = make_client(2);
  FakePeer peer_a = open_client(a, manager_a);
  FakePeer peer_b = open_client(b, manager_b);
  lock_client(a, peer_a, 2);
  lock_client(b, peer_b, 2);
  // Both sockets are removed, not just the connections closed, so that each reconnect attempt
  // fails.
  manager_a.stop();
  manager_b.stop();
  peer_a.close();
  peer_b.close();
  log_.clear();

  EXPECT_EQ(write_text(a, "abc"), -1);
  EXPECT_EQ(write_text(a, "abc"), -1);
  EXPECT_EQ(write_text(b, "abc"), -1);
  EXPECT_FALSE(klass(b)->lock(port_of(b), 4, nullptr, 0, nullptr));
  // Four failures on two clients give one warning, and it names the client that failed first. The
  // number shown is the index plus one: index 0 is reported as COM Port 1, and index 2 below as
  // COM Port 3.
  EXPECT_EQ(log_.count(LOG_WARNING, "COM Port 1 not correctly configured"), 1u);
  EXPECT_EQ(log_.count_containing("not correctly configured"), 1u);

  // Any client's successful reconnect arms the warning again.
  manager_a.start();
  auto written = std::async(std::launch::async, [&] { return write_text(a, "abc"); });
  FakePeer again = manager_a.accept_client();
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(again.read_bytes(16), concat({connect_request_bytes(), config_request_bytes({})}));
  EXPECT_TRUE(send_connect_resp(again.fd(), MESSAGE_STATUS_OK, nullptr));
  EXPECT_EQ(again.read_bytes(11), serial_data_bytes(text_bytes("abc")));
  EXPECT_EQ(written.get(), 3);

  // b's failed lock left it unlocked; a lock reconnects as a write does.
  guint received = 2;
  // The manager for b is still stopped, so this fails like before. Because the successful
  // reconnect of a came in between, it warns again, which brings the total to 2.
  EXPECT_FALSE(klass(b)->lock(port_of(b), 4, nullptr, 0, &received));
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(log_.count(LOG_WARNING, "COM Port 3 not correctly configured"), 1u);
  EXPECT_EQ(log_.count_containing("not correctly configured"), 2u);
}

// ------------------------------------------------------------------------
// The class slots

struct RecordingClient {
  // The parent instance must be the first member, since GObject treats a pointer to the object as
  // a pointer to its parent.
  PTZPortClient parent_instance;
};

struct RecordingClientClass {
  PTZPortClientClass parent_class;
};

// Plain globals, because the class slots are C function pointers and cannot carry state of their
// own. They count over the whole process and are not reset, so a second test creating this type
// would have to compare differences.
int init_dbus_calls = 0;
int proxy_call_calls = 0;

void recording_init_dbus(PTZPortClient *client)
{
  init_dbus_calls++;
  client->proxy = nullptr;
}

gboolean refusing_proxy_new(PTZPortClient *client, GDBusProxyFlags, GDBusInterfaceInfo *, const gchar *name,
                            const gchar *object_path, const gchar *interface_name, GCancellable *, GError **error)
{
  // The error text repeats the three names it was given, which lets the test check from the log
  // which bus name, object path and interface the client asked for.
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused %s %s %s", name, object_path, interface_name);
  client->proxy = nullptr;
  return FALSE;
}

GVariant *counting_proxy_call(PTZPortClient *, const gchar *, GVariant *parameters, GDBusCallFlags, gint,
                              GCancellable *, GError **)
{
  proxy_call_calls++;
  // The parameters may arrive as a floating reference. Sinking it and then dropping it releases
  // such a variant, as a real D-Bus call would consume it.
  g_variant_unref(g_variant_ref_sink(parameters));
  return nullptr;
}

void recording_class_init(gpointer klass, gpointer)
{
  auto *client_class = static_cast<PTZPortClientClass *>(klass);
  // GObject has already copied the parent's class structure when this runs, so only these three
  // slots change and open, config and the others are inherited.
  client_class->init_dbus = recording_init_dbus;
  client_class->proxy_new = refusing_proxy_new;
  client_class->proxy_call = counting_proxy_call;
}

GType recording_client_get_type()
{
  // The static makes the registration happen once; GObject does not accept the same type name a
  // second time.
  static GType type =
      g_type_register_static_simple(PTZ_TYPE_PORT_CLIENT, "RecordingPortClient", sizeof(RecordingClientClass),
                                    recording_class_init, sizeof(RecordingClient), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

TEST_F(PortClient, DBusGoesThroughTheClassSlots)
{
  g_autoptr(GObject) object = G_OBJECT(g_object_new(recording_client_get_type(), nullptr));
  auto *client = PTZ_PORT_CLIENT(object);
  // The object comes from g_object_new, without the constructor function that takes an index, so
  // the index is set here. That is early enough, as the names are built from it only when config
  // asks for a proxy.
  client->port_index = 6;
  EXPECT_EQ(init_dbus_calls, 1);
  EXPECT_EQ(log_.count_containing("Could not connect to the bus"), 0u);

  SerialRecord record;
  klass(client)->config(port_of(client), record.config());
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"ptz_port_client_config: No connection to the proxy (refused "
                                                   "com.kestu.PTZ.Port.P6.Manager /com/kestu/PTZ/Port/P6/Manager "
                                                   "org.freedesktop.DBus.Properties)"});
  EXPECT_EQ(log_.count_containing("No connection to the proxy"), 1u);
  // Without a proxy the call that would enable the server is skipped, yet the record is still kept
  // for the next open.
  EXPECT_EQ(proxy_call_calls, 0);
  EXPECT_EQ(client->proxy_ready, 0);
  EXPECT_EQ(client->port_config, record.config());
}

// ------------------------------------------------------------------------
// Config over a private system bus

class PortClientDBus : public PortClient {
protected:
  // The private bus has set DBUS_SYSTEM_BUS_ADDRESS; keep it.
  void SetUp() override {}

  PTZPortClient *make_bus_client(gint32 port_index)
  {
    PTZPortClient *client = make_client(port_index);
    EXPECT_NE(client->connection, nullptr);
    // The shared bus connection would end the process when the test's bus
    // goes away at the end of the case.
    if (client->connection != nullptr)
      g_dbus_connection_set_exit_on_close(client->connection, FALSE);
    return client;
  }

  // Built before SetUp runs, which is why the inherited SetUp must not replace the address. It is
  // destroyed only after TearDown, so the clients are released while their bus is still running.
  gyrant_test::PrivateBus bus_;
};

TEST_F(PortClientDBus, ConfigEnablesThePtzServerOfItsIndex)
{
  gyrant_test::FakeManagerObject manager_object(3);
  // A second manager object on the same bus shows that the write goes to the index of the client
  // and not to whichever manager is present.
  gyrant_test::FakeManagerObject other_object(0);
  PTZPortClient *client = make_bus_client(3);
  SerialRecord record;
  log_.clear();

  klass(client)->config(port_of(client), record.config());
  EXPECT_EQ(manager_object.writes(), std::vector<bool>{true});
  EXPECT_EQ(other_object.writes(), std::vector<bool>{});
  EXPECT_EQ(client->port_config, record.config());
  EXPECT_NE(client->proxy_ready, 0);
  ASSERT_NE(client->proxy, nullptr);
  EXPECT_STREQ(g_dbus_proxy_get_name(client->proxy), "com.kestu.PTZ.Port.P3.Manager");
  EXPECT_STREQ(g_dbus_proxy_get_object_path(client->proxy), "/com/kestu/PTZ/Port/P3/Manager");
  EXPECT_STREQ(g_dbus_proxy_get_interface_name(client->proxy), "org.freedesktop.DBus.Properties");
  EXPECT_EQ(log_.texts(), std::vector<std::string>{});

  g_autoptr(GError) error = nullptr;
  // Reads the property back over the bus, independently of the client's proxy, so the new value is
  // also seen by other bus users.
  g_autoptr(GVariant) value = bus_.call(
      manager_object.bus_name().c_str(), manager_object.object_path().c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "com.kestu.PTZ.Port.Manager", "PtzServerEnabled"), &error);
  ASSERT_NE(value, nullptr) << error->message;
  g_autoptr(GVariant) enabled = nullptr;
  g_variant_get(value, "(v)", &enabled);
  EXPECT_TRUE(g_variant_get_boolean(enabled));

  // The proxy is made once and kept until close.
  GDBusProxy *first_proxy = client->proxy;
  klass(client)->config(port_of(client), record.config());
  EXPECT_EQ(client->proxy, first_proxy);
  // Reusing the proxy does not save the write: each config call enables the server again.
  EXPECT_EQ(manager_object.writes(), (std::vector<bool>{true, true}));

  EXPECT_EQ(klass(client)->close(port_of(client)), 0);
  EXPECT_EQ(client->proxy, nullptr);
  EXPECT_EQ(client->proxy_ready, 0);
  klass(client)->config(port_of(client), record.config());
  EXPECT_NE(client->proxy, nullptr);
  EXPECT_EQ(manager_object.writes(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(log_.texts(), std::vector<std::string>{});
}

// The two clients fail at different steps. For index 1 the proxy can be made, but no manager
// answers the call. Index -1 gives an object path with a hyphen, which D-Bus does not allow, so
// there is no proxy at all. Both keep the record for the next open.
TEST_F(PortClientDBus, ConfigThatCannotReachTheManagerStillKeepsTheRecord)
{
  PTZPortClient *nobody_there = make_bus_client(1);
  PTZPortClient *no_index = make_bus_client(-1);
  SerialRecord record;
  log_.clear();

  klass(nobody_there)->config(port_of(nobody_there), record.config());
  EXPECT_EQ(log_.count_containing("ptz_port_client_config: Failed to enable PTZServer ("), 1u);
  EXPECT_EQ(nobody_there->port_config, record.config());

  klass(no_index)->config(port_of(no_index), record.config());
  EXPECT_TRUE(log_.contains(LOG_ERR, "ptz_port_client_config: No connection to the proxy (Invalid bus name "
                                     "'com.kestu.PTZ.Port.P-1.Manager' or object path "
                                     "'/com/kestu/PTZ/Port/P-1/Manager')"));
  EXPECT_EQ(no_index->proxy_ready, 0);
  EXPECT_EQ(no_index->port_config, record.config());

  EXPECT_EQ(log_.texts().size(), 2u);
  // GLib raises a critical when a proxy is requested with an invalid object path, so finding none
  // shows that the names are checked before they are handed over.
  EXPECT_EQ(log_.criticals_containing(""), 0u);
}

} // namespace
