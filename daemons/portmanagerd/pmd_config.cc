#include "pmd-config.h"

#include <gyrant-log.h>

#include "pmd-key-reader.h"
#include "pmd-kinds.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace {

constexpr guint kMaxIndex = 255;
// One day: 86400000 ms, which fits a guint.
constexpr guint kMaxLockLeaseMs = 24u * 60u * 60u * 1000u;
constexpr guint kMaxGapTimeMs = 60000;
constexpr guint kMaxClients = 256;

constexpr const char *kDaemonGroup = "Daemon";
constexpr std::string_view kPortGroupPrefix = "Port ";

// Keys every group may set; [Port N] adds Kind and the keys of its kind.
constexpr std::array<const char *, 7> kServingKeys = {
    "SocketGroup", "PtzServerEnabled", "LockLease", "GapTime", "MaxGapTime", "MaxClients", "DeviceStallTimeout",
};

bool is_serving_key(const char *key)
{
  return std::any_of(kServingKeys.begin(), kServingKeys.end(),
                     [key](const char *known) { return std::strcmp(known, key) == 0; });
}

bool is_kind_key(const PmdKind &kind, const char *key)
{
  // Entries of the kind's key array may be null, and strcmp must not be given one.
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
  reader.read_number("DeviceStallTimeout", kMaxLockLeaseMs, &settings->device_stall_timeout_ms);
  if (settings->max_clients == 0)
    reader.fail("MaxClients", "must be at least 1");
  // A port that sets neither inherits both from [Daemon], whose own check
  // has already said what is wrong.
  if (settings->gap_time_ms > settings->max_gap_time_ms && (reader.has("GapTime") || reader.has("MaxGapTime")))
    reader.fail(reader.has("GapTime") ? "GapTime" : "MaxGapTime", "%u is larger than MaxGapTime %u",
                settings->gap_time_ms, settings->max_gap_time_ms);
}

// GKeyFile merges a group that appears twice and keeps the last of a key
// set twice; both would hide a mistake, so the text is read for them first.
// Unknown keys are refused, so a repeated one is too.
bool check_repeats(const char *text, gsize length, const char *name)
{
  bool ok = true;
  // Both maps hold the line of the first appearance. emplace keeps an existing entry, so a third
  // appearance is reported against the first one too.
  std::map<std::string, guint> group_lines;
  std::map<std::string, guint> key_lines;
  std::string group;
  std::string_view rest(text, length);
  for (guint number = 1; !rest.empty(); number++) {
    size_t end = rest.find('\n');
    // Without a final newline end is npos, and substr then takes all that is left.
    std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // g_strstrip works inside the buffer and does not change the string's own size, so the size is
    // set again from the terminator. " a=1 " has 5 characters before and 3 after; without the
    // resize, back() would not see the closing bracket of an indented group line.
    g_strstrip(line.data());
    line.resize(std::strlen(line.c_str()));
    if (line.empty() || line[0] == '#')
      continue;
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      auto [entry, fresh] = group_lines.emplace(group, number);
      if (!fresh) {
        gyrant_log(LOG_ERR, "%s: %s: [%s] appears twice (lines %u and %u)", "pmd_config_parse", name, group.c_str(),
                   entry->second, number);
        ok = false;
      }
      // The same key in two different groups is no repeat.
      key_lines.clear();
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos)
      continue; // the key-file parser says what is wrong with it
    // Blanks before the equals sign are cut, so "GapTime = 1" and "GapTime=2" count as the same
    // key.
    std::string key = line.substr(0, equals);
    g_strchomp(key.data());
    key.resize(std::strlen(key.c_str()));
    auto [entry, fresh] = key_lines.emplace(key, number);
    if (!fresh) {
      gyrant_log(LOG_ERR, "%s: %s: [%s] %s: set twice (lines %u and %u)", "pmd_config_parse", name, group.c_str(),
                 key.c_str(), entry->second, number);
      ok = false;
    }
  }
  return ok;
}

// Two indices on one line would be two lock queues for one line, and two
// holders at once.
bool check_one_owner_per_line(const std::vector<PmdPortSettings> &ports, const char *name)
{
  bool ok = true;
  // j stays below i, so each pair is compared once. The caller has sorted the ports, so the
  // message blames the higher index and names the lower one as the owner.
  for (size_t i = 0; i < ports.size(); i++) {
    for (size_t j = 0; j < i; j++) {
      const PmdPortSettings &first = ports[j];
      const PmdPortSettings &second = ports[i];
      if (first.kind != second.kind)
        continue;
      if (first.kind == PmdPortKind::Serial && first.serial_index == second.serial_index) {
        gyrant_log(LOG_ERR, "%s: %s: [Port %d] SerialIndex: %d is the serial index of [Port %d] already",
                   "pmd_config_parse", name, second.index, second.serial_index, first.index);
        ok = false;
      } else if (first.kind == PmdPortKind::Pty && !first.device.empty()) {
        // Compares the paths by their text, so "/dev/pts/../pts/3" equals "/dev/pts/3". The node
        // need not exist yet.
        g_autofree gchar *a = g_canonicalize_filename(first.device.c_str(), "/");
        g_autofree gchar *b = g_canonicalize_filename(second.device.c_str(), "/");
        if (std::strcmp(a, b) == 0) {
          gyrant_log(LOG_ERR, "%s: %s: [Port %d] Device: %s is the device of [Port %d] already", "pmd_config_parse",
                     name, second.index, second.device.c_str(), first.index);
          ok = false;
        }
      }
    }
  }
  return ok;
}

// "Port 7" gives 7; anything else (also "Port 07") is not a port group.
bool port_group_index(const char *group, gint *index)
{
  std::string_view name(group);
  if (name.substr(0, kPortGroupPrefix.size()) != kPortGroupPrefix)
    return false;
  std::string digits(name.substr(kPortGroupPrefix.size()));
  guint64 parsed = 0;
  // Refuses an empty number, trailing text as in "Port 7x", and values above kMaxIndex such as
  // "Port 300".
  if (digits.empty() || !g_ascii_string_to_unsigned(digits.c_str(), 10, 0, kMaxIndex, &parsed, nullptr))
    return false;
  // The parser accepts leading zeros: "07" gives 7, which prints as "7" and differs. Otherwise
  // [Port 7] and [Port 07] would be two groups for one index, which the repeat check, comparing
  // names, would not notice.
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
  // Bad syntax is the one error that ends the parse here, since there is then no key file to read
  // groups from.
  if (!g_key_file_load_from_data(file, text, length, G_KEY_FILE_NONE, &error)) {
    gyrant_log(LOG_ERR, "%s: %s: %s", "pmd_config_parse", name, error->message);
    return FALSE;
  }

  bool ok = check_repeats(text, length, name);
  PmdPortSettings defaults;
  // Handled ahead of the port loop, so [Daemon] supplies the defaults wherever it stands in the
  // file.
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
    // Only a name that was given is looked up and reported here; a missing one is left to
    // require_string.
    if (!kind_name.empty() && kind == nullptr)
      reader.fail("Kind", "\"%s\" is none of %s", kind_name.c_str(), pmd_kind_names().c_str());
    // kind is dereferenced below, so this relies on the reader having failed whenever Kind was
    // missing or unknown. The kind also has to be known before check_keys can tell which keys are
    // allowed.
    if (reader.ok()) {
      settings.kind = kind->kind;
      check_keys(file, *group, reader, kind);
      read_serving_keys(reader, &settings);
      kind->read_keys(reader, &settings);
    }
    // The reader's result covers one group, while ok covers the whole text. A faulty port stays
    // out of the list, but the groups after it are still read.
    ok = ok && reader.ok();
    if (reader.ok())
      result.ports.push_back(settings);
  }

  std::sort(result.ports.begin(), result.ports.end(),
            [](const PmdPortSettings &a, const PmdPortSettings &b) { return a.index < b.index; });
  // The call stands first so that it runs even when ok is already false. It sees only the ports
  // that were read without an error.
  ok = check_one_owner_per_line(result.ports, name) && ok;
  // Reported only when nothing else failed, because after an error the list may be empty just
  // because its ports were left out.
  if (ok && result.ports.empty()) {
    gyrant_log(LOG_ERR, "%s: %s: no [Port N] group, nothing to serve", "pmd_config_parse", name);
    ok = false;
  }
  if (!ok)
    return FALSE;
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
  // The path serves as the name that the parser puts in its messages.
  return pmd_config_parse(text, length, path, config);
}
