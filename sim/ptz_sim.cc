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

// The dispatch of the command line: a new peer is one more line.
constexpr Peer kPeers[] = {
    {"camera",
     "--link PATH [--address N] [--full-speed] [--noise RATE] [--drop RATE] [--delay MS] [--silent-after N] "
     "[--babble] [--seed N] [--verbose]",
     run_camera},
    {"encoder", "[--socket PATH] [--address N] [--verbose]", run_encoder},
    {"remote", "--channels N[,N...] [--address N] [--reply socket|wrong-type|none|long-path] [--verbose]", run_remote},
    {"i2c",
     "[--device /dev/i2c-N] [--address A] [--read-size N] [--irq LINE] [--camera N] [--verbose]\n"
     "            [--crc-error RATE] [--nak RATE] [--stall-after N] [--irq-chatter MS] [--irq-stuck] [--seed S]\n"
     "            [-- COMMAND ARGS...]  (ptz-sim i2c --help: the options and what the controller sends)",
     run_i2c},
};

void print_usage(FILE *stream)
{
  const char *lead = "usage:";
  for (const Peer &peer : kPeers) {
    std::fprintf(stream, "%s ptz-sim %s %s\n", lead, peer.name, peer.usage);
    lead = "      ";
  }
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
    ptz_sim::print_usage(stdout);
    return ptz_sim::kExitDone;
  }
  ptz_sim::Arguments arguments(argv + 2, argv + argc);
  for (const ptz_sim::Peer &peer : ptz_sim::kPeers)
    if (name == peer.name)
      return peer.run(arguments);
  return ptz_sim::usage("unknown peer \"" + name + "\" (" + ptz_sim::peer_names() + ")");
}
