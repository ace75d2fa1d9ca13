/*
 * Reads typed values from one group of a key file. A bad value is logged and clears ok_, while the
 * caller's variable keeps what it held, so defaults survive and reading can go on to find further
 * errors. An absent key is an error only through require().
 */
#include "pmd-key-reader.h"

#include <gyrant-log.h>

#include <stdarg.h>

void PmdKeyReader::fail(const char *key, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  g_autofree gchar *reason = g_strdup_vprintf(format, args);
  va_end(args);
  // A null key reports a problem of the group as a whole.
  if (key != nullptr)
    gyrant_log(LOG_ERR, "%s: %s: [%s] %s: %s", "pmd_config_parse", name_, group_, key, reason);
  else
    gyrant_log(LOG_ERR, "%s: %s: [%s] %s", "pmd_config_parse", name_, group_, reason);
  ok_ = false;
}

bool PmdKeyReader::has(const char *key) const
{
  return g_key_file_has_key(file_, group_, key, nullptr);
}

bool PmdKeyReader::require(const char *key)
{
  if (has(key))
    return true;
  fail(key, "missing");
  return false;
}

void PmdKeyReader::read_string(const char *key, std::string *value)
{
  if (!has(key))
    return;
  g_autofree gchar *text = g_key_file_get_string(file_, group_, key, nullptr);
  if (text == nullptr || *text == '\0') {
    fail(key, "empty value");
    return;
  }
  *value = text;
}

void PmdKeyReader::read_path(const char *key, std::string *value)
{
  std::string path;
  read_string(key, &path);
  // Empty means absent or already reported by read_string(), so nothing is logged twice.
  if (path.empty())
    return;
  if (!g_path_is_absolute(path.c_str())) {
    fail(key, "\"%s\" is not an absolute path", path.c_str());
    return;
  }
  *value = path;
}

void PmdKeyReader::read_bool(const char *key, bool *value)
{
  if (!has(key))
    return;
  g_autoptr(GError) error = nullptr;
  gboolean parsed = g_key_file_get_boolean(file_, group_, key, &error);
  // The error has to be checked, since a failed parse returns FALSE just like a valid "false".
  if (error != nullptr) {
    fail(key, "not a boolean (true or false)");
    return;
  }
  *value = parsed;
}

void PmdKeyReader::read_uint(const char *key, guint64 max, guint64 *value)
{
  if (!has(key))
    return;
  g_autofree gchar *raw = g_key_file_get_string(file_, group_, key, nullptr);
  const char *text = raw != nullptr ? raw : "";
  guint base = 10;
  // "0x1F" is parsed as "1F" in base 16, giving 31; "010" is decimal 10, and a bare "0x" is
  // rejected as empty.
  if (g_str_has_prefix(text, "0x") || g_str_has_prefix(text, "0X")) {
    text += 2;
    base = 16;
  }
  guint64 parsed = 0;
  if (*text == '\0' || !g_ascii_string_to_unsigned(text, base, 0, max, &parsed, nullptr)) {
    fail(key, "\"%s\" is not a number from 0 to %" G_GUINT64_FORMAT, raw != nullptr ? raw : "", max);
    return;
  }
  *value = parsed;
}
