#include "gyrant-sysroot.h"

#include <cstdlib>

extern "C" const char *gyrant_sysroot(void)
{
  const char *root = std::getenv("GYRANT_SYSROOT");
  return root != nullptr ? root : "";
}

extern "C" gchar *gyrant_sysroot_path(const char *path)
{
  return g_strconcat(gyrant_sysroot(), path, nullptr);
}
