#include "pmd-config.h"

#include <gyrant-log.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

constexpr guint kMaxIndex = 255;
constexpr guint kMaxLockLeaseMs = 24u * 60u * 60u * 1000u;
constexpr guint kMaxGapTimeMs = 60000;
constexpr guint kMaxClients = 256;

constexpr const char *kDaemonGroup = "Daemon";
constexpr std::string_view kPortGroupPrefix = "Port ";

struct KindName {
  PmdPortKind kind;
  const char *name;
};

constexpr std::array<KindName, 6> kKindNames = {{
    {PmdPortKind::Dummy, "dummy"},
    {PmdPortKind::Echo, "echo"},
    {PmdPortKind::Pty, "pty"},
    {PmdPortKind::Serial, "serial"},
    {PmdPortKind::Coax, "coax"},
    {PmdPortKind::I2c, "i2c"},
}};

// Keys every group may set; [Port N] adds Kind and the keys of its kind.
constexpr std::array<const char *, 6> kServingKeys = {
    "SocketGroup", "PtzServerEnabled", "LockLease", "GapTime", "MaxGapTime", "MaxClients",
};

struct KindKeys {
  PmdPortKind kind;
  std::array<const char *, 5> keys; // null-padded
};

constexpr std::array<KindKeys, 6> kKindKeys = {{
    {PmdPortKind::Dummy, {}},
    {PmdPortKind::Echo, {}},
    {PmdPortKind::Pty, {"Device"}},
    {PmdPortKind::Serial, {"SerialIndex"}},
    {PmdPortKind::Coax, {"CoaxChannel"}},
    {PmdPortKind::I2c, {"I2cDevice", "I2cAddress", "IrqPin", "MaxWriteSize", "ReadSize"}},
}};

bool is_serving_key(const char *key)
{
  return std::any_of(kServingKeys.begin(), kServingKeys.end(),
                     [key](const char *known) { return std::strcmp(known, key) == 0; });
}

bool is_kind_key(PmdPortKind kind, const char *key)
{
  for (const auto &entry : kKindKeys) {
    if (entry.kind != kind)
      continue;
    for (const char *known : entry.keys)
      if (known != nullptr && std::strcmp(known, key) == 0)
        return true;
  }
  return false;
}

// Reads typed values from one group and logs each problem once, naming the
// file, the group and the key.
class GroupReader {
public:
  GroupReader(GKeyFile *file, const char *name, const char *group) : file_(file), name_(name), group_(group) {}

  bool ok() const
  {
    return ok_;
  }

  void fail(const char *key, const char *format, ...) G_GNUC_PRINTF(3, 4)
  {
    va_list args;
    va_start(args, format);
    g_autofree gchar *reason = g_strdup_vprintf(format, args);
    va_end(args);
    if (key != nullptr)
      gyrant_log(LOG_ERR, "%s: %s: [%s] %s: %s", "pmd_config_parse", name_, group_, key, reason);
    else
      gyrant_log(LOG_ERR, "%s: %s: [%s] %s", "pmd_config_parse", name_, group_, reason);
    ok_ = false;
  }

  bool has(const char *key) const
  {
    return g_key_file_has_key(file_, group_, key, nullptr);
  }

  // Leaves value alone when the key is absent.
  void read_string(const char *key, std::string *value)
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

  void read_path(const char *key, std::string *value)
  {
    std::string path;
    read_string(key, &path);
    if (path.empty())
      return;
    if (!g_path_is_absolute(path.c_str())) {
      fail(key, "\"%s\" is not an absolute path", path.c_str());
      return;
    }
    *value = path;
  }

  void read_bool(const char *key, bool *value)
  {
    if (!has(key))
      return;
    g_autoptr(GError) error = nullptr;
    gboolean parsed = g_key_file_get_boolean(file_, group_, key, &error);
    if (error != nullptr) {
      fail(key, "not a boolean (true or false)");
      return;
    }
    *value = parsed;
  }

  // Decimal, or hexadecimal with 0x in front.
  void read_uint(const char *key, guint64 max, guint64 *value)
  {
    if (!has(key))
      return;
    g_autofree gchar *raw = g_key_file_get_string(file_, group_, key, nullptr);
    const char *text = raw != nullptr ? raw : "";
    guint base = 10;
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

  template <typename T> void read_number(const char *key, guint64 max, T *value)
  {
    guint64 parsed = static_cast<guint64>(*value);
    read_uint(key, max, &parsed);
    *value = static_cast<T>(parsed);
  }

  template <typename T> void require_number(const char *key, guint64 max, T *value)
  {
    if (!has(key)) {
      fail(key, "missing");
      return;
    }
    read_number(key, max, value);
  }

  void require_path(const char *key, std::string *value)
  {
    if (!has(key)) {
      fail(key, "missing");
      return;
    }
    read_path(key, value);
  }

  void require_string(const char *key, std::string *value)
  {
    if (!has(key)) {
      fail(key, "missing");
      return;
    }
    read_string(key, value);
  }

private:
  GKeyFile *file_;
  const char *name_;
  const char *group_;
  bool ok_ = true;
};

void read_serving_keys(GroupReader &reader, PmdPortSettings *settings)
{
  reader.read_string("SocketGroup", &settings->socket_group);
  reader.read_bool("PtzServerEnabled", &settings->ptz_server_enabled);
  reader.read_number("LockLease", kMaxLockLeaseMs, &settings->lock_lease_ms);
  reader.read_number("GapTime", kMaxGapTimeMs, &settings->gap_time_ms);
  reader.read_number("MaxGapTime", kMaxGapTimeMs, &settings->max_gap_time_ms);
  reader.read_number("MaxClients", kMaxClients, &settings->max_clients);
  if (settings->max_clients == 0)
    reader.fail("MaxClients", "must be at least 1");
  if (settings->gap_time_ms > settings->max_gap_time_ms)
    reader.fail("GapTime", "%u is larger than MaxGapTime %u", settings->gap_time_ms, settings->max_gap_time_ms);
}

bool parse_kind(const char *text, PmdPortKind *kind)
{
  for (const auto &entry : kKindNames) {
    if (std::strcmp(entry.name, text) == 0) {
      *kind = entry.kind;
      return true;
    }
  }
  return false;
}

void read_kind_keys(GroupReader &reader, PmdPortSettings *settings)
{
  switch (settings->kind) {
  case PmdPortKind::Dummy:
  case PmdPortKind::Echo:
    break;
  case PmdPortKind::Pty:
    reader.require_path("Device", &settings->device);
    break;
  case PmdPortKind::Serial:
    reader.require_number("SerialIndex", G_MAXINT32, &settings->serial_index);
    break;
  case PmdPortKind::Coax:
    reader.require_number("CoaxChannel", G_MAXINT32, &settings->coax_channel);
    break;
  case PmdPortKind::I2c:
    reader.require_path("I2cDevice", &settings->i2c_device);
    reader.require_number("I2cAddress", 0x7f, &settings->i2c_address);
    reader.require_string("IrqPin", &settings->irq_pin);
    reader.require_number("MaxWriteSize", G_MAXUINT16, &settings->max_write_size);
    reader.require_number("ReadSize", G_MAXUINT16, &settings->read_size);
    if (settings->max_write_size == 0)
      reader.fail("MaxWriteSize", "must be at least 1");
    if (settings->read_size == 0)
      reader.fail("ReadSize", "must be at least 1");
    break;
  }
}

// "Port 7" gives 7; anything else (also "Port 07") is not a port group.
bool port_group_index(const char *group, gint *index)
{
  std::string_view name(group);
  if (name.substr(0, kPortGroupPrefix.size()) != kPortGroupPrefix)
    return false;
  std::string digits(name.substr(kPortGroupPrefix.size()));
  guint64 parsed = 0;
  if (digits.empty() || !g_ascii_string_to_unsigned(digits.c_str(), 10, 0, kMaxIndex, &parsed, nullptr))
    return false;
  if (std::to_string(parsed) != digits)
    return false;
  *index = static_cast<gint>(parsed);
  return true;
}

void check_keys(GKeyFile *file, const char *group, GroupReader &reader, bool port_group, PmdPortKind kind)
{
  g_auto(GStrv) keys = g_key_file_get_keys(file, group, nullptr, nullptr);
  for (gchar **key = keys; key != nullptr && *key != nullptr; key++) {
    if (is_serving_key(*key))
      continue;
    if (port_group && (std::strcmp(*key, "Kind") == 0 || is_kind_key(kind, *key)))
      continue;
    if (port_group)
      reader.fail(*key, "not a key of a port of kind %s", pmd_port_kind_name(kind));
    else
      reader.fail(*key, "unknown key");
  }
}

} // namespace

const char *pmd_port_kind_name(PmdPortKind kind)
{
  for (const auto &entry : kKindNames)
    if (entry.kind == kind)
      return entry.name;
  return "unknown";
}

gboolean pmd_config_parse(const char *text, gsize length, const char *name, PmdConfig *config)
{
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_data(file, text, length, G_KEY_FILE_NONE, &error)) {
    gyrant_log(LOG_ERR, "%s: %s: %s", "pmd_config_parse", name, error->message);
    return FALSE;
  }

  bool ok = true;
  PmdPortSettings defaults;
  if (g_key_file_has_group(file, kDaemonGroup)) {
    GroupReader reader(file, name, kDaemonGroup);
    check_keys(file, kDaemonGroup, reader, false, PmdPortKind::Dummy);
    read_serving_keys(reader, &defaults);
    ok = ok && reader.ok();
  }

  PmdConfig result;
  g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
  for (gchar **group = groups; *group != nullptr; group++) {
    if (std::strcmp(*group, kDaemonGroup) == 0)
      continue;
    GroupReader reader(file, name, *group);
    PmdPortSettings settings = defaults;
    if (!port_group_index(*group, &settings.index)) {
      reader.fail(nullptr, "unknown group (ports are [Port N] with N from 0 to %u)", kMaxIndex);
      ok = false;
      continue;
    }
    std::string kind;
    reader.require_string("Kind", &kind);
    if (!kind.empty() && !parse_kind(kind.c_str(), &settings.kind)) {
      reader.fail("Kind", "\"%s\" is none of dummy, echo, pty, serial, coax, i2c", kind.c_str());
    }
    if (reader.ok()) {
      check_keys(file, *group, reader, true, settings.kind);
      read_serving_keys(reader, &settings);
      read_kind_keys(reader, &settings);
    }
    ok = ok && reader.ok();
    if (reader.ok())
      result.ports.push_back(settings);
  }

  if (ok && result.ports.empty()) {
    gyrant_log(LOG_ERR, "%s: %s: no [Port N] group, nothing to serve", "pmd_config_parse", name);
    ok = false;
  }
  if (!ok)
    return FALSE;

  std::sort(result.ports.begin(), result.ports.end(),
            [](const PmdPortSettings &a, const PmdPortSettings &b) { return a.index < b.index; });
  *config = std::move(result);
  return TRUE;
}

gboolean pmd_config_load(const char *path, PmdConfig *config)
{
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path, &text, &length, &error)) {
    gyrant_log(LOG_ERR, "%s: %s", "pmd_config_load", error->message);
    return FALSE;
  }
  return pmd_config_parse(text, length, path, config);
}
