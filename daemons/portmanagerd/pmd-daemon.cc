#include "pmd-daemon.h"

#include <gyrant-log.h>

#include <vector>

PmdDaemon::PmdDaemon(std::string config_path) : config_path_(std::move(config_path))
{
  bus_.set_settled_handler([this] {
    if (ready_ && bus_.names_settled()) {
      auto ready = std::move(ready_);
      ready_ = nullptr;
      ready();
    }
  });
}

PmdDaemon::~PmdDaemon()
{
  stop();
}

gboolean PmdDaemon::start(const PmdConfig &config)
{
  for (const PmdPortSettings &settings : config.ports)
    if (!start_index(settings))
      return FALSE;
  bus_connected_ = bus_.connect();
  if (bus_connected_)
    for (auto &entry : servers_)
      bus_.publish(entry.second.get());
  return TRUE;
}

gboolean PmdDaemon::start_index(const PmdPortSettings &settings)
{
  auto server = std::make_unique<PmdServer>(settings);
  if (!server->start())
    return FALSE;
  servers_[settings.index] = std::move(server);
  settings_[settings.index] = settings;
  return TRUE;
}

std::unique_ptr<PmdServer> PmdDaemon::take_index(gint index)
{
  auto entry = servers_.find(index);
  std::unique_ptr<PmdServer> server = entry != servers_.end() ? std::move(entry->second) : nullptr;
  if (entry != servers_.end())
    servers_.erase(entry);
  settings_.erase(index);
  return server;
}

gboolean PmdDaemon::reload()
{
  PmdConfig config;
  if (!pmd_config_load(config_path_.c_str(), &config)) {
    gyrant_log(LOG_ERR, "%s: %s did not load; the running configuration is kept", "pmd_daemon_reload",
               config_path_.c_str());
    return FALSE;
  }

  std::map<gint, const PmdPortSettings *> wanted;
  for (const PmdPortSettings &settings : config.ports)
    wanted[settings.index] = &settings;

  guint removed = 0;
  guint restarted = 0;
  guint added = 0;
  guint unchanged = 0;
  guint failed = 0;

  // Stopped and changed indexes free their sockets and devices before
  // anything starts, so that a device that moves from one index to another
  // is free for it; they end together, so that their workers are waited
  // for once. The server goes before its name: its socket goes and its
  // clients are told before the name is released.
  std::vector<gint> gone;
  std::map<gint, PmdPortSettings> changed; // with the settings they ran with
  for (const auto &entry : settings_) {
    auto next = wanted.find(entry.first);
    if (next == wanted.end())
      gone.push_back(entry.first);
    else if (!(*next->second == entry.second))
      changed.emplace(entry.first, entry.second);
  }
  std::vector<std::unique_ptr<PmdServer>> ending;
  for (gint index : gone)
    ending.push_back(take_index(index));
  for (const auto &entry : changed)
    ending.push_back(take_index(entry.first));
  pmd_servers_end(std::move(ending));
  for (gint index : gone) {
    if (bus_connected_)
      bus_.unpublish(index);
    gyrant_log(LOG_INFO, "%s: P%d: no longer in the configuration; stopped", "pmd_daemon_reload", index);
    removed++;
  }

  for (const auto &entry : wanted) {
    gint index = entry.first;
    const PmdPortSettings &settings = *entry.second;
    auto running = changed.find(index);
    if (running == changed.end() && settings_.count(index) != 0) {
      unchanged++;
      continue;
    }
    if (running != changed.end()) {
      const PmdPortSettings &previous = running->second;
      if (start_index(settings)) {
        gyrant_log(LOG_INFO, "%s: P%d: settings changed; restarted", "pmd_daemon_reload", index);
        restarted++;
      } else if (start_index(previous)) {
        gyrant_log(LOG_ERR, "%s: P%d: the new settings cannot be served; the previous ones run again",
                   "pmd_daemon_reload", index);
        failed++;
      } else {
        gyrant_log(LOG_ERR, "%s: P%d: neither the new nor the previous settings can be served; stopped",
                   "pmd_daemon_reload", index);
        failed++;
      }
      if (bus_connected_) {
        if (servers_.count(index) != 0)
          bus_.retarget(index, servers_[index].get());
        else
          bus_.unpublish(index);
      }
      continue;
    }
    if (!start_index(settings)) {
      gyrant_log(LOG_ERR, "%s: P%d: cannot be served; left out", "pmd_daemon_reload", index);
      failed++;
      continue;
    }
    if (bus_connected_)
      bus_.publish(servers_[index].get());
    gyrant_log(LOG_INFO, "%s: P%d: added", "pmd_daemon_reload", index);
    added++;
  }

  gyrant_log(LOG_INFO, "%s: reloaded %s: %u added, %u removed, %u restarted, %u unchanged, %u failed",
             "pmd_daemon_reload", config_path_.c_str(), added, removed, restarted, unchanged, failed);
  return TRUE;
}

void PmdDaemon::stop()
{
  ready_ = nullptr;
  if (bus_connected_)
    bus_.unpublish_all();
  std::vector<std::unique_ptr<PmdServer>> ending;
  for (auto &entry : servers_)
    ending.push_back(std::move(entry.second));
  servers_.clear();
  settings_.clear();
  pmd_servers_end(std::move(ending));
}

void PmdDaemon::when_ready(std::function<void()> ready)
{
  if (bus_.names_settled()) {
    ready();
    return;
  }
  ready_ = std::move(ready);
}

std::string PmdDaemon::describe() const
{
  std::string text;
  for (const auto &entry : settings_) {
    if (!text.empty())
      text += ", ";
    g_autofree gchar *port = g_strdup_printf("P%d %s", entry.first, pmd_port_kind_name(entry.second.kind));
    text += port;
  }
  return text.empty() ? "no ports" : text;
}
