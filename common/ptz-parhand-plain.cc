// The parameter write with a ready name, for callers that cannot pass a
// variable argument list (language bindings among them).

#include <gyrant-ports/ptz-common.h>

extern "C" gint ptz_parhand_async_push_set_param_name(const gchar *value, const gchar *name)
{
  g_return_val_if_fail(name != NULL, -1);
  return ptz_parhand_async_push_set_param(value, "%s", name);
}
