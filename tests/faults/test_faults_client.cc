// The port client against a port manager that dies at every step of the
// connection, of the lock and of a data message: each call the client was
// making returns its failure code, the client holds no descriptor it does not
// need and leaks nothing, and it works again with a port manager that is
// back.

#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <dirent.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "fake_port_manager.h"
#include "log_capture.h"
#include "temp_sysroot.h"

namespace {

using gyrant_test::be32_bytes;
using gyrant_test::Bytes;
using gyrant_test::concat;
using gyrant_test::FakePeer;
using gyrant_test::FakePortManager;
using gyrant_test::header_bytes;
using gyrant_test::string_item_bytes;

constexpr guint8 kLockType = 2;

// The record the client sends with its config request, and its size on the
// wire, so that a death can fall in the middle of it.
struct Record {
  char port_mode[8] = "RS485";
  char parity[8] = "None";
  PTZPortConfigSerial serial{PTZ_PORT_CONFIG_TYPE_SERIAL, port_mode, 9600, 8, 1, parity, FALSE, TRUE, TRUE, FALSE};
  PTZPortConfig *config()
  {
    return reinterpret_cast<PTZPortConfig *>(&serial);
  }
  static size_t serialized_size()
  {
    return concat({be32_bytes(1), string_item_bytes("RS485"), be32_bytes(9600), be32_bytes(8), be32_bytes(1),
                   string_item_bytes("None"), be32_bytes(0), be32_bytes(1), be32_bytes(1), be32_bytes(0)})
        .size();
  }
};

constexpr size_t kHeaderSize = 8;
const size_t kOpenBytes = kHeaderSize + kHeaderSize + Record::serialized_size();

size_t open_descriptors()
{
  size_t count = 0;
  DIR *folder = opendir("/proc/self/fd");
  while (dirent *entry = readdir(folder))
    if (entry->d_name[0] != '.')
      count++;
  closedir(folder);
  return count;
}

Bytes prefix(const Bytes &bytes, size_t count)
{
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// Where the port manager dies: in which call of the client, after reading
// how much of what that call sent, and after writing what.
enum class Phase { open, lock, read };

struct Death {
  const char *what;
  Phase phase;
  size_t read_before; // bytes of the client's request read first
  Bytes written;      // what the port manager sends before it dies
};

void PrintTo(const Death &death, std::ostream *out)
{
  *out << death.what;
}

const Bytes kConnectResponse = header_bytes(MESSAGE_TYPE_CONNECT_RESP, 0);
const Bytes kLockResponse = header_bytes(MESSAGE_TYPE_LOCK_RESP, 0, 0, kLockType);

const Death kDeaths[] = {
    {"accepted then gone", Phase::open, 0, {}},
    {"after the connect request", Phase::open, kHeaderSize, {}},
    {"after the config request header", Phase::open, 2 * kHeaderSize, {}},
    {"in the middle of the config record", Phase::open, 2 * kHeaderSize + 10, {}},
    {"after the config request, before answering", Phase::open, kOpenBytes, {}},
    {"in the middle of the connect response", Phase::open, kOpenBytes, prefix(kConnectResponse, 5)},
    {"in the middle of a challenge", Phase::open, kOpenBytes,
     concat({header_bytes(MESSAGE_TYPE_CONNECT_RESP, 64), Bytes(10, 0x42)})},
    {"right after the connect response", Phase::lock, 0, {}},
    {"after the lock request, before answering", Phase::lock, kHeaderSize, {}},
    {"in the middle of the lock response", Phase::lock, kHeaderSize, prefix(kLockResponse, 3)},
    {"in the middle of data before the lock response", Phase::lock, kHeaderSize,
     concat({header_bytes(MESSAGE_TYPE_UNDEFINED, 10), Bytes(3, 'd')})},
    {"in the middle of a data message", Phase::read, 0,
     concat({header_bytes(MESSAGE_TYPE_UNDEFINED, 10), Bytes(4, 'd')})},
    {"in the middle of a data message header", Phase::read, 0, prefix(header_bytes(MESSAGE_TYPE_UNDEFINED, 10), 6)},
};

class ClientAgainstDyingManager : public ::testing::TestWithParam<Death> {
protected:
  void SetUp() override
  {
    std::string no_bus = "unix:path=" + sysroot_.path("/run/no-system-bus");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
    // The first client brings up GLib's own process-wide descriptors.
    g_object_unref(ptz_port_client_new(0));
    descriptors_before_ = open_descriptors();
    client_ = ptz_port_client_new(0);
    port_ = PTZ_PORT(client_);
    klass_ = PTZ_PORT_GET_CLASS(port_);
    klass_->config(port_, record_.config());
  }

  void TearDown() override
  {
    if (client_ != nullptr)
      g_object_unref(client_);
  }

  // Plays the port manager on the connection that get_connection gives: it
  // reads what the client sends, writes what the script says and dies,
  // while the client's call runs here.
  template <typename Call>
  auto with_dying_peer(std::function<FakePeer()> get_connection, size_t read, const Bytes &written, Call call)
  {
    auto played = std::async(std::launch::async, [get_connection, read, written] {
      FakePeer peer = get_connection();
      size_t got = peer.read_bytes(read).size();
      if (!written.empty())
        peer.write_bytes(written);
      peer.close();
      return got;
    });
    auto result = call();
    EXPECT_EQ(played.get(), read) << "the client sent less than the script reads";
    return result;
  }

  // A good open against a port manager that answers.
  FakePeer open_healthy(FakePortManager &manager)
  {
    auto opened = std::async(std::launch::async, [this] { return klass_->open(port_); });
    FakePeer peer = manager.accept_client();
    EXPECT_TRUE(peer.valid());
    Bytes request = peer.read_bytes(kHeaderSize);
    EXPECT_EQ(request, header_bytes(MESSAGE_TYPE_CONNECT_REQ, 0));
    Bytes config = peer.read_bytes(kHeaderSize);
    guint length = static_cast<guint>(config.size() == kHeaderSize ? (config[4] << 8) | config[5] : 0);
    peer.read_bytes(length);
    peer.write_bytes(kConnectResponse);
    EXPECT_GE(opened.get(), 0);
    return peer;
  }

  void lock_healthy(FakePeer &peer)
  {
    auto locked =
        std::async(std::launch::async, [this] { return klass_->lock(port_, kLockType, nullptr, 0, nullptr); });
    EXPECT_EQ(peer.read_bytes(kHeaderSize), header_bytes(MESSAGE_TYPE_LOCK_REQ, 0, 0, kLockType));
    peer.write_bytes(kLockResponse);
    EXPECT_TRUE(locked.get());
  }

  gyrant_test::TempSysroot sysroot_;
  gyrant_test::LogCapture log_;
  Record record_;
  size_t descriptors_before_ = 0;
  PTZPortClient *client_ = nullptr;
  PTZPort *port_ = nullptr;
  PTZPortClass *klass_ = nullptr;
};

TEST_P(ClientAgainstDyingManager, FailsWithItsCodeLeaksNothingAndRecovers)
{
  const Death &death = GetParam();
  FakePortManager manager(0);

  switch (death.phase) {
  case Phase::open: {
    gint fd = with_dying_peer([&manager] { return manager.accept_client(); }, death.read_before, death.written,
                              [this] { return klass_->open(port_); });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(port_->fd, -1) << "a failed open keeps no descriptor";
    // A challenge the client has no place for is a bad length; every other
    // death a plain failure.
    guint expected = death.written.size() > kHeaderSize ? PTZ_PORT_STATUS_BAD_LENGTH : PTZ_PORT_STATUS_FAILED;
    EXPECT_EQ(port_->port_status, expected);
    break;
  }
  case Phase::lock: {
    FakePeer first = open_healthy(manager);
    // Nobody listens any more, so the lock's one reconnect fails too.
    manager.stop();
    guint8 early[64];
    guint early_length = 7;
    gboolean locked =
        with_dying_peer([&first] { return std::move(first); }, death.read_before, death.written,
                        [&] { return klass_->lock(port_, kLockType, early, sizeof early, &early_length); });
    EXPECT_FALSE(locked);
    EXPECT_FALSE(port_->locked);
    EXPECT_EQ(early_length, 0u);
    EXPECT_EQ(client_->pending_length, 0u);
    manager.start();
    break;
  }
  case Phase::read: {
    FakePeer first = open_healthy(manager);
    lock_healthy(first);
    manager.stop();
    guint8 buffer[10];
    gint got = with_dying_peer([&first] { return std::move(first); }, 0, death.written,
                               [&] { return klass_->read(port_, buffer, sizeof buffer, nullptr, 300); });
    EXPECT_EQ(got, 0) << "no whole byte of the cut message is handed out";
    // The next write finds the connection dead; its one reconnect fails.
    const guint8 command[] = {1, 2, 3};
    EXPECT_EQ(klass_->write(port_, command, sizeof command, nullptr, 500), -1);
    EXPECT_EQ(log_.count(LOG_WARNING, "COM Port 1 not correctly configured"), 1u);
    manager.start();
    break;
  }
  }

  // Back in business with a port manager that answers. A host gives back a
  // lock it believes it holds before it starts again.
  klass_->unlock(port_);
  klass_->close(port_);
  FakePeer healthy = open_healthy(manager);
  lock_healthy(healthy);
  EXPECT_TRUE(port_->locked);
  klass_->close(port_);
  healthy.close();
  manager.stop();

  g_object_unref(client_);
  client_ = nullptr;
  EXPECT_EQ(open_descriptors(), descriptors_before_) << "every descriptor of the client is closed";
}

INSTANTIATE_TEST_SUITE_P(Steps, ClientAgainstDyingManager, ::testing::ValuesIn(kDeaths), [](const auto &info) {
  std::string name = info.param.what;
  for (char &c : name)
    if (!g_ascii_isalnum(c))
      c = '_';
  return name;
});

} // namespace
