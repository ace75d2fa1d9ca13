// Any bytes as the serial configuration file.
//
// The hardware table is loaded once per process and never freed, so this
// target builds the loader's source into itself and owns that copy of the
// table: it forgets the table between inputs, which the library never does.
#include "ptz-port-serial-private.h"

#include "fuzz_support.h"
#include "gyrant-sysroot.h"

using namespace gyrant_fuzz;

namespace {

void forget_table()
{
  for (gint i = 0; serial_port_conf != nullptr && i < serial_ports; i++) {
    if (serial_port_conf[i] != nullptr)
      g_free(serial_port_conf[i]->device);
    g_free(serial_port_conf[i]);
  }
  g_clear_pointer(&serial_port_conf, g_free);
  serial_ports = -1;
}

bool is_boolean(gboolean value)
{
  return value == TRUE || value == FALSE;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  TempRoot::instance().make_dir("/usr/share/serial");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  TempRoot::instance().write_file(GYRANT_PATH_SERIAL_CONF, data, size);
  ptz_port_serial_load_conf();

  const gint count = ptz_port_serial_conf_count();
  GYRANT_FUZZ_CHECK(count >= -1);
  GYRANT_FUZZ_CHECK(count == -1 ? serial_port_conf == nullptr : serial_port_conf != nullptr);
  for (gint i = 0; i < count; i++) {
    const PTZPortSerialConf *conf = ptz_port_serial_conf_get(i);
    if (conf == nullptr)
      continue;
    GYRANT_FUZZ_CHECK(is_boolean(conf->rs232) && is_boolean(conf->rs485_2w) && is_boolean(conf->rs485_4w) &&
                      is_boolean(conf->rs422) && is_boolean(conf->rts_cts) && is_boolean(conf->xonxoff) &&
                      is_boolean(conf->rs485_bias) && is_boolean(conf->rs485_termination) &&
                      is_boolean(conf->rs485_rts_active_high));
  }
  GYRANT_FUZZ_CHECK(ptz_port_serial_conf_get(-1) == nullptr && ptz_port_serial_conf_get(count) == nullptr);

  forget_table();
  return 0;
}
