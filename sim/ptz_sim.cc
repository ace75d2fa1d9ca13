// ptz-sim: simulated peers of the PTZ ports, for tests, the demo and
// training without hardware. Every peer plays the same camera (see
// camera_model.h) behind its own carrier:
//
//   ptz-sim camera --link PATH [--address N] [--verbose]
//     a camera on a serial line: a pseudo-terminal linked at PATH
//     (peer_camera.cc).
//   ptz-sim encoder [--socket PATH] [--address N] [--verbose]
//     the encoder daemon with a camera on its coax line: raw PTZ bytes on
//     the coax control socket (peer_encoder.cc).
//   ptz-sim remote --channels N[,N...] [--address N] [--reply KIND] [--verbose]
//     the remote camera-control service on the system bus, a camera per
//     channel behind a socket of its own (peer_remote.cc).
//   ptz-sim i2c [--device /dev/i2c-N] [--address A] [--read-size N] [--irq LINE]
//               [--camera N] [--verbose] [-- COMMAND ARGS...]
//     a PTZ controller behind an emulated i2c-dev node, with its interrupt
//     line (sim_i2c.cc).
//
// Exit status: 0 ended by SIGTERM or SIGINT, 1 the peer could not be set up
// or lost its line, socket or bus name, 2 usage.

#include "ptz-sim-peers.h"

#include <glib-unix.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "pelco-d.h"

namespace ptz_sim {

namespace {

// What each peer's --help says, one block each.

constexpr const char kCameraHelp[] = "A Pelco-D camera on a serial line: a pseudo-terminal whose slave side is\n"
                                     "linked at PATH, for a serial_port.conf Device or a pty port of the daemon.\n"
                                     "A link left by a run that died is replaced; a live camera's link or any\n"
                                     "other file at PATH is refused.\n"
                                     "  --link PATH    where the link to the terminal goes (required)\n"
                                     "Each answer goes out at the pace of the line's speed and framing as the\n"
                                     "port set them; on request the camera plays a long cable and a busy camera,\n"
                                     "every fault drawn from one seeded generator, so that a run repeats.\n"
                                     "  --full-speed   no pacing: every answer goes out at once\n"
                                     "  --noise RATE   one byte in RATE of the answers is garbled (2 or more;\n"
                                     "                 0, the default, for none)\n"
                                     "  --drop RATE    one byte in RATE is lost\n"
                                     "  --delay MS     each answer starts MS milliseconds late (at most 60000)\n"
                                     "  --silent-after N\n"
                                     "                 the camera takes every command but answers only the\n"
                                     "                 first N\n"
                                     "  --babble       now and then (every 200 to 600 ms) 1 to 4 bytes nobody\n"
                                     "                 asked for\n"
                                     "  --seed N       the seed of the faults' generator, default 1\n";

constexpr const char kEncoderHelp[] = "The encoder daemon with a camera on its coax line: a Unix stream socket\n"
                                      "that takes raw PTZ bytes and gives the camera's answers back. Every\n"
                                      "connection is served at once, each answer going to the connection that\n"
                                      "asked, with one camera behind them all.\n"
                                      "  --socket PATH  the socket, default /run/encoderd/coax.socket under\n"
                                      "                 GYRANT_SYSROOT; a socket nobody listens on is replaced\n";

constexpr const char kRemoteHelp[] = "The remote camera-control service: it owns com.kestu.RemoteCameraControl.PTZ\n"
                                     "on the system bus, and OpenChannel(u) answers the path of the channel's\n"
                                     "socket, behind which a camera of its own answers.\n"
                                     "  --channels N[,N...]\n"
                                     "                 the channels served (numbers, each once); OpenChannel of\n"
                                     "                 another one gets the error ...PTZ.Error.UnknownChannel\n"
                                     "  --reply KIND   how OpenChannel answers, to play a faulty service:\n"
                                     "                 socket      the channel's socket path (the default)\n"
                                     "                 wrong-type  (u), the channel number, not the path\n"
                                     "                 none        never: the call waits for its time-out\n"
                                     "                 long-path   a path of 108 characters, too long for any\n"
                                     "                             Unix socket\n";

// The dispatch of the command line: a new peer is one more line.
const Peer kPeers[] = {
    {"camera",
     "--link PATH [--address N] [--full-speed] [--noise RATE] [--drop RATE] [--delay MS] [--silent-after N] "
     "[--babble] [--seed N] [--verbose]",
     kCameraHelp, run_camera},
    {"encoder", "[--socket PATH] [--address N] [--verbose]", kEncoderHelp, run_encoder},
    {"remote", "--channels N[,N...] [--address N] [--reply socket|wrong-type|none|long-path] [--verbose]", kRemoteHelp,
     run_remote},
    {"i2c",
     "[--device /dev/i2c-N] [--address A] [--read-size N] [--irq LINE] [--camera N] [--crc-error RATE] [--nak RATE] "
     "[--stall-after N] [--irq-chatter MS] [--irq-stuck] [--seed S] [--verbose] [-- COMMAND ARGS...]",
     kI2cPeerHelp, run_i2c},
};

constexpr const char kCommonHelp[] = "Every peer plays the same camera: it keeps a pan and a tilt position and\n"
                                     "presets, moves by each pan or tilt frame's speed, answers the position\n"
                                     "queries and counts the bad frames it ignores.\n"
                                     "  --address N    the camera's Pelco-D address, 1 to 255, default 1 (for\n"
                                     "                 i2c, the controller's bus address; see --camera)\n"
                                     "  --verbose      a line for every frame, connection and what came of it\n"
                                     "\n"
                                     "A peer prints one line on standard output once it serves, and a summary\n"
                                     "when SIGTERM or SIGINT end it. GYRANT_SYSROOT moves every fixed path below\n"
                                     "a folder; DBUS_SYSTEM_BUS_ADDRESS names the system bus of remote.\n"
                                     "Exit status: 0 ended by SIGTERM or SIGINT, 1 the peer could not be set up\n"
                                     "or lost its line, socket or bus name, 2 a command line it does not take.\n"
                                     "ptz-sim PEER --help describes one peer; ptz-sim(1) has it all.\n";

void print_usage(FILE *stream)
{
  const char *lead = "usage:";
  for (const Peer &peer : kPeers) {
    std::fprintf(stream, "%s ptz-sim %s %s\n", lead, peer.name, peer.usage);
    lead = "      ";
  }
}

void print_peer_help(const Peer &peer)
{
  std::printf("ptz-sim %s %s\n%s", peer.name, peer.usage, peer.help);
}

void print_help()
{
  print_usage(stdout);
  std::printf("\nSimulated peers of the PTZ ports, for tests, the demo and training.\n\n");
  for (const Peer &peer : kPeers) {
    print_peer_help(peer);
    std::printf("\n");
  }
  std::fputs(kCommonHelp, stdout);
}

std::string peer_names()
{
  std::string names;
  for (const Peer &peer : kPeers)
    names += (names.empty() ? "" : ", ") + std::string(peer.name);
  return names;
}

gboolean on_stop_signal(gpointer user_data)
{
  g_main_loop_quit(static_cast<GMainLoop *>(user_data));
  return G_SOURCE_CONTINUE;
}

} // namespace

int usage(const std::string &problem)
{
  std::fprintf(stderr, "ptz-sim: %s\n", problem.c_str());
  print_usage(stderr);
  return kExitUsage;
}

bool parse_address(const std::string &value, guint8 *address, std::string *problem)
{
  guint64 number = 0;
  if (!pelco_d::parse_unsigned(value.c_str(), 255, &number) || number == 0) {
    *problem = "--address: \"" + value + "\" is not a camera address from 1 to 255";
    return false;
  }
  *address = static_cast<guint8>(number);
  return true;
}

bool read_options(const Arguments &arguments, std::initializer_list<std::string_view> valued, bool *verbose,
                  const TakeValue &take, std::string *problem, Arguments *command)
{
  std::set<std::string> given;
  for (size_t i = 0; i < arguments.size(); i++) {
    const std::string &argument = arguments[i];
    if (command != nullptr && argument == "--") {
      command->assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
      if (command->empty()) {
        *problem = "-- needs a command";
        return false;
      }
      return true;
    }
    if (argument == "--verbose") {
      *verbose = true;
      continue;
    }
    if (std::find(valued.begin(), valued.end(), argument) == valued.end()) {
      *problem = "unknown argument \"" + argument + "\"";
      return false;
    }
    if (i + 1 >= arguments.size()) {
      *problem = argument + " needs a value";
      return false;
    }
    if (!given.insert(argument).second) {
      *problem = argument + " given twice";
      return false;
    }
    if (!take(argument, arguments[++i], problem))
      return false;
  }
  return true;
}

StopSignals::StopSignals(GMainLoop *loop)
    : term_source_(g_unix_signal_add(SIGTERM, on_stop_signal, loop)),
      int_source_(g_unix_signal_add(SIGINT, on_stop_signal, loop))
{
}

StopSignals::~StopSignals()
{
  g_source_remove(term_source_);
  g_source_remove(int_source_);
}

} // namespace ptz_sim

int main(int argc, char **argv)
{
  // An answer written while the other side goes away is a dropped answer,
  // not the end of the peer.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2)
    return ptz_sim::usage("no peer given");
  const std::string name = argv[1];
  if (name == "--help" || name == "-h") {
    ptz_sim::print_help();
    return ptz_sim::kExitDone;
  }
  ptz_sim::Arguments arguments(argv + 2, argv + argc);
  for (const ptz_sim::Peer &peer : ptz_sim::kPeers) {
    if (name != peer.name)
      continue;
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
      ptz_sim::print_peer_help(peer);
      return ptz_sim::kExitDone;
    }
    return peer.run(arguments);
  }
  return ptz_sim::usage("unknown peer \"" + name + "\" (" + ptz_sim::peer_names() + ")");
}
