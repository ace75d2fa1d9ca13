// ptz-sim i2c: a PTZ controller behind an i2c-dev node, for the I2C port.
//
//   ptz-sim i2c [--device /dev/i2c-N] [--address A] [--read-size N]
//               [--irq LINE] [--camera N] [--verbose] [-- COMMAND ARGS...]
//
// The node is emulated in a umockdev test bed: a program runs against it
// with libumockdev-preload.so.0 in LD_PRELOAD and the bed's folder in
// UMOCKDEV_DIR, and its i2c-dev ioctls (I2C_SLAVE_FORCE, I2C_RDWR) reach
// this process unchanged, I2C_RDWR's message buffers included. With a
// COMMAND, the simulator runs it in the bed with that environment and ends
// when it ends; without one it serves until SIGTERM or SIGINT, and others
// join the bed with the UMOCKDEV_DIR it prints.
//
// --device   the node, default /dev/i2c-1
// --address  the controller's 7-bit slave address, default 0x20
// --read-size  payload bytes of a response frame (1 to 254), default 7
// --irq      the interrupt line: a name ("ptz_irq", the default; lower case,
//            beginning with a letter, at most 20 characters) or a GPIO number
//            N of at most 4 digits, served as the simulated line "gpioN" of
//            the GPIO library under $GYRANT_SYSROOT/run/ugpio
// --camera   the Pelco-D address of the camera behind the controller, 1
// --verbose  one line per transfer and command
//
// The controller checks every write frame's header and CRC and answers
// Pelco-D queries in response frames of read_size + 1 bytes; the line is
// high while answer bytes wait and low once they have been fetched (see
// i2c_controller.h for the frames and for how answers holding zero bytes
// travel). A transfer to another address fails with ENXIO; a read request
// with a wrong header or CRC, or a read without a request, with EIO; a bad
// write frame is taken by the bus and dropped. Every bad frame is one
// warning line on standard error with the count so far. Plain read() and
// write() on the node reach a file of one byte, not the controller.
//
// Output: one line "ptz-sim: i2c controller 0x20 at /dev/i2c-1 ...; test bed
// UMOCKDEV_DIR=..." once the bed serves, and a summary line at the end, on
// standard output, or on standard error when a COMMAND runs, so that the
// command's output stays its own. Exit status: without COMMAND 0 when ended
// by a signal; with one the command's status (128 + N when signal N ended
// it, 127 when it cannot be started); 1 the bed or the line could not be set
// up, 2 usage.

#include "ptz-sim-peers.h"

#include <glib-unix.h>
#include <glib.h>
#include <umockdev.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "i2c_controller.h"
#include "pelco-d.h"
#include "gyrant-sysroot.h"
#include "ugpio/ugpio-sim.h"

namespace ptz_sim {

namespace {

constexpr int kExitCannotRun = 127; // the command could not be started

constexpr const char *kUsage = "usage: ptz-sim i2c [--device /dev/i2c-N] [--address A] [--read-size N] [--irq LINE]\n"
                               "                   [--camera N] [--verbose] [-- COMMAND ARGS...]\n";
constexpr const char *kPreload = "libumockdev-preload.so.0";
// A line name the I2C port can ask for: it lower-cases the name it is given
// and keeps at most this many characters.
constexpr std::size_t kMaxLineName = 20;
constexpr std::size_t kMaxGpioDigits = 4;
// The i2c-dev limits on one I2C_RDWR.
constexpr guint32 kMaxMessages = I2C_RDWR_IOCTL_MAX_MSGS;
constexpr guint16 kMaxMessageLength = 8192;

int i2c_usage(const std::string &problem)
{
  std::fprintf(stderr, "ptz-sim: i2c: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

struct I2cOptions {
  std::string device = "/dev/i2c-1";
  std::string line = "ptz_irq";
  ControllerOptions controller;
  bool verbose = false;
  std::vector<std::string> command;
};

// A name the port takes as a name: it reads a pin that begins with a number
// as a GPIO number.
bool valid_line_name(const std::string &name)
{
  if (name.empty() || name.size() > kMaxLineName || !g_ascii_islower(name[0]))
    return false;
  for (char c : name)
    if (!(g_ascii_islower(c) || g_ascii_isdigit(c) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

bool all_digits(const std::string &text)
{
  if (text.empty())
    return false;
  for (char c : text)
    if (!g_ascii_isdigit(c))
      return false;
  return true;
}

// Checks and stores one option's value.
bool take_option(const std::string &argument, const std::string &value, I2cOptions *options, std::string *problem)
{
  guint64 number = 0;
  if (argument == "--device") {
    const std::string name = value.substr(std::min<std::size_t>(value.size(), 5));
    if (!g_str_has_prefix(value.c_str(), "/dev/") || name.empty() || name.find('/') != std::string::npos ||
        name[0] == '.') {
      *problem = "--device: \"" + value + "\" is not a node directly under /dev";
      return false;
    }
    options->device = value;
  } else if (argument == "--address") {
    if (!pelco_d::parse_unsigned(value.c_str(), kI2cMaxAddress, &number)) {
      *problem = "--address: \"" + value + "\" is not a 7-bit slave address (0 to 0x7F)";
      return false;
    }
    options->controller.slave_address = static_cast<guint8>(number);
  } else if (argument == "--read-size") {
    if (!pelco_d::parse_unsigned(value.c_str(), kI2cMaxReadSize, &number) || number < kI2cMinReadSize) {
      *problem = "--read-size: \"" + value + "\" is not a read size from 1 to 254";
      return false;
    }
    options->controller.read_size = static_cast<guint>(number);
  } else if (argument == "--camera") {
    if (!pelco_d::parse_unsigned(value.c_str(), 255, &number) || number == 0) {
      *problem = "--camera: \"" + value + "\" is not a camera address from 1 to 255";
      return false;
    }
    options->controller.camera_address = static_cast<guint8>(number);
  } else if (all_digits(value)) {
    // The port reads no more than the first four characters of a number.
    if (value.size() > kMaxGpioDigits || !pelco_d::parse_unsigned(value.c_str(), 9999, &number)) {
      *problem = "--irq: \"" + value + "\" is not a GPIO number of at most 4 digits";
      return false;
    }
    options->line = "gpio" + std::to_string(number);
  } else {
    if (!valid_line_name(value)) {
      *problem = "--irq: \"" + value + "\" is not a line name (a-z, then at most 19 of a-z 0-9 _ - .)";
      return false;
    }
    options->line = value;
  }
  return true;
}

// The parse result: nothing when the options are good, else the exit status.
std::optional<int> parse_options(const Arguments &arguments, I2cOptions *options)
{
  const TakeValue take = [options](const std::string &argument, const std::string &value, std::string *problem) {
    return take_option(argument, value, options, problem);
  };
  std::string problem;
  if (!read_options(arguments, {"--device", "--address", "--read-size", "--irq", "--camera"}, &options->verbose, take,
                    &problem, &options->command))
    return i2c_usage(problem);
  return std::nullopt;
}

G_GNUC_PRINTF(1, 2) std::string format(const char *pattern, ...)
{
  va_list arguments;
  va_start(arguments, pattern);
  g_autofree gchar *text = g_strdup_vprintf(pattern, arguments);
  va_end(arguments);
  return text;
}

// The blocks of client memory that one ioctl resolved. Each is held until the
// ioctl has been completed, which copies them back to the client.
class ResolvedData {
public:
  // The memory that the pointer at offset in parent points to, length
  // bytes; null when the client's memory cannot be read.
  UMockdevIoctlData *resolve(UMockdevIoctlData *parent, std::size_t offset, std::size_t length)
  {
    UMockdevIoctlData *child = umockdev_ioctl_data_resolve(parent, offset, length, nullptr);
    if (child != nullptr)
      blocks_.emplace_back(child);
    return child;
  }

private:
  struct Unref {
    void operator()(UMockdevIoctlData *data) const
    {
      g_object_unref(data);
    }
  };
  std::vector<std::unique_ptr<UMockdevIoctlData, Unref>> blocks_;
};

std::string hex_of(const guint8 *bytes, std::size_t length)
{
  return length == 0 ? "(none)" : pelco_d::to_hex(bytes, length);
}

// ---------------------------------------------------------------------------

struct LineDeleter {
  void operator()(ugpio_sim_line_t *line) const
  {
    ugpio_sim_line_free(line);
  }
};

// The controller's camera reports its commands with --verbose, beside the
// simulator's own lines.
ControllerOptions controller_options(const I2cOptions &options)
{
  ControllerOptions controller = options.controller;
  controller.verbose = options.verbose;
  controller.report_stream = options.command.empty() ? stdout : stderr;
  return controller;
}

class I2cSimulator {
public:
  explicit I2cSimulator(const I2cOptions &options) : options_(options), controller_(controller_options(options)) {}
  ~I2cSimulator();
  I2cSimulator(const I2cSimulator &) = delete;
  I2cSimulator &operator=(const I2cSimulator &) = delete;

  bool set_up();
  int run();

private:
  static gboolean on_ioctl(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, gpointer user_data);
  static gboolean on_stop_signal(gpointer user_data);
  static void on_command_ended(GPid pid, gint status, gpointer user_data);

  // The transfers, on umockdev's thread. Each returns the ioctl's result
  // and sets *error for a failure.
  long transfer(UMockdevIoctlData *argument, ResolvedData *resolved, int *error);
  long write_frames(const std::vector<std::pair<i2c_msg, UMockdevIoctlData *>> &messages);
  long read_transaction(const i2c_msg &request, UMockdevIoctlData *request_data, const i2c_msg &read,
                        UMockdevIoctlData *read_data, int *error);
  void bad_frame(const char *what, const guint8 *bytes, std::size_t length, FrameCheck check, guint8 expected_crc);
  void update_line();

  bool start_command();
  void info(const std::string &line);

  const I2cOptions &options_;
  FILE *info_stream_ = stdout;
  std::unique_ptr<ugpio_sim_line_t, LineDeleter> line_;
  UMockdevTestbed *bed_ = nullptr;
  UMockdevIoctlBase *handler_ = nullptr;
  bool attached_ = false;
  std::string bed_folder_;
  GMainLoop *loop_ = nullptr;

  std::mutex mutex_; // the controller, between umockdev's thread and the main one
  I2cController controller_;

  GPid command_pid_ = 0;
  bool command_running_ = false;
  int command_status_ = 0;
};

I2cSimulator::~I2cSimulator()
{
  // The handler goes first, so that no transfer reaches a controller that
  // is being destroyed; a command still running sees its node vanish.
  if (bed_ != nullptr) {
    if (attached_)
      umockdev_testbed_detach_ioctl(bed_, options_.device.c_str(), nullptr);
    g_object_unref(bed_);
  }
  if (handler_ != nullptr)
    g_object_unref(handler_);
  if (loop_ != nullptr)
    g_main_loop_unref(loop_);
}

void I2cSimulator::info(const std::string &line)
{
  std::fprintf(info_stream_, "ptz-sim: %s\n", line.c_str());
  std::fflush(info_stream_);
}

bool I2cSimulator::set_up()
{
  if (!options_.command.empty())
    info_stream_ = stderr;

  line_.reset(ugpio_sim_line_new(options_.line.c_str()));
  if (!line_) {
    const int error = errno;
    g_autofree gchar *path = gyrant_sysroot_path(("/run/ugpio/" + options_.line).c_str());
    if (error == EADDRINUSE)
      std::fprintf(stderr, "ptz-sim: i2c: the line %s is served by another owner at %s\n", options_.line.c_str(), path);
    else
      std::fprintf(stderr, "ptz-sim: i2c: cannot serve the line %s at %s: %s\n", options_.line.c_str(), path,
                   g_strerror(error));
    return false;
  }

  bed_ = umockdev_testbed_new();
  const std::string node = options_.device.substr(5);
  // An i2c-dev class device whose node is a file of one byte: the node's
  // read and write reach that file, its ioctls reach this process.
  g_autofree gchar *description =
      g_strdup_printf("P: /devices/platform/ptz-sim-i2c/%s/i2c-dev/%s\nN: %s=00\nE: SUBSYSTEM=i2c-dev\n"
                      "E: DEVNAME=%s\nA: name=ptz-sim i2c controller\n",
                      node.c_str(), node.c_str(), node.c_str(), options_.device.c_str());
  g_autoptr(GError) bed_error = nullptr;
  if (!umockdev_testbed_add_from_string(bed_, description, &bed_error)) {
    std::fprintf(stderr, "ptz-sim: i2c: cannot add %s to the test bed: %s\n", options_.device.c_str(),
                 bed_error->message);
    return false;
  }
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
  if (!umockdev_testbed_attach_ioctl(bed_, options_.device.c_str(), handler_, &bed_error)) {
    std::fprintf(stderr, "ptz-sim: i2c: cannot serve the ioctls of %s: %s\n", options_.device.c_str(),
                 bed_error->message);
    return false;
  }
  attached_ = true;
  g_autofree gchar *root = umockdev_testbed_get_root_dir(bed_);
  bed_folder_ = root;
  return true;
}

// ---------------------------------------------------------------------------
// The bus, on umockdev's thread

gboolean I2cSimulator::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user_data)
{
  auto *simulator = static_cast<I2cSimulator *>(user_data);
  UMockdevIoctlData *argument = umockdev_ioctl_client_get_arg(client);
  const gulong request = umockdev_ioctl_client_get_request(client);
  gulong value = 0;
  std::memcpy(&value, argument->data, MIN(sizeof value, static_cast<std::size_t>(argument->data_len)));

  long result = 0;
  int error = 0;
  ResolvedData resolved;
  switch (request) {
  case I2C_SLAVE:
  case I2C_SLAVE_FORCE:
    // The address bound here serves read() and write() on the node, which
    // this controller does not speak; I2C_RDWR names it in every message.
    if (value > kI2cMaxAddress) {
      result = -1;
      error = EINVAL;
    }
    break;
  case I2C_FUNCS: {
    UMockdevIoctlData *functions = resolved.resolve(argument, 0, sizeof(unsigned long));
    if (functions == nullptr) {
      result = -1;
      error = EFAULT;
      break;
    }
    const unsigned long plain_i2c = I2C_FUNC_I2C;
    std::memcpy(functions->data, &plain_i2c, sizeof plain_i2c);
    break;
  }
  case I2C_RETRIES:
  case I2C_TIMEOUT:
    break;
  case I2C_RDWR:
    result = simulator->transfer(argument, &resolved, &error);
    break;
  default:
    result = -1;
    error = ENOTTY;
    break;
  }
  if (simulator->options_.verbose && request != I2C_RDWR)
    simulator->info(format("i2c: ioctl 0x%lx -> %ld", request, result));
  umockdev_ioctl_client_complete(client, result, error);
  return TRUE;
}

long I2cSimulator::transfer(UMockdevIoctlData *argument, ResolvedData *resolved, int *error)
{
  UMockdevIoctlData *set = resolved->resolve(argument, 0, sizeof(i2c_rdwr_ioctl_data));
  if (set == nullptr) {
    *error = EFAULT;
    return -1;
  }
  i2c_rdwr_ioctl_data header;
  std::memcpy(&header, set->data, sizeof header);
  if (header.nmsgs == 0 || header.nmsgs > kMaxMessages) {
    *error = EINVAL;
    return -1;
  }
  UMockdevIoctlData *list = resolved->resolve(set, offsetof(i2c_rdwr_ioctl_data, msgs), header.nmsgs * sizeof(i2c_msg));
  if (list == nullptr) {
    *error = EFAULT;
    return -1;
  }
  std::vector<std::pair<i2c_msg, UMockdevIoctlData *>> messages;
  for (guint32 i = 0; i < header.nmsgs; i++) {
    i2c_msg message;
    std::memcpy(&message, list->data + i * sizeof(i2c_msg), sizeof message);
    if (message.len > kMaxMessageLength) {
      *error = EINVAL;
      return -1;
    }
    UMockdevIoctlData *buffer = nullptr;
    if (message.len > 0) {
      buffer = resolved->resolve(list, i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), message.len);
      if (buffer == nullptr) {
        *error = EFAULT;
        return -1;
      }
    }
    messages.emplace_back(message, buffer);
  }

  for (const auto &[message, buffer] : messages) {
    if (message.addr != options_.controller.slave_address || (message.flags & I2C_M_TEN)) {
      if (options_.verbose)
        info(format("i2c: no device at address 0x%02x", message.addr));
      *error = ENXIO;
      return -1;
    }
  }

  const auto is_read = [](const i2c_msg &message) { return (message.flags & I2C_M_RD) != 0; };
  if (messages.size() == 2 && !is_read(messages[0].first) && is_read(messages[1].first))
    return read_transaction(messages[0].first, messages[0].second, messages[1].first, messages[1].second, error);
  // The controller sends only in answer to a read request: a read that
  // does not follow one gets no acknowledgement.
  for (const auto &entry : messages) {
    if (is_read(entry.first)) {
      std::fprintf(stderr,
                   "ptz-sim: i2c controller 0x%02x: warning: a transfer of %zu messages reads without a read "
                   "request; refused\n",
                   options_.controller.slave_address, messages.size());
      *error = EIO;
      return -1;
    }
  }
  return write_frames(messages);
}

void I2cSimulator::bad_frame(const char *what, const guint8 *bytes, std::size_t length, FrameCheck check,
                             guint8 expected_crc)
{
  std::string detail = frame_check_name(check);
  if (check == FrameCheck::BadCrc)
    detail += format(", expected %02X", expected_crc);
  std::fprintf(stderr, "ptz-sim: i2c controller 0x%02x: warning: bad %s %s: %s; %u bad so far\n",
               options_.controller.slave_address, what, hex_of(bytes, length).c_str(), detail.c_str(),
               controller_.counters().bad_frames);
  std::fflush(stderr);
}

// Every reader has the change in its socket when the set returns, so the
// host sees it once the transfer that caused it has returned.
void I2cSimulator::update_line()
{
  ugpio_sim_line_set(line_.get(), controller_.answer_ready() ? 1 : 0);
}

long I2cSimulator::write_frames(const std::vector<std::pair<i2c_msg, UMockdevIoctlData *>> &messages)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &[message, buffer] : messages) {
    const guint8 *bytes = buffer != nullptr ? buffer->data : nullptr;
    I2cController::WriteReport report = controller_.write_frame(bytes, message.len);
    if (report.check != FrameCheck::Ok) {
      bad_frame("frame", bytes, message.len, report.check, report.expected_crc);
      continue;
    }
    if (options_.verbose)
      info("i2c: frame " + hex_of(bytes, message.len));
    for (const auto &rejected : report.rejected)
      std::fprintf(stderr, "ptz-sim: i2c controller 0x%02x: ignored Pelco-D bytes %s (%s)\n",
                   options_.controller.slave_address,
                   pelco_d::to_hex(rejected.bytes.data(), rejected.bytes.size()).c_str(),
                   pelco_d::decode_result_name(rejected.reason));
  }
  // Raised before the transfer completes, so that the host sees the line
  // high as soon as its write returns.
  update_line();
  return static_cast<long>(messages.size());
}

long I2cSimulator::read_transaction(const i2c_msg &request, UMockdevIoctlData *request_data, const i2c_msg &read,
                                    UMockdevIoctlData *read_data, int *error)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const guint8 *request_bytes = request_data != nullptr ? request_data->data : nullptr;
  std::vector<guint8> response(read.len);
  I2cController::ReadReport report =
      controller_.read_frame(request_bytes, request.len, response.data(), response.size());
  if (report.check != FrameCheck::Ok) {
    bad_frame("read request", request_bytes, request.len, report.check, report.expected_crc);
    *error = EIO;
    return -1;
  }
  if (read_data != nullptr)
    std::memcpy(read_data->data, response.data(), response.size());
  const std::size_t frame_length = options_.controller.read_size + 1;
  if (read.len != frame_length)
    std::fprintf(stderr, "ptz-sim: i2c controller 0x%02x: warning: a read of %u bytes; the response frame has %zu\n",
                 options_.controller.slave_address, read.len, frame_length);
  if (options_.verbose)
    info("i2c: response " + hex_of(response.data(), response.size()) +
         (report.piece_length > 0 ? " (" + std::to_string(report.piece_length) + " answer bytes)" : " (empty)"));
  // Lowered before the transfer completes, so that the host never sees a
  // high line for answer bytes it already has.
  update_line();
  return 2;
}

// ---------------------------------------------------------------------------
// The main loop

gboolean I2cSimulator::on_stop_signal(gpointer user_data)
{
  auto *simulator = static_cast<I2cSimulator *>(user_data);
  if (simulator->command_running_)
    kill(simulator->command_pid_, SIGTERM);
  else
    g_main_loop_quit(simulator->loop_);
  return G_SOURCE_CONTINUE;
}

void I2cSimulator::on_command_ended(GPid, gint status, gpointer user_data)
{
  auto *simulator = static_cast<I2cSimulator *>(user_data);
  simulator->command_running_ = false;
  if (WIFEXITED(status))
    simulator->command_status_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    simulator->command_status_ = 128 + WTERMSIG(status);
  else
    simulator->command_status_ = kExitSetup;
  g_spawn_close_pid(simulator->command_pid_);
  g_main_loop_quit(simulator->loop_);
}

bool I2cSimulator::start_command()
{
  g_auto(GStrv) environment = g_get_environ();
  environment = g_environ_setenv(environment, "UMOCKDEV_DIR", bed_folder_.c_str(), TRUE);
  const char *preload = g_environ_getenv(environment, "LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, kPreload) == nullptr) {
    g_autofree gchar *preloads =
        preload != nullptr && *preload ? g_strconcat(kPreload, ":", preload, nullptr) : g_strdup(kPreload);
    environment = g_environ_setenv(environment, "LD_PRELOAD", preloads, TRUE);
  }
#ifdef PTZ_SIM_BED_LIBRARY
  // After umockdev's library, its companion for the 64-bit-time ioctl
  // entry of 32-bit programs (bed_time64.c), which lies beside this program.
  g_autofree gchar *self = g_file_read_link("/proc/self/exe", nullptr);
  if (self != nullptr) {
    g_autofree gchar *folder = g_path_get_dirname(self);
    g_autofree gchar *companion = g_build_filename(folder, PTZ_SIM_BED_LIBRARY, nullptr);
    const char *preloads = g_environ_getenv(environment, "LD_PRELOAD");
    if (std::strstr(preloads, companion) == nullptr) {
      g_autofree gchar *more = g_strconcat(preloads, ":", companion, nullptr);
      environment = g_environ_setenv(environment, "LD_PRELOAD", more, TRUE);
    }
  }
#endif
  // A command built with AddressSanitizer refuses to start when a library
  // is preloaded in front of its runtime; umockdev's has to be.
  const char *asan = g_environ_getenv(environment, "ASAN_OPTIONS");
  if (asan == nullptr || std::strstr(asan, "verify_asan_link_order") == nullptr) {
    g_autofree gchar *options = asan != nullptr && *asan ? g_strconcat(asan, ":verify_asan_link_order=0", nullptr)
                                                         : g_strdup("verify_asan_link_order=0");
    environment = g_environ_setenv(environment, "ASAN_OPTIONS", options, TRUE);
  }

  std::vector<char *> argv;
  for (const auto &argument : options_.command)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_async(
          nullptr, argv.data(), environment,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN),
          nullptr, nullptr, &command_pid_, &error)) {
    std::fprintf(stderr, "ptz-sim: i2c: cannot run %s: %s\n", options_.command[0].c_str(), error->message);
    return false;
  }
  command_running_ = true;
  g_child_watch_add(command_pid_, on_command_ended, this);
  return true;
}

int I2cSimulator::run()
{
  loop_ = g_main_loop_new(nullptr, FALSE);
  guint term_source = g_unix_signal_add(SIGTERM, on_stop_signal, this);
  guint int_source = g_unix_signal_add(SIGINT, on_stop_signal, this);

  info(format("i2c controller 0x%02x at %s (camera %u, read size %u), interrupt line %s; test bed UMOCKDEV_DIR=%s",
              options_.controller.slave_address, options_.device.c_str(), options_.controller.camera_address,
              options_.controller.read_size, options_.line.c_str(), bed_folder_.c_str()));
  int status = kExitDone;
  if (!options_.command.empty() && !start_command())
    status = kExitCannotRun;
  else
    g_main_loop_run(loop_);

  g_source_remove(term_source);
  g_source_remove(int_source);
  if (!options_.command.empty() && status == kExitDone)
    status = command_status_;
  std::lock_guard<std::mutex> lock(mutex_);
  const ControllerCounters &counters = controller_.counters();
  info(format("i2c controller 0x%02x stopped: %u frames, %u bad, %u commands, %u answers, %u responses, "
              "%u empty reads",
              options_.controller.slave_address, counters.frames, counters.bad_frames, counters.commands,
              counters.answers, counters.responses, counters.empty_reads));
  return status;
}

} // namespace

int run_i2c(const Arguments &arguments)
{
  I2cOptions options;
  if (std::optional<int> refused = parse_options(arguments, &options))
    return *refused;
  I2cSimulator simulator(options);
  if (!simulator.set_up())
    return kExitSetup;
  return simulator.run();
}

} // namespace ptz_sim
