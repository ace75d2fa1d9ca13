// The device side of one index and whose answer a device byte is: the
// sender whose bytes the device took last. A pseudo-terminal is the device;
// the test holds its master and drives the device's calls itself, running
// the main context only where it says so.

#include "pmd-device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "deadline.h"
#include "gyrant-owned.h"
#include "pty_pair.h"

namespace {

constexpr int kTimeoutMs = 10000;
constexpr guint kFirst = 1;
constexpr guint kSecond = 2;

class PmdDeviceAnswers : public ::testing::Test {
protected:
  PmdDeviceAnswers()
  {
    settings_.index = 0;
    settings_.kind = PmdPortKind::Pty;
    settings_.device = pty_->slave_path();
  }

  void open_device()
  {
    device_ = std::make_unique<PmdDevice>(
        settings_, pmd_kind(PmdPortKind::Pty),
        [this](const guint8 *bytes, gsize length) {
          received_.emplace_back(device_->last_writer(), std::string(bytes, bytes + length));
        },
        [] {});
    ASSERT_TRUE(device_->make_port());
    device_->open();
    ASSERT_TRUE(device_->is_open());
  }

  void queue(const std::string &bytes, guint sender)
  {
    ASSERT_TRUE(device_->queue(reinterpret_cast<const guint8 *>(bytes.data()), bytes.size(), 0, sender));
  }

  // The device's answer, written by the test and ready to be read on the
  // device's side, which the main context has not been run to read.
  void answer_waiting(const std::string &bytes)
  {
    pty_->write_to_slave(bytes);
    // The terminal hands bytes to its reading side on its own time; another
    // opener of the line sees when they are there.
    gyrant::OwnedFd watcher(::open(pty_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(gyrant_test::poll_until(watcher.get(), POLLIN, gyrant_test::deadline_in(kTimeoutMs)));
  }

  PmdPortSettings settings_;
  std::unique_ptr<gyrant_test::PtyPair> pty_ = std::make_unique<gyrant_test::PtyPair>();
  std::unique_ptr<PmdDevice> device_;
  std::vector<std::pair<guint, std::string>> received_;
};

TEST_F(PmdDeviceAnswers, WhatTheDeviceSentBeforeAnotherSendersFirstByteIsTheEarlierSenders)
{
  open_device();
  EXPECT_EQ(device_->last_writer(), 0u) << "nothing taken yet";
  queue("q1", kFirst);
  EXPECT_EQ(pty_->read_from_slave(2, kTimeoutMs), "q1");
  EXPECT_EQ(device_->last_writer(), kFirst);

  answer_waiting("a1");
  queue("q2", kSecond);
  ASSERT_EQ(received_.size(), 1u) << "read before the second sender's bytes went out";
  EXPECT_EQ(received_[0], std::make_pair(kFirst, std::string("a1")));
  EXPECT_EQ(device_->last_writer(), kSecond);
  EXPECT_EQ(pty_->read_from_slave(2, kTimeoutMs), "q2");

  // More bytes of the same sender do not stop for a read.
  answer_waiting("a2");
  queue("q3", kSecond);
  EXPECT_EQ(received_.size(), 1u);
  EXPECT_EQ(pty_->read_from_slave(2, kTimeoutMs), "q3");
}

TEST_F(PmdDeviceAnswers, ADeviceThatFailedOwesNobodyAnAnswer)
{
  open_device();
  queue("q1", kFirst);
  EXPECT_EQ(pty_->read_from_slave(2, kTimeoutMs), "q1");
  EXPECT_EQ(device_->last_writer(), kFirst);
  pty_.reset();
  EXPECT_TRUE(gyrant_test::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    return !device_->is_open();
  })) << "the hang-up was seen";
  EXPECT_EQ(device_->last_writer(), 0u);
}

} // namespace
