// ptz-sim i2c: a PTZ controller behind an i2c-dev node, for the I2C port.
//
//   ptz-sim i2c [--device /dev/i2c-N] [--address A] [--read-size N]
//               [--irq LINE] [--camera N] [--verbose] [FAULTS] [-- COMMAND ARGS...]
//
// The node is emulated in a umockdev test bed: a program runs against it
// with libumockdev-preload.so.0 (and libugpio-sim for the line) in
// LD_PRELOAD and the bed's folder in UMOCKDEV_DIR, and its i2c-dev ioctls reach this process unchanged,
// I2C_RDWR's message buffers included. With a COMMAND, the simulator runs it
// in the bed with that environment and ends when it ends; without one it
// serves until SIGTERM or SIGINT, and others join the bed with the
// UMOCKDEV_DIR it prints. kHelp below says what every option does.
//
// The node answers as the i2c-dev node of an adapter that speaks plain I2C
// with the kernel's SMBus emulation: I2C_FUNCS reports I2C_FUNC_I2C and
// I2C_FUNC_SMBUS_EMUL, and an I2C_SMBUS call becomes the I2C messages the
// kernel's emulation makes of it (a PEC byte added and checked after
// I2C_PEC), which then meet the controller as an I2C_RDWR's would. So
// i2cdetect, i2cget, i2cset, i2ctransfer and smbus2 work in the bed.
//
// The controller checks every write frame's header and CRC and answers
// Pelco-D queries in response frames of read_size + 1 bytes; the line is
// high while answer bytes wait and low once they have been fetched (see
// i2c_controller.h for the frames and for how answers holding zero bytes
// travel). A transfer to another address fails with ENXIO, as an address
// nobody acknowledges does; a read request with a wrong header or CRC, or a
// transfer that mixes reads and writes otherwise, with EIO; a bad write
// frame is taken by the bus and dropped. A write without data (an SMBus
// quick command, i2cdetect's probe) is acknowledged and is no frame; a read
// without a request reads idle bytes (0xFF) and leaves the answer waiting.
// Every bad frame is one warning line on standard error with the count so
// far. Plain read() and write() on the node reach a file of one byte, not
// the controller.
//
// Faults on request, each drawn from its own generator seeded from --seed
// (a seed is chosen and printed when none is given), so that one seed gives
// the same faults at the same transfers again.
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

#include <dlfcn.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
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
                               "                   [--camera N] [--verbose] [--crc-error RATE] [--nak RATE]\n"
                               "                   [--stall-after N] [--irq-chatter MS] [--irq-stuck] [--seed S]\n"
                               "                   [-- COMMAND ARGS...]\n";

constexpr const char *kHelp = "Plays a PTZ controller on an I2C bus behind an emulated i2c-dev node, with\n"
                              "the GPIO interrupt line that says when a response waits, and runs COMMAND\n"
                              "against it in the test bed (without COMMAND it serves until SIGTERM and\n"
                              "prints the UMOCKDEV_DIR that others join the bed with).\n"
                              "\n"
                              "  --device /dev/i2c-N  the node, default /dev/i2c-1\n"
                              "  --address A          the controller's 7-bit slave address, default 0x20\n"
                              "  --read-size N        payload bytes of a response frame, 1 to 254, default 7\n"
                              "  --irq LINE           the interrupt line: a name (default ptz_irq; a-z first,\n"
                              "                       at most 20 of a-z 0-9 _ - .) or a GPIO number of at most\n"
                              "                       4 digits, served as the simulated line gpioN under\n"
                              "                       $GYRANT_SYSROOT/run/ugpio\n"
                              "  --camera N           the Pelco-D address of the camera behind it, default 1\n"
                              "  --verbose            a line per transfer and command\n"
                              "\n"
                              "Faults, each reproducible from the seed:\n"
                              "  --crc-error RATE     one response frame in RATE goes out with a wrong CRC\n"
                              "                       (the answer bytes in it are lost, as on a real bus)\n"
                              "  --nak RATE           one write in RATE is not acknowledged: the transfer\n"
                              "                       fails with EREMOTEIO (\"Remote I/O error\"), as common\n"
                              "                       adapters report a NAK, and its frame is not taken\n"
                              "  --stall-after N      the transfer after the Nth never returns, until this\n"
                              "                       program gets SIGUSR1 (then it is carried out) or ends\n"
                              "                       (then it fails with ETIMEDOUT)\n"
                              "  --irq-chatter MS     an edge every MS ms while the line is high, its level\n"
                              "                       unchanged (a bouncing contact)\n"
                              "  --irq-stuck          the line is high from the start and stays high\n"
                              "  --seed S             the seed of the faults (0 to 4294967295); printed\n"
                              "\n"
                              "What the controller sends. Every frame starts with 15 00 and ends with a\n"
                              "CRC-8/SMBUS; a write frame's CRC covers the address byte too. The port\n"
                              "takes a response as text: it keeps the payload up to and with its first\n"
                              "zero byte (all of it when none of the first read-size - 1 bytes is zero).\n"
                              "A controller the port serves as it is sends zero-terminated text. The\n"
                              "Pelco-D answers this one plays are binary and hold zero bytes, so it hands\n"
                              "each answer out in pieces that end right after a zero byte (or fill the\n"
                              "payload): every answer byte arrives once and in order. A reader that asks\n"
                              "for just the bytes it still expects (a Pelco-D reader, ptz-port) gets the\n"
                              "7 bytes of an answer; one that takes whatever comes (the port manager's\n"
                              "I2C kind) also gets the zero the port adds after a last piece shorter\n"
                              "than the read size: FF 01 00 59 00 00 5A arrives as FF 01 00 59 00 00 5A 00.\n"
                              "\n"
                              "The node is that of an adapter with SMBus emulation, so i2cdetect, i2cget,\n"
                              "i2cset, i2ctransfer and python3-smbus2 work in the bed: a write without data\n"
                              "is acknowledged, a read without a request reads 0xFF.\n"
                              "\n"
                              "Exit status: the command's (128 + N when signal N ended it, 127 when it\n"
                              "cannot be started); without a command 0; 1 the bed or the line could not\n"
                              "be set up; 2 usage.\n";

constexpr const char *kPreload = "libumockdev-preload.so.0";
// A line name the I2C port can ask for: it lower-cases the name it is given
// and keeps at most this many characters.
constexpr std::size_t kMaxLineName = 20;
constexpr std::size_t kMaxGpioDigits = 4;
// The i2c-dev limits on one I2C_RDWR.
constexpr guint32 kMaxMessages = I2C_RDWR_IOCTL_MAX_MSGS;
constexpr guint16 kMaxMessageLength = 8192;
// What an adapter that speaks I2C offers through the kernel's emulation.
constexpr unsigned long kFunctions = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
// Client data keys on umockdev's client of one open node.
constexpr const char *kClientAddress = "ptz-sim-address";
constexpr const char *kClientPec = "ptz-sim-pec";
constexpr const char *kClientTenBit = "ptz-sim-ten-bit";

int i2c_usage(const std::string &problem)
{
  std::fprintf(stderr, "ptz-sim: i2c: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

struct FaultOptions {
  guint crc_error_rate = 0; // 0: none
  guint nak_rate = 0;
  std::optional<guint64> stall_after;
  guint chatter_ms = 0;
  bool irq_stuck = false;
  std::optional<guint32> seed;

  bool any() const
  {
    return crc_error_rate > 0 || nak_rate > 0 || stall_after || chatter_ms > 0 || irq_stuck;
  }
};

struct I2cOptions {
  std::string device = "/dev/i2c-1";
  std::string line = "ptz_irq";
  ControllerOptions controller;
  FaultOptions faults;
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

// A number from min to max, or false with the problem.
bool take_number(const std::string &option, const std::string &value, guint64 min, guint64 max, const char *what,
                 guint64 *number, std::string *problem)
{
  if (!pelco_d::parse_unsigned(value.c_str(), max, number) || *number < min) {
    *problem = option + ": \"" + value + "\" is not " + what;
    return false;
  }
  return true;
}

bool take_fault(const std::string &argument, const std::string &value, FaultOptions *faults, std::string *problem)
{
  guint64 number = 0;
  if (argument == "--crc-error" || argument == "--nak") {
    if (!take_number(argument, value, 1, G_MAXUINT32, "a rate from 1 (every one) to 4294967295", &number, problem))
      return false;
    (argument == "--nak" ? faults->nak_rate : faults->crc_error_rate) = static_cast<guint>(number);
  } else if (argument == "--stall-after") {
    if (!take_number(argument, value, 0, G_MAXUINT32, "a transfer count from 0 to 4294967295", &number, problem))
      return false;
    faults->stall_after = number;
  } else if (argument == "--irq-chatter") {
    if (!take_number(argument, value, 1, 60000, "a period from 1 to 60000 ms", &number, problem))
      return false;
    faults->chatter_ms = static_cast<guint>(number);
  } else {
    if (!take_number(argument, value, 0, G_MAXUINT32, "a seed from 0 to 4294967295", &number, problem))
      return false;
    faults->seed = static_cast<guint32>(number);
  }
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
  } else if (argument == "--irq") {
    if (all_digits(value)) {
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
  } else {
    return take_fault(argument, value, &options->faults, problem);
  }
  return true;
}

// The parse result: nothing when the options are good, else the exit status.
std::optional<int> parse_options(const Arguments &arguments, I2cOptions *options)
{
  // The flags besides --verbose, up to the command.
  Arguments rest;
  bool stuck_given = false;
  for (std::size_t i = 0; i < arguments.size(); i++) {
    if (arguments[i] == "--") {
      rest.insert(rest.end(), arguments.begin() + static_cast<long>(i), arguments.end());
      break;
    }
    if (arguments[i] == "--help" || arguments[i] == "-h") {
      std::printf("%s\n%s", kUsage, kHelp);
      return kExitDone;
    }
    if (arguments[i] == "--irq-stuck") {
      if (stuck_given)
        return i2c_usage("--irq-stuck given twice");
      stuck_given = true;
      continue;
    }
    rest.push_back(arguments[i]);
  }
  options->faults.irq_stuck = stuck_given;
  const TakeValue take = [options](const std::string &argument, const std::string &value, std::string *problem) {
    return take_option(argument, value, options, problem);
  };
  std::string problem;
  if (!read_options(rest,
                    {"--device", "--address", "--read-size", "--irq", "--camera", "--crc-error", "--nak",
                     "--stall-after", "--irq-chatter", "--seed"},
                    &options->verbose, take, &problem, &options->command))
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

// One message of a transfer: the bytes written, or the buffer read into.
struct Message {
  guint16 address = 0;
  guint16 flags = 0;
  std::vector<guint8> bytes;

  bool is_read() const
  {
    return (flags & I2C_M_RD) != 0;
  }
};

// ---------------------------------------------------------------------------
// SMBus through I2C messages, as the kernel emulates it for an adapter that
// speaks only I2C.

guint8 address_byte(const Message &message)
{
  return static_cast<guint8>((message.address << 1) | (message.is_read() ? 1 : 0));
}

// The packet error code over a message, with its address byte.
guint8 message_pec(guint8 pec, const Message &message)
{
  const guint8 address = address_byte(message);
  pec = crc8_smbus(&address, 1, pec);
  return crc8_smbus(message.bytes.data(), message.bytes.size(), pec);
}

struct SmbusCall {
  guint8 read_write = I2C_SMBUS_WRITE;
  guint8 command = 0;
  guint32 size = 0;
  i2c_smbus_data data = {};
};

// The messages of one SMBus call; false with the errno i2c-dev gives.
bool smbus_messages(guint16 address, guint16 flags, bool pec, SmbusCall *call, std::vector<Message> *messages,
                    int *error)
{
  Message first{address, flags, {call->command}};
  Message second{address, static_cast<guint16>(flags | I2C_M_RD), {}};
  bool reads = call->read_write == I2C_SMBUS_READ;
  const guint8 *block = call->data.block;
  switch (call->size) {
  case I2C_SMBUS_QUICK:
    first.bytes.clear();
    if (reads)
      first.flags |= I2C_M_RD;
    messages->push_back(first);
    return true;
  case I2C_SMBUS_BYTE:
    if (reads) {
      first.bytes.assign(1, 0);
      first.flags |= I2C_M_RD;
    }
    messages->push_back(first);
    break;
  case I2C_SMBUS_BYTE_DATA:
    if (reads)
      second.bytes.assign(1, 0);
    else
      first.bytes.push_back(call->data.byte);
    break;
  case I2C_SMBUS_WORD_DATA:
  case I2C_SMBUS_PROC_CALL:
    if (call->size == I2C_SMBUS_PROC_CALL) {
      // A process call writes a word and reads one, whatever it was asked.
      call->read_write = I2C_SMBUS_READ;
      reads = true;
    }
    if (!reads || call->size == I2C_SMBUS_PROC_CALL) {
      first.bytes.push_back(static_cast<guint8>(call->data.word & 0xFF));
      first.bytes.push_back(static_cast<guint8>(call->data.word >> 8));
    }
    if (reads)
      second.bytes.assign(2, 0);
    break;
  case I2C_SMBUS_BLOCK_DATA:
    if (reads) {
      // The count comes first on the bus (I2C_M_RECV_LEN), which this
      // adapter does not do.
      *error = EOPNOTSUPP;
      return false;
    }
    if (block[0] == 0 || block[0] > I2C_SMBUS_BLOCK_MAX) {
      *error = EINVAL;
      return false;
    }
    first.bytes.insert(first.bytes.end(), block, block + block[0] + 1);
    break;
  case I2C_SMBUS_I2C_BLOCK_DATA:
    if (block[0] == 0 || block[0] > I2C_SMBUS_BLOCK_MAX) {
      *error = EINVAL;
      return false;
    }
    if (reads)
      second.bytes.assign(block[0], 0);
    else
      first.bytes.insert(first.bytes.end(), block + 1, block + 1 + block[0]);
    break;
  default:
    // I2C_SMBUS_BLOCK_PROC_CALL reads its count first too.
    *error = EOPNOTSUPP;
    return false;
  }
  if (call->size != I2C_SMBUS_BYTE) {
    messages->push_back(first);
    if (reads)
      messages->push_back(second);
  }
  // The kernel adds no packet error code to an I2C block.
  if (pec && call->size != I2C_SMBUS_I2C_BLOCK_DATA) {
    Message &last = messages->back();
    if (messages->size() == 1 && !last.is_read())
      last.bytes.push_back(message_pec(0, last));
    else if (last.is_read())
      last.bytes.push_back(0);
  }
  return true;
}

// Fills the call's data from the messages read, as the kernel does; false
// with EBADMSG when the packet error code does not match.
bool smbus_results(bool pec, const std::vector<Message> &messages, SmbusCall *call, int *error)
{
  if (call->read_write != I2C_SMBUS_READ || call->size == I2C_SMBUS_QUICK)
    return true;
  std::vector<guint8> read = messages.back().bytes;
  if (pec && call->size != I2C_SMBUS_I2C_BLOCK_DATA) {
    const guint8 received = read.back();
    read.pop_back();
    guint8 expected = messages.size() == 2 ? message_pec(0, messages[0]) : 0;
    Message read_part = messages.back();
    read_part.bytes = read;
    expected = message_pec(expected, read_part);
    if (received != expected) {
      *error = EBADMSG;
      return false;
    }
  }
  switch (call->size) {
  case I2C_SMBUS_BYTE:
  case I2C_SMBUS_BYTE_DATA:
    call->data.byte = read[0];
    break;
  case I2C_SMBUS_WORD_DATA:
  case I2C_SMBUS_PROC_CALL:
    call->data.word = static_cast<guint16>(read[0] | (read[1] << 8));
    break;
  default:
    std::memcpy(call->data.block + 1, read.data(), read.size());
    break;
  }
  return true;
}

// How many bytes of the call's data i2c-dev copies.
std::size_t smbus_data_size(guint32 size)
{
  switch (size) {
  case I2C_SMBUS_BYTE:
  case I2C_SMBUS_BYTE_DATA:
    return sizeof(guint8);
  case I2C_SMBUS_WORD_DATA:
  case I2C_SMBUS_PROC_CALL:
    return sizeof(guint16);
  default:
    return sizeof(i2c_smbus_data);
  }
}

// ---------------------------------------------------------------------------

struct LineDeleter {
  void operator()(ugpio_sim_line_t *line) const
  {
    ugpio_sim_line_free(line);
  }
};

struct RandDeleter {
  void operator()(GRand *rand) const
  {
    g_rand_free(rand);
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

struct FaultCounters {
  guint crc_errors = 0;
  guint naks = 0;
  guint stalls = 0;
  guint glitches = 0;
  guint probes = 0;     // writes without data
  guint idle_reads = 0; // reads without a request
};

class I2cSimulator {
public:
  explicit I2cSimulator(const I2cOptions &options);
  ~I2cSimulator();
  I2cSimulator(const I2cSimulator &) = delete;
  I2cSimulator &operator=(const I2cSimulator &) = delete;

  bool set_up();
  int run();

private:
  static gboolean on_ioctl(UMockdevIoctlBase *handler, UMockdevIoctlClient *client, gpointer user_data);
  static gboolean on_stop_signal(gpointer user_data);
  static gboolean on_release_signal(gpointer user_data);
  static gboolean on_resume_stalled(gpointer user_data);
  static gboolean on_chatter(gpointer user_data);
  static void on_command_ended(GPid pid, gint status, gpointer user_data);

  // An ioctl of a client, on umockdev's thread.
  void handle(UMockdevIoctlClient *client);
  // Whether this transfer is the one that stalls; then the client is kept.
  bool stalls(UMockdevIoctlClient *client);
  void release_stalled(bool carry_out);

  // The transfers. Each returns the ioctl's result and sets *error for a
  // failure.
  long rdwr(UMockdevIoctlData *argument, ResolvedData *resolved, int *error);
  long smbus(UMockdevIoctlClient *client, UMockdevIoctlData *argument, ResolvedData *resolved, int *error);
  // The messages on the bus: what the controller makes of them. Read
  // messages receive their bytes; the number of messages done, or -1.
  long perform(std::vector<Message> &messages, int *error);
  long write_frames(const std::vector<Message> &messages, int *error);
  long read_transaction(const Message &request, Message &read, int *error);
  long idle_reads(std::vector<Message> &messages);
  void bad_frame(const char *what, const guint8 *bytes, std::size_t length, FrameCheck check, guint8 expected_crc);
  void update_line();
  bool roll(GRand *rand, guint rate);

  bool start_command();
  void info(const std::string &line);
  std::string fault_summary() const;

  const I2cOptions &options_;
  FILE *info_stream_ = stdout;
  std::unique_ptr<ugpio_sim_line_t, LineDeleter> line_;
  UMockdevTestbed *bed_ = nullptr;
  UMockdevIoctlBase *handler_ = nullptr;
  bool attached_ = false;
  std::string bed_folder_;
  GMainLoop *loop_ = nullptr;
  guint32 seed_ = 0;

  // The controller and the faults, between umockdev's thread and the main
  // one.
  std::mutex mutex_;
  I2cController controller_;
  std::unique_ptr<GRand, RandDeleter> crc_rand_;
  std::unique_ptr<GRand, RandDeleter> nak_rand_;
  guint64 transfers_ = 0;
  FaultCounters faults_;
  UMockdevIoctlClient *stalled_ = nullptr; // a reference while it waits
  GMainContext *stalled_context_ = nullptr;

  GPid command_pid_ = 0;
  bool command_running_ = false;
  int command_status_ = 0;
};

I2cSimulator::I2cSimulator(const I2cOptions &options)
    : options_(options), seed_(options.faults.seed ? *options.faults.seed : g_random_int()),
      controller_(controller_options(options)), crc_rand_(g_rand_new_with_seed(seed_)),
      nak_rand_(g_rand_new_with_seed(seed_ ^ 0x9E3779B9u))
{
}

I2cSimulator::~I2cSimulator()
{
  release_stalled(false);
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
  update_line();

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
  const gulong request = umockdev_ioctl_client_get_request(client);
  if ((request == I2C_RDWR || request == I2C_SMBUS) && simulator->stalls(client))
    return TRUE;
  simulator->handle(client);
  return TRUE;
}

bool I2cSimulator::stalls(UMockdevIoctlClient *client)
{
  std::lock_guard<std::mutex> lock(mutex_);
  transfers_++;
  if (!options_.faults.stall_after || transfers_ != *options_.faults.stall_after + 1)
    return false;
  faults_.stalls++;
  stalled_ = UMOCKDEV_IOCTL_CLIENT(g_object_ref(client));
  stalled_context_ = g_main_context_ref_thread_default();
  std::fprintf(stderr,
               "ptz-sim: i2c controller 0x%02x: fault: transfer %" G_GUINT64_FORMAT
               " stalls until SIGUSR1 (the bus is held)\n",
               options_.controller.slave_address, transfers_);
  std::fflush(stderr);
  return true;
}

void I2cSimulator::handle(UMockdevIoctlClient *client)
{
  UMockdevIoctlData *argument = umockdev_ioctl_client_get_arg(client);
  const gulong request = umockdev_ioctl_client_get_request(client);
  gulong value = 0;
  std::memcpy(&value, argument->data, MIN(sizeof value, static_cast<std::size_t>(argument->data_len)));
  GObject *object = G_OBJECT(client);

  long result = 0;
  int error = 0;
  ResolvedData resolved;
  switch (request) {
  case I2C_SLAVE:
  case I2C_SLAVE_FORCE:
    // The address of the SMBus calls and of read() and write() on the node
    // (which reach a plain file here); I2C_RDWR names it in every message.
    if (value > kI2cMaxAddress) {
      result = -1;
      error = EINVAL;
    } else {
      g_object_set_data(object, kClientAddress, GSIZE_TO_POINTER(value + 1));
    }
    break;
  case I2C_PEC:
    g_object_set_data(object, kClientPec, GSIZE_TO_POINTER(value != 0 ? 1 : 0));
    break;
  case I2C_TENBIT:
    g_object_set_data(object, kClientTenBit, GSIZE_TO_POINTER(value != 0 ? 1 : 0));
    break;
  case I2C_FUNCS: {
    UMockdevIoctlData *functions = resolved.resolve(argument, 0, sizeof(unsigned long));
    if (functions == nullptr) {
      result = -1;
      error = EFAULT;
      break;
    }
    std::memcpy(functions->data, &kFunctions, sizeof kFunctions);
    break;
  }
  case I2C_RETRIES:
  case I2C_TIMEOUT:
    break;
  case I2C_RDWR:
    result = rdwr(argument, &resolved, &error);
    break;
  case I2C_SMBUS:
    result = smbus(client, argument, &resolved, &error);
    break;
  default:
    result = -1;
    error = ENOTTY;
    break;
  }
  if (options_.verbose && request != I2C_RDWR && request != I2C_SMBUS)
    info(format("i2c: ioctl 0x%lx -> %ld", request, result));
  umockdev_ioctl_client_complete(client, result, error);
}

long I2cSimulator::rdwr(UMockdevIoctlData *argument, ResolvedData *resolved, int *error)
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
  std::vector<Message> messages;
  std::vector<UMockdevIoctlData *> buffers;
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
    Message copy{message.addr, message.flags, {}};
    if (copy.is_read())
      copy.bytes.assign(message.len, 0);
    else if (buffer != nullptr)
      copy.bytes.assign(buffer->data, buffer->data + message.len);
    messages.push_back(std::move(copy));
    buffers.push_back(buffer);
  }
  const long done = perform(messages, error);
  // What was read reaches the client only when the transfer succeeded.
  if (done >= 0)
    for (std::size_t i = 0; i < messages.size(); i++)
      if (messages[i].is_read() && buffers[i] != nullptr)
        std::memcpy(buffers[i]->data, messages[i].bytes.data(), messages[i].bytes.size());
  return done;
}

long I2cSimulator::smbus(UMockdevIoctlClient *client, UMockdevIoctlData *argument, ResolvedData *resolved, int *error)
{
  UMockdevIoctlData *set = resolved->resolve(argument, 0, sizeof(i2c_smbus_ioctl_data));
  if (set == nullptr) {
    *error = EFAULT;
    return -1;
  }
  i2c_smbus_ioctl_data header;
  std::memcpy(&header, set->data, sizeof header);
  SmbusCall call;
  call.read_write = header.read_write;
  call.command = header.command;
  call.size = header.size;
  const bool known_size = call.size <= I2C_SMBUS_I2C_BLOCK_DATA;
  if (!known_size || (call.read_write != I2C_SMBUS_READ && call.read_write != I2C_SMBUS_WRITE)) {
    *error = EINVAL;
    return -1;
  }
  // A quick command and a byte written carry no data.
  UMockdevIoctlData *data = nullptr;
  const bool no_data =
      call.size == I2C_SMBUS_QUICK || (call.size == I2C_SMBUS_BYTE && call.read_write == I2C_SMBUS_WRITE);
  const std::size_t data_size = smbus_data_size(call.size);
  if (!no_data) {
    data = resolved->resolve(set, offsetof(i2c_smbus_ioctl_data, data), data_size);
    if (data == nullptr) {
      *error = header.data == nullptr ? EINVAL : EFAULT;
      return -1;
    }
    std::memcpy(&call.data, data->data, data_size);
  }
  if (call.size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
    call.size = I2C_SMBUS_I2C_BLOCK_DATA;
    if (call.read_write == I2C_SMBUS_READ)
      call.data.block[0] = I2C_SMBUS_BLOCK_MAX;
  }

  GObject *object = G_OBJECT(client);
  const gsize bound = GPOINTER_TO_SIZE(g_object_get_data(object, kClientAddress));
  const guint16 address = static_cast<guint16>(bound > 0 ? bound - 1 : 0);
  const guint16 flags = g_object_get_data(object, kClientTenBit) != nullptr ? I2C_M_TEN : 0;
  const bool pec = g_object_get_data(object, kClientPec) != nullptr;
  std::vector<Message> messages;
  if (!smbus_messages(address, flags, pec, &call, &messages, error))
    return -1;
  const long done = perform(messages, error);
  if (done < 0)
    return -1;
  if (done != static_cast<long>(messages.size())) {
    *error = EIO;
    return -1;
  }
  if (!smbus_results(pec, messages, &call, error))
    return -1;
  if (data != nullptr && (call.read_write == I2C_SMBUS_READ || call.size == I2C_SMBUS_PROC_CALL))
    std::memcpy(data->data, &call.data, data_size);
  return 0;
}

bool I2cSimulator::roll(GRand *rand, guint rate)
{
  return rate > 0 && g_rand_int_range(rand, 0, static_cast<gint32>(MIN(rate, static_cast<guint>(G_MAXINT32)))) == 0;
}

long I2cSimulator::perform(std::vector<Message> &messages, int *error)
{
  for (const Message &message : messages) {
    if (message.address != options_.controller.slave_address || (message.flags & I2C_M_TEN)) {
      if (options_.verbose)
        info(format("i2c: no device at address 0x%02x", message.address));
      *error = ENXIO;
      return -1;
    }
  }
  if (messages.size() == 2 && !messages[0].is_read() && messages[1].is_read() && !messages[0].bytes.empty())
    return read_transaction(messages[0], messages[1], error);
  const bool all_reads =
      std::all_of(messages.begin(), messages.end(), [](const Message &message) { return message.is_read(); });
  if (all_reads)
    return idle_reads(messages);
  // The controller sends only in answer to a read request: a transfer
  // that reads after anything else gets no acknowledgement.
  if (std::any_of(messages.begin(), messages.end(), [](const Message &message) { return message.is_read(); })) {
    std::fprintf(stderr,
                 "ptz-sim: i2c controller 0x%02x: warning: a transfer of %zu messages reads without a read "
                 "request; refused\n",
                 options_.controller.slave_address, messages.size());
    *error = EIO;
    return -1;
  }
  return write_frames(messages, error);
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
  ugpio_sim_line_set(line_.get(), options_.faults.irq_stuck || controller_.answer_ready() ? 1 : 0);
}

long I2cSimulator::write_frames(const std::vector<Message> &messages, int *error)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const bool carries_data =
      std::any_of(messages.begin(), messages.end(), [](const Message &message) { return !message.bytes.empty(); });
  if (carries_data && roll(nak_rand_.get(), options_.faults.nak_rate)) {
    faults_.naks++;
    std::fprintf(stderr, "ptz-sim: i2c controller 0x%02x: fault: write %s not acknowledged; %u so far\n",
                 options_.controller.slave_address, hex_of(messages[0].bytes.data(), messages[0].bytes.size()).c_str(),
                 faults_.naks);
    std::fflush(stderr);
    *error = EREMOTEIO;
    return -1;
  }
  for (const Message &message : messages) {
    const guint8 *bytes = message.bytes.data();
    if (message.bytes.empty()) {
      // The address acknowledged and nothing else: a probe, no frame.
      faults_.probes++;
      if (options_.verbose)
        info("i2c: write without data (a probe), acknowledged");
      continue;
    }
    I2cController::WriteReport report = controller_.write_frame(bytes, message.bytes.size());
    if (report.check != FrameCheck::Ok) {
      bad_frame("frame", bytes, message.bytes.size(), report.check, report.expected_crc);
      continue;
    }
    if (options_.verbose)
      info("i2c: frame " + hex_of(bytes, message.bytes.size()));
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

long I2cSimulator::idle_reads(std::vector<Message> &messages)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (Message &message : messages)
    std::fill(message.bytes.begin(), message.bytes.end(), kI2cIdleByte);
  faults_.idle_reads++;
  if (options_.verbose)
    info(format("i2c: a read without a request: %zu idle bytes", messages[0].bytes.size()));
  return static_cast<long>(messages.size());
}

long I2cSimulator::read_transaction(const Message &request, Message &read, int *error)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const guint8 *request_bytes = request.bytes.data();
  I2cController::ReadReport report =
      controller_.read_frame(request_bytes, request.bytes.size(), read.bytes.data(), read.bytes.size());
  if (report.check != FrameCheck::Ok) {
    bad_frame("read request", request_bytes, request.bytes.size(), report.check, report.expected_crc);
    *error = EIO;
    return -1;
  }
  const std::size_t frame_length = options_.controller.read_size + 1;
  if (read.bytes.size() != frame_length)
    std::fprintf(stderr, "ptz-sim: i2c controller 0x%02x: warning: a read of %zu bytes; the response frame has %zu\n",
                 options_.controller.slave_address, read.bytes.size(), frame_length);
  if (roll(crc_rand_.get(), options_.faults.crc_error_rate)) {
    faults_.crc_errors++;
    if (read.bytes.size() >= frame_length)
      read.bytes[frame_length - 1] ^= 0xFF;
    std::fprintf(stderr,
                 "ptz-sim: i2c controller 0x%02x: fault: response with a wrong CRC (%zu answer bytes lost); %u so "
                 "far\n",
                 options_.controller.slave_address, report.piece_length, faults_.crc_errors);
    std::fflush(stderr);
  }
  if (options_.verbose)
    info("i2c: response " + hex_of(read.bytes.data(), read.bytes.size()) +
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

gboolean I2cSimulator::on_release_signal(gpointer user_data)
{
  static_cast<I2cSimulator *>(user_data)->release_stalled(true);
  return G_SOURCE_CONTINUE;
}

gboolean I2cSimulator::on_resume_stalled(gpointer user_data)
{
  auto *client = static_cast<UMockdevIoctlClient *>(user_data);
  auto *simulator = static_cast<I2cSimulator *>(g_object_get_data(G_OBJECT(client), "ptz-sim-simulator"));
  simulator->handle(client);
  g_object_unref(client);
  return G_SOURCE_REMOVE;
}

// Carried out on umockdev's thread, as every other transfer; failed at the
// end, when that thread is about to go.
void I2cSimulator::release_stalled(bool carry_out)
{
  UMockdevIoctlClient *client = nullptr;
  GMainContext *context = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = stalled_;
    context = stalled_context_;
    stalled_ = nullptr;
    stalled_context_ = nullptr;
  }
  if (client == nullptr)
    return;
  if (carry_out) {
    std::fprintf(stderr, "ptz-sim: i2c controller 0x%02x: the stalled transfer is carried out (SIGUSR1)\n",
                 options_.controller.slave_address);
    std::fflush(stderr);
    g_object_set_data(G_OBJECT(client), "ptz-sim-simulator", this);
    g_main_context_invoke(context, on_resume_stalled, client);
  } else {
    umockdev_ioctl_client_complete(client, -1, ETIMEDOUT);
    g_object_unref(client);
  }
  g_main_context_unref(context);
}

gboolean I2cSimulator::on_chatter(gpointer user_data)
{
  auto *simulator = static_cast<I2cSimulator *>(user_data);
  if (ugpio_sim_line_get(simulator->line_.get()) == 1 && ugpio_sim_line_glitch(simulator->line_.get()) == 0) {
    std::lock_guard<std::mutex> lock(simulator->mutex_);
    simulator->faults_.glitches++;
  }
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
  // umockdev's library for the node, and the simulated lines' library in
  // front of libugpio for the line; the latter as this program loaded it.
  std::string preloads;
  const auto add_preload = [&preloads, &environment](const std::string &library, const char *mark) {
    const char *given = g_environ_getenv(environment, "LD_PRELOAD");
    if (given == nullptr || std::strstr(given, mark) == nullptr)
      preloads += (preloads.empty() ? "" : ":") + library;
  };
  add_preload(kPreload, kPreload);
  Dl_info line_library = {};
  if (dladdr(reinterpret_cast<void *>(&ugpio_sim_line_new), &line_library) != 0 && line_library.dli_fname != nullptr)
    add_preload(line_library.dli_fname, "libugpio-sim");
  const char *preload = g_environ_getenv(environment, "LD_PRELOAD");
  if (!preloads.empty()) {
    if (preload != nullptr && *preload)
      preloads += std::string(":") + preload;
    environment = g_environ_setenv(environment, "LD_PRELOAD", preloads.c_str(), TRUE);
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

// "; faults: crc-error 1 in 5, ..., seed 7" for the ready line, or "".
std::string I2cSimulator::fault_summary() const
{
  const FaultOptions &faults = options_.faults;
  if (!faults.any())
    return "";
  std::string text;
  const auto add = [&text](const std::string &part) { text += (text.empty() ? "" : ", ") + part; };
  if (faults.crc_error_rate > 0)
    add(format("crc-error 1 in %u", faults.crc_error_rate));
  if (faults.nak_rate > 0)
    add(format("nak 1 in %u", faults.nak_rate));
  if (faults.stall_after)
    add(format("stall after %" G_GUINT64_FORMAT " transfers", *faults.stall_after));
  if (faults.chatter_ms > 0)
    add(format("irq chatter every %u ms", faults.chatter_ms));
  if (faults.irq_stuck)
    add("irq stuck high");
  return "; faults: " + text + format(", seed %u", seed_);
}

int I2cSimulator::run()
{
  loop_ = g_main_loop_new(nullptr, FALSE);
  guint term_source = g_unix_signal_add(SIGTERM, on_stop_signal, this);
  guint int_source = g_unix_signal_add(SIGINT, on_stop_signal, this);
  guint release_source = g_unix_signal_add(SIGUSR1, on_release_signal, this);
  guint chatter_source =
      options_.faults.chatter_ms > 0 ? g_timeout_add(options_.faults.chatter_ms, on_chatter, this) : 0;

  info(format("i2c controller 0x%02x at %s (camera %u, read size %u), interrupt line %s%s; test bed UMOCKDEV_DIR=%s",
              options_.controller.slave_address, options_.device.c_str(), options_.controller.camera_address,
              options_.controller.read_size, options_.line.c_str(), fault_summary().c_str(), bed_folder_.c_str()));
  int status = kExitDone;
  if (!options_.command.empty() && !start_command())
    status = kExitCannotRun;
  else
    g_main_loop_run(loop_);

  g_source_remove(term_source);
  g_source_remove(int_source);
  g_source_remove(release_source);
  if (chatter_source != 0)
    g_source_remove(chatter_source);
  release_stalled(false);
  if (!options_.command.empty() && status == kExitDone)
    status = command_status_;
  std::lock_guard<std::mutex> lock(mutex_);
  const ControllerCounters &counters = controller_.counters();
  std::string extra;
  if (faults_.probes > 0)
    extra += format(", %u probes", faults_.probes);
  if (faults_.idle_reads > 0)
    extra += format(", %u idle reads", faults_.idle_reads);
  if (options_.faults.any())
    extra += format("; faults: %u CRC errors, %u NAKs, %u stalls, %u glitches", faults_.crc_errors, faults_.naks,
                    faults_.stalls, faults_.glitches);
  info(format("i2c controller 0x%02x stopped: %u frames, %u bad, %u commands, %u answers, %u responses, "
              "%u empty reads%s",
              options_.controller.slave_address, counters.frames, counters.bad_frames, counters.commands,
              counters.answers, counters.responses, counters.empty_reads, extra.c_str()));
  return status;
}

} // namespace

const char *const kI2cPeerHelp = kHelp;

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
