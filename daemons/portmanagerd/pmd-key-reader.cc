#include "pmd-key-reader.h"

#include <gyrant-log.h>

#include <stdarg.h>

#include <string>

namespace {

// The value as a log line can carry it: control characters escaped, UTF-8
// kept as it is.
std::string quoted(const char *text)
{
  static const std::string high_bytes = [] {
    std::string bytes;
    for (int byte = 0x80; byte <= 0xff; byte++)
      bytes += static_cast<char>(byte);
    return bytes;
  }();
  g_autofree gchar *escaped = g_strescape(text, high_bytes.c_str());
  return std::string("\"") + escaped + "\"";
}

} // namespace

std::string pmd_key_rule(const PmdKeySpec &key)
{
  if (key.rule != nullptr)
    return key.rule;
  switch (key.value) {
  case PmdValue::Text:
    if (key.max == 0)
      return "a text";
    return "a text of at most " + std::to_string(key.max) + " characters";
  case PmdValue::Path:
    return "an absolute path";
  case PmdValue::Bool:
    return "true or false";
  case PmdValue::Number:
    return "a number from " + std::to_string(key.min) + " to " + std::to_string(key.max);
  }
  return "";
}

void PmdProblems::report(const char *format, ...)
{
  count_++;
  if (count_ > kPmdReportedProblems)
    return;
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  gyrant_log(LOG_ERR, "%s: %s: %s", "pmd_config_parse", name_, text);
}

void PmdProblems::finish()
{
  if (finished_ || count_ <= kPmdReportedProblems)
    return;
  finished_ = true;
  gyrant_log(LOG_ERR, "%s: %s: %u problems in all, only the first %u logged", "pmd_config_parse", name_, count_,
             kPmdReportedProblems);
}

void PmdKeyReader::fail(const char *key, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  g_autofree gchar *reason = g_strdup_vprintf(format, args);
  va_end(args);
  if (key != nullptr)
    problems_.report("[%s] %s: %s", group_, key, reason);
  else
    problems_.report("[%s] %s", group_, reason);
  ok_ = false;
}

bool PmdKeyReader::has(const char *key) const
{
  return g_key_file_has_key(file_, group_, key, nullptr);
}

bool PmdKeyReader::raw(const PmdKeySpec &key, gchar **text)
{
  *text = nullptr;
  if (!has(key.name)) {
    if (key.required())
      fail(key.name, "missing (required: %s)", pmd_key_rule(key).c_str());
    return false;
  }
  // The key file hands out a value only when it is UTF-8.
  *text = g_key_file_get_value(file_, group_, key.name, nullptr);
  if (*text == nullptr || !g_utf8_validate(*text, -1, nullptr)) {
    g_clear_pointer(text, g_free);
    fail(key.name, "the value is not UTF-8");
    return false;
  }
  g_free(*text);
  // Escapes (\s, \t, ...) resolved as the key file defines them.
  g_autoptr(GError) error = nullptr;
  *text = g_key_file_get_string(file_, group_, key.name, &error);
  if (*text == nullptr) {
    fail(key.name, "%s", error->message);
    return false;
  }
  return true;
}

void PmdKeyReader::read(const PmdKeySpec &key, std::string *value)
{
  g_autofree gchar *text = nullptr;
  if (!raw(key, &text))
    return;
  if (*text == '\0') {
    fail(key.name, "empty value (takes %s)", pmd_key_rule(key).c_str());
    return;
  }
  bool valid = true;
  if (key.value == PmdValue::Path)
    valid = g_path_is_absolute(text);
  else if (key.max > 0)
    valid = static_cast<guint64>(g_utf8_strlen(text, -1)) <= key.max;
  if (!valid) {
    fail(key.name, "%s is not %s", quoted(text).c_str(), pmd_key_rule(key).c_str());
    return;
  }
  *value = text;
}

void PmdKeyReader::read(const PmdKeySpec &key, bool *value)
{
  g_autofree gchar *text = nullptr;
  if (!raw(key, &text))
    return;
  g_autoptr(GError) error = nullptr;
  gboolean parsed = g_key_file_get_boolean(file_, group_, key.name, &error);
  if (error != nullptr) {
    fail(key.name, "%s is not %s", quoted(text).c_str(), pmd_key_rule(key).c_str());
    return;
  }
  *value = parsed;
}

void PmdKeyReader::read_number(const PmdKeySpec &key, guint64 *value)
{
  g_autofree gchar *text = nullptr;
  if (!raw(key, &text))
    return;
  const char *digits = text;
  guint base = 10;
  if (g_str_has_prefix(digits, "0x") || g_str_has_prefix(digits, "0X")) {
    digits += 2;
    base = 16;
  }
  guint64 parsed = 0;
  if (*digits == '\0' || !g_ascii_string_to_unsigned(digits, base, key.min, key.max, &parsed, nullptr)) {
    fail(key.name, "%s is not %s", quoted(text).c_str(), pmd_key_rule(key).c_str());
    return;
  }
  *value = parsed;
}
