// ptz-port --client N monitor and status: the live view of a port-manager
// index through its monitor socket (pmd-monitor-wire.h), and what a line
// runs now.
#pragma once

#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pmd-monitor-wire.h"
#include "ptz-port-args.h"
#include "ptz-port-kinds.h"

namespace ptz_port_tool {

// Turns monitor records into the lines the tool prints. Bytes of one
// direction are gathered until they make a Pelco-D frame (7 bytes from a
// 0xFF sync), which is one line with its hex, its meaning and its checksum
// checked; bytes outside a frame are a line of their own. A frame that is
// not complete waits for more bytes of the same direction and client, for
// at most kStaleUs; finish() gives what still waits. Raw: one line of hex
// per record.
class MonitorFormatter {
public:
  static constexpr gint64 kStaleUs = G_USEC_PER_SEC;

  explicit MonitorFormatter(bool raw) : raw_(raw) {}

  std::vector<std::string> feed(const PmdMonitorRecord &record);
  std::vector<std::string> finish();

private:
  struct Pending {
    guint32 client = 0;
    gint64 time_us = 0;
    std::vector<guint8> bytes;
  };

  void take_frames(PmdMonitorKind direction, Pending *pending, bool flush_all, std::vector<std::string> *lines);

  bool raw_;
  std::map<PmdMonitorKind, Pending> pending_;
};

// The path of index's monitor socket.
std::string monitor_path(gint index);

// The hello of index's monitor, with its fields; nothing, with why, when no
// port manager answers there. A full monitor set still answers (fields.full
// set).
struct MonitorHello {
  PmdMonitorRecord record;
  PmdHello fields;
};
std::optional<MonitorHello> ask_monitor(gint index, std::string *why);

// The port a hello names: "P0 kind=serial serial_index=0",
// "P1 kind=coax channel=1", "P2 kind=pty device=/dev/ttyS1".
std::string describe_port(const PmdHello &hello);
// Its device: "the pty device /dev/ttyS1 is open", "... is not open".
std::string describe_device(const PmdHello &hello);
// "free, 0 waiting", "held by client 3 (lock type 1), 2 waiting"
std::string describe_lock(const PmdMonitorRecord &hello);

// "22:58:01.123456", local time.
std::string format_time(gint64 time_us);

// Runs the command; the exit status.
int run_monitor(const Options &options);
int run_status(const Options &options);

} // namespace ptz_port_tool
