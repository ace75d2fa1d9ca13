// Helpers shared by the serial port tests: the hardware description, the
// mode-bits program in the sysroot, the parameter store and bare ports.
#pragma once

#include <gyrant-ports/ptz-port-serial.h>

#include <deadline.h>
#include <temp_sysroot.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace serial_test {

// One [SerialPort<N>] group; every capability written explicitly.
struct PortEntry {
  std::string device{};
  bool rs232 = false;
  bool rs485_2w = true;
  bool rs485_4w = false;
  bool rs422 = false;
  bool rts_cts = false;
  bool xonxoff = false;
  bool bias = false;
  bool termination = false;
  bool rts_active_high = false;
};

// Writes the serial configuration file with SerialPorts = ports.size();
// an entry whose device is "-" gets no group at all.
void write_hardware(const gyrant_test::TempSysroot &sysroot, const std::vector<PortEntry> &ports);

// Puts the built mode-bits program at /sbin/serial-setup in the sysroot.
void install_serial_setup(const gyrant_test::TempSysroot &sysroot);
// Puts a shell script there instead (for a program that fails).
void install_serial_setup_script(const gyrant_test::TempSysroot &sysroot, const std::string &body);

// What the program recorded for a port ("" when nothing), and how often it
// ran for it.
std::string setup_arguments(const gyrant_test::TempSysroot &sysroot, int port_index);
int setup_runs(const gyrant_test::TempSysroot &sysroot, int port_index);
int setup_runs_total(const gyrant_test::TempSysroot &sysroot);
// The argument list the library passes: the sysroot-prefixed program path
// followed by the given arguments, as the program records it.
std::string expected_arguments(const gyrant_test::TempSysroot &sysroot, const std::vector<std::string> &arguments);

// A parameter after every queued write reached the store ("<unset>" when
// absent).
std::string parameter(const std::string &name);

// A port made from the bare type, without the constructor: fields as given.
PTZPortSerial *bare_port(int port_index, const char *device);

// How often a port ran its open and close callbacks.
struct CallbackCount {
  int opened = 0;
  int closed = 0;
};
// Sets the port's open and close callbacks to count into count.
void count_callbacks(PTZPortSerial *port, CallbackCount *count);

using gyrant_test::wait_until;

// Waits until the port object was finalized (its last reference, for
// instance a background thread's, went away).
class FinalizeWatch {
public:
  explicit FinalizeWatch(gpointer object);
  ~FinalizeWatch();
  FinalizeWatch(const FinalizeWatch &) = delete;
  FinalizeWatch &operator=(const FinalizeWatch &) = delete;
  bool finalized() const;
  bool wait(int timeout_ms = 10000) const;

private:
  static void on_finalized(gpointer data, GObject *where_the_object_was);
  gpointer object_;
  std::atomic<bool> finalized_{false};
};

} // namespace serial_test
