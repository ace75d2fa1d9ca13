// What the I2C port tests share: a port on a scripted bus with a simulated
// interrupt line "gpio17" and a device node file under a temporary sysroot.
#pragma once

#include <gyrant-ports/ptz-port-i2c.h>
#include <ugpio/ugpio-sim.h>

#include "case_name.h"
#include "gyrant-owned.h"
#include "deadline.h"
#include "descriptor_count.h"
#include "log_capture.h"
#include "scripted_i2c_bus.h"
#include "sim_line.h"
#include "temp_sysroot.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <syslog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gyrant_test {

using I2cPortObject = gyrant::ObjectPtr<PTZPortI2c>;

constexpr guint32 kAddress = 0x20;
constexpr char kDevice[] = "/dev/i2c-1";

// Whether the thread tid sits in poll or ppoll now.
bool thread_in_poll(pid_t tid);

class I2cPortTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  PTZPort *base() const
  {
    return reinterpret_cast<PTZPort *>(port_.get());
  }
  PTZPortClass *klass() const
  {
    return PTZ_PORT_GET_CLASS(base());
  }

  // An I2C record with the device under the sysroot.
  void configure(const char *irq_pin = "17", guint32 max_write_size = 36, guint32 read_size = 16);
  gint open_port()
  {
    return klass()->open(base());
  }
  gint close_port()
  {
    return klass()->close(base());
  }
  void lock()
  {
    klass()->lock(base(), 1, nullptr, 0, nullptr);
  }
  gint write(const std::vector<uint8_t> &data)
  {
    return klass()->write(base(), data.data(), data.size(), nullptr, 0);
  }
  gint read(guint8 *buffer, guint length, gint timeout_ms)
  {
    return klass()->read(base(), buffer, length, nullptr, timeout_ms);
  }
  // Configured, open and locked, with the line at level.
  void ready(int level = 0, guint32 max_write_size = 36, guint32 read_size = 16);

  TempSysroot root_;
  LogCapture logs_;
  ScriptedI2cBus bus_;
  SimLine line_;
  I2cPortObject port_;
};

} // namespace gyrant_test
