// The port base class and the dummy port.

#include <gyrant-ports/ptz-port.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct CallbackRecord {
  int calls = 0;
  PTZPort *port = nullptr;
  gpointer data = nullptr;
};

// Stores user_data as well as using it, so a test can check that the pointer given at registration
// came back.
void record_callback(PTZPort *port, gpointer user_data)
{
  auto *record = static_cast<CallbackRecord *>(user_data);
  record->calls++;
  record->port = port;
  record->data = user_data;
}

// Gives each test one plain base port and one dummy port, both fresh, so that inherited behaviour
// can be checked on either and overrides on the dummy.
class PortBase : public ::testing::Test {
protected:
  void SetUp() override
  {
    base_ = PTZ_PORT(g_object_new(PTZ_TYPE_PORT, nullptr));
    dummy_ = ptz_port_dummy_new();
  }
  void TearDown() override
  {
    g_object_unref(base_);
    g_object_unref(dummy_);
  }
  // Looks up the class from the instance, so the same call reaches the base functions for base_
  // and any overrides for dummy_. The port still has to be passed as the first argument.
  PTZPortClass *klass(PTZPort *port)
  {
    return PTZ_PORT_GET_CLASS(port);
  }

  PTZPort *base_ = nullptr;
  PTZPort *dummy_ = nullptr;
};

TEST_F(PortBase, FreshPortsStartClosedUnlockedWithoutCallbacks)
{
  for (PTZPort *port : {base_, dummy_}) {
    EXPECT_EQ(port->fd, -1);
    EXPECT_FALSE(port->locked);
    EXPECT_EQ(port->port_status, 0u);
    EXPECT_EQ(port->lock_type, 0u);
    EXPECT_EQ(port->reserved_flag, 1);
    EXPECT_EQ(port->param_group, nullptr);
    EXPECT_EQ(port->open_callback, nullptr);
    EXPECT_EQ(port->close_callback, nullptr);
  }
}

TEST_F(PortBase, TypesAreNamedAndDerived)
{
  EXPECT_STREQ(g_type_name(PTZ_TYPE_PORT), "PTZPort");
  EXPECT_EQ(g_type_parent(PTZ_TYPE_PORT), G_TYPE_OBJECT);
  EXPECT_FALSE(G_TYPE_IS_ABSTRACT(PTZ_TYPE_PORT));
  EXPECT_STREQ(g_type_name(PTZ_TYPE_PORT_DUMMY), "PTZPortDummy");
  EXPECT_EQ(g_type_parent(PTZ_TYPE_PORT_DUMMY), PTZ_TYPE_PORT);
  EXPECT_TRUE(PTZ_IS_PORT(dummy_));
}

// The base has no transfer functions, so calling open, read, write or close through its class
// would jump to a null pointer. Tests that transfer use the dummy for this reason.
TEST_F(PortBase, BaseLeavesTransferSlotsEmptyAndSparesUnfilled)
{
  PTZPortClass *c = klass(base_);
  EXPECT_EQ(c->open, nullptr);
  EXPECT_EQ(c->close, nullptr);
  EXPECT_EQ(c->read, nullptr);
  EXPECT_EQ(c->write, nullptr);
  // A GObject subclass starts with a copy of its parent's class structure, so checking the dummy
  // too shows that it does not fill these slots itself.
  for (PTZPort *port : {base_, dummy_}) {
    EXPECT_EQ(klass(port)->spare_slot_14, nullptr);
    EXPECT_EQ(klass(port)->spare_slot_17, nullptr);
    EXPECT_EQ(klass(port)->spare_slot_20, nullptr);
  }
}

TEST_F(PortBase, LockRecordsTypeAndUnlockKeepsIt)
{
  // A non-zero start value makes a write visible: had lock stored a count of 0 here, the 7 would
  // be gone.
  guint received = 7;
  guint8 data[4] = {1, 2, 3, 4};
  EXPECT_TRUE(klass(base_)->lock(base_, 2, data, sizeof data, &received));
  EXPECT_TRUE(base_->locked);
  EXPECT_EQ(klass(base_)->get_lock_type(base_), 2u);
  EXPECT_EQ(received, 7u) << "the base lock ignores the buffer arguments";
  klass(base_)->unlock(base_);
  EXPECT_FALSE(base_->locked);
  // The type stays 2 after unlocking, so get_lock_type cannot tell whether the port is held; the
  // locked field does that.
  EXPECT_EQ(klass(base_)->get_lock_type(base_), 2u);
}

TEST_F(PortBase, StatusAndGapTimeDefaults)
{
  klass(dummy_)->set_port_status(dummy_, 5);
  EXPECT_EQ(klass(dummy_)->get_port_status(dummy_), 5u);
  EXPECT_EQ(dummy_->port_status, 5u);
  EXPECT_TRUE(klass(dummy_)->send_gap_time(dummy_, 40));
  PTZPortConfig config = {};
  config.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  klass(dummy_)->config(dummy_, &config);
  // Still -1 after a serial configuration, which shows that config on the dummy opens no
  // descriptor.
  EXPECT_EQ(dummy_->fd, -1);
}

// Runs the same sequence for the open and the close side: notify with nothing set, then with a
// callback set, then after clearing it.
TEST_F(PortBase, OpenAndCloseCallbacksRunOnlyWhileSet)
{
  for (bool open_side : {true, false}) {
    CallbackRecord record;
    PTZPortClass *c = klass(dummy_);
    auto notify = open_side ? c->notify_opened : c->notify_closed;
    // The record is not registered yet, so what matters here is that notifying with a null
    // callback returns normally.
    notify(dummy_);
    EXPECT_EQ(record.calls, 0);

    (open_side ? c->set_open_callback : c->set_close_callback)(dummy_, record_callback, &record);
    notify(dummy_);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.port, dummy_);
    EXPECT_EQ(record.data, &record);

    (open_side ? c->clear_open_callback : c->clear_close_callback)(dummy_);
    notify(dummy_);
    EXPECT_EQ(record.calls, 1);
    // Clearing must drop the data pointer too, since the record it pointed to dies at the end of
    // this loop pass.
    EXPECT_EQ(open_side ? dummy_->open_callback_data : dummy_->close_callback_data, nullptr);
  }
}

TEST_F(PortBase, OpenAndCloseCallbacksAreIndependent)
{
  CallbackRecord opened, closed;
  klass(dummy_)->set_open_callback(dummy_, record_callback, &opened);
  klass(dummy_)->set_close_callback(dummy_, record_callback, &closed);
  klass(dummy_)->notify_closed(dummy_);
  EXPECT_EQ(opened.calls, 0);
  EXPECT_EQ(closed.calls, 1);
}

// The dummy reports full success for transfers that move no data. Success is 1 for open but 0 for
// close, so the two results cannot be tested alike.
TEST_F(PortBase, DummySucceedsWithoutTouchingAnything)
{
  PTZPortClass *c = klass(dummy_);
  EXPECT_EQ(c->open(dummy_), 1);
  EXPECT_EQ(dummy_->fd, -1);
  // The pattern of nines exposes any store by read: it claims all 10 bytes, yet each must still be
  // 9. The write then claims the 4 bytes asked for, not the buffer's 10.
  guint8 buffer[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(c->read(dummy_, buffer, sizeof buffer, nullptr, 100), 10);
  for (guint8 byte : buffer)
    EXPECT_EQ(byte, 9);
  EXPECT_EQ(c->write(dummy_, buffer, 4, nullptr, 100), 4);
  EXPECT_EQ(c->close(dummy_), 0);
}

void mark_finalized(gpointer data, GObject *)
{
  *static_cast<bool *>(data) = true;
}

TEST_F(PortBase, FinalizeChainsUpWithAndWithoutParamGroup)
{
  // The name string is freed by finalize (the sanitizer build reports a
  // leak otherwise); the weak reference shows the chain reached GObject.
  for (bool named : {true, false}) {
    PTZPort *port = ptz_port_dummy_new();
    // The string must come from g_strdup because the port takes it over. The second pass leaves
    // param_group null, so finalize is also run with nothing to free.
    if (named)
      port->param_group = g_strdup("Serial.Ser0");
    bool finalized = false;
    g_object_weak_ref(G_OBJECT(port), mark_finalized, &finalized);
    // This is the only reference, so the port is destroyed inside the call and the flag is already
    // set when the next line reads it.
    g_object_unref(port);
    EXPECT_TRUE(finalized);
  }
}

// Eight threads ask for the base type and eight for the dummy type at once. The dummy needs its
// parent's type, so registration of the base can be reached by both routes at the same time.
TEST(PortTypes, ConcurrentFirstRegistrationGivesOneType)
{
  // Each test case runs in a fresh process, so these are the first calls.
  std::vector<GType> seen(16);
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it. Each thread writes its own
  // element of a vector that is not resized, so no lock is needed.
  for (size_t i = 0; i < seen.size(); i++)
    threads.emplace_back([&seen, i] { seen[i] = (i % 2) ? ptz_port_dummy_get_type() : ptz_port_get_type(); });
  // Joining first makes the threads' results visible here; only then may seen be read.
  for (auto &thread : threads)
    thread.join();
  for (size_t i = 0; i < seen.size(); i++)
    EXPECT_EQ(seen[i], (i % 2) ? ptz_port_dummy_get_type() : ptz_port_get_type());
  EXPECT_NE(ptz_port_get_type(), ptz_port_dummy_get_type());
}

} // namespace
