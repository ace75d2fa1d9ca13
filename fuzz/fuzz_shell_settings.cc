// Any bytes as the shell-style settings file, read as the serial port
// reads it at construction.
#include <gyrant-ports/ptz-common.h>

#include "fuzz_support.h"
#include "gyrant-sysroot.h"

#include <cstring>

using namespace gyrant_fuzz;

namespace {

constexpr const char *string_keys[] = {"SERIAL%d_MODE"};
constexpr const char *boolean_keys[] = {"SERIAL%d_TERMINATION", "SERIAL%d_BIAS"};
constexpr gint indexes[] = {0, 1};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  TempRoot::instance().make_dir("/etc/ptz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  TempRoot::instance().write_file(GYRANT_PATH_SHELL_SETTINGS, data, size);
  for (const gint index : indexes) {
    for (const char *key : string_keys) {
      g_autofree gchar *value = ptz_settings_shell_get_string(key, index);
      // A value lies within one line.
      if (value != nullptr)
        GYRANT_FUZZ_CHECK(std::strchr(value, '\n') == nullptr);
    }
    for (const char *key : boolean_keys) {
      gboolean value = 2;
      const gboolean found = ptz_settings_shell_get_boolean(&value, key, index);
      // Nothing found leaves the value as it was.
      GYRANT_FUZZ_CHECK(found ? (value == TRUE || value == FALSE) : value == 2);
    }
  }
  return 0;
}
