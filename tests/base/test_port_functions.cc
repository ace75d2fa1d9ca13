// The functions of the port operations: each reaches its class slot, an
// empty slot gives the failure value with one critical, the GBytes forms,
// the port's own copy of a record, and the destroy notify of callback data.

#include <gyrant-ports/ptz-port.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

// ------------------------------------------------------------------------
// A port kind whose slots record their calls and answer as the test says.

struct Script {
  std::vector<std::string> calls;
  gpointer last_unused = reinterpret_cast<gpointer>(1);
  gint last_timeout = 0;
  std::vector<guint8> written;
  std::vector<guint8> to_read; // placed by read
  gint read_result = 0;        // what read reports
  std::vector<guint8> early;   // placed by lock
  gboolean lock_result = TRUE;
  PTZPortConfig *held_config = nullptr; // what config received
};

Script *script = nullptr;

typedef struct {
  PTZPort parent_instance;
} TestScriptedPort;

typedef struct {
  PTZPortClass parent_class;
} TestScriptedPortClass;

gint scripted_open(PTZPort *)
{
  script->calls.push_back("open");
  return 7;
}

gint scripted_close(PTZPort *)
{
  script->calls.push_back("close");
  return 0;
}

gint scripted_read(PTZPort *, guint8 *buffer, guint length, gpointer unused, gint timeout_ms)
{
  script->calls.push_back("read");
  script->last_unused = unused;
  script->last_timeout = timeout_ms;
  std::memcpy(buffer, script->to_read.data(), std::min<size_t>(length, script->to_read.size()));
  return script->read_result;
}

gint scripted_write(PTZPort *, const guint8 *buffer, guint length, gpointer unused, gint timeout_ms)
{
  script->calls.push_back("write");
  script->last_unused = unused;
  script->last_timeout = timeout_ms;
  script->written.assign(buffer, buffer + length);
  return static_cast<gint>(length) - 1;
}

gboolean scripted_lock(PTZPort *port, guint lock_type, guint8 *data, guint size, guint *received_length)
{
  script->calls.push_back("lock");
  port->lock_type = lock_type;
  if (data != nullptr && size >= script->early.size()) {
    std::memcpy(data, script->early.data(), script->early.size());
    *received_length = static_cast<guint>(script->early.size());
  }
  return script->lock_result;
}

void scripted_config(PTZPort *, PTZPortConfig *config)
{
  script->calls.push_back("config");
  script->held_config = config;
}

gboolean scripted_send_gap_time(PTZPort *, guint gap_time)
{
  script->calls.push_back("send_gap_time " + std::to_string(gap_time));
  return gap_time != 0;
}

void scripted_class_init(gpointer klass, gpointer)
{
  auto *port_class = static_cast<PTZPortClass *>(klass);
  port_class->open = scripted_open;
  port_class->close = scripted_close;
  port_class->read = scripted_read;
  port_class->write = scripted_write;
  port_class->lock = scripted_lock;
  port_class->config = scripted_config;
  port_class->send_gap_time = scripted_send_gap_time;
}

GType scripted_port_get_type()
{
  static GType type =
      g_type_register_static_simple(ptz_port_get_type(), "TestScriptedPort", sizeof(TestScriptedPortClass),
                                    scripted_class_init, sizeof(TestScriptedPort), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// A port kind that empties every slot the base fills.
void empty_class_init(gpointer klass, gpointer)
{
  auto *port_class = static_cast<PTZPortClass *>(klass);
  auto *object_class = G_OBJECT_CLASS(klass);
  GObjectClass saved = *object_class;
  std::memset(reinterpret_cast<char *>(port_class) + sizeof(GObjectClass), 0,
              sizeof(PTZPortClass) - sizeof(GObjectClass));
  *object_class = saved;
}

GType empty_port_get_type()
{
  static GType type =
      g_type_register_static_simple(ptz_port_get_type(), "TestEmptyPort", sizeof(PTZPortClass), empty_class_init,
                                    sizeof(PTZPort), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

class PortFunctions : public ::testing::Test {
protected:
  void SetUp() override
  {
    script = &script_;
    port_ = PTZ_PORT(g_object_new(scripted_port_get_type(), nullptr));
  }
  void TearDown() override
  {
    g_clear_object(&port_);
    script = nullptr;
  }

  Script script_;
  PTZPort *port_ = nullptr;
};

// ------------------------------------------------------------------------

TEST_F(PortFunctions, EachFunctionReachesItsSlot)
{
  const guint8 frame[] = {0xFF, 0x01, 0x00, 0x53, 0x00, 0x00, 0x54};
  EXPECT_EQ(ptz_port_open(port_), 7);
  EXPECT_EQ(ptz_port_write(port_, frame, sizeof frame, 250), 6);
  EXPECT_EQ(script_.written, std::vector<guint8>(frame, frame + sizeof frame));
  EXPECT_EQ(script_.last_unused, nullptr);
  EXPECT_EQ(script_.last_timeout, 250);

  script_.to_read = {1, 2, 3};
  script_.read_result = 3;
  guint8 buffer[8] = {};
  EXPECT_EQ(ptz_port_read(port_, buffer, sizeof buffer, 40), 3);
  EXPECT_EQ(buffer[2], 3);
  EXPECT_EQ(script_.last_timeout, 40);

  EXPECT_TRUE(ptz_port_send_gap_time(port_, 12));
  EXPECT_FALSE(ptz_port_send_gap_time(port_, 0));
  EXPECT_EQ(ptz_port_close(port_), 0);
  EXPECT_EQ(script_.calls,
            (std::vector<std::string>{"open", "write", "read", "send_gap_time 12", "send_gap_time 0", "close"}));

  // The base defaults behind the functions.
  EXPECT_TRUE(ptz_port_lock(port_, 2, 0, nullptr));
  EXPECT_EQ(ptz_port_get_lock_type(port_), 2u);
  ptz_port_unlock(port_);
  EXPECT_FALSE(port_->locked);
  ptz_port_set_port_status(port_, 5);
  EXPECT_EQ(ptz_port_get_port_status(port_), 5u);
}

TEST_F(PortFunctions, EmptySlotGivesFailureValueAndOneCritical)
{
  g_autoptr(PTZPort) empty = PTZ_PORT(g_object_new(empty_port_get_type(), nullptr));
  guint8 buffer[4] = {};
  GBytes *early = reinterpret_cast<GBytes *>(&buffer);
  struct Case {
    const char *operation;
    std::function<gint()> call;
    gint failure;
  };
  const std::vector<Case> cases = {
      {"open", [&] { return ptz_port_open(empty); }, -1},
      {"close", [&] { return ptz_port_close(empty); }, -1},
      {"write", [&] { return ptz_port_write(empty, buffer, sizeof buffer, 10); }, -1},
      {"read", [&] { return ptz_port_read(empty, buffer, sizeof buffer, 10); }, -1},
      {"read", [&] { return ptz_port_read_bytes(empty, 4, 10) == nullptr ? -1 : 0; }, -1},
      {"lock", [&] { return ptz_port_lock(empty, 1, 4, &early) + (early == nullptr ? 0 : 10); }, FALSE},
      {"unlock", [&] { return ptz_port_unlock(empty), 0; }, 0},
      {"get_lock_type", [&] { return static_cast<gint>(ptz_port_get_lock_type(empty)); }, 0},
      {"send_gap_time", [&] { return ptz_port_send_gap_time(empty, 5); }, FALSE},
      {"config", [&] { return ptz_port_config(empty, nullptr), 0; }, 0},
      {"set_port_status", [&] { return ptz_port_set_port_status(empty, 1), 0; }, 0},
      {"get_port_status", [&] { return static_cast<gint>(ptz_port_get_port_status(empty)); }, 0},
      {"set_open_callback", [&] { return ptz_port_set_open_callback(empty, nullptr, nullptr, nullptr), 0; }, 0},
      {"set_close_callback", [&] { return ptz_port_set_close_callback(empty, nullptr, nullptr, nullptr), 0; }, 0},
      {"clear_open_callback", [&] { return ptz_port_clear_open_callback(empty), 0; }, 0},
      {"clear_close_callback", [&] { return ptz_port_clear_close_callback(empty), 0; }, 0},
      {"notify_opened", [&] { return ptz_port_notify_opened(empty), 0; }, 0},
      {"notify_closed", [&] { return ptz_port_notify_closed(empty), 0; }, 0},
  };
  for (const Case &c : cases) {
    gyrant_test::LogCapture log;
    EXPECT_EQ(c.call(), c.failure) << c.operation;
    const std::string expected = std::string("TestEmptyPort has no ") + c.operation + " operation";
    // config with a null record stops at its precondition instead.
    if (std::string(c.operation) == "config") {
      EXPECT_EQ(log.criticals_containing("config != NULL"), 1u);
      PTZPortConfig record = {};
      ptz_port_config(empty, &record);
    }
    EXPECT_EQ(log.criticals_containing(expected), 1u) << c.operation;
    EXPECT_EQ(log.lines().size(), std::string(c.operation) == "config" ? 2u : 1u) << c.operation;
  }
}

TEST_F(PortFunctions, NonPortIsRefusedByPrecondition)
{
  g_autoptr(GObject) object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  gyrant_test::LogCapture log;
  EXPECT_EQ(ptz_port_open(reinterpret_cast<PTZPort *>(object)), -1);
  EXPECT_EQ(ptz_port_read_bytes(reinterpret_cast<PTZPort *>(object), 4, 0), nullptr);
  EXPECT_EQ(log.criticals_containing("PTZ_IS_PORT(port)"), 2u);
}

TEST_F(PortFunctions, ReadBytesGivesExactlyWhatTheReadGave)
{
  struct Case {
    gint read_result;
    bool is_null;
    std::vector<guint8> expected;
  };
  const std::vector<Case> cases = {
      {-1, true, {}},
      {0, false, {}},
      {3, false, {0xA0, 0xA1, 0xA2}},
      {9, false, {0xA0, 0xA1, 0xA2, 0xA3}}, // a kind that claims more than asked: cut to the length
  };
  script_.to_read = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
  for (const Case &c : cases) {
    script_.read_result = c.read_result;
    g_autoptr(GBytes) bytes = ptz_port_read_bytes(port_, 4, 30);
    ASSERT_EQ(bytes == nullptr, c.is_null) << c.read_result;
    if (bytes == nullptr)
      continue;
    gsize size = 0;
    auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
    EXPECT_EQ(std::vector<guint8>(data, data + size), c.expected) << c.read_result;
  }
  EXPECT_EQ(script_.last_timeout, 30);
}

TEST_F(PortFunctions, LockGivesTheEarlyBytesWhenGranted)
{
  script_.early = {0x10, 0x20, 0x30};
  GBytes *early = nullptr;
  ASSERT_TRUE(ptz_port_lock(port_, 1, 16, &early));
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(g_bytes_get_size(early), 3u);
  EXPECT_EQ(static_cast<const guint8 *>(g_bytes_get_data(early, nullptr))[2], 0x30);
  g_bytes_unref(early);

  // No room asked for: the kind gets no buffer, the caller an empty GBytes.
  ASSERT_TRUE(ptz_port_lock(port_, 1, 0, &early));
  EXPECT_EQ(g_bytes_get_size(early), 0u);
  g_bytes_unref(early);

  script_.lock_result = FALSE;
  EXPECT_FALSE(ptz_port_lock(port_, 1, 16, &early));
  EXPECT_EQ(early, nullptr);
  EXPECT_EQ(ptz_port_get_lock_type(port_), 1u);
}

TEST_F(PortFunctions, ConfigHandsTheKindAnOwnCopyKeptUntilTheNext)
{
  PTZPortConfig *record = ptz_port_config_new_serial("RS422", 9600, 8, 1, "Even", FALSE, TRUE, TRUE, FALSE);
  ptz_port_config(port_, record);
  PTZPortConfig *held = script_.held_config;
  ASSERT_NE(held, nullptr);
  EXPECT_NE(held, record);
  ptz_port_config_free(record);
  // The caller's record is gone; the port's copy is intact (the sanitizer
  // build also sees no read of freed memory here).
  EXPECT_EQ(held->type, PTZ_PORT_CONFIG_TYPE_SERIAL);
  EXPECT_STREQ(held->serial.port_mode, "RS422");
  EXPECT_STREQ(held->serial.parity, "Even");
  EXPECT_EQ(held->serial.baud_rate, 9600);

  // The I2C record, which the specified copy does not know, is copied too.
  record = ptz_port_config_new_i2c("/dev/i2c-1", 0x20, "ptz_irq", 32, 16);
  ptz_port_config(port_, record);
  ptz_port_config_free(record);
  EXPECT_NE(script_.held_config, held);
  EXPECT_STREQ(script_.held_config->i2c.device, "/dev/i2c-1");
  EXPECT_STREQ(script_.held_config->i2c.irq_pin, "ptz_irq");
  EXPECT_EQ(script_.held_config->i2c.read_size, 16u);
}

// ------------------------------------------------------------------------
// Callback data and its destroy notify

struct Registration {
  int calls = 0;
  int destroyed = 0;
};

void count_call(PTZPort *, gpointer user_data)
{
  static_cast<Registration *>(user_data)->calls++;
}

void count_destroy(gpointer user_data)
{
  static_cast<Registration *>(user_data)->destroyed++;
}

TEST_F(PortFunctions, DestroyNotifyRunsOnClearReplaceAndFinalize)
{
  struct Side {
    const char *name;
    void (*set)(PTZPort *, PTZPortCallback, gpointer, GDestroyNotify);
    void (*clear)(PTZPort *);
    void (*notify)(PTZPort *);
  };
  const Side sides[] = {
      {"open", ptz_port_set_open_callback, ptz_port_clear_open_callback, ptz_port_notify_opened},
      {"close", ptz_port_set_close_callback, ptz_port_clear_close_callback, ptz_port_notify_closed},
  };
  for (const Side &side : sides) {
    PTZPort *port = ptz_port_dummy_new();
    Registration first, second, third;

    side.set(port, count_call, &first, count_destroy);
    side.notify(port);
    EXPECT_EQ(first.calls, 1) << side.name;
    EXPECT_EQ(first.destroyed, 0) << side.name;

    side.set(port, count_call, &second, count_destroy); // replace
    EXPECT_EQ(first.destroyed, 1) << side.name;
    side.notify(port);
    EXPECT_EQ(first.calls, 1) << side.name;
    EXPECT_EQ(second.calls, 1) << side.name;

    side.clear(port);
    EXPECT_EQ(second.destroyed, 1) << side.name;
    side.notify(port);
    EXPECT_EQ(second.calls, 1) << side.name;

    side.set(port, count_call, &third, count_destroy);
    g_object_unref(port); // finalize
    EXPECT_EQ(third.destroyed, 1) << side.name;
    EXPECT_EQ(first.destroyed + second.destroyed + third.destroyed, 3) << side.name;
  }
}

TEST_F(PortFunctions, CallbackWithoutDestroyNotifyStaysTheCallersData)
{
  Registration data;
  ptz_port_set_open_callback(port_, count_call, &data, nullptr);
  EXPECT_EQ(port_->open_callback_data, &data);
  ptz_port_notify_opened(port_);
  ptz_port_clear_open_callback(port_);
  EXPECT_EQ(data.calls, 1);
  EXPECT_EQ(port_->open_callback, nullptr);
}

} // namespace
