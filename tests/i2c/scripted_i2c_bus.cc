/*
 * Stands in for two I2C calls by copying the real seam table, replacing their entries and
 * installing the copy. The static callbacks get no object argument, so they find the instance
 * through active_bus, which has to be set whenever the table is installed. Tests script replies
 * and errors beforehand; each callback applies them and records the call under the mutex. The two
 * functions at the end build reply frames with a checksum computed apart from the port.
 */
#include "scripted_i2c_bus.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace gyrant_test {

namespace {

ScriptedI2cBus *active_bus = nullptr;

// Enough for the longest test without growing while a transfer is served.
constexpr size_t kReservedTransfers = 4096;

} // namespace

std::vector<uint8_t> BusMessage::written() const
{
  // A read message yields zeros here, since its length is recorded but its bytes are not.
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min<size_t>(length, bytes.size()));
}

ScriptedI2cBus::ScriptedI2cBus()
{
  // The throw comes before anything is installed, so the first instance keeps serving.
  if (active_bus != nullptr)
    throw std::logic_error("one ScriptedI2cBus at a time");
  transfers_.reserve(kReservedTransfers);
  slave_force_calls_.reserve(kReservedTransfers);
  table_ = *gyrant_os_seam_real();
  table_.i2c_slave_force = &ScriptedI2cBus::on_slave_force;
  table_.i2c_rdwr = &ScriptedI2cBus::on_rdwr;
  active_bus = this;
  gyrant_os_seam_set(&table_);
}

ScriptedI2cBus::~ScriptedI2cBus()
{
  // This reverses the constructor's order, because the callbacks use active_bus without a null
  // check.
  gyrant_os_seam_set(nullptr);
  active_bus = nullptr;
}

void ScriptedI2cBus::respond(const std::vector<uint8_t> &bytes)
{
  std::lock_guard<std::mutex> guard(mutex_);
  response_length_ = std::min(bytes.size(), response_.size());
  std::copy_n(bytes.begin(), response_length_, response_.begin());
}

void ScriptedI2cBus::fail_next(int count, int error)
{
  std::lock_guard<std::mutex> guard(mutex_);
  fail_count_ = count;
  fail_error_ = error;
}

void ScriptedI2cBus::fail_always(int error)
{
  std::lock_guard<std::mutex> guard(mutex_);
  always_error_ = error;
}

void ScriptedI2cBus::fail_slave_force(int error)
{
  std::lock_guard<std::mutex> guard(mutex_);
  slave_force_error_ = error;
}

void ScriptedI2cBus::on_transfer(std::function<void(size_t)> hook)
{
  std::lock_guard<std::mutex> guard(mutex_);
  hook_ = std::move(hook);
}

std::vector<BusTransfer> ScriptedI2cBus::transfers() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return transfers_;
}

size_t ScriptedI2cBus::transfer_count() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return transfers_.size();
}

std::vector<std::pair<int, unsigned long>> ScriptedI2cBus::slave_force_calls() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return slave_force_calls_;
}

void ScriptedI2cBus::clear()
{
  // Clearing keeps the reserved capacity, which the callbacks use as their limit. The scripted
  // response and errors stay in force.
  std::lock_guard<std::mutex> guard(mutex_);
  transfers_.clear();
  slave_force_calls_.clear();
}

int ScriptedI2cBus::on_slave_force(int fd, unsigned long address)
{
  ScriptedI2cBus *self = active_bus;
  std::lock_guard<std::mutex> guard(self->mutex_);
  if (self->slave_force_calls_.size() < self->slave_force_calls_.capacity())
    self->slave_force_calls_.emplace_back(fd, address);
  if (self->slave_force_error_ != 0) {
    errno = self->slave_force_error_;
    return -1;
  }
  return 0;
}

int ScriptedI2cBus::on_rdwr(int fd, struct i2c_rdwr_ioctl_data *transfer)
{
  ScriptedI2cBus *self = active_bus;
  size_t index = 0;
  int result = 0;
  int error = 0;
  {
    std::lock_guard<std::mutex> guard(self->mutex_);
    // A pending fail_next count wins over fail_always: after fail_next(1, EIO) and
    // fail_always(ENXIO), the first transfer gets EIO and later ones ENXIO.
    if (self->fail_count_ > 0) {
      self->fail_count_--;
      error = self->fail_error_;
    } else if (self->always_error_ != 0) {
      error = self->always_error_;
    }

    BusTransfer record;
    record.at = std::chrono::steady_clock::now();
    record.fd = fd;
    record.count = transfer->nmsgs;
    record.failed = error != 0;
    for (uint32_t i = 0; i < transfer->nmsgs; i++) {
      i2c_msg &message = transfer->msgs[i];
      if (i < record.messages.size()) {
        BusMessage &kept = record.messages[i];
        kept.address = message.addr;
        kept.flags = message.flags;
        kept.length = message.len;
        if ((message.flags & I2C_M_RD) == 0)
          std::memcpy(kept.bytes.data(), message.buf, std::min<size_t>(message.len, kept.bytes.size()));
      }
      if (error == 0 && (message.flags & I2C_M_RD) != 0)
        std::memcpy(message.buf, self->response_.data(), std::min<size_t>(message.len, self->response_length_));
    }
    // When the record is full the transfer is still served but not stored, and the index stays at
    // the capacity.
    index = self->transfers_.size();
    if (self->transfers_.size() < self->transfers_.capacity())
      self->transfers_.push_back(record);
    result = error != 0 ? -1 : static_cast<int>(transfer->nmsgs);
  }
  if (self->hook_)
    self->hook_(index);
  // Set after the hook, whose own calls may change errno.
  errno = error;
  return result;
}

uint8_t reference_crc8(const uint8_t *data, size_t length)
{
  unsigned crc = 0;
  for (size_t i = 0; i < length; i++) {
    // For the single byte 0x01 the register stays 0 until the last bit, which brings in the
    // polynomial and gives 0x07.
    for (int bit = 7; bit >= 0; bit--) {
      const unsigned in = (data[i] >> bit) & 1u;
      const unsigned top = (crc >> 7) & 1u;
      crc = (crc << 1) & 0xFFu;
      if ((top ^ in) != 0)
        crc ^= 0x07u;
    }
  }
  return static_cast<uint8_t>(crc);
}

std::vector<uint8_t> response_frame(const std::vector<uint8_t> &payload, size_t read_size)
{
  std::vector<uint8_t> frame(payload);
  // Resizing first puts the padding under the CRC, and cuts a payload longer than read_size.
  frame.resize(read_size, 0);
  frame.push_back(reference_crc8(frame.data(), read_size));
  return frame;
}

} // namespace gyrant_test
