// The configuration of ptz-portmanagerd: which physical port each
// port-manager index owns, and how that index is served.
//
// A GLib key file of at most kPmdConfigMaxBytes. The group [Daemon] holds
// defaults for every index; each group [Port N] (N from 0 to 255)
// configures index N, may override them, and sets Kind and the keys of its
// kind:
//
//   [Daemon]
//   SocketGroup=ptz          group of the listening sockets (default: ours)
//   PtzServerEnabled=false   answer connect requests (else status 1)
//   LockLease=0              ms a silent holder keeps the lock, 0 = forever
//   GapTime=0                ms between a holder's writes until it sets one
//   MaxGapTime=10000         largest gap a client may ask for, in ms
//   MaxClients=16            connections served at once
//   DeviceStallTimeout=5000  ms a device may take no byte while bytes wait
//                            before it counts as failed, 0 = never
//
//   [Port 0]
//   Kind=pty                 dummy | echo | pty | serial | coax | i2c | remote
//   Device=/dev/ttyS1        the kind's keys (pmd-kinds.cc)
//
// Every key is described once (PmdKeySpec, pmd-key-reader.h): the serving
// keys and Kind here, the keys of each kind in its entry of the kind table.
// The reader checks values against those descriptions, and --help and the
// manual page ptz-portmanagerd.conf(5) describe the keys from them (a test
// holds the manual page to them).
#pragma once

#include <glib.h>

#include <span>
#include <string>
#include <vector>

struct PmdKeySpec;

// The largest configuration file read; a larger one is refused unread.
constexpr gsize kPmdConfigMaxBytes = 1024 * 1024;

enum class PmdPortKind { Dummy, Echo, Pty, Serial, Coax, I2c, Remote };

// The name of a kind as the configuration file spells it (pmd-kinds.cc).
const char *pmd_port_kind_name(PmdPortKind kind);

struct PmdPortSettings {
  gint index = -1;
  PmdPortKind kind = PmdPortKind::Dummy;

  std::string device;     // pty; coax (empty: the default socket)
  gint serial_index = -1; // serial
  gint coax_channel = -1; // coax
  std::string i2c_device; // i2c
  guint32 i2c_address = 0;
  std::string irq_pin;
  guint32 max_write_size = 0;
  guint32 read_size = 0;
  gint remote_channel = -1; // remote

  std::string socket_group; // empty: the daemon's own group
  bool ptz_server_enabled = false;
  guint lock_lease_ms = 0; // 0: a lock is kept until released
  guint gap_time_ms = 0;
  guint max_gap_time_ms = 10000;
  guint max_clients = 16;
  guint device_stall_timeout_ms = 5000; // 0: a device is waited for forever
  // How long a client that shut its sending side is kept for the answer to
  // the bytes the device took from it last (not a key of the file: a
  // harness that serves clients in process shortens it).
  guint answer_wait_ms = 5000;

  // A reload restarts an index exactly when this differs: every field.
  bool operator==(const PmdPortSettings &) const = default;
};

struct PmdConfig {
  std::vector<PmdPortSettings> ports; // ordered by index
};

// Reads the file at path into config. Every problem is logged with the
// file name, group and key (the first few of them, then their count);
// FALSE means the daemon must not start, and config is left as it was.
gboolean pmd_config_load(const char *path, PmdConfig *config);

// The same on text already in memory; name is used in the log lines.
gboolean pmd_config_parse(const char *text, gsize length, const char *name, PmdConfig *config);

// The keys of [Daemon], which every [Port N] may set as well.
std::span<const PmdKeySpec *const> pmd_serving_keys();

// Kind, which every [Port N] sets.
const PmdKeySpec &pmd_kind_key();

// What a key takes and what applies without it, as --help and the manual
// page say it: "Takes a number from 1 to 256. Default: 16." or "Required;
// takes an absolute path."
std::string pmd_key_terms(const PmdKeySpec &key);

// Every group and key of the file with its terms, for --help.
std::string pmd_config_describe_keys();
