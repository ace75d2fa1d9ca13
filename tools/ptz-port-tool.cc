// ptz-port: drives one PTZ control port from the command line, for the
// field engineer on a camera's PTZ line. Every port kind is used the way the
// PTZ daemon uses it, through the operations of PTZPortClass in their order
// (config, open, lock, write, read, unlock, close), and every step is printed
// as it happens. Exit status: 0 done, 1 a step failed, 2 usage.

#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-ports/ptz-port.h>
#include <gyrant-ports/ptz-common.h>

#include <glib-unix.h>
#include <gio/gio.h>

#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pelco-d.h"
#include "ptz-port-args.h"
#include "ptz-port-kinds.h"
#include "ptz-port-monitor.h"

namespace {

using ptz_port_tool::Action;
using ptz_port_tool::describe_serial_port;
using ptz_port_tool::Options;
using ptz_port_tool::ptz_server_state;
using ptz_port_tool::ServerState;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The parameter thread of a serial config stores its parameters and syncs
// the store for up to 10 s; the port object lives until it has.
constexpr gint64 kParameterThreadWaitUs = 15 * G_USEC_PER_SEC;
constexpr guint kParameterSyncSeconds = 10;
constexpr guint kLockDataSize = 1024;

struct PortStatusName {
  guint status;
  const char *name;
};

constexpr PortStatusName kPortStatusNames[] = {
    {PTZ_PORT_STATUS_NONE, "none"},
    {PTZ_PORT_STATUS_OPEN, "open"},
    {PTZ_PORT_STATUS_CLOSED, "closed"},
    {PTZ_PORT_STATUS_FAILED, "failed"},
    {PTZ_PORT_STATUS_BAD_LENGTH, "bad length"},
    {PTZ_PORT_STATUS_BAD_CONFIG, "bad config"},
    {6, "refused by the port manager (its status 4)"},
    {7, "refused by the port manager (its status 5)"},
};

const char *port_status_name(guint status)
{
  for (const auto &entry : kPortStatusNames)
    if (entry.status == status)
      return entry.name;
  return "unknown";
}

void step(const char *name, const std::string &detail)
{
  std::printf("%-8s %s\n", (std::string(name) + ":").c_str(), detail.c_str());
}

int failed(const char *name, const std::string &detail)
{
  std::fflush(stdout);
  std::fprintf(stderr, "ptz-port: %s failed: %s\n", name, detail.c_str());
  return kExitFailed;
}

std::string yes_no(gboolean value)
{
  return value ? "yes" : "no";
}

std::string describe_record(const PTZPortConfigSerial &serial)
{
  const char *parity = serial.parity != nullptr ? serial.parity : "None";
  return std::string(serial.port_mode != nullptr ? serial.port_mode : "(none)") + " " +
         std::to_string(serial.baud_rate) + " bit/s, " + std::to_string(serial.data_bits) + " data bits, parity " +
         parity + ", " + std::to_string(serial.stop_bits) + " stop bit" + (serial.stop_bits == 1 ? "" : "s") +
         ", rtscts " + yes_no(serial.flow_control_rtscts) + ", xonxoff " + yes_no(serial.flow_control_xonxoff) +
         ", bias " + yes_no(serial.bias) + ", termination " + yes_no(serial.termination);
}

// Waits for the last reference of an object to go, wherever it is dropped.
class FinalizeWait {
public:
  explicit FinalizeWait(gpointer object)
  {
    g_mutex_init(&mutex_);
    g_cond_init(&cond_);
    g_object_weak_ref(G_OBJECT(object), on_finalized, this);
  }
  ~FinalizeWait()
  {
    g_mutex_clear(&mutex_);
    g_cond_clear(&cond_);
  }
  FinalizeWait(const FinalizeWait &) = delete;
  FinalizeWait &operator=(const FinalizeWait &) = delete;

  bool wait(gint64 timeout_us)
  {
    gint64 deadline = g_get_monotonic_time() + timeout_us;
    g_mutex_lock(&mutex_);
    while (!finalized_)
      if (!g_cond_wait_until(&cond_, &mutex_, deadline))
        break;
    bool done = finalized_;
    g_mutex_unlock(&mutex_);
    return done;
  }

private:
  static void on_finalized(gpointer data, GObject *)
  {
    auto *self = static_cast<FinalizeWait *>(data);
    g_mutex_lock(&self->mutex_);
    self->finalized_ = true;
    g_cond_broadcast(&self->cond_);
    g_mutex_unlock(&self->mutex_);
  }

  GMutex mutex_;
  GCond cond_;
  bool finalized_ = false;
};

class Tool {
public:
  explicit Tool(const Options &options) : options_(options), option_(ptz_port_tool::port_option(options.port)) {}
  ~Tool();
  Tool(const Tool &) = delete;
  Tool &operator=(const Tool &) = delete;

  int run();

private:
  bool make_port();
  void fill_record();
  bool configure();
  bool port_manager_on_bus() const;
  void report_ptz_server(bool manager_on_bus);
  int exchange();
  std::string lock_refusal_reason() const;
  bool read_answer(guint length, std::vector<guint8> *answer, int *result);
  int check_pelco_answer(const std::vector<guint8> &answer);
  int serve();
  int release_port(int result);

  static void on_reconfigured(PTZPortSerial *port, gpointer record, gpointer user_data);
  static void on_name_appeared(GDBusConnection *connection, const gchar *name, const gchar *owner, gpointer user_data);
  static void on_name_vanished(GDBusConnection *connection, const gchar *name, gpointer user_data);
  static gboolean on_stop_signal(gpointer user_data);

  PTZPortClass *klass() const
  {
    return PTZ_PORT_GET_CLASS(port_);
  }

  const Options &options_;
  const ptz_port_tool::PortOption *option_; // the entry of the port's kind
  PTZPort *port_ = nullptr;
  // The port client borrows the record until close, so it lives as long as
  // the tool.
  PTZPortConfig record_ = {};
  std::string record_mode_;
  std::string record_parity_;
  bool serial_configured_ = false;

  GMainLoop *loop_ = nullptr;
  int serve_result_ = kExitDone;
  bool name_held_ = false;
};

Tool::~Tool()
{
  if (port_ != nullptr)
    release_port(kExitDone);
}

int Tool::run()
{
  if (!make_port())
    return kExitFailed;
  int result = options_.action == Action::Serve ? serve() : exchange();
  return release_port(result);
}

bool Tool::make_port()
{
  if (option_ == nullptr)
    return false;
  std::string description;
  std::string error;
  port_ = option_->make_port(options_, &description, &error);
  if (port_ == nullptr) {
    failed("port", error);
    return false;
  }
  step("port", description);
  return true;
}

void Tool::fill_record()
{
  const auto &line = options_.line;
  PTZPortConfigSerial &serial = record_.serial;
  serial.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  record_mode_ = ptz_port_tool::kClientDefaultPortMode;
  record_parity_ = "None";
  serial.baud_rate = ptz_port_tool::kClientDefaultBaudRate;
  serial.data_bits = 8;
  serial.stop_bits = 1;

  if (option_->own_line != nullptr)
    option_->own_line->read(port_, &serial, &record_mode_, &record_parity_);

  record_mode_ = line.port_mode.value_or(record_mode_);
  record_parity_ = line.parity.value_or(record_parity_);
  serial.baud_rate = line.baud_rate.value_or(serial.baud_rate);
  serial.data_bits = line.data_bits.value_or(serial.data_bits);
  serial.stop_bits = line.stop_bits.value_or(serial.stop_bits);
  if (line.rtscts)
    serial.flow_control_rtscts = *line.rtscts;
  if (line.xonxoff)
    serial.flow_control_xonxoff = *line.xonxoff;
  if (line.bias)
    serial.bias = *line.bias;
  if (line.termination)
    serial.termination = *line.termination;
  serial.port_mode = record_mode_.data();
  serial.parity = record_parity_.data();
}

bool Tool::configure()
{
  const bool client = option_->manager_port;
  if (!options_.line.any()) {
    if (!client)
      return true;
    // The client's config is also what enables the port manager's server.
    record_.type = PTZ_PORT_CONFIG_TYPE_NONE;
    step("config", "no line settings: the port manager's port keeps its own");
    const bool manager_on_bus = port_manager_on_bus();
    klass()->config(port_, &record_);
    report_ptz_server(manager_on_bus);
    return true;
  }

  fill_record();
  // A refused config (a port mode the port cannot run) leaves every field
  // as it was, so the numbers alone do not show a refusal that asked for the
  // numbers the port has: a field the record never holds marks the port
  // before the config, and an applied config overwrites it.
  const ptz_port_tool::OwnLine *own_line = option_->own_line;
  if (own_line != nullptr)
    own_line->mark(port_);
  step("config", describe_record(record_.serial) + (client ? " (sent to the port manager with the connection)" : ""));
  const bool manager_on_bus = client && port_manager_on_bus();
  klass()->config(port_, &record_);
  if (client)
    report_ptz_server(manager_on_bus);
  if (own_line == nullptr)
    return true;

  serial_configured_ = true;
  std::string now;
  if (!own_line->took(port_, record_.serial, &now)) {
    failed("config", "the serial port did not take the settings (see the line above)");
    return false;
  }
  step("config", "port now " + now + "; its parameters are stored in the background");
  return true;
}

// Whether the port manager's name of the index has an owner on the system
// bus now, just before the client's config asks it to enable its server.
bool Tool::port_manager_on_bus() const
{
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr)
    return false;
  g_autofree gchar *name = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_BUS_NAME_FORMAT, options_.index);
  g_autoptr(GVariant) owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  return owner != nullptr;
}

// The client's config asks the daemon over D-Bus to enable its PTZ server;
// the step says what came of it rather than what was asked. A daemon that
// was not on the bus when the tool asked did not hear the request, even if
// its server is enabled by the time the tool looks.
void Tool::report_ptz_server(bool manager_on_bus)
{
  ServerState server = ptz_server_state(options_.index);
  if (!manager_on_bus && server.kind != ServerState::Kind::NoBus) {
    g_autofree gchar *name = g_strdup_printf(PTZ_PORT_CLIENT_MANAGER_BUS_NAME_FORMAT, options_.index);
    std::string now = server.kind == ServerState::Kind::Enabled    ? "; it is enabled now, by its configuration"
                      : server.kind == ServerState::Kind::Disabled ? "; it is disabled"
                                                                   : "";
    step("config", std::string("the port manager's PTZ server was not asked: nobody owned ") + name +
                       " on the system bus when the tool asked" + now);
    return;
  }
  switch (server.kind) {
  case ServerState::Kind::Enabled:
    step("config", "the port manager's PTZ server is enabled");
    return;
  case ServerState::Kind::Disabled:
    step("config", "the port manager's PTZ server is still disabled");
    return;
  case ServerState::Kind::NoBus:
    step("config", "the port manager's PTZ server could not be enabled: no system bus (" + server.detail + ")");
    return;
  case ServerState::Kind::NotOnBus:
    step("config", "the port manager's PTZ server could not be enabled: " + server.detail);
    return;
  }
}

int Tool::exchange()
{
  if (!configure())
    return kExitFailed;

  gint descriptor = klass()->open(port_);
  guint status = klass()->get_port_status(port_);
  if (descriptor < 0) {
    std::string detail = "port status " + std::to_string(status) + " (" + port_status_name(status) + ")";
    if (option_->open_hint != nullptr)
      detail += ": " + option_->open_hint(options_);
    return failed("open", detail);
  }
  if (option_->open_gives_zero)
    descriptor = port_->fd;
  step("open",
       std::string(option_->opened) + " " + std::to_string(descriptor) +
           (option_->manager_port ? ", port status " + std::to_string(status) + " (" + port_status_name(status) + ")"
                                  : ""));

  int result = kExitDone;
  if (options_.action == Action::Send || options_.action == Action::Pelco) {
    const guint lock_type = options_.lock_type;
    guint8 early[kLockDataSize] = {};
    guint early_length = 0;
    if (!klass()->lock(port_, lock_type, early, sizeof early, &early_length)) {
      result = failed("lock", "lock type " + std::to_string(lock_type) + " was not granted" + lock_refusal_reason());
    } else {
      step("lock", "type " + std::to_string(lock_type) + " granted");
      if (early_length > 0)
        step("lock", std::to_string(early_length) + " bytes arrived before the grant: " +
                         pelco_d::to_hex(early, MIN(early_length, kLockDataSize)));

      std::vector<guint8> bytes = options_.bytes;
      guint read_length = options_.read_length;
      if (options_.action == Action::Pelco) {
        pelco_d::Frame frame = pelco_d::encode(options_.message);
        bytes.assign(frame.begin(), frame.end());
        read_length = pelco_d::expected_answer(options_.message) != 0 ? pelco_d::kFrameSize : 0;
        step("pelco", pelco_d::describe(options_.message) + " for camera " + std::to_string(options_.address) + ": " +
                          pelco_d::to_hex(frame));
      }

      gint written =
          klass()->write(port_, bytes.data(), static_cast<guint>(bytes.size()), nullptr, options_.timeout_ms);
      if (written != static_cast<gint>(bytes.size())) {
        result = failed("write", written < 0 ? std::string("the port refused the bytes")
                                             : std::to_string(written) + " of " + std::to_string(bytes.size()) +
                                                   " bytes within " + std::to_string(options_.timeout_ms) + " ms");
      } else {
        step("write", std::to_string(written) + " bytes: " + pelco_d::to_hex(bytes.data(), bytes.size()));
        std::vector<guint8> answer;
        if (read_length > 0 && read_answer(read_length, &answer, &result) && options_.action == Action::Pelco)
          result = check_pelco_answer(answer);
      }

      klass()->unlock(port_);
      step("unlock", "lock type " + std::to_string(lock_type) + " given back");
    }
  }

  gint closed = klass()->close(port_);
  if (closed != 0) {
    int close_result = failed("close", "the port reported " + std::to_string(closed));
    return result != kExitDone ? result : close_result;
  }
  step("close", "done");
  return result;
}

// A port manager refuses every lock while its device is not open: its
// monitor's hello says whether it is, and which device it is.
std::string Tool::lock_refusal_reason() const
{
  if (!option_->manager_port)
    return "";
  std::string why;
  auto hello = ptz_port_tool::ask_monitor(options_.index, &why);
  if (!hello)
    return " (" + why + ")";
  if (hello->fields.device_open)
    return "";
  return ": " + ptz_port_tool::describe_device(hello->fields) +
         " in the port manager, which refuses every lock until it opens (its log says why it is not open; it "
         "keeps trying)";
}

bool Tool::read_answer(guint length, std::vector<guint8> *answer, int *result)
{
  answer->assign(length, 0);
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(options_.timeout_ms) * 1000;
  guint received = 0;
  while (received < length) {
    gint64 left_us = deadline - g_get_monotonic_time();
    gint left_ms = left_us > 0 ? static_cast<gint>((left_us + 999) / 1000) : 0;
    gint count = klass()->read(port_, answer->data() + received, length - received, nullptr, left_ms);
    if (count < 0) {
      *result = failed("read", "the port reported an error after " + std::to_string(received) + " bytes" +
                                   (received > 0 ? ": " + pelco_d::to_hex(answer->data(), received) : ""));
      return false;
    }
    received += static_cast<guint>(count);
    if (left_ms == 0 || g_get_monotonic_time() >= deadline)
      break;
  }
  const std::string within = " within " + std::to_string(options_.timeout_ms) + " ms";
  if (received < length) {
    answer->resize(received);
    *result = failed("read", received == 0 ? "no answer" + within
                                           : "only " + std::to_string(received) + " of " + std::to_string(length) +
                                                 " bytes" + within + ": " + pelco_d::to_hex(answer->data(), received));
    return false;
  }
  step("read", std::to_string(received) + " bytes" + within + ": " + pelco_d::to_hex(answer->data(), received));
  return true;
}

int Tool::check_pelco_answer(const std::vector<guint8> &answer)
{
  pelco_d::Message message;
  pelco_d::DecodeResult decoded = pelco_d::decode(answer.data(), answer.size(), &message);
  if (decoded != pelco_d::DecodeResult::Ok)
    return failed("answer", pelco_d::to_hex(answer.data(), answer.size()) + " is not a Pelco-D frame (" +
                                pelco_d::decode_result_name(decoded) + ")");
  if (message.address != options_.address)
    return failed("answer", "it comes from camera " + std::to_string(message.address) + ", not " +
                                std::to_string(options_.address));
  const guint8 expected = pelco_d::expected_answer(options_.message);
  std::optional<guint> position = pelco_d::answer_position(message, expected);
  if (!position)
    return failed("answer",
                  "\"" + pelco_d::describe(message) + "\" does not answer " + pelco_d::describe(options_.message));
  const char *axis = expected == pelco_d::kPanPositionAnswer ? "pan" : "tilt";
  char word[8];
  g_snprintf(word, sizeof word, "0x%04X", *position);
  step("answer", std::string(axis) + " position " + word + " = " + pelco_d::format_degrees(*position) + " degrees");
  return kExitDone;
}

void Tool::on_reconfigured(PTZPortSerial *, gpointer record, gpointer)
{
  const auto *config = static_cast<const PTZPortConfig *>(record);
  if (config != nullptr && config->type == PTZ_PORT_CONFIG_TYPE_SERIAL)
    step("changed", describe_record(config->serial));
  std::fflush(stdout);
}

void Tool::on_name_appeared(GDBusConnection *connection, const gchar *name, const gchar *owner, gpointer user_data)
{
  auto *tool = static_cast<Tool *>(user_data);
  if (g_strcmp0(g_dbus_connection_get_unique_name(connection), owner) == 0) {
    tool->name_held_ = true;
    step("serve", std::string(name) + " is on the bus; waiting for property writes");
  } else {
    step("serve", std::string(name) + " is held by " + owner + "; this port waits in the queue for it");
  }
  std::fflush(stdout);
}

void Tool::on_name_vanished(GDBusConnection *connection, const gchar *name, gpointer user_data)
{
  auto *tool = static_cast<Tool *>(user_data);
  if (connection == nullptr) {
    tool->serve_result_ = failed("serve", "no system bus to publish on (is DBUS_SYSTEM_BUS_ADDRESS right?)");
    g_main_loop_quit(tool->loop_);
    return;
  }
  if (tool->name_held_) {
    tool->name_held_ = false;
    step("serve", std::string(name) + " was lost");
    std::fflush(stdout);
  }
}

gboolean Tool::on_stop_signal(gpointer user_data)
{
  g_main_loop_quit(static_cast<Tool *>(user_data)->loop_);
  return G_SOURCE_CONTINUE;
}

int Tool::serve()
{
  if (!configure())
    return kExitFailed;

  const std::string dotted = "Port.Serial.Ser" + std::to_string(options_.index);
  const std::string name = "com.kestu.PTZ." + dotted;
  g_autofree gchar *object_path = g_strdup_printf("/com/kestu/PTZ/Port/Serial/Ser%d", options_.index);
  g_signal_connect(port_, PTZ_PORT_SERIAL_SIGNAL_RECONFIGURED, G_CALLBACK(on_reconfigured), this);

  loop_ = g_main_loop_new(nullptr, FALSE);
  guint term_source = g_unix_signal_add(SIGTERM, on_stop_signal, this);
  guint int_source = g_unix_signal_add(SIGINT, on_stop_signal, this);
  guint watch = g_bus_watch_name(G_BUS_TYPE_SYSTEM, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                 on_name_vanished, this, nullptr);
  step("serve",
       "publishing " + name + " " + object_path + " (interface com.kestu.PTZ.Port.Serial) until SIGINT or SIGTERM");
  std::fflush(stdout);
  g_main_loop_run(loop_);

  g_bus_unwatch_name(watch);
  g_source_remove(term_source);
  g_source_remove(int_source);
  g_clear_pointer(&loop_, g_main_loop_unref);
  g_signal_handlers_disconnect_by_data(port_, this);

  if (!ptz_parhand_sync(kParameterSyncSeconds))
    return failed("serve", "the changed settings could not all be stored as parameters");
  step("serve", "stopped");
  return serve_result_;
}

int Tool::release_port(int result)
{
  PTZPort *port = port_;
  port_ = nullptr;
  if (!serial_configured_) {
    g_object_unref(port);
    return result;
  }
  FinalizeWait finalized(port);
  g_object_unref(port);
  if (!finalized.wait(kParameterThreadWaitUs)) {
    int wait_result = failed("config", "the serial port's parameters were still being stored when the tool gave up");
    return result != kExitDone ? result : wait_result;
  }
  return result;
}

} // namespace

int main(int argc, char **argv)
{
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!ptz_port_tool::parse_arguments(arguments, &options, &error)) {
    std::fprintf(stderr, "ptz-port: %s\n%s\n", error.c_str(), ptz_port_tool::usage_line().c_str());
    return kExitUsage;
  }
  if (options.action == Action::Help) {
    std::fputs(ptz_port_tool::help_text().c_str(), stdout);
    return kExitDone;
  }

  // Each step's line is out before the next step can block.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The library's own lines say why a step failed; they go to standard error
  // as well as to syslog.
  openlog("ptz-port", LOG_PERROR, LOG_USER);
  setlogmask(options.verbose ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_WARNING));
  // A port manager that goes away while we write is a failed step, not a
  // signal.
  signal(SIGPIPE, SIG_IGN);

  int result = kExitDone;
  if (options.action == Action::Monitor) {
    result = ptz_port_tool::run_monitor(options);
  } else if (options.action == Action::Status) {
    result = ptz_port_tool::run_status(options);
  } else {
    Tool tool(options);
    result = tool.run();
  }
  closelog();
  return result;
}
