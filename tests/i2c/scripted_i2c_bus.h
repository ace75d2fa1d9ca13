// A scripted i2c-dev bus: installed for the life of the object, it takes the
// place of the I2C_SLAVE_FORCE and I2C_RDWR calls of the operating-system
// seam, records every transfer with the bytes of its write messages and the
// time it was made, fills read messages with a scripted response, and can
// make calls fail. It allocates nothing while it serves a transfer. One
// instance at a time.
#pragma once

#include <gyrant-os-seam.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace gyrant_test {

struct BusMessage {
  uint16_t address = 0;
  uint16_t flags = 0;
  uint16_t length = 0;
  std::array<uint8_t, 300> bytes{}; // a write message's bytes (the first 300)

  std::vector<uint8_t> written() const;
};

struct BusTransfer {
  std::chrono::steady_clock::time_point at;
  int fd = -1;
  uint32_t count = 0;
  std::array<BusMessage, 2> messages{}; // the first two
  bool failed = false;
};

class ScriptedI2cBus {
public:
  ScriptedI2cBus();
  ~ScriptedI2cBus();
  ScriptedI2cBus(const ScriptedI2cBus &) = delete;
  ScriptedI2cBus &operator=(const ScriptedI2cBus &) = delete;

  // The bytes that every read message receives from now on (its first
  // bytes; the rest of the message is left as it was).
  void respond(const std::vector<uint8_t> &bytes);
  // The next `count` transfers fail with errno error.
  void fail_next(int count, int error);
  // Every transfer fails with errno error (0 ends that).
  void fail_always(int error);
  // I2C_SLAVE_FORCE answers: 0, or -1 with this errno when not 0.
  void fail_slave_force(int error);
  // Called after each transfer is recorded, with its index, outside the
  // bus's lock (so it may drive the port).
  void on_transfer(std::function<void(size_t)> hook);

  std::vector<BusTransfer> transfers() const;
  size_t transfer_count() const;
  // (descriptor, address) of every I2C_SLAVE_FORCE.
  std::vector<std::pair<int, unsigned long>> slave_force_calls() const;
  void clear();

private:
  static int on_slave_force(int fd, unsigned long address);
  static int on_rdwr(int fd, struct i2c_rdwr_ioctl_data *transfer);

  GyrantOsSeam table_;
  mutable std::mutex mutex_;
  std::vector<BusTransfer> transfers_;
  std::vector<std::pair<int, unsigned long>> slave_force_calls_;
  std::array<uint8_t, 300> response_{};
  size_t response_length_ = 0;
  int fail_count_ = 0;
  int fail_error_ = 0;
  int always_error_ = 0;
  int slave_force_error_ = 0;
  std::function<void(size_t)> hook_;
};

// CRC-8 with polynomial 0x07, from 0, most significant bit first, written
// here from the definition (check value 0xF4 over "123456789").
uint8_t reference_crc8(const uint8_t *data, size_t length);

// A response frame: payload padded with zero bytes to read_size, then its CRC.
std::vector<uint8_t> response_frame(const std::vector<uint8_t> &payload, size_t read_size);

} // namespace gyrant_test
