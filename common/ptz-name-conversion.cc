// D-Bus property names (CamelCase) to GObject property names (lower case
// with underscores).

#include <gyrant-ports/ptz-common.h>

#include <cstring>

namespace {

// A capital starts a word after a lower-case letter or digit, and, inside a
// run of capitals, when a lower-case letter follows it: the run "RTSPort"
// reads as "RTS" and "Port".
bool starts_word(const gchar *name, gsize position)
{
  if (position == 0)
    return false;
  const gchar previous = name[position - 1];
  if (g_ascii_islower(previous) || g_ascii_isdigit(previous))
    return true;
  return g_ascii_isupper(previous) && g_ascii_islower(name[position + 1]);
}

} // namespace

extern "C" gchar *CamelCase2uscore(const gchar *name)
{
  g_return_val_if_fail(name != NULL, NULL);

  GString *result = g_string_sized_new(std::strlen(name) + 8);
  for (gsize position = 0; name[position] != '\0'; position++) {
    const gchar c = name[position];
    if (g_ascii_isupper(c)) {
      if (starts_word(name, position))
        g_string_append_c(result, '_');
      g_string_append_c(result, g_ascii_tolower(c));
    } else {
      g_string_append_c(result, c);
    }
  }
  return g_string_free(result, FALSE);
}
