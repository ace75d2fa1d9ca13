// Any bytes as the port manager daemon's configuration file.
#include "pmd-config.h"

#include "fuzz_support.h"

#include <string>

using namespace gyrant_fuzz;

namespace {

// The empty test has to come first, since front() on an empty string is undefined. "/dev/x"
// passes, "dev/x" and "" do not.
bool is_absolute(const std::string &path)
{
  return !path.empty() && path.front() == '/';
}

void check_port(const PmdPortSettings &port)
{
  GYRANT_FUZZ_CHECK(port.index >= 0 && port.index <= 255);
  GYRANT_FUZZ_CHECK(port.max_clients >= 1 && port.max_clients <= 256);
  GYRANT_FUZZ_CHECK(port.gap_time_ms <= port.max_gap_time_ms && port.max_gap_time_ms <= 60000);
  GYRANT_FUZZ_CHECK(port.lock_lease_ms <= 24u * 60u * 60u * 1000u);
  switch (port.kind) {
  case PmdPortKind::Dummy:
  case PmdPortKind::Echo:
    break;
  case PmdPortKind::Pty:
    GYRANT_FUZZ_CHECK(is_absolute(port.device));
    break;
  case PmdPortKind::Serial:
    GYRANT_FUZZ_CHECK(port.serial_index >= 0 && port.serial_index <= 255);
    break;
  case PmdPortKind::Coax:
    GYRANT_FUZZ_CHECK(port.coax_channel >= 0);
    break;
  case PmdPortKind::I2c:
    GYRANT_FUZZ_CHECK(is_absolute(port.i2c_device) && !port.irq_pin.empty());
    GYRANT_FUZZ_CHECK(g_utf8_strlen(port.irq_pin.c_str(), -1) <= 20);
    GYRANT_FUZZ_CHECK(port.i2c_address <= 0x7f);
    GYRANT_FUZZ_CHECK(port.max_write_size >= 5 && port.max_write_size <= 256);
    GYRANT_FUZZ_CHECK(port.read_size >= 1 && port.read_size <= 254);
    break;
  case PmdPortKind::Remote:
    GYRANT_FUZZ_CHECK(port.remote_channel >= 0);
    break;
  default:
    GYRANT_FUZZ_CHECK(false);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  PmdConfig config;
  config.ports.resize(1);
  // Index 1000 is a marker beyond the 255 that check_port accepts: it shows that a refused parse
  // left the entry alone, and an accepted parse that kept it would fail.
  config.ports[0].index = 1000;
  if (!pmd_config_parse(reinterpret_cast<const char *>(data), size, "fuzz.conf", &config)) {
    // A refused file leaves the caller's configuration as it was.
    GYRANT_FUZZ_CHECK(config.ports.size() == 1 && config.ports[0].index == 1000);
    return 0;
  }
  GYRANT_FUZZ_CHECK(!config.ports.empty());
  // The strict comparison of neighbours rules out duplicates as well as disorder: 0, 2, 5 passes,
  // while 2, 2 fails.
  for (size_t i = 0; i < config.ports.size(); i++) {
    check_port(config.ports[i]);
    // One entry per index, in order.
    if (i > 0)
      GYRANT_FUZZ_CHECK(config.ports[i - 1].index < config.ports[i].index);
  }
  return 0;
}
