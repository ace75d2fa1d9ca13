// The port kinds of the daemon, one entry each in one table (pmd-kinds.cc).
//
// An entry says everything the daemon needs to know about a kind: its name
// and keys in the configuration file, how those keys are read, how its port
// is made, which device node it opens (for the log lines, and so that a
// missing node is waited for rather than opened), what the main loop
// watches on the open port, whether its open may block, in which case the
// open runs on a thread of its own (pmd-device.h), and whether its reads and
// writes may, in which case a worker thread drives the port
// (pmd-port-worker.h). It also says what a port of the kind owns alone (the
// one-owner rule of the configuration), what the monitor's hello tells of
// it, and what --check looks at outside the configuration file. The
// configuration reader, its error texts, the port factory, the hello and
// --check all come from the table; nothing else in the daemon asks which
// kind a port is.
//
// Adding a kind: a value in PmdPortKind and its fields in PmdPortSettings
// (pmd-config.h), then one entry with its key reader and factory here.
#pragma once

#include <gyrant-ports/ptz-port.h>

#include <array>
#include <span>
#include <string>

#include "pmd-config.h"
#include "pmd-key-reader.h"

// What the main loop watches on an open port: input on fd when input is
// reported, and the end of the device when one of hang_up is. Output waits
// for G_IO_OUT on the same descriptor while a write is pending.
struct PmdPortWatch {
  gint fd = -1;
  GIOCondition input = G_IO_IN;
  GIOCondition hang_up = static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR);
};

constexpr std::size_t kPmdKindMaxKeys = 5;

struct PmdHello;

// What a port owns alone: two ports of one kind with one owner would be two
// lock queues over one device, and two holders at once.
struct PmdOwned {
  std::string what;  // compared between ports of one kind
  const char *key;   // the key to blame
  std::string value; // as the line shows it
  std::string noun;  // "the serial index", ...
};

struct PmdKind {
  PmdPortKind kind = PmdPortKind::Dummy;
  const char *name = nullptr; // as the configuration file spells it
  // The keys a [Port N] group of this kind may set besides Kind and the
  // serving keys; null-padded. The key reader reads them by these
  // descriptions, and --help describes them from them.
  std::array<const PmdKeySpec *, kPmdKindMaxKeys> keys = {};
  // Reads those keys into settings; problems go through reader.fail.
  void (*read_keys)(PmdKeyReader &reader, PmdPortSettings *settings) = nullptr;
  // A new closed port (one reference), or null after logging why. Null
  // itself: the kind is read from the file but cannot be served by this
  // build.
  PTZPort *(*make_port)(const PmdPortSettings &settings) = nullptr;
  // The device node the port opens, or null for kinds without one.
  const char *(*device)(PTZPort *port) = nullptr;
  // What to watch on the open port; null: port->fd for G_IO_IN.
  PmdPortWatch (*watch)(PTZPort *port) = nullptr;
  // The open may wait (on a bus, a peer, a slow device): it runs off the
  // main loop, which leaves the port alone until the open has returned.
  bool open_may_block = false;
  // Reads and writes may wait (sleeps between bus frames, a bus transfer
  // per read): the port is served by a worker thread (pmd-port-worker.h),
  // which waits on watch, while the main loop only hands bytes over.
  bool io_may_block = false;
  // The device node is a Unix socket the port connects to (the encoder's),
  // not a character device.
  bool device_is_socket = false;
  // What the port is, for the description of Kind: "echo sends back what it
  // gets".
  const char *summary = nullptr;
  // What settings own alone among the ports of the kind; null: nothing the
  // daemon can compare.
  PmdOwned (*owned)(const PmdPortSettings &settings) = nullptr;
  // Sets the hello's fields of the kind (serial index, channel, device);
  // null: none.
  void (*hello)(const PmdPortSettings &settings, PmdHello *fields) = nullptr;
  // --check: what the ports of the kind rely on outside the configuration
  // file at path (ports: all of them, by index), every problem logged;
  // false when there is one. Null: nothing.
  bool (*check)(std::span<const PmdPortSettings *const> ports, const char *path) = nullptr;
};

// The entry of a kind; every PmdPortKind has one.
const PmdKind &pmd_kind(PmdPortKind kind);

// The entry named name in the configuration file, or null.
const PmdKind *pmd_kind_by_name(const char *name);

// What settings own alone, by their kind's entry; empty what: nothing.
PmdOwned pmd_port_owned(const PmdPortSettings &settings);

// Sets the hello's fields of the kind of settings (serial index, channel,
// device); the others keep their unset value.
void pmd_port_hello_fields(const PmdPortSettings &settings, PmdHello *fields);

// Every kind name, "dummy, echo, ...", for the error texts.
std::string pmd_kind_names();

// Every entry, in the order of the table.
std::span<const PmdKind> pmd_kinds();

// Makes the port of kind for settings: one reference for the caller, or
// null (logged) when the kind cannot be made in this build or its
// constructor refused. The port of a kind whose I/O may block is the worker
// port around the kind's own.
PTZPort *pmd_port_new(const PmdKind &kind, const PmdPortSettings &settings);

// What the main loop watches on kind's open port.
PmdPortWatch pmd_port_watch(const PmdKind &kind, PTZPort *port);

// kind's device node of port, or null. It reads the port: only while no
// other thread drives it (the device keeps what the loop may read at any
// time, pmd-device.h).
const char *pmd_port_device(const PmdKind &kind, PTZPort *port);
