// Any bytes as the serial configuration file.
//
// The library loads its hardware table once per process and never frees it;
// this target forgets the table between inputs.
#include "ptz-port-serial-private.h"

#include "fuzz_support.h"
#include "gyrant-sysroot.h"

using namespace gyrant_fuzz;

namespace {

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

  ptz_port_serial_conf_forget();
  return 0;
}
