#include "pmd-check.h"

#include <gyrant-log.h>
#include <gyrant-sysroot.h>

#include <grp.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "pmd-config.h"
#include "pmd-kinds.h"

namespace {

bool group_exists(const char *name)
{
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<gsize>(size) : 16384);
  struct group entry {};
  struct group *found = nullptr;
  return getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

// One line per group that is missing, at its first port: a [Daemon] group
// that all 256 ports inherit is one mistake.
bool check_socket_groups(const PmdConfig &config, const char *path)
{
  std::map<std::string, std::vector<gint>> missing; // group name, port indexes
  std::vector<std::string> order;
  for (const PmdPortSettings &settings : config.ports) {
    if (settings.socket_group.empty())
      continue;
    auto found = missing.find(settings.socket_group);
    if (found != missing.end()) {
      found->second.push_back(settings.index);
      continue;
    }
    if (group_exists(settings.socket_group.c_str()))
      continue;
    missing[settings.socket_group].push_back(settings.index);
    order.push_back(settings.socket_group);
  }
  for (const std::string &group : order) {
    const std::vector<gint> &ports = missing[group];
    if (ports.size() == 1)
      gyrant_log(LOG_ERR, "%s: %s: [Port %d] SocketGroup: no group \"%s\" on this system", "pmd_check", path, ports[0],
                 group.c_str());
    else
      gyrant_log(LOG_ERR,
                 "%s: %s: [Port %d] SocketGroup: no group \"%s\" on this system (nor for the %zu more ports "
                 "that use it)",
                 "pmd_check", path, ports[0], group.c_str(), ports.size() - 1);
  }
  return order.empty();
}

// What the ports of each kind rely on outside the file, by the kind's entry.
bool check_kinds(const PmdConfig &config, const char *path)
{
  bool ok = true;
  for (const PmdKind &kind : pmd_kinds()) {
    if (kind.check == nullptr)
      continue;
    std::vector<const PmdPortSettings *> ports;
    for (const PmdPortSettings &settings : config.ports)
      if (settings.kind == kind.kind)
        ports.push_back(&settings);
    if (!ports.empty() && !kind.check(ports, path))
      ok = false;
  }
  return ok;
}

} // namespace

gboolean pmd_check(const char *path, gsize *ports)
{
  *ports = 0;
  PmdConfig config;
  if (!pmd_config_load(path, &config))
    return FALSE;
  bool groups_ok = check_socket_groups(config, path);
  bool kinds_ok = check_kinds(config, path);
  *ports = config.ports.size();
  return groups_ok && kinds_ok;
}
