// i2c_probe: a host of the simulated I2C controller for the tests of
// `ptz-sim i2c -- COMMAND`, run as that command.
//
//   i2c_probe DEVICE ADDRESS READ_SIZE "FF 01 00 51 00 00 52" COUNT
//
// Binds ADDRESS with I2C_SLAVE_FORCE, writes the bytes in one write frame,
// then fetches responses until COUNT bytes of text have come, checking each
// response's CRC, and prints them as hex on standard output. Exit status 0,
// or 1 with a line on standard error for a failed step.

#include <i2c_controller.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "i2c_bus.h"

int main(int argc, char **argv)
{
  if (argc != 6) {
    std::fprintf(stderr, "usage: i2c_probe DEVICE ADDRESS READ_SIZE BYTES COUNT\n");
    return 2;
  }
  const guint8 address = static_cast<guint8>(std::strtoul(argv[2], nullptr, 0));
  const size_t read_size = std::strtoul(argv[3], nullptr, 0);
  const size_t count = std::strtoul(argv[5], nullptr, 0);
  try {
    i2c_test::Bus bus(argv[1]);
    if (bus.bind(address).rc != 0) {
      std::fprintf(stderr, "i2c_probe: I2C_SLAVE_FORCE failed\n");
      return 1;
    }
    i2c_test::Bus::Result written = bus.write(address, i2c_test::write_frame(address, i2c_test::hex(argv[4])));
    if (written.rc != 1) {
      std::fprintf(stderr, "i2c_probe: the write frame failed: %s\n", g_strerror(written.error));
      return 1;
    }
    std::vector<guint8> text;
    // No more fetches than bytes: every response with an answer carries one.
    for (size_t fetches = 0; text.size() < count && fetches < count; fetches++) {
      std::vector<guint8> frame;
      i2c_test::Bus::Result read = bus.read(address, i2c_test::read_request(address), read_size + 1, &frame);
      if (read.rc != 2) {
        std::fprintf(stderr, "i2c_probe: the read failed: %s\n", g_strerror(read.error));
        return 1;
      }
      if (frame[read_size] != ptz_sim::crc8_smbus(frame.data(), read_size)) {
        std::fprintf(stderr, "i2c_probe: CRC NOK in %s\n", i2c_test::hex_of(frame).c_str());
        return 1;
      }
      frame.pop_back();
      std::vector<guint8> piece = i2c_test::host_text(frame);
      piece.resize(std::min(piece.size(), count - text.size()));
      text.insert(text.end(), piece.begin(), piece.end());
    }
    std::printf("%s\n", i2c_test::hex_of(text).c_str());
  } catch (const std::exception &error) {
    std::fprintf(stderr, "i2c_probe: %s\n", error.what());
    return 1;
  }
  return 0;
}
