// The configuration of ptz-portmanagerd: which physical port each
// port-manager index owns, and how that index is served.
//
// A GLib key file. The group [Daemon] holds defaults for every index; each
// group [Port N] (N from 0 to 255) configures index N and may override them:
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
//                            (echo: a loopback that sends back what it gets;
//                            the kinds and their keys: pmd-kinds.h)
//   Device=/dev/ttyS1        pty: the device node, opened raw
//   SerialIndex=0            serial: the serial port index
//   CoaxChannel=0            coax: the channel, and the encoder daemon's
//   Device=/run/encoderd/coax.socket   socket when not the default one
//   I2cDevice=/dev/i2c-1     i2c: device node, address, interrupt line and
//   I2cAddress=0x50               frame sizes of the controller
//   IrqPin=PTZ_IRQ
//   MaxWriteSize=32          (5 to 256: 4 bytes of a frame are overhead)
//   ReadSize=16              (1 to 254)
//   RemoteChannel=0          remote: the channel of the remote camera
#pragma once

#include <glib.h>

#include <string>
#include <vector>

enum class PmdPortKind { Dummy, Echo, Pty, Serial, Coax, I2c, Remote };

// The name of a kind as the configuration file spells it (pmd_kinds.cc).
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

  // A reload restarts an index exactly when this differs: every field.
  bool operator==(const PmdPortSettings &) const = default;
};

struct PmdConfig {
  std::vector<PmdPortSettings> ports; // ordered by index
};

// Reads the file at path into config. Every problem is logged with the
// file name, group and key; FALSE means the daemon must not start.
gboolean pmd_config_load(const char *path, PmdConfig *config);

// The same on text already in memory; name is used in the log lines.
gboolean pmd_config_parse(const char *text, gsize length, const char *name, PmdConfig *config);
