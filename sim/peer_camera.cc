// ptz-sim camera --link PATH [--address N] [--full-speed] [--noise RATE]
//                [--drop RATE] [--delay MS] [--silent-after N] [--babble]
//                [--seed N] [--verbose]
//
// A PTZ camera on a serial line. It opens a pseudo-terminal and puts a
// symbolic link at PATH to its slave side, so that a serial_port.conf can
// name a "Device" that stays the same from run to run; a link left behind by
// an earlier run that died (its terminal gone) is replaced, a link to a
// terminal that is still there and anything else at PATH are refused.
//
// Output: one line "ptz-sim: camera N on /dev/pts/M, linked at PATH" on
// standard output once the link is in place; with --verbose one line per
// command with the camera's state after it on standard output, and one line
// per bad frame on standard error. SIGTERM or SIGINT end it: the link is
// removed and a summary line printed, with the speed it last answered at.
//
// The answers go out at the pace of the line's speed and framing, as the
// port set them (paced_line.h), unless --full-speed; the faults are drawn
// from --seed (default 1), so a run repeats byte for byte.

#include "camera_model.h"
#include "paced_line.h"
#include "ptz-sim-peers.h"

#include <glib-unix.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace ptz_sim {

namespace {

struct CameraOptions {
  std::string link;
  guint8 address = 1;
  bool verbose = false;
  LineFaults faults;
};

class PtyCamera {
public:
  explicit PtyCamera(const CameraOptions &options)
      : options_(options), camera_(options.address, options.verbose, "camera " + std::to_string(options.address))
  {
  }
  ~PtyCamera();
  PtyCamera(const PtyCamera &) = delete;
  PtyCamera &operator=(const PtyCamera &) = delete;

  // Opens the pseudo-terminal and puts the link in place.
  bool set_up();
  void run();

private:
  static gboolean on_line(gint fd, GIOCondition condition, gpointer user_data);

  bool place_link();
  void remove_link();
  bool send(const guint8 *bytes, std::size_t length);

  const CameraOptions &options_;
  CameraModel camera_;
  std::unique_ptr<PacedLine> line_;
  pelco_d::StreamDecoder decoder_;
  int master_fd_ = -1;
  // Held open so that the master never sees a hang-up while no port has
  // the line open, and the line keeps its settings between openers.
  int slave_fd_ = -1;
  std::string slave_path_;
  bool link_placed_ = false;
  GMainLoop *loop_ = nullptr;
};

PtyCamera::~PtyCamera()
{
  line_.reset();
  remove_link();
  if (slave_fd_ >= 0)
    close(slave_fd_);
  if (master_fd_ >= 0)
    close(master_fd_);
  if (loop_ != nullptr)
    g_main_loop_unref(loop_);
}

bool PtyCamera::set_up()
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
  line_ = std::make_unique<PacedLine>(master_fd_, slave_fd_, options_.faults, options_.verbose);
  return place_link();
}

bool PtyCamera::place_link()
{
  struct stat status;
  if (lstat(options_.link.c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) {
    std::fprintf(stderr, "ptz-sim: %s exists and is not a symbolic link; not replacing it\n", options_.link.c_str());
    return false;
  }
  // A link whose terminal is still there belongs to a camera that runs (a
  // pseudo-terminal's node goes with its last opener); only a dead run's
  // link is replaced.
  struct stat target;
  if (stat(options_.link.c_str(), &target) == 0) {
    g_autofree gchar *points_to = g_file_read_link(options_.link.c_str(), nullptr);
    std::fprintf(stderr, "ptz-sim: %s links to %s, which is in use (another camera?); not replacing it\n",
                 options_.link.c_str(), points_to != nullptr ? points_to : "?");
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

void PtyCamera::remove_link()
{
  if (!link_placed_)
    return;
  link_placed_ = false;
  // Another camera may have taken the path over since; its link stays.
  g_autofree gchar *target = g_file_read_link(options_.link.c_str(), nullptr);
  if (target != nullptr && slave_path_ == target)
    unlink(options_.link.c_str());
}

bool PtyCamera::send(const guint8 *bytes, std::size_t length)
{
  return line_->send(bytes, length, camera_.frames());
}

void PtyCamera::run()
{
  loop_ = g_main_loop_new(nullptr, FALSE);
  guint line_source =
      g_unix_fd_add(master_fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_line, this);

  {
    StopSignals stop_signals(loop_);
    std::printf("ptz-sim: camera %u on %s, linked at %s\n", options_.address, slave_path_.c_str(),
                options_.link.c_str());
    std::fflush(stdout);
    g_main_loop_run(loop_);
  }

  g_source_remove(line_source);
  remove_link();
  std::printf("ptz-sim: camera %u stopped: %s; %s\n", options_.address, camera_.summary().c_str(),
              line_->summary().c_str());
  std::fflush(stdout);
}

gboolean PtyCamera::on_line(gint fd, GIOCondition, gpointer user_data)
{
  auto *self = static_cast<PtyCamera *>(user_data);
  const CameraModel::Send send = [self](const guint8 *bytes, std::size_t length) { return self->send(bytes, length); };
  int error = 0;
  if (self->camera_.feed_from(fd, &self->decoder_, send, &error))
    return G_SOURCE_CONTINUE;
  std::fprintf(stderr, "ptz-sim: the line failed: %s\n", error != 0 ? g_strerror(error) : "end of file");
  g_main_loop_quit(self->loop_);
  return G_SOURCE_REMOVE;
}

bool parse_count(const std::string &option, const std::string &value, guint64 max, guint64 *number,
                 std::string *problem)
{
  if (!pelco_d::parse_unsigned(value.c_str(), max, number)) {
    *problem = option + ": \"" + value + "\" is not a number from 0 to " + std::to_string(max);
    return false;
  }
  return true;
}

} // namespace

int run_camera(const Arguments &arguments)
{
  CameraOptions options;
  // The options without a value.
  Arguments valued_only;
  for (const std::string &argument : arguments) {
    if (argument == "--babble")
      options.faults.babble = true;
    else if (argument == "--full-speed")
      options.faults.full_speed = true;
    else
      valued_only.push_back(argument);
  }
  const TakeValue take = [&options](const std::string &option, const std::string &value, std::string *problem) {
    if (option == "--address")
      return parse_address(value, &options.address, problem);
    guint64 number = 0;
    if (option == "--noise" || option == "--drop") {
      if (!parse_count(option, value, G_MAXINT32, &number, problem))
        return false;
      if (number == 1) {
        *problem = option + ": 1 would spoil every byte; RATE is one byte in RATE (2 or more, 0 for none)";
        return false;
      }
      (option == "--noise" ? options.faults.noise_rate : options.faults.drop_rate) = static_cast<guint>(number);
      return true;
    }
    if (option == "--delay") {
      if (!parse_count(option, value, 60000, &number, problem))
        return false;
      options.faults.delay_ms = static_cast<guint>(number);
      return true;
    }
    if (option == "--silent-after") {
      if (!parse_count(option, value, G_MAXUINT32, &number, problem))
        return false;
      options.faults.silent_after = static_cast<gint64>(number);
      return true;
    }
    if (option == "--seed") {
      if (!parse_count(option, value, G_MAXUINT32, &number, problem))
        return false;
      options.faults.seed = static_cast<guint32>(number);
      return true;
    }
    if (value.empty()) {
      *problem = "--link needs a path";
      return false;
    }
    options.link = value;
    return true;
  };
  std::string problem;
  if (!read_options(valued_only, {"--link", "--address", "--noise", "--drop", "--delay", "--silent-after", "--seed"},
                    &options.verbose, take, &problem))
    return usage(problem);
  if (options.link.empty())
    return usage("camera needs --link PATH");

  PtyCamera camera(options);
  if (!camera.set_up())
    return kExitSetup;
  camera.run();
  return kExitDone;
}

} // namespace ptz_sim
