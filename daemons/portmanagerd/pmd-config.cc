#include "pmd-config.h"

#include <gyrant-log.h>
#include <gyrant-sysroot.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "gyrant-owned.h"
#include "pmd-key-reader.h"
#include "pmd-kinds.h"

namespace {

constexpr guint kMaxIndex = 255;

constexpr const char *kDaemonGroup = "Daemon";
constexpr std::string_view kPortGroupPrefix = "Port ";

constexpr PmdKeySpec kSocketGroup = {"SocketGroup",
                                     PmdValue::Text,
                                     "NAME",
                                     0,
                                     0,
                                     "the daemon's own group",
                                     "The group of the index's sockets, which are mode 0660.",
                                     "the name of a group of this system"};
constexpr PmdKeySpec kPtzServerEnabled = {
    "PtzServerEnabled",
    PmdValue::Bool,
    "BOOL",
    0,
    0,
    "false",
    "Whether connect requests are answered before a client enables the PTZ server over D-Bus.",
    nullptr};
constexpr PmdKeySpec kLockLease = {
    "LockLease",
    PmdValue::Number,
    "MS",
    0,
    24u * 60u * 60u * 1000u,
    "0",
    "Milliseconds a holder that sends nothing keeps the lock; 0 keeps it until it is released.",
    nullptr};
constexpr PmdKeySpec kGapTime = {
    "GapTime",
    PmdValue::Number,
    "MS",
    0,
    60000,
    "0",
    "Milliseconds between a holder's writes until the client sets a gap of its own; at most MaxGapTime.",
    nullptr};
constexpr PmdKeySpec kMaxGapTime = {"MaxGapTime",
                                    PmdValue::Number,
                                    "MS",
                                    0,
                                    60000,
                                    "10000",
                                    "The largest gap between writes a client may ask for, in milliseconds.",
                                    nullptr};
constexpr PmdKeySpec kMaxClients = {
    "MaxClients", PmdValue::Number, "N", 1, 256, "16", "Connections served at once on the index.", nullptr};
constexpr PmdKeySpec kDeviceStallTimeout = {
    "DeviceStallTimeout",
    PmdValue::Number,
    "MS",
    0,
    24u * 60u * 60u * 1000u,
    "5000",
    "Milliseconds the device may take no byte while bytes wait for it before it counts as failed and is reopened; "
    "0 waits for ever.",
    nullptr};

// Keys every group may set; [Port N] adds Kind and the keys of its kind.
constexpr std::array<const PmdKeySpec *, 7> kServingKeys = {
    &kSocketGroup, &kPtzServerEnabled, &kLockLease, &kGapTime, &kMaxGapTime, &kMaxClients, &kDeviceStallTimeout,
};

bool is_serving_key(const char *key)
{
  return std::any_of(kServingKeys.begin(), kServingKeys.end(),
                     [key](const PmdKeySpec *known) { return std::strcmp(known->name, key) == 0; });
}

bool is_kind_key(const PmdKind &kind, const char *key)
{
  return std::any_of(kind.keys.begin(), kind.keys.end(),
                     [key](const PmdKeySpec *known) { return known != nullptr && std::strcmp(known->name, key) == 0; });
}

// A name from the file as a log line can carry it.
std::string printable(const char *text)
{
  if (g_utf8_validate(text, -1, nullptr))
    return text;
  g_autofree gchar *escaped = g_strescape(text, nullptr);
  return escaped;
}

void read_serving_keys(PmdKeyReader &reader, PmdPortSettings *settings)
{
  reader.read(kSocketGroup, &settings->socket_group);
  reader.read(kPtzServerEnabled, &settings->ptz_server_enabled);
  reader.read(kLockLease, &settings->lock_lease_ms);
  reader.read(kGapTime, &settings->gap_time_ms);
  reader.read(kMaxGapTime, &settings->max_gap_time_ms);
  reader.read(kMaxClients, &settings->max_clients);
  reader.read(kDeviceStallTimeout, &settings->device_stall_timeout_ms);
  // A port that sets neither inherits both from [Daemon], whose own check
  // has already said what is wrong.
  if (settings->gap_time_ms > settings->max_gap_time_ms && (reader.has("GapTime") || reader.has("MaxGapTime")))
    reader.fail(reader.has("GapTime") ? "GapTime" : "MaxGapTime", "%u is larger than MaxGapTime %u",
                settings->gap_time_ms, settings->max_gap_time_ms);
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

bool is_known_group(const std::string &group)
{
  gint index = 0;
  return group == kDaemonGroup || port_group_index(group.c_str(), &index);
}

// A NUL ends a line for the key-file parser, which would then read
// "Kind=echo\0pty" as echo: a file with one is not text, and is refused.
bool check_text(const char *text, gsize length, PmdProblems &problems)
{
  const char *nul = static_cast<const char *>(std::memchr(text, '\0', length));
  if (nul == nullptr)
    return true;
  const auto line = 1 + std::count(text, nul, '\n');
  problems.report("line %ld: a NUL byte; the file must be text", static_cast<long>(line));
  return false;
}

bool is_known_key(const char *key)
{
  if (std::strcmp(key, "Kind") == 0 || is_serving_key(key))
    return true;
  for (const PmdKind &kind : pmd_kinds())
    if (is_kind_key(kind, key))
      return true;
  return false;
}

// The file's lines go through here before the key-file parser sees them,
// for what that parser would hide or would hold in memory without need:
//
// - a group that appears twice (the parser merges them) and a key set
//   twice in a group (it keeps the last) are refused;
// - an unknown group and a key no group can take (a localized key among
//   them, which the parser would keep or drop by the locale) are refused
//   here, with their line, and left out;
// - comments and blank lines are left out.
//
// What the parser reads is then at most the known groups, each with the
// known keys once, whatever the file holds; and what this holds is as small.
// Lines are passed on as they are written (the parser keeps a value's
// trailing blanks); those that are none of a group, a key or a comment are
// passed on for the parser to refuse.
bool screen(const char *text, gsize length, PmdProblems &problems, std::string *screened)
{
  bool ok = true;
  std::map<std::string, guint> group_lines;
  std::map<std::string, guint> key_lines;
  std::string group;
  bool in_group = false; // before the first group every line is passed on
  bool known = false;
  std::string_view rest(text, length);
  for (guint number = 1; !rest.empty(); number++) {
    size_t end = rest.find('\n');
    const std::string_view raw = rest.substr(0, end);
    std::string line(raw);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    g_strstrip(line.data());
    line.resize(std::strlen(line.c_str()));
    if (line.empty() || line[0] == '#')
      continue;
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      in_group = true;
      known = is_known_group(group);
      key_lines.clear();
      if (!known) {
        problems.report("[%s] unknown group (ports are [Port N] with N from 0 to %u), line %u",
                        printable(group.c_str()).c_str(), kMaxIndex, number);
        ok = false;
        continue;
      }
      auto [entry, fresh] = group_lines.emplace(group, number);
      if (!fresh) {
        problems.report("[%s] appears twice (lines %u and %u)", group.c_str(), entry->second, number);
        ok = false;
        known = false; // its keys are not read twice either
        continue;
      }
      screened->append(raw).append("\n");
      continue;
    }
    size_t equals = line.find('=');
    if (!in_group || equals == std::string::npos) {
      screened->append(raw).append("\n"); // the key-file parser says what is wrong with it
      continue;
    }
    if (!known)
      continue;
    std::string key = line.substr(0, equals);
    g_strchomp(key.data());
    key.resize(std::strlen(key.c_str()));
    if (!is_known_key(key.c_str())) {
      problems.report("[%s] %s: unknown key%s, line %u", group.c_str(), printable(key.c_str()).c_str(),
                      key.find('[') != std::string::npos ? " (no key takes a [locale])" : "", number);
      ok = false;
      continue;
    }
    auto [entry, fresh] = key_lines.emplace(key, number);
    if (!fresh) {
      problems.report("[%s] %s: set twice (lines %u and %u)", group.c_str(), key.c_str(), entry->second, number);
      ok = false;
      continue;
    }
    screened->append(raw).append("\n");
  }
  return ok;
}

bool check_one_owner_per_device(const std::vector<PmdPortSettings> &ports, PmdProblems &problems)
{
  bool ok = true;
  std::vector<PmdOwned> owned;
  owned.reserve(ports.size());
  for (const PmdPortSettings &port : ports)
    owned.push_back(pmd_port_owned(port));
  for (size_t i = 0; i < ports.size(); i++) {
    if (owned[i].what.empty())
      continue;
    for (size_t j = 0; j < i; j++) {
      if (ports[j].kind != ports[i].kind || owned[j].what != owned[i].what)
        continue;
      problems.report("[Port %d] %s: %s is %s of [Port %d] already", ports[i].index, owned[i].key,
                      owned[i].value.c_str(), owned[i].noun.c_str(), ports[j].index);
      ok = false;
      break;
    }
  }
  return ok;
}

// The keys the group sets that are known to the daemon but not to the
// group: the keys of a port kind in [Daemon] or in a port of another kind.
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
      reader.fail(*key, "not a key of [Daemon]");
  }
}

// Every kind name, "dummy, echo, ..., i2c or remote".
std::string kind_choice()
{
  std::string names;
  const auto kinds = pmd_kinds();
  for (size_t i = 0; i < kinds.size(); i++) {
    if (i > 0)
      names += i + 1 == kinds.size() ? " or " : ", ";
    names += kinds[i].name;
  }
  return names;
}

// "What the port is: dummy takes every byte ..., remote a remote camera's
// channel. Each kind has its keys.", from the summaries of the kinds.
std::string kind_summaries()
{
  std::string text = "What the port is: ";
  const auto kinds = pmd_kinds();
  for (size_t i = 0; i < kinds.size(); i++)
    text += std::string(i > 0 ? ", " : "") + kinds[i].summary;
  return text + ". Each kind has its keys.";
}

const PmdKeySpec &kind_key()
{
  static const std::string rule = "one of " + kind_choice();
  static const std::string description = kind_summaries();
  static const PmdKeySpec key = {"Kind", PmdValue::Text, "KIND", 0, 0, nullptr, description.c_str(), rule.c_str()};
  return key;
}

bool parse(const char *text, gsize length, PmdProblems &problems, PmdConfig *config)
{
  if (!check_text(text, length, problems))
    return false;
  std::string screened;
  bool ok = screen(text, length, problems, &screened);
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_data(file, screened.data(), screened.size(), G_KEY_FILE_NONE, &error)) {
    problems.report("%s", error->message);
    return false;
  }

  PmdPortSettings defaults;
  if (g_key_file_has_group(file, kDaemonGroup)) {
    PmdKeyReader reader(file, problems, kDaemonGroup);
    check_keys(file, kDaemonGroup, reader, nullptr);
    read_serving_keys(reader, &defaults);
    ok = ok && reader.ok();
  }

  PmdConfig result;
  g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
  for (gchar **group = groups; *group != nullptr; group++) {
    if (std::strcmp(*group, kDaemonGroup) == 0)
      continue;
    PmdKeyReader reader(file, problems, *group);
    PmdPortSettings settings = defaults;
    // The screen passes on only [Daemon] and [Port N].
    if (!port_group_index(*group, &settings.index))
      continue;
    std::string kind_name;
    reader.read(kind_key(), &kind_name);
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
    // Each record goes in at its place by index (an index names one group
    // only): sorting the records afterwards made the sort's heap and
    // insertion passes over this large record most of this file's code.
    if (reader.ok()) {
      auto place = std::upper_bound(result.ports.begin(), result.ports.end(), settings.index,
                                    [](gint index, const PmdPortSettings &port) { return index < port.index; });
      result.ports.insert(place, std::move(settings));
    }
  }

  ok = check_one_owner_per_device(result.ports, problems) && ok;
  if (ok && result.ports.empty()) {
    problems.report("no [Port N] group, nothing to serve");
    ok = false;
  }
  if (!ok)
    return false;
  *config = std::move(result);
  return true;
}

// The whole file, or false after one line: it cannot be read, or it holds
// more than kPmdConfigMaxBytes (then it is not read past that).
bool read_bounded(const char *path, std::string *text)
{
  gyrant::OwnedFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    gyrant_log(LOG_ERR, "%s: cannot open %s: %s", "pmd_config_load", path, g_strerror(errno));
    return false;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) {
    gyrant_log(LOG_ERR, "%s: cannot read %s: %s", "pmd_config_load", path, g_strerror(errno));
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    gyrant_log(LOG_ERR, "%s: %s is a folder, not a configuration file", "pmd_config_load", path);
    return false;
  }
  const auto too_large = [path] {
    gyrant_log(LOG_ERR,
               "%s: %s is larger than %" G_GSIZE_FORMAT " bytes (1 MiB), the most a configuration file may hold",
               "pmd_config_load", path, kPmdConfigMaxBytes);
  };
  if (S_ISREG(status.st_mode) && static_cast<guint64>(status.st_size) > kPmdConfigMaxBytes) {
    too_large();
    return false;
  }
  // A regular file is read in one go; a pipe or a file that grows while it
  // is read is read up to one byte past the limit.
  std::string buffer;
  buffer.resize(S_ISREG(status.st_mode) ? static_cast<gsize>(status.st_size) + 1 : 4096);
  gsize length = 0;
  for (;;) {
    if (length == buffer.size()) {
      if (buffer.size() > kPmdConfigMaxBytes)
        break;
      buffer.resize(std::min<gsize>(buffer.size() * 2, kPmdConfigMaxBytes + 1));
    }
    ssize_t got = read(fd.get(), buffer.data() + length, buffer.size() - length);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      gyrant_log(LOG_ERR, "%s: cannot read %s: %s", "pmd_config_load", path, g_strerror(errno));
      return false;
    }
    if (got == 0)
      break;
    length += static_cast<gsize>(got);
  }
  if (length > kPmdConfigMaxBytes) {
    too_large();
    return false;
  }
  buffer.resize(length);
  *text = std::move(buffer);
  return true;
}

std::string wrapped(const std::string &text, gsize indent, gsize width)
{
  std::string out;
  std::string line(indent, ' ');
  gsize start = 0;
  while (start < text.size()) {
    gsize end = text.find(' ', start);
    if (end == std::string::npos)
      end = text.size();
    std::string word = text.substr(start, end - start);
    if (line.size() > indent && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.assign(indent, ' ');
    }
    if (line.size() > indent)
      line += ' ';
    line += word;
    start = end + 1;
  }
  if (line.size() > indent)
    out += line + "\n";
  return out;
}

std::string describe(const PmdKeySpec &key)
{
  return "  " + std::string(key.name) + "=" + key.placeholder + "\n" + wrapped(key.meaning, 6, 79) +
         wrapped(pmd_key_terms(key), 6, 79);
}

} // namespace

std::span<const PmdKeySpec *const> pmd_serving_keys()
{
  return kServingKeys;
}

const PmdKeySpec &pmd_kind_key()
{
  return kind_key();
}

std::string pmd_key_terms(const PmdKeySpec &key)
{
  if (key.required())
    return "Required; takes " + pmd_key_rule(key) + ".";
  return "Takes " + pmd_key_rule(key) + ". Default: " + key.fallback + ".";
}

std::string pmd_config_describe_keys()
{
  std::string text = "Keys of [Daemon], which every [Port N] may set as well:\n";
  for (const PmdKeySpec *key : kServingKeys)
    text += describe(*key);
  text += "\nKeys of [Port N]:\n" + describe(kind_key());
  std::string without_keys;
  for (const PmdKind &kind : pmd_kinds()) {
    if (kind.keys[0] == nullptr) {
      without_keys += std::string(without_keys.empty() ? "" : " and ") + kind.name;
      continue;
    }
    text += "\nKeys of a port of kind " + std::string(kind.name) + ":\n";
    for (const PmdKeySpec *key : kind.keys)
      if (key != nullptr)
        text += describe(*key);
  }
  if (!without_keys.empty())
    text += "\nPorts of kind " + without_keys + " have no keys of their own.\n";
  return text;
}

gboolean pmd_config_parse(const char *text, gsize length, const char *name, PmdConfig *config)
{
  PmdProblems problems(name);
  const bool ok = parse(text, length, problems, config);
  problems.finish();
  return ok;
}

gboolean pmd_config_load(const char *path, PmdConfig *config)
{
  gboolean loaded = FALSE;
  {
    std::string text;
    if (read_bounded(path, &text))
      loaded = pmd_config_parse(text.data(), text.size(), path, config);
  }
  // The file's text and what was made of it are gone: the memory they took
  // (up to a few MiB) goes back to the system rather than staying with a
  // daemon that may run for years after one large file.
  malloc_trim(0);
  return loaded;
}
