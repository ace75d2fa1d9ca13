// ptz-sim encoder [--socket PATH] [--address N] [--verbose]
//
// The encoder daemon as the coax port sees it: a Unix stream socket, by
// default the coax control socket "/run/encoderd/coax.socket" under
// GYRANT_SYSROOT, that takes raw PTZ bytes and gives the answers back, with
// the camera on the far end of the coax line. The line carries Pelco-D both
// ways unchanged; every connection is served at once, each answer going to
// the connection that asked.
//
// Output: one line "ptz-sim: encoder with camera N on PATH" on standard
// output once it listens; with --verbose a line for every connection opened
// and closed and the camera's lines. SIGTERM or SIGINT end it: the socket is
// closed and removed and a summary line printed.

#include "camera_model.h"
#include "camera_socket.h"
#include "ptz-sim-peers.h"

#include <gyrant-sysroot.h>

#include <cstdio>

namespace ptz_sim {

namespace {

struct EncoderOptions {
  std::string socket_path;
  guint8 address = 1;
  bool verbose = false;
};

int serve(const EncoderOptions &options)
{
  CameraModel camera(options.address, options.verbose, "camera " + std::to_string(options.address));
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  {
    CameraSocket coax(options.socket_path, &camera, options.verbose, "encoder");
    if (!coax.listen()) {
      g_main_loop_unref(loop);
      return kExitSetup;
    }
    StopSignals stop_signals(loop);
    std::printf("ptz-sim: encoder with camera %u on %s\n", options.address, coax.path().c_str());
    std::fflush(stdout);
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);
  std::printf("ptz-sim: encoder with camera %u stopped: %s\n", options.address, camera.summary().c_str());
  std::fflush(stdout);
  return kExitDone;
}

} // namespace

int run_encoder(const Arguments &arguments)
{
  EncoderOptions options;
  const TakeValue take = [&options](const std::string &option, const std::string &value, std::string *problem) {
    if (option == "--address")
      return parse_address(value, &options.address, problem);
    if (value.empty()) {
      *problem = "--socket needs a path";
      return false;
    }
    options.socket_path = value;
    return true;
  };
  std::string problem;
  if (!read_options(arguments, {"--socket", "--address"}, &options.verbose, take, &problem))
    return usage(problem);
  if (options.socket_path.empty()) {
    g_autofree gchar *path = gyrant_sysroot_path(GYRANT_PATH_COAX_SOCKET);
    options.socket_path = path;
  }
  return serve(options);
}

} // namespace ptz_sim
