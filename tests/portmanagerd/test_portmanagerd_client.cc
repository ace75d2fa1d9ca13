// The real daemon against the real port client: the whole road of a PTZ
// command from PTZPortClient through ptz-portmanagerd to the owned port (a
// pseudo-terminal) and back, lock contention between clients, denied and
// dropped locks, and the client's reconnect across a daemon restart.

#include <gyrant-ports/ptz-port-client.h>

#include <gtest/gtest.h>

#include <syslog.h>

#include <chrono>
#include <future>
#include <string>

#include "daemon_test.h"
#include "log_capture.h"

namespace {

using gyrant_test::kDeviceTimeoutMs;
using gyrant_test::LogCapture;
using gyrant_test::RawClient;

// The type requested wherever a test locks through PTZPortClient and expects the grant; the
// refusal test passes LOCK_TYPE_UNDEFINED instead.
constexpr guint kLockType = 2;

// One PTZPortClient, driven only through PTZPortClass as a host drives it.
class Client {
public:
  explicit Client(gint index) : client_(ptz_port_client_new(index)) {}
  ~Client()
  {
    g_object_unref(client_);
  }
  // The wrapper holds one reference and drops it in its destructor, so a copy would release the
  // same object twice.
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  PTZPort *port() const
  {
    return PTZ_PORT(client_);
  }
  PTZPortClient *client() const
  {
    return client_;
  }
  PTZPortClass *klass() const
  {
    return PTZ_PORT_GET_CLASS(port());
  }

  void config(PTZPortConfig *config)
  {
    klass()->config(port(), config);
  }
  gint open()
  {
    return klass()->open(port());
  }
  gint close()
  {
    return klass()->close(port());
  }
  // Blocks until the port client has its answer or gives up. The count is cleared first, so that
  // received() after a refused lock cannot show the count of an earlier one.
  gboolean lock(guint lock_type)
  {
    received_ = 0;
    return klass()->lock(port(), lock_type, async_data_, sizeof(async_data_), &received_);
  }
  void unlock()
  {
    klass()->unlock(port());
  }
  gint write(const std::string &bytes, gint timeout_ms = 1000)
  {
    return klass()->write(port(), reinterpret_cast<const guint8 *>(bytes.data()), static_cast<guint>(bytes.size()),
                          nullptr, timeout_ms);
  }
  // Makes one read call and cuts the buffer to what came. A time-out and a failure both come back
  // as an empty string, so a test that must tell them apart cannot use this.
  std::string read(size_t length, gint timeout_ms)
  {
    std::string buffer(length, '\0');
    gint count = klass()->read(port(), reinterpret_cast<guint8 *>(buffer.data()), static_cast<guint>(length), nullptr,
                               timeout_ms);
    buffer.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return buffer;
  }
  guint received() const
  {
    return received_;
  }

private:
  PTZPortClient *client_;
  guint8 async_data_[256] = {};
  guint received_ = 0;
};

// A wait of zero seconds only asks for the state. False means that the lock call has not returned
// yet, so a test can check that a client is still queued without blocking on it.
bool ready_now(const std::future<gboolean> &result)
{
  return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class PortManagerClient : public gyrant_test::DaemonTest {};

class PortManagerClientBus : public gyrant_test::DaemonBusTest {
protected:
  // Builds the bus name and object path from the port index with the port client's own format
  // strings, so the test asks about the same object that the client's config() addresses.
  int ptz_server_enabled(int index)
  {
    g_autofree gchar *name = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_BUS_NAME_FORMAT, index);
    g_autofree gchar *path = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_OBJECT_PATH_FORMAT, index);
    return read_ptz_server_enabled(name, path);
  }
};

// ------------------------------------------------------------------------
// The whole road

TEST_F(PortManagerClientBus, ConfigOpenLockWriteReadUnlockClose)
{
  // Started disabled, so that the later value of 1 can only come from config().
  start("", "PtzServerEnabled=false\n");
  ASSERT_TRUE(bus_->wait_for_owner("com.kestu.PTZ.Port.P0.Manager"));
  EXPECT_EQ(ptz_server_enabled(0), 0);

  Client client(0);
  PTZPortConfigSerial config = gyrant_test::make_serial_config(9600);
  // The serial record is passed through the general config type. This must come before open(),
  // because a client is refused while the server is disabled.
  client.config(reinterpret_cast<PTZPortConfig *>(&config));
  EXPECT_EQ(ptz_server_enabled(0), 1) << "config enables the PTZ server over D-Bus";

  gint fd = client.open();
  ASSERT_GE(fd, 0) << daemon_->log_text();
  EXPECT_EQ(client.port()->fd, fd);
  EXPECT_EQ(client.port()->port_status, static_cast<guint>(PTZ_PORT_STATUS_OPEN));

  ASSERT_TRUE(client.lock(kLockType));
  EXPECT_EQ(client.received(), 0u);
  // The length is given because the commands hold zero bytes: built from the literal alone, the
  // first string would end after ff 01.
  const std::string command("\xff\x01\x00\x02\x20\x00\x23", 7);
  const std::string answer("\xff\x01\x00\x59\x12\x34\xa0", 7);
  EXPECT_EQ(client.write(command), 7);
  EXPECT_EQ(from_device(7), command);
  pty_.write_to_slave(answer);
  EXPECT_EQ(client.read(7, kDeviceTimeoutMs), answer);

  client.unlock();
  // A second, independent connection asks for the lock, so the check rests on what the daemon did
  // and not on the first client's own locked flag.
  RawClient other(0);
  ASSERT_EQ(other.handshake(), 0);
  EXPECT_EQ(other.lock(5), 0) << "unlock gave the port back";

  EXPECT_EQ(client.close(), 0);
  EXPECT_EQ(client.port()->fd, -1);
  EXPECT_EQ(client.port()->port_status, static_cast<guint>(PTZ_PORT_STATUS_CLOSED));
}

TEST_F(PortManagerClientBus, TheIndexNamesTheSocketAndTheObject)
{
  // Only port 3 is configured here, so an index lost anywhere between the bus object, the socket
  // and the device would fail one of the steps below.
  start_with_groups(pty_group(3), "PtzServerEnabled=false\n");
  ASSERT_TRUE(bus_->wait_for_owner("com.kestu.PTZ.Port.P3.Manager"));
  Client client(3);
  PTZPortConfigSerial config = gyrant_test::make_serial_config(9600);
  client.config(reinterpret_cast<PTZPortConfig *>(&config));
  EXPECT_EQ(ptz_server_enabled(3), 1);
  ASSERT_GE(client.open(), 0);
  ASSERT_TRUE(client.lock(kLockType));
  EXPECT_EQ(client.write("P3"), 2);
  EXPECT_EQ(from_device(2), "P3");
}

// No config() call is made, so nothing enables the server. The refused open must leave the status
// at failed, not closed, and no descriptor behind.
TEST_F(PortManagerClient, WithoutConfigTheClientIsRefusedWhileTheServerIsDisabled)
{
  start("", "PtzServerEnabled=false\n");
  Client client(0);
  EXPECT_EQ(client.open(), -1);
  EXPECT_EQ(client.port()->port_status, static_cast<guint>(PTZ_PORT_STATUS_FAILED));
  EXPECT_EQ(client.port()->fd, -1);
}

// ------------------------------------------------------------------------
// Contention

TEST_F(PortManagerClient, ClientsGetTheLockInOrderAndTheirBytesNeverMix)
{
  // The trace is what lets the test see that a lock request has arrived while the call that sent
  // it is still blocked.
  start("", "", {"--trace"});
  Client first(0);
  Client second(0);
  Client third(0);
  ASSERT_GE(first.open(), 0);
  ASSERT_GE(second.open(), 0);
  ASSERT_GE(third.open(), 0);
  ASSERT_TRUE(first.lock(kLockType));

  // lock() does not return until the first client lets go, so it needs a thread of its own.
  // Waiting for its request in the log before starting the third client fixes the queue order; two
  // threads started together could arrive either way round.
  auto second_lock = std::async(std::launch::async, [&] { return second.lock(kLockType); });
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 2 in +0: 00 01 01 02 00 00 00 02"));
  auto third_lock = std::async(std::launch::async, [&] { return third.lock(kLockType); });
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 3 in +0: 00 01 01 02 00 00 00 02"));

  EXPECT_EQ(first.write("AAAA"), 4);
  EXPECT_EQ(from_device(4), "AAAA");
  pty_.write_to_slave("a1");
  EXPECT_EQ(first.read(2, kDeviceTimeoutMs), "a1");
  EXPECT_FALSE(ready_now(second_lock));

  first.unlock();
  ASSERT_TRUE(second_lock.get());
  EXPECT_EQ(second.received(), 0u) << "no data of the first holder reached a waiter";
  EXPECT_FALSE(ready_now(third_lock)) << "the third waits for the second";
  EXPECT_EQ(second.write("BBBB"), 4);
  EXPECT_EQ(from_device(4), "BBBB");
  pty_.write_to_slave("b1");
  EXPECT_EQ(second.read(2, kDeviceTimeoutMs), "b1");
  // The second client still holds the lock here. The short time-out keeps the check brief, as
  // nothing is expected to come.
  EXPECT_EQ(first.read(2, 300), "") << "the former holder gets nothing";

  second.unlock();
  ASSERT_TRUE(third_lock.get());
  EXPECT_EQ(third.write("CCCC"), 4);
  EXPECT_EQ(from_device(4), "CCCC");
  EXPECT_TRUE(device_silent());
}

TEST_F(PortManagerClient, AnAnswerThatComesAfterTheUnlockReachesItsSenderNotTheNextHolder)
{
  start("", "", {"--trace-locks"});
  Client first(0);
  Client second(0);
  ASSERT_GE(first.open(), 0);
  ASSERT_GE(second.open(), 0);
  ASSERT_TRUE(first.lock(kLockType));
  auto second_lock = std::async(std::launch::async, [&] { return second.lock(kLockType); });
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 2: queued for lock type")) << daemon_->log_text();

  const std::string command("\xff\x01\x00\x53\x00\x00\x54", 7);
  const std::string answer("\xff\x01\x00\x5b\x00\x10\x6c", 7);
  EXPECT_EQ(first.write(command), 7);
  first.unlock();
  ASSERT_TRUE(second_lock.get());
  EXPECT_EQ(from_device(7), command);
  pty_.write_to_slave(answer);
  EXPECT_EQ(first.read(7, kDeviceTimeoutMs), answer) << "read needs no lock";

  EXPECT_EQ(second.write("next"), 4);
  EXPECT_EQ(from_device(4), "next");
  pty_.write_to_slave("ok");
  EXPECT_EQ(second.read(7, 1000), "ok") << "its own answer, and nothing before it";
}

TEST_F(PortManagerClient, ADeniedLockLeavesTheClientUnlockedAndThePortFree)
{
  start("", "", {"--trace"});
  Client client(0);
  ASSERT_GE(client.open(), 0);
  // Set up just before the refused lock, so the count of one covers that call alone.
  LogCapture log;
  EXPECT_FALSE(client.lock(LOCK_TYPE_UNDEFINED));
  EXPECT_EQ(log.count(LOG_WARNING, "get_lock_resp: lock type undefined"), 1u) << testing::PrintToString(log.texts());
  EXPECT_FALSE(client.port()->locked);
  EXPECT_EQ(client.received(), 0u);
  EXPECT_EQ(client.write("no"), -1) << "an unlocked client sends nothing";
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 1 in +0: 00 01 01 02 00 00 00 03")) << "the client gave the lock back";

  Client other(0);
  ASSERT_GE(other.open(), 0);
  EXPECT_TRUE(other.lock(kLockType));
  EXPECT_TRUE(device_silent());
}

TEST_F(PortManagerClient, ALockRequestThatTimesOutLeavesTheQueue)
{
  start("", "", {"--trace"});
  Client holder(0);
  Client impatient(0);
  Client next(0);
  ASSERT_GE(holder.open(), 0);
  ASSERT_GE(impatient.open(), 0);
  ASSERT_GE(next.open(), 0);
  ASSERT_TRUE(holder.lock(kLockType));
  // The holder keeps the port until after the next call, so only giving up can end that call; the
  // low retry count keeps the wait to about two seconds.
  ASSERT_TRUE(ptz_port_client_set_read_retries(impatient.client(), 1));

  EXPECT_FALSE(impatient.lock(kLockType)) << "two header reads of 1000 ms, then it gives up";
  // The withdrawal must be logged before the next client asks. Otherwise the test could pass or
  // fail on the order in which the two messages arrived.
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 2 in +0: 00 01 01 02 00 00 00 03"));
  auto next_lock = std::async(std::launch::async, [&] { return next.lock(kLockType); });
  ASSERT_TRUE(daemon_->wait_for_log("P0 client 3 in +0: 00 01 01 02 00 00 00 02"));
  holder.unlock();
  EXPECT_TRUE(next_lock.get()) << "the one that gave up is not in the way";
  EXPECT_EQ(next.write("next"), 4);
  EXPECT_EQ(from_device(4), "next");
}

TEST_F(PortManagerClient, TheLeaseDropsASilentHoldersLock)
{
  start("", "LockLease=300\n");
  Client silent(0);
  Client waiting(0);
  ASSERT_GE(silent.open(), 0);
  ASSERT_GE(waiting.open(), 0);
  ASSERT_TRUE(silent.lock(kLockType));
  // Blocks this thread while the holder sends nothing, so the lease running out is the only thing
  // that can let this call succeed.
  ASSERT_TRUE(waiting.lock(kLockType)) << "granted once the lease ran out";
  EXPECT_TRUE(logged_once("P0 client 1: silent for 300 ms; its lock is freed"));

  // The result counts bytes handed to the connection, not bytes that reached the device. The
  // daemon drops them, as the device gets "new" and then stays silent; had "old" got through, one
  // of those two checks would fail.
  EXPECT_EQ(silent.write("old"), 3) << "the client still believes it holds the lock";
  EXPECT_EQ(waiting.write("new"), 3);
  EXPECT_EQ(from_device(3), "new");
  EXPECT_TRUE(device_silent());
}

// ------------------------------------------------------------------------
// What the client sends, seen from the daemon

TEST_F(PortManagerClient, LockingTwiceSendsOneRequestAndWritingUnlockedSendsNothing)
{
  start("", "", {"--trace"});
  Client client(0);
  ASSERT_GE(client.open(), 0);
  EXPECT_EQ(client.write("early"), -1);
  ASSERT_TRUE(client.lock(kLockType));
  // The second call succeeds from the client's own state, without asking the daemon, which is why
  // one request is counted below.
  ASSERT_TRUE(client.lock(kLockType));
  EXPECT_EQ(client.write("x"), 1);
  EXPECT_EQ(from_device(1), "x") << "nothing of the early write came first";
  // Logged after every byte the client sent before.
  ASSERT_TRUE(daemon_->wait_for_log("P0 device out +0: 78"));
  // Counting is sound only after the wait above: 78 is the hex form of the x, sent after both lock
  // calls, so a second request would already be in the log.
  EXPECT_EQ(daemon_->count_log("00 01 01 02 00 00 00 02"), 1u) << daemon_->log_text();
  // The 00 05 would be the length of "early", in the place where a config request carries its
  // record length.
  EXPECT_EQ(daemon_->count_log("00 01 01 01 00 05"), 0u);
}

TEST_F(PortManagerClient, OpenAfterCloseSendsTheConfigRequestWithoutARecord)
{
  start("", "", {"--trace"});
  Client client(0);
  PTZPortConfigSerial config = gyrant_test::make_serial_config(9600);
  client.config(reinterpret_cast<PTZPortConfig *>(&config));
  ASSERT_GE(client.open(), 0);
  EXPECT_EQ(client.close(), 0);
  // config() is not called again, so this open has no record to pass on. It still sends the
  // request, with length 00 00 where the first had 00 31, which is 49.
  ASSERT_GE(client.open(), 0);
  // The serial record "RS232", 9600, 8, 1, "None" takes 49 bytes.
  EXPECT_TRUE(daemon_->wait_for_log("00 01 01 04 00 31 00 00"));
  EXPECT_TRUE(daemon_->wait_for_log("00 01 01 04 00 00 00 00")) << daemon_->log_text();
}

// ------------------------------------------------------------------------
// Reconnect across a daemon restart

TEST_F(PortManagerClient, ReconnectsAfterARestartAndWarnsOncePerRunOfFailures)
{
  start();
  Client client(0);
  PTZPortConfigSerial config = gyrant_test::make_serial_config(9600);
  client.config(reinterpret_cast<PTZPortConfig *>(&config));
  ASSERT_GE(client.open(), 0);
  ASSERT_TRUE(client.lock(kLockType));
  EXPECT_EQ(client.write("one"), 3);
  EXPECT_EQ(from_device(3), "one");

  LogCapture log;
  // The warning counts ports from one, so the client with index 0 is named as port 1.
  const std::string warning = "COM Port 1 not correctly configured";
  ASSERT_EQ(daemon_->stop(), 0);
  // The daemon is gone, so the write fails, and so does the attempt to reconnect, which gives the
  // first warning. The next failing write belongs to the same run and adds none.
  EXPECT_EQ(client.write("two"), -1);
  EXPECT_EQ(log.count(LOG_WARNING, warning), 1u) << testing::PrintToString(log.texts());
  EXPECT_EQ(client.write("three"), -1);
  EXPECT_EQ(log.count(LOG_WARNING, warning), 1u) << "once per run of failures";

  start_daemon();
  // No open() or lock() is called after the restart, so this write has to bring back both the
  // connection and the lock before its bytes can reach the device.
  EXPECT_EQ(client.write("four"), 4) << "reconnected, sent again";
  EXPECT_EQ(from_device(4), "four") << "nothing of the failed writes arrives";
  EXPECT_TRUE(client.port()->locked);

  ASSERT_EQ(daemon_->stop(), 0);
  EXPECT_EQ(client.write("five"), -1);
  // The total goes from 1 to 2: one warning for the run that "two" and "three" shared, and one for
  // the run that "five" starts.
  EXPECT_EQ(log.count(LOG_WARNING, warning), 2u) << "a successful reconnect arms the warning again";
}

} // namespace
