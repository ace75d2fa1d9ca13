/*
 * Prepares a temporary sysroot for tests of the serial port and reads back what happened in it. A
 * test first writes the hardware description and installs a setup program or script, then drives a
 * port, and afterwards looks up the recorded runs and arguments. The two sides meet only in files
 * below the sysroot, so the order matters: the files must be in place before the port needs them.
 * Further helpers make ports without the usual construction, count callbacks and watch for an
 * object's end.
 */
#include "serial_test_support.h"

#include <gyrant-ports/ptz-common.h>
#include <gyrant-sysroot.h>

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace serial_test {

namespace {

const char *boolean(bool value)
{
  return value ? "true" : "false";
}

// Returns null when the state cannot be loaded, which the callers treat as "the setup has not
// run". Otherwise the caller owns the key file.
GKeyFile *load_setup_state(const gyrant_test::TempSysroot &sysroot)
{
  GKeyFile *state = g_key_file_new();
  if (!g_key_file_load_from_file(state, sysroot.path(GYRANT_PATH_SERIAL_SETUP_STATE).c_str(), G_KEY_FILE_NONE,
                                 nullptr)) {
    g_key_file_free(state);
    return nullptr;
  }
  return state;
}

} // namespace

void write_hardware(const gyrant_test::TempSysroot &sysroot, const std::vector<PortEntry> &ports)
{
  // Skipped entries still count, so port numbers keep their gaps: for three entries with "-" in
  // the middle the file says SerialPorts=3 but has only the groups SerialPort0 and SerialPort2.
  std::string text = "[General]\nSerialPorts=" + std::to_string(ports.size()) + "\n";
  for (size_t i = 0; i < ports.size(); i++) {
    const PortEntry &p = ports[i];
    if (p.device == "-")
      continue;
    text += "\n[SerialPort" + std::to_string(i) + "]\nDevice=" + p.device + "\nRS232=" + boolean(p.rs232) +
            "\nRS485_2W=" + boolean(p.rs485_2w) + "\nRS485_4W=" + boolean(p.rs485_4w) + "\nRS422=" + boolean(p.rs422) +
            "\nRTS_CTS=" + boolean(p.rts_cts) + "\nXONXOFF=" + boolean(p.xonxoff) + "\nRS485Bias=" + boolean(p.bias) +
            "\nRS485Termination=" + boolean(p.termination) + "\nRS485RTS_Active_High=" + boolean(p.rts_active_high) +
            "\n";
  }
  sysroot.write_file(GYRANT_PATH_SERIAL_CONF, text);
}

void install_serial_setup(const gyrant_test::TempSysroot &sysroot)
{
  std::string target = sysroot.path(GYRANT_PATH_SERIAL_SETUP);
  // symlink fails if the name is taken, so an earlier program or script is removed first. The
  // result is ignored because there may be nothing to remove.
  unlink(target.c_str());
  if (symlink(GYRANT_SERIAL_SETUP_PROGRAM, target.c_str()) != 0)
    throw std::runtime_error("cannot link " + target);
}

void install_serial_setup_script(const gyrant_test::TempSysroot &sysroot, const std::string &body)
{
  // The old entry may be a link to the real setup program, and writing through the link would
  // overwrite that program.
  unlink(sysroot.path(GYRANT_PATH_SERIAL_SETUP).c_str());
  sysroot.write_file(GYRANT_PATH_SERIAL_SETUP, "#!/bin/sh\n" + body + "\n", 0755);
}

std::string setup_arguments(const gyrant_test::TempSysroot &sysroot, int port_index)
{
  g_autoptr(GKeyFile) state = load_setup_state(sysroot);
  if (state == nullptr)
    return "";
  g_autofree gchar *group = g_strdup_printf("Port%d", port_index);
  // Reads the raw value, without the unescaping that g_key_file_get_string would do, so it can be
  // compared directly with expected_arguments.
  g_autofree gchar *arguments = g_key_file_get_value(state, group, "Arguments", nullptr);
  return arguments != nullptr ? arguments : "";
}

int setup_runs(const gyrant_test::TempSysroot &sysroot, int port_index)
{
  g_autoptr(GKeyFile) state = load_setup_state(sysroot);
  if (state == nullptr)
    return 0;
  g_autofree gchar *group = g_strdup_printf("Port%d", port_index);
  // GLib returns 0 for a missing group or key, so a port that was not set up counts as zero runs.
  return g_key_file_get_integer(state, group, "Runs", nullptr);
}

int setup_runs_total(const gyrant_test::TempSysroot &sysroot)
{
  g_autoptr(GKeyFile) state = load_setup_state(sysroot);
  if (state == nullptr)
    return 0;
  int total = 0;
  gsize count = 0;
  g_auto(GStrv) groups = g_key_file_get_groups(state, &count);
  for (gsize i = 0; i < count; i++)
    total += g_key_file_get_integer(state, groups[i], "Runs", nullptr);
  return total;
}

std::string expected_arguments(const gyrant_test::TempSysroot &sysroot, const std::vector<std::string> &arguments)
{
  // The program's path comes first and each item ends with a semicolon, the last one too: the
  // arguments a and b give "path;a;b;".
  std::string text = sysroot.path(GYRANT_PATH_SERIAL_SETUP) + ";";
  for (const auto &argument : arguments)
    text += argument + ";";
  return text;
}

std::string parameter(const std::string &name)
{
  // Syncs before reading. A time-out and an unset parameter each return their own marker text, so
  // a failed comparison shows which of them happened.
  if (!ptz_parhand_sync(10))
    return "<sync timed out>";
  g_autofree gchar *value = ptz_parhand_get(name.c_str());
  return value != nullptr ? value : "<unset>";
}

// Sets the fields directly on a plain object. The caller owns the reference, and the device name
// is duplicated so that the argument need not outlive the call.
PTZPortSerial *bare_port(int port_index, const char *device)
{
  auto *port = PTZ_PORT_SERIAL(g_object_new(PTZ_TYPE_PORT_SERIAL, nullptr));
  port->port_index = port_index;
  port->device = g_strdup(device);
  return port;
}

namespace {

void count_opened(PTZPort *, gpointer data)
{
  static_cast<CallbackCount *>(data)->opened++;
}

void count_closed(PTZPort *, gpointer data)
{
  static_cast<CallbackCount *>(data)->closed++;
}

} // namespace

// The port keeps the bare pointer, so the count must outlive any later open or close.
void count_callbacks(PTZPortSerial *port, CallbackCount *count)
{
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  klass->set_open_callback(PTZ_PORT(port), count_opened, count);
  klass->set_close_callback(PTZ_PORT(port), count_closed, count);
}

FinalizeWatch::FinalizeWatch(gpointer object) : object_(object)
{
  // A weak reference does not keep the object alive. It stores this watch's address, so the watch
  // must stay where it is in memory.
  g_object_weak_ref(G_OBJECT(object), &FinalizeWatch::on_finalized, this);
}

FinalizeWatch::~FinalizeWatch()
{
  // Once the object is gone its pointer dangles and the weak reference has already been used up.
  // While the object lives, the reference must be withdrawn, or GLib would later call into a
  // destroyed watch.
  if (!finalized())
    g_object_weak_unref(G_OBJECT(object_), &FinalizeWatch::on_finalized, this);
}

void FinalizeWatch::on_finalized(gpointer data, GObject *)
{
  static_cast<FinalizeWatch *>(data)->finalized_ = true;
}

bool FinalizeWatch::finalized() const
{
  return finalized_;
}

bool FinalizeWatch::wait(int timeout_ms) const
{
  return wait_until([this] { return finalized(); }, timeout_ms);
}

} // namespace serial_test
