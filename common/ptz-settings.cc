// Stored settings. The per-port settings are parameters of the parameter
// store ("Serial.Ser", 0, "BaudRate" reads root.Serial.Ser0.BaudRate), so
// what the ports write is what the next start reads. The shell-style
// settings come from a KEY=VALUE file that is parsed here as data and never
// handed to a shell.

#include <gyrant-ports/ptz-common.h>

#include "gyrant-sysroot.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct BooleanWord {
  const char *text;
  bool value;
};

constexpr BooleanWord boolean_words[] = {
    {"yes", true}, {"true", true}, {"1", true}, {"no", false}, {"false", false}, {"0", false},
};

std::optional<bool> parse_boolean(const char *text)
{
  for (const auto &word : boolean_words)
    if (g_ascii_strcasecmp(text, word.text) == 0)
      return word.value;
  return std::nullopt;
}

gchar *stored_setting(const gchar *group, gint index, const gchar *key)
{
  g_autofree gchar *name = g_strdup_printf("root.%s%d.%s", group, index, key);
  return ptz_parhand_get(name);
}

// ----------------------------------------------------------------------
// Shell-style settings file

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

bool is_name_start(char c)
{
  return g_ascii_isalpha(c) || c == '_';
}

bool is_name_char(char c)
{
  return g_ascii_isalnum(c) || c == '_';
}

struct Assignment {
  std::string_view key;
  std::string value;
};

// Reads one line the way a shell reads a plain assignment, quotes and
// backslashes included, but expands nothing: "$(cmd)", `cmd` and $VAR stay
// the literal text. A line that is not a single assignment (a command, an
// unquoted ; & | < or >, an unterminated quote, words after the value) gives
// nothing.
std::optional<Assignment> parse_assignment(std::string_view line)
{
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos)
    return std::nullopt;

  size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < line.size() && is_blank(line[at]))
      at++;
  };
  skip_blanks();
  constexpr std::string_view export_word = "export";
  if (line.substr(at, export_word.size()) == export_word && at + export_word.size() < line.size() &&
      is_blank(line[at + export_word.size()])) {
    at += export_word.size();
    skip_blanks();
  }

  if (at >= line.size() || !is_name_start(line[at]))
    return std::nullopt;
  const size_t key_start = at;
  while (at < line.size() && is_name_char(line[at]))
    at++;
  Assignment assignment{line.substr(key_start, at - key_start), {}};
  if (at >= line.size() || line[at] != '=')
    return std::nullopt;
  at++;

  std::string &value = assignment.value;
  while (at < line.size() && !is_blank(line[at])) {
    const char c = line[at++];
    if (c == '\'') {
      const size_t close = line.find('\'', at);
      if (close == std::string_view::npos)
        return std::nullopt;
      value.append(line.substr(at, close - at));
      at = close + 1;
    } else if (c == '"') {
      for (;;) {
        if (at >= line.size())
          return std::nullopt;
        const char inner = line[at++];
        if (inner == '"')
          break;
        // Inside double quotes a backslash only escapes these four.
        if (inner == '\\' && at < line.size() && std::string_view("$`\"\\").find(line[at]) != std::string_view::npos)
          value.push_back(line[at++]);
        else
          value.push_back(inner);
      }
    } else if (c == '\\') {
      if (at >= line.size())
        return std::nullopt;
      value.push_back(line[at++]);
    } else if (std::string_view(";&|<>").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      value.push_back(c);
    }
  }

  skip_blanks();
  if (at < line.size() && line[at] != '#')
    return std::nullopt;
  return assignment;
}

// The value of the last assignment of key in the file, or nothing.
std::optional<std::string> shell_setting(const std::string &key)
{
  g_autofree gchar *path = gyrant_sysroot_path(GYRANT_PATH_SHELL_SETTINGS);
  g_autofree gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &contents, &length, nullptr))
    return std::nullopt;

  std::optional<std::string> found;
  std::string_view rest(contents, length);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto assignment = parse_assignment(line);
    if (assignment.has_value() && assignment->key == key)
      found = std::move(assignment->value);
  }
  return found;
}

// The key patterns are our own constants, but a pattern with any other
// conversion would make the formatting read arguments that were never
// passed: only a single "%d" is accepted.
bool key_format_takes_one_index(const gchar *key_format)
{
  const gchar *conversion = std::strchr(key_format, '%');
  return conversion != nullptr && conversion[1] == 'd' && std::strchr(conversion + 2, '%') == nullptr;
}

std::optional<std::string> shell_setting_for(const gchar *key_format, gint index)
{
  g_autofree gchar *key = g_strdup_printf(key_format, index);
  return shell_setting(key);
}

} // namespace

extern "C" gboolean ptz_settings_get_int(const gchar *group, gint index, const gchar *key, gint *value)
{
  g_return_val_if_fail(group != NULL, FALSE);
  g_return_val_if_fail(key != NULL, FALSE);
  g_return_val_if_fail(value != NULL, FALSE);

  g_autofree gchar *text = stored_setting(group, index, key);
  gint64 number = 0;
  if (text == nullptr || !g_ascii_string_to_signed(g_strstrip(text), 10, G_MININT, G_MAXINT, &number, nullptr))
    return FALSE;
  *value = static_cast<gint>(number);
  return TRUE;
}

extern "C" gboolean ptz_settings_get_boolean(const gchar *group, gint index, const gchar *key, gboolean *value)
{
  g_return_val_if_fail(group != NULL, FALSE);
  g_return_val_if_fail(key != NULL, FALSE);
  g_return_val_if_fail(value != NULL, FALSE);

  g_autofree gchar *text = stored_setting(group, index, key);
  if (text == nullptr)
    return FALSE;
  const auto parsed = parse_boolean(g_strstrip(text));
  if (!parsed.has_value())
    return FALSE;
  *value = *parsed ? TRUE : FALSE;
  return TRUE;
}

extern "C" gchar *ptz_settings_get_string(const gchar *group, gint index, const gchar *key)
{
  g_return_val_if_fail(group != NULL, NULL);
  g_return_val_if_fail(key != NULL, NULL);

  return stored_setting(group, index, key);
}

extern "C" gchar *ptz_settings_shell_get_string(const gchar *key_format, gint index)
{
  g_return_val_if_fail(key_format != NULL, NULL);
  g_return_val_if_fail(key_format_takes_one_index(key_format), NULL);

  const auto found = shell_setting_for(key_format, index);
  return found.has_value() ? g_strdup(found->c_str()) : nullptr;
}

extern "C" gboolean ptz_settings_shell_get_boolean(gboolean *value, const gchar *key_format, gint index)
{
  g_return_val_if_fail(value != NULL, FALSE);
  g_return_val_if_fail(key_format != NULL, FALSE);
  g_return_val_if_fail(key_format_takes_one_index(key_format), FALSE);

  const auto found = shell_setting_for(key_format, index);
  if (!found.has_value())
    return FALSE;
  const auto parsed = parse_boolean(found->c_str());
  if (!parsed.has_value())
    return FALSE;
  *value = *parsed ? TRUE : FALSE;
  return TRUE;
}
