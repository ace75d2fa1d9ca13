// ptz-sim: simulated peers of the PTZ ports, for tests, the demo and
// training without hardware.
//
//   ptz-sim camera --link PATH [--address N] [--verbose]
//
// camera: a PTZ camera on a serial line, answering Pelco-D. It opens a
// pseudo-terminal and puts a symbolic link at PATH to its slave side, so that
// a serial_port.conf can name a "Device" that stays the same from run to run;
// a link left behind by an earlier run is replaced, anything else at PATH is
// refused. The camera keeps a pan and a tilt position in hundredths of a
// degree and its presets. It moves in a simple, repeatable way: every pan or
// tilt frame moves that axis by its speed in tenths of a degree (turbo counts
// as 0x40), both axes wrapping round at 360 degrees; stop changes nothing.
// It answers the position queries 0x51 and 0x53 with 0x59 and 0x5B frames
// and ignores frames for other addresses. Bad frames (no sync byte, a wrong
// checksum, address 0) are ignored and counted.
//
// Output: one line "ptz-sim: camera N on /dev/pts/M, linked at PATH" on
// standard output once the link is in place; with --verbose one line per
// command with the camera's state after it on standard output, and one line
// per bad frame on standard error. SIGTERM or SIGINT end it: the link is
// removed and a summary line printed. Exit status: 0 ended by a signal, 1
// the line could not be set up, 2 usage.

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pelco-d.h"
#include "sim-i2c.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitSetup = 1;
constexpr int kExitUsage = 2;

constexpr guint kFullCircle = 36000; // hundredths of a degree
constexpr guint kHundredthsPerSpeedStep = 10;
constexpr guint kTurboSteps = 0x40;

int usage(const std::string &problem)
{
  std::fprintf(stderr, "ptz-sim: %s\nusage: ptz-sim camera --link PATH [--address N] [--verbose]\n", problem.c_str());
  return kExitUsage;
}

guint speed_steps(guint8 speed)
{
  if (speed == pelco_d::kTurboSpeed)
    return kTurboSteps;
  return MIN(speed, pelco_d::kMaxSpeed);
}

guint turned(guint position, guint by, bool forward)
{
  by %= kFullCircle;
  return forward ? (position + by) % kFullCircle : (position + kFullCircle - by) % kFullCircle;
}

struct CameraOptions {
  std::string link;
  guint8 address = 1;
  bool verbose = false;
};

class Camera {
public:
  explicit Camera(const CameraOptions &options) : options_(options) {}
  ~Camera();
  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  // Opens the pseudo-terminal and puts the link in place.
  bool set_up();
  void run();

private:
  static gboolean on_line(gint fd, GIOCondition condition, gpointer user_data);
  static gboolean on_stop_signal(gpointer user_data);

  bool place_link();
  void remove_link();
  void handle(const pelco_d::Message &message);
  // The one-line state of the camera after a command, for --verbose.
  void report(const pelco_d::Message &message, const std::string &outcome);
  // Sends the answer to a query; its bytes, as hex.
  std::string answer(guint8 answer_code, guint position);
  void reject(const pelco_d::StreamDecoder::Rejected &rejected);

  const CameraOptions &options_;
  int master_fd_ = -1;
  // Held open so that the master never sees a hang-up while no port has
  // the line open, and the line keeps its settings between openers.
  int slave_fd_ = -1;
  std::string slave_path_;
  bool link_placed_ = false;
  GMainLoop *loop_ = nullptr;
  pelco_d::StreamDecoder decoder_;

  guint pan_ = 0;
  guint tilt_ = 0;
  std::map<guint8, std::pair<guint, guint>> presets_;
  guint frames_ = 0;
  guint bad_frames_ = 0;
  guint dropped_answers_ = 0;
};

Camera::~Camera()
{
  remove_link();
  if (slave_fd_ >= 0)
    close(slave_fd_);
  if (master_fd_ >= 0)
    close(master_fd_);
  if (loop_ != nullptr)
    g_main_loop_unref(loop_);
}

bool Camera::set_up()
{
  master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd_ < 0 || grantpt(master_fd_) != 0 || unlockpt(master_fd_) != 0) {
    std::fprintf(stderr, "ptz-sim: cannot open a pseudo-terminal: %s\n", g_strerror(errno));
    return false;
  }
  char name[128];
  if (ptsname_r(master_fd_, name, sizeof name) != 0) {
    std::fprintf(stderr, "ptz-sim: cannot name the pseudo-terminal: %s\n", g_strerror(errno));
    return false;
  }
  slave_path_ = name;
  slave_fd_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd_ < 0) {
    std::fprintf(stderr, "ptz-sim: cannot open %s: %s\n", name, g_strerror(errno));
    return false;
  }
  // A raw 9600 8N1 line, so that nothing echoes or translates bytes before
  // a port sets the line up its own way.
  struct termios attributes;
  if (tcgetattr(slave_fd_, &attributes) == 0) {
    cfmakeraw(&attributes);
    attributes.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&attributes, B9600);
    cfsetospeed(&attributes, B9600);
    tcsetattr(slave_fd_, TCSANOW, &attributes);
  }
  int flags = fcntl(master_fd_, F_GETFL);
  if (flags < 0 || fcntl(master_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "ptz-sim: cannot make the line non-blocking: %s\n", g_strerror(errno));
    return false;
  }
  return place_link();
}

bool Camera::place_link()
{
  struct stat status;
  if (lstat(options_.link.c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) {
    std::fprintf(stderr, "ptz-sim: %s exists and is not a symbolic link; not replacing it\n", options_.link.c_str());
    return false;
  }
  // Made beside the link and renamed over it, so that the link never points
  // to nothing while a port opens it.
  std::string temporary = options_.link + ".ptz-sim-" + std::to_string(getpid());
  unlink(temporary.c_str());
  if (symlink(slave_path_.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), options_.link.c_str()) != 0) {
    std::fprintf(stderr, "ptz-sim: cannot link %s to %s: %s\n", options_.link.c_str(), slave_path_.c_str(),
                 g_strerror(errno));
    unlink(temporary.c_str());
    return false;
  }
  link_placed_ = true;
  return true;
}

void Camera::remove_link()
{
  if (!link_placed_)
    return;
  link_placed_ = false;
  // Another camera may have taken the path over since; its link stays.
  g_autofree gchar *target = g_file_read_link(options_.link.c_str(), nullptr);
  if (target != nullptr && slave_path_ == target)
    unlink(options_.link.c_str());
}

void Camera::run()
{
  loop_ = g_main_loop_new(nullptr, FALSE);
  guint term_source = g_unix_signal_add(SIGTERM, on_stop_signal, this);
  guint int_source = g_unix_signal_add(SIGINT, on_stop_signal, this);
  guint line_source =
      g_unix_fd_add(master_fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_line, this);

  std::printf("ptz-sim: camera %u on %s, linked at %s\n", options_.address, slave_path_.c_str(), options_.link.c_str());
  std::fflush(stdout);
  g_main_loop_run(loop_);

  g_source_remove(line_source);
  g_source_remove(term_source);
  g_source_remove(int_source);
  remove_link();
  std::printf("ptz-sim: camera %u stopped: %u frames, %u bad, %u answers dropped\n", options_.address, frames_,
              bad_frames_, dropped_answers_);
  std::fflush(stdout);
}

gboolean Camera::on_stop_signal(gpointer user_data)
{
  g_main_loop_quit(static_cast<Camera *>(user_data)->loop_);
  return G_SOURCE_CONTINUE;
}

gboolean Camera::on_line(gint fd, GIOCondition, gpointer user_data)
{
  auto *camera = static_cast<Camera *>(user_data);
  guint8 chunk[256];
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0 && errno == EAGAIN)
      return G_SOURCE_CONTINUE;
    if (count <= 0) {
      std::fprintf(stderr, "ptz-sim: the line failed: %s\n", count < 0 ? g_strerror(errno) : "end of file");
      g_main_loop_quit(camera->loop_);
      return G_SOURCE_REMOVE;
    }
    std::vector<pelco_d::Message> frames;
    std::vector<pelco_d::StreamDecoder::Rejected> rejected;
    camera->decoder_.feed(chunk, static_cast<std::size_t>(count), &frames, &rejected);
    for (const auto &bad : rejected)
      camera->reject(bad);
    for (const auto &frame : frames)
      camera->handle(frame);
  }
}

void Camera::reject(const pelco_d::StreamDecoder::Rejected &rejected)
{
  bad_frames_++;
  if (!options_.verbose)
    return;
  std::fprintf(stderr, "ptz-sim: camera %u: ignored %s (%s); %u bad so far\n", options_.address,
               pelco_d::to_hex(rejected.bytes.data(), rejected.bytes.size()).c_str(),
               pelco_d::decode_result_name(rejected.reason), bad_frames_);
}

void Camera::report(const pelco_d::Message &message, const std::string &outcome)
{
  if (!options_.verbose)
    return;
  std::printf("ptz-sim: camera %u: %s -> %s; pan %s tilt %s\n", options_.address, pelco_d::describe(message).c_str(),
              outcome.c_str(), pelco_d::format_degrees(pan_).c_str(), pelco_d::format_degrees(tilt_).c_str());
  std::fflush(stdout);
}

std::string Camera::answer(guint8 answer_code, guint position)
{
  pelco_d::Message reply{options_.address, 0x00, answer_code, static_cast<guint8>(position >> 8),
                         static_cast<guint8>(position & 0xFF)};
  pelco_d::Frame frame = pelco_d::encode(reply);
  // Nobody reading the line for a long time fills it; a camera does not
  // wait for its listener either.
  ssize_t written = write(master_fd_, frame.data(), frame.size());
  if (written != static_cast<ssize_t>(frame.size())) {
    dropped_answers_++;
    if (options_.verbose)
      std::fprintf(stderr, "ptz-sim: camera %u: answer %s dropped: the line is full\n", options_.address,
                   pelco_d::to_hex(frame).c_str());
  }
  return pelco_d::to_hex(frame);
}

void Camera::handle(const pelco_d::Message &message)
{
  if (message.address != options_.address) {
    if (options_.verbose) {
      std::printf("ptz-sim: camera %u: frame for camera %u ignored\n", options_.address, message.address);
      std::fflush(stdout);
    }
    return;
  }
  frames_++;

  if (pelco_d::is_stop(message)) {
    report(message, "stopped");
    return;
  }
  if (!pelco_d::is_extended(message)) {
    if (message.command2 & pelco_d::kPanRight && !(message.command2 & pelco_d::kPanLeft))
      pan_ = turned(pan_, speed_steps(message.data1) * kHundredthsPerSpeedStep, true);
    if (message.command2 & pelco_d::kPanLeft && !(message.command2 & pelco_d::kPanRight))
      pan_ = turned(pan_, speed_steps(message.data1) * kHundredthsPerSpeedStep, false);
    if (message.command2 & pelco_d::kTiltUp && !(message.command2 & pelco_d::kTiltDown))
      tilt_ = turned(tilt_, speed_steps(message.data2) * kHundredthsPerSpeedStep, true);
    if (message.command2 & pelco_d::kTiltDown && !(message.command2 & pelco_d::kTiltUp))
      tilt_ = turned(tilt_, speed_steps(message.data2) * kHundredthsPerSpeedStep, false);
    report(message, "moved");
    return;
  }

  const guint8 preset = message.data2;
  const guint position = pelco_d::data_word(message);
  switch (message.command2) {
  case pelco_d::kSetPreset:
    presets_[preset] = {pan_, tilt_};
    report(message, "preset " + std::to_string(preset) + " stored");
    return;
  case pelco_d::kClearPreset:
    report(message, presets_.erase(preset) != 0 ? "preset " + std::to_string(preset) + " cleared"
                                                : "preset " + std::to_string(preset) + " was not set");
    return;
  case pelco_d::kGotoPreset:
    if (auto found = presets_.find(preset); found != presets_.end()) {
      pan_ = found->second.first;
      tilt_ = found->second.second;
      report(message, "at preset " + std::to_string(preset));
    } else {
      report(message, "preset " + std::to_string(preset) + " is not set; not moved");
    }
    return;
  case pelco_d::kSetPanPosition:
  case pelco_d::kSetTiltPosition:
    if (position > pelco_d::kMaxPosition) {
      report(message, "position out of range; not moved");
      return;
    }
    if (message.command2 == pelco_d::kSetPanPosition)
      pan_ = position;
    else
      tilt_ = position;
    report(message, "moved");
    return;
  case pelco_d::kQueryPanPosition:
    report(message, "answered " + answer(pelco_d::kPanPositionAnswer, pan_));
    return;
  case pelco_d::kQueryTiltPosition:
    report(message, "answered " + answer(pelco_d::kTiltPositionAnswer, tilt_));
    return;
  default:
    report(message, "not a command this camera knows; ignored");
    return;
  }
}

int run_camera(const std::vector<std::string> &arguments)
{
  CameraOptions options;
  bool have_link = false;
  bool have_address = false;
  for (size_t i = 0; i < arguments.size(); i++) {
    const std::string &argument = arguments[i];
    if (argument == "--verbose") {
      options.verbose = true;
    } else if (argument == "--link" || argument == "--address") {
      if (i + 1 >= arguments.size())
        return usage(argument + " needs a value");
      const std::string &value = arguments[++i];
      if (argument == "--link") {
        if (have_link)
          return usage("--link given twice");
        if (value.empty())
          return usage("--link needs a path");
        options.link = value;
        have_link = true;
      } else {
        guint64 address = 0;
        if (have_address)
          return usage("--address given twice");
        if (!pelco_d::parse_unsigned(value.c_str(), 255, &address) || address == 0)
          return usage("--address: \"" + value + "\" is not a camera address from 1 to 255");
        options.address = static_cast<guint8>(address);
        have_address = true;
      }
    } else {
      return usage("unknown argument \"" + argument + "\"");
    }
  }
  if (!have_link)
    return usage("camera needs --link PATH");

  Camera camera(options);
  if (!camera.set_up())
    return kExitSetup;
  camera.run();
  return kExitDone;
}

} // namespace

int main(int argc, char **argv)
{
  // An answer written while the other side goes away is a dropped answer,
  // not the end of the camera.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2)
    return usage("no peer given");
  std::string peer = argv[1];
  std::vector<std::string> arguments(argv + 2, argv + argc);
  if (peer == "camera")
    return run_camera(arguments);
  if (peer == "i2c")
    return ptz_sim::run_i2c(arguments);
  if (peer == "--help" || peer == "-h") {
    std::printf("usage: ptz-sim camera --link PATH [--address N] [--verbose]\n");
    return kExitDone;
  }
  return usage("unknown peer \"" + peer + "\" (camera)");
}
