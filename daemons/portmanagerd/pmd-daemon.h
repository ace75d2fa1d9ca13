// The set of port-manager indexes the daemon serves, their D-Bus objects,
// and the reload that brings the set in line with the configuration file.
//
// A reload compares the parsed settings of each index with those it runs:
// an index that is new is started, one that is gone is stopped, one whose
// settings differ in any field is stopped and started again; an index whose
// settings are equal is not touched, so its clients stay connected and its
// lock holder, lock queue and device queue stay as they are (and so does a
// PtzServerEnabled set over D-Bus since). A file that does not load changes
// nothing.
#pragma once

#include <glib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pmd-config.h"
#include "pmd-dbus.h"
#include "pmd-server.h"

class PmdDaemon {
public:
  explicit PmdDaemon(std::string config_path);
  ~PmdDaemon();
  PmdDaemon(const PmdDaemon &) = delete;
  PmdDaemon &operator=(const PmdDaemon &) = delete;

  // Starts every index of config and asks the bus for their names. FALSE
  // (logged) when an index cannot be served: the daemon must not start.
  gboolean start(const PmdConfig &config);

  // Reads the configuration file again and applies it. FALSE (logged) when
  // it did not load; the running set is kept then.
  gboolean reload();

  // Stops every index and releases every name.
  void stop();

  // Calls ready once every socket is bound and every name request has been
  // answered: at once when they are, else when the bus has answered.
  void when_ready(std::function<void()> ready);

  // "P0 serial, P3 dummy": what is served, for the service manager.
  std::string describe() const;
  gsize size() const
  {
    return servers_.size();
  }

private:
  gboolean start_index(const PmdPortSettings &settings);
  // Takes the index's server out of the daemon, to be ended
  // (pmd_servers_end); null when it has none.
  std::unique_ptr<PmdServer> take_index(gint index);

  std::string config_path_;
  PmdBus bus_;
  bool bus_connected_ = false;
  std::map<gint, std::unique_ptr<PmdServer>> servers_;
  std::map<gint, PmdPortSettings> settings_;
  std::function<void()> ready_;
};
