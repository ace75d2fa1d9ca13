// The peers of ptz-sim and what their command lines share. Each peer lives
// in its own source file and enters through one line of the table in
// ptz_sim.cc: its name, its usage line and its run function.
#pragma once

#include <glib.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ptz_sim {

// Exit status of every peer.
constexpr int kExitDone = 0;  // ended by SIGTERM or SIGINT
constexpr int kExitSetup = 1; // the line, socket or bus name could not be set up, or was lost
constexpr int kExitUsage = 2; // the command line was refused

using Arguments = std::vector<std::string>;

struct Peer {
  const char *name;
  const char *usage; // the arguments after the peer's name
  // What the peer plays and what each of its options does, for --help:
  // lines of at most 80 columns, options indented by two spaces.
  const char *help;
  int (*run)(const Arguments &arguments);
};

int run_camera(const Arguments &arguments);
int run_encoder(const Arguments &arguments);
int run_remote(const Arguments &arguments);
int run_i2c(const Arguments &arguments);

// The i2c peer's --help, kept with the peer (sim_i2c.cc).
extern const char *const kI2cPeerHelp;

// Prints the problem and the usage of every peer on standard error;
// kExitUsage.
int usage(const std::string &problem);

// A camera address from 1 to 255; false with the problem in *problem.
bool parse_address(const std::string &value, guint8 *address, std::string *problem);

// Checks and stores the value of one option; false with the problem in
// *problem.
using TakeValue = std::function<bool(const std::string &option, const std::string &value, std::string *problem)>;

// Reads a peer's command line: "--verbose" sets *verbose, and each option in
// `valued` takes the next argument as its value, at most once, and hands it
// to take(). With a command given, a "--" where an option may stand ends
// the options, and what follows it is the command. False with the problem in
// *problem.
bool read_options(const Arguments &arguments, std::initializer_list<std::string_view> valued, bool *verbose,
                  const TakeValue &take, std::string *problem, Arguments *command = nullptr);

// From its making to its end, SIGTERM and SIGINT quit the loop instead of
// ending the process. A peer makes one before it says it is ready, so that a
// signal sent right after the ready line ends it cleanly.
class StopSignals {
public:
  explicit StopSignals(GMainLoop *loop);
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

private:
  guint term_source_;
  guint int_source_;
};

} // namespace ptz_sim
