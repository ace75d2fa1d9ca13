#include "pmd-config.h"

#include <gyrant-log.h>

#include "pmd-key-reader.h"
#include "pmd-kinds.h"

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

// Keys every group may set; [Port N] adds Kind and the keys of its kind.
constexpr std::array<const char *, 6> kServingKeys = {
    "SocketGroup", "PtzServerEnabled", "LockLease", "GapTime", "MaxGapTime", "MaxClients",
};

bool is_serving_key(const char *key)
{
  return std::any_of(kServingKeys.begin(), kServingKeys.end(),
                     [key](const char *known) { return std::strcmp(known, key) == 0; });
}

bool is_kind_key(const PmdKind &kind, const char *key)
{
  return std::any_of(kind.keys.begin(), kind.keys.end(),
                     [key](const char *known) { return known != nullptr && std::strcmp(known, key) == 0; });
}

void read_serving_keys(PmdKeyReader &reader, PmdPortSettings *settings)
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

// kind: the kind of a [Port N] group, null for [Daemon].
void check_keys(GKeyFile *file, const char *group, PmdKeyReader &reader, const PmdKind *kind)
{
  g_auto(GStrv) keys = g_key_file_get_keys(file, group, nullptr, nullptr);
  for (gchar **key = keys; key != nullptr && *key != nullptr; key++) {
    if (is_serving_key(*key))
      continue;
    if (kind != nullptr && (std::strcmp(*key, "Kind") == 0 || is_kind_key(*kind, *key)))
      continue;
    if (kind != nullptr)
      reader.fail(*key, "not a key of a port of kind %s", kind->name);
    else
      reader.fail(*key, "unknown key");
  }
}

} // namespace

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
    PmdKeyReader reader(file, name, kDaemonGroup);
    check_keys(file, kDaemonGroup, reader, nullptr);
    read_serving_keys(reader, &defaults);
    ok = ok && reader.ok();
  }

  PmdConfig result;
  g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
  for (gchar **group = groups; *group != nullptr; group++) {
    if (std::strcmp(*group, kDaemonGroup) == 0)
      continue;
    PmdKeyReader reader(file, name, *group);
    PmdPortSettings settings = defaults;
    if (!port_group_index(*group, &settings.index)) {
      reader.fail(nullptr, "unknown group (ports are [Port N] with N from 0 to %u)", kMaxIndex);
      ok = false;
      continue;
    }
    std::string kind_name;
    reader.require_string("Kind", &kind_name);
    const PmdKind *kind = kind_name.empty() ? nullptr : pmd_kind_by_name(kind_name.c_str());
    if (!kind_name.empty() && kind == nullptr)
      reader.fail("Kind", "\"%s\" is none of %s", kind_name.c_str(), pmd_kind_names().c_str());
    if (reader.ok()) {
      settings.kind = kind->kind;
      check_keys(file, *group, reader, kind);
      read_serving_keys(reader, &settings);
      kind->read_keys(reader, &settings);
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
