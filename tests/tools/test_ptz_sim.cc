// The simulated camera over a real pseudo-terminal: ptz-sim runs as a child
// process and the test talks to it through its link, as a serial port does.

#include <gtest/gtest.h>

#include <gyrant-unix-socket.h>
#include <pelco-d.h>
#include <private_bus.h>
#include <socket_pair.h>
#include <temp_sysroot.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "tools_test_support.h"

namespace {

using tools_test::hex;
using tools_test::hex_of;
using tools_test::Line;
using tools_test::SimulatedCamera;

// Runs the ptz-sim program as a child process and talks to its simulated cameras as a real client
// would: over a pseudo-terminal link, a Unix socket, or a socket whose path is asked for on D-Bus.
// Tests build frames with the Pelco-D encoder, send them, and compare the 7-byte answers and the
// log lines of the child. Positions depend on the frames sent and not on time, so they can be
// checked exactly. Each kind of peer is also stopped or refused a place, to check exit status and
// what it leaves in the file system.
std::vector<guint8> frame_of(const pelco_d::Message &message)
{
  pelco_d::Frame frame = pelco_d::encode(message);
  return {frame.begin(), frame.end()};
}

// Builds a frame from a command name and an optional argument. A name or argument the encoder
// refuses is reported with its error and gives an empty vector, so nothing is sent and the test
// goes on to fail at its next answer. EXPECT is used because ASSERT cannot return from a function
// with a result.
std::vector<guint8> command(guint8 address, const char *name, const char *argument = nullptr)
{
  std::string error;
  auto message = pelco_d::build_named(address, name, argument, &error);
  EXPECT_TRUE(message.has_value()) << error;
  return message ? frame_of(*message) : std::vector<guint8>{};
}

// Builds the expected answer with the position in hundredths of a degree, high byte first: 35990 =
// 0x8C96 goes out as 8C 96. Two bytes hold at most 65535; higher bits would be cut off.
std::vector<guint8> position_answer(guint8 address, guint8 answer, guint position)
{
  return frame_of({address, 0, answer, static_cast<guint8>(position >> 8), static_cast<guint8>(position & 0xFF)});
}

// Gives each test its own sysroot and link path, but starts no camera: tests choose its address
// and how long it lives.
class PtzSim : public ::testing::Test {
protected:
  std::string link() const
  {
    return sysroot_.path("/dev/ttyPTZ0");
  }

  // Sends a query and returns the 7 bytes that come back.
  std::vector<guint8> ask(const Line &line, const char *query, guint8 address = 1) const
  {
    line.write_bytes(command(address, query));
    return line.read_bytes(pelco_d::kFrameSize);
  }

  gyrant_test::TempSysroot sysroot_;
};

TEST_F(PtzSim, AnswersPositionQueriesOverItsPty)
{
  SimulatedCamera camera(link());
  // Reads the link itself without following it. It is read right after the camera object is made,
  // so that constructor must not return before the link exists.
  g_autofree gchar *target = g_file_read_link(link().c_str(), nullptr);
  ASSERT_NE(target, nullptr);
  EXPECT_TRUE(g_str_has_prefix(target, "/dev/pts/")) << target;

  // The checksums follow from address and answer code alone, as the position is zero: 01 + 59 = 5A
  // and 01 + 5B = 5C.
  Line line(link());
  EXPECT_EQ(hex_of(ask(line, "query-pan")), "FF 01 00 59 00 00 5A");
  EXPECT_EQ(hex_of(ask(line, "query-tilt")), "FF 01 00 5B 00 00 5C");
  EXPECT_TRUE(camera.process().wait_for_out("query-pan -> answered FF 01 00 59 00 00 5A; pan 0.00 tilt 0.00"))
      << camera.process().out();
}

// A move frame shifts the axis once by its speed in tenths of a degree, and stop shifts nothing.
// The frames go out without waiting in between, so the camera must split the stream itself. Pan
// ends at 32 + 32 - 5 = 59 tenths = 590 hundredths = 0x024E, tilt at 160 = 0x00A0.
TEST_F(PtzSim, MovesBySpeedInTenthsOfADegreePerFrame)
{
  SimulatedCamera camera(link());
  Line line(link());
  line.write_bytes(command(1, "pan-right", "0x20"));
  line.write_bytes(command(1, "pan-right", "0x20"));
  line.write_bytes(command(1, "pan-left", "0x05"));
  line.write_bytes(command(1, "tilt-up", "0x10"));
  line.write_bytes(command(1, "stop"));
  // 2 x 3.20 - 0.50 degrees; 1.60 degrees.
  EXPECT_EQ(hex_of(ask(line, "query-pan")), "FF 01 00 59 02 4E AA");
  EXPECT_EQ(hex_of(ask(line, "query-tilt")), "FF 01 00 5B 00 A0 FC");
  EXPECT_TRUE(camera.process().wait_for_out("pan-right 0x20 -> moved; pan 3.20 tilt 0.00"));
  EXPECT_TRUE(camera.process().wait_for_out("stop -> stopped; pan 5.90 tilt 1.60"));
}

TEST_F(PtzSim, AxesWrapRoundAndTurboIsOneStepAboveTheTopSpeed)
{
  SimulatedCamera camera(link());
  Line line(link());
  // In hundredths: 0 - 10 wraps to 35990. Turbo then adds 640, one step above the 630 of speed
  // 0x3F, and 36630 wraps to 630. Tilt starts at 0 and goes down by 630 to 35370.
  line.write_bytes(command(1, "pan-left", "1"));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 35990));
  line.write_bytes(command(1, "pan-right", "turbo"));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 630));
  line.write_bytes(command(1, "tilt-down", "0x3F"));
  EXPECT_EQ(ask(line, "query-tilt"), position_answer(1, pelco_d::kTiltPositionAnswer, 36000 - 630));
}

TEST_F(PtzSim, KeepsPresetsAndAbsolutePositions)
{
  SimulatedCamera camera(link());
  Line line(link());
  // Both axes are set before the preset is stored and moved to 0 after it, so going back to 10000
  // and 2050 shows that the preset kept pan and tilt together.
  line.write_bytes(command(1, "set-pan", "100"));
  line.write_bytes(command(1, "set-tilt", "20.5"));
  line.write_bytes(command(1, "set-preset", "5"));
  line.write_bytes(command(1, "set-pan", "0"));
  line.write_bytes(command(1, "set-tilt", "0"));
  line.write_bytes(command(1, "goto-preset", "5"));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 10000));
  EXPECT_EQ(ask(line, "query-tilt"), position_answer(1, pelco_d::kTiltPositionAnswer, 2050));

  // Pan is put at 1 degree after the preset is cleared. If goto-preset still knew the old
  // position, the answer would be 10000 and not 100.
  line.write_bytes(command(1, "clear-preset", "5"));
  line.write_bytes(command(1, "set-pan", "1"));
  line.write_bytes(command(1, "goto-preset", "5"));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 100));
  EXPECT_TRUE(camera.process().wait_for_out("goto-preset 5 -> preset 5 is not set; not moved"));

  // A position of a full circle or more is no position.
  line.write_bytes(frame_of({1, 0, pelco_d::kSetPanPosition, 0x8C, 0xA0}));
  EXPECT_EQ(ask(line, "query-pan"), position_answer(1, pelco_d::kPanPositionAnswer, 100));
}

TEST_F(PtzSim, IgnoresAndCountsBadFramesAndFramesForOtherCameras)
{
  SimulatedCamera camera(link());
  Line line(link());
  // The right checksum would be 01 + 51 = 52. The frame for address 0 further down has a right
  // checksum, so it is refused for its address alone.
  line.write_bytes(hex("FF 01 00 51 00 00 53")); // query-pan, wrong checksum
  line.write_bytes(hex("00 12 34"));             // no sync byte
  line.write_bytes(command(2, "query-pan"));     // another camera
  line.write_bytes(hex("FF 00 00 51 00 00 51")); // address 0
  line.write_bytes(command(1, "query-tilt"));
  // The first answer on the line is the one to the only good query for us.
  EXPECT_EQ(hex_of(line.read_bytes(pelco_d::kFrameSize)), "FF 01 00 5B 00 00 5C");
  EXPECT_EQ(hex_of(ask(line, "query-pan")), "FF 01 00 59 00 00 5A");

  // Bad input is counted on standard error and a frame for another camera is noted on standard
  // output. The latter is sound traffic on a shared line, so it raises neither count: the total is
  // 2 frames, the two good queries, and 3 bad.
  const auto &process = camera.process();
  EXPECT_TRUE(process.wait_for_err("ignored FF 01 00 51 00 00 53 (bad checksum); 1 bad so far")) << process.err();
  EXPECT_TRUE(process.wait_for_err("ignored 00 12 34 (no sync byte 0xFF); 2 bad so far")) << process.err();
  EXPECT_TRUE(process.wait_for_err("(address 0); 3 bad so far")) << process.err();
  EXPECT_TRUE(process.wait_for_out("frame for camera 2 ignored")) << process.out();
  EXPECT_EQ(camera.stop(), 0);
  EXPECT_NE(camera.process().out().find("ptz-sim: camera 1 stopped: 2 frames, 3 bad, 0 answers dropped"),
            std::string::npos)
      << camera.process().out();
}

// The query to address 1 must stay unanswered. An answer to it would arrive first and be read in
// place of the one from camera 7, whose checksum is 07 + 59 = 60.
TEST_F(PtzSim, AnswersWithItsOwnAddress)
{
  SimulatedCamera camera(link(), 7);
  Line line(link());
  line.write_bytes(command(1, "query-pan"));
  EXPECT_EQ(hex_of(ask(line, "query-pan", 7)), "FF 07 00 59 00 00 60");
}

// The parameter is the signal that ends the camera.
class PtzSimStop : public PtzSim, public ::testing::WithParamInterface<int> {};

TEST_P(PtzSimStop, EndsCleanlyAndRemovesItsLink)
{
  SimulatedCamera camera(link());
  struct stat status;
  // lstat looks at the link and not at its target. The pseudo-terminal goes away with the process,
  // so stat would fail afterwards even if a dangling link were left behind.
  ASSERT_EQ(lstat(link().c_str(), &status), 0);
  EXPECT_EQ(camera.stop(GetParam()), 0);
  EXPECT_NE(lstat(link().c_str(), &status), 0) << "the link is gone";
  EXPECT_NE(camera.process().out().find("ptz-sim: camera 1 stopped: 0 frames, 0 bad"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, PtzSimStop, ::testing::Values(SIGTERM, SIGINT));

TEST_F(PtzSim, ReplacesAStaleLinkButNeverAFile)
{
  // A link to a terminal that does not exist, as a camera that was killed would leave it.
  ASSERT_EQ(symlink("/dev/pts/nonexistent", link().c_str()), 0);
  {
    // The camera lives in a block of its own so that it is gone before a regular file is put at
    // the same path.
    SimulatedCamera camera(link());
    g_autofree gchar *target = g_file_read_link(link().c_str(), nullptr);
    ASSERT_NE(target, nullptr);
    EXPECT_STRNE(target, "/dev/pts/nonexistent");
    Line line(link());
    EXPECT_EQ(hex_of(ask(line, "query-pan")), "FF 01 00 59 00 00 5A");
  }

  sysroot_.write_file("/dev/ttyPTZ0", "not a device\n");
  // Started as a plain child because it is expected to end by itself and not to become ready.
  gyrant_test::ChildProcess process({PTZ_SIM_PATH, "camera", "--link", link()});
  process.start();
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_NE(process.err().find("exists and is not a symbolic link"), std::string::npos) << process.err();
  EXPECT_EQ(sysroot_.read_file("/dev/ttyPTZ0"), "not a device\n");
}

// The counterpart of the stale link: here the target is a terminal in use. The second camera must
// give up with status 1, and the target is compared before and after to show that the link was not
// even replaced for a moment and left different.
TEST_F(PtzSim, LeavesTheLiveLinkOfAnotherCameraAlone)
{
  SimulatedCamera first(link());
  g_autofree gchar *target = g_file_read_link(link().c_str(), nullptr);
  ASSERT_NE(target, nullptr);

  gyrant_test::ChildProcess second({PTZ_SIM_PATH, "camera", "--link", link(), "--address", "2"});
  second.start();
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find(link() + " links to " + target + ", which is in use"), std::string::npos) << second.err();
  g_autofree gchar *after = g_file_read_link(link().c_str(), nullptr);
  ASSERT_NE(after, nullptr) << "the link is still there";
  EXPECT_STREQ(after, target);
  Line line(link());
  EXPECT_EQ(hex_of(ask(line, "query-pan")), "FF 01 00 59 00 00 5A") << "the first camera still answers";
}

TEST(PtzSimUsage, RefusesWhatItDoesNotKnowWithStatus2)
{
  // The cases cover a missing or unknown kind, missing and empty values, options of another kind
  // and options given twice. Addresses 0 and 256 lie just outside 1 to 255, and "1x" has a valid
  // start but a bad end. Channel 4294967296 is 2 to the power 32, one more than the unsigned
  // 32-bit argument of OpenChannel can hold.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"printer"},
      {"camera"},
      {"camera", "--link"},
      {"camera", "--link", "/tmp/x", "--address", "0"},
      {"camera", "--link", "/tmp/x", "--address", "256"},
      {"camera", "--link", "/tmp/x", "--address", "1x"},
      {"camera", "--link", "/tmp/x", "--speed", "9"},
      {"camera", "--link", "/tmp/x", "--link", "/tmp/y"},
      {"encoder", "--socket"},
      {"encoder", "--socket", ""},
      {"encoder", "--address", "0"},
      {"encoder", "--link", "/tmp/x"},
      {"remote"},
      {"remote", "--channels", ""},
      {"remote", "--channels", "1,x"},
      {"remote", "--channels", "1,,2"},
      {"remote", "--channels", "1,1"},
      {"remote", "--channels", "4294967296"},
      {"remote", "--channels", "1", "--reply", "maybe"},
      {"remote", "--channels", "1", "--channels", "2"},
  };
  for (const auto &arguments : cases) {
    std::vector<std::string> argv = {PTZ_SIM_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    gyrant_test::ChildProcess process(argv);
    process.start();
    // The arguments joined again, so that a failure in the loop tells which case it was.
    std::string shown;
    for (const auto &argument : arguments)
      shown += argument + " ";
    EXPECT_EQ(process.wait_exit(), 2) << shown;
    EXPECT_NE(process.err().find("usage: ptz-sim camera --link PATH"), std::string::npos) << shown << process.err();
  }
}

// The options of each peer, from its usage line in --help: "--link", ...
std::map<std::string, std::vector<std::string>> peer_options(const std::string &help)
{
  std::map<std::string, std::vector<std::string>> options;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream words(line);
    std::string word;
    std::string peer;
    while (words >> word) {
      if (word == "usage:" || word == "ptz-sim")
        continue;
      if (peer.empty()) {
        peer = word;
        continue;
      }
      const size_t at = word.find("--");
      if (at == std::string::npos || word.size() < at + 3)
        continue;
      std::string option = word.substr(at);
      option = option.substr(0, option.find_first_of("] "));
      options[peer].push_back(option);
    }
  }
  return options;
}

// --help describes every peer and each of its options, ptz-sim PEER --help
// that peer, and the manual page every option and every --reply value.
TEST(PtzSimHelp, DescribesEveryPeerAndOptionAndThePageDoesToo)
{
  gyrant_test::ChildProcess help({PTZ_SIM_PATH, "--help"});
  help.start();
  ASSERT_EQ(help.wait_exit(), std::optional<int>(0));
  const std::string text = help.out();
  const auto options = peer_options(text);
  ASSERT_EQ(options.size(), 4u) << text;
  g_autofree gchar *page_text = nullptr;
  ASSERT_TRUE(g_file_get_contents(GYRANT_SOURCE_DIR "/data/man/ptz-sim.1", &page_text, nullptr, nullptr));
  const std::string page = page_text;
  for (const auto &[peer, peer_options] : options) {
    gyrant_test::ChildProcess one({PTZ_SIM_PATH, peer, "--help"});
    one.start();
    ASSERT_EQ(one.wait_exit(), std::optional<int>(0)) << peer;
    const std::string own = one.out();
    EXPECT_NE(own.find("ptz-sim " + peer + " "), std::string::npos) << own;
    EXPECT_NE(text.find(own), std::string::npos) << "--help holds " << peer << "'s help\n" << own;
    g_autofree gchar *section = g_ascii_strup(peer.c_str(), -1);
    EXPECT_NE(page.find(std::string(".SH ") + section + "\n"), std::string::npos) << peer;
    for (const std::string &option : peer_options) {
      // An option's line: two spaces, the option; the common ones (in every
      // usage) are described once, after the peers.
      const std::string described = "\n  " + option + " ";
      const std::string alone = "\n  " + option + "\n";
      const bool own_line = own.find(described) != std::string::npos || own.find(alone) != std::string::npos;
      const size_t common_at = text.rfind(described);
      const bool common = common_at != std::string::npos && common_at > text.rfind("\nptz-sim i2c");
      EXPECT_TRUE(own_line || common) << peer << " " << option << " is not described:\n" << text;
      // The page spells a dash as \-.
      std::string escaped;
      for (char c : option)
        escaped += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_TRUE(page.find(".BI " + escaped + " ") != std::string::npos ||
                  page.find(".B " + escaped + "\n") != std::string::npos)
          << option << " is not on the page";
    }
  }
  for (const char *reply : {"socket", "wrong-type", "none", "long-path"}) {
    EXPECT_NE(text.find(std::string("\n                 ") + reply + " "), std::string::npos) << reply << "\n" << text;
    EXPECT_NE(page.find(std::string(".B ") + reply + "\n"), std::string::npos) << reply;
  }
}

// ------------------------------------------------------------------------
// encoder: the camera behind the encoder daemon's coax socket

using gyrant_test::ChildProcess;

// A client of a peer's socket, as the coax and remote ports connect.
class SocketClient {
public:
  // Throws when there is no connection, so a test never goes on with a bad descriptor. The
  // destructor does not run for an object whose constructor threw, and there is nothing to close
  // then.
  explicit SocketClient(const std::string &path)
      : fd_(gyrant_unix_connect(path.c_str(), GYRANT_UNIX_CONNECT_NONBLOCK_AFTER, nullptr))
  {
    if (fd_ < 0)
      throw std::runtime_error("cannot connect to " + path + ": " + g_strerror(errno));
  }
  // After end() the descriptor is -1, and close() merely returns an error for it.
  ~SocketClient()
  {
    close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  SocketClient(const SocketClient &) = delete;
  SocketClient &operator=(const SocketClient &) = delete;

  // ASSERT leaves this method, not the test that called it; after a failed write the test still
  // goes on.
  void send(const std::vector<guint8> &bytes) const
  {
    ASSERT_TRUE(gyrant_test::write_all(fd_, bytes));
  }
  // Sends one query and waits for one frame of 7 bytes. An earlier answer still unread would be
  // returned in its place.
  std::vector<guint8> ask(const std::vector<guint8> &query, int timeout_ms = 5000) const
  {
    send(query);
    return gyrant_test::read_exactly(fd_, pelco_d::kFrameSize, timeout_ms);
  }
  // Reads without sending, for an answer to a query that went out earlier.
  std::vector<guint8> receive(size_t count, int timeout_ms = 5000) const
  {
    return gyrant_test::read_exactly(fd_, count, timeout_ms);
  }
  // True when the peer ended the stream within the time.
  bool sees_end(int timeout_ms = 5000) const
  {
    pollfd waited = {fd_, POLLIN, 0};
    guint8 byte;
    // At the end of a stream poll reports the descriptor as ready and read returns 0. A byte that
    // still waits makes the result false and is consumed, so read expected answers first.
    return poll(&waited, 1, timeout_ms) == 1 && read(fd_, &byte, 1) == 0;
  }
  void end()
  {
    // Ends the connection before the object goes. The descriptor is set to -1 so that the
    // destructor cannot close a number that has been reused since.
    close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

class PtzSimEncoder : public ::testing::Test {
protected:
  // The path ptz-sim uses when --socket is not given, seen inside the sysroot.
  std::string coax_socket() const
  {
    return sysroot_.path("/run/encoderd/coax.socket");
  }
  // Returns once the encoder says it listens, so a client can connect at once. The text names
  // camera 1, so an encoder with another address has to be started by hand.
  void start(ChildProcess &encoder, const std::string &path)
  {
    encoder.start();
    ASSERT_TRUE(encoder.wait_for_out("ptz-sim: encoder with camera 1 on " + path)) << encoder.err();
  }

  gyrant_test::TempSysroot sysroot_;
};

TEST_F(PtzSimEncoder, ServesEveryConnectionAtOnceEachAnswerToTheOneThatAsked)
{
  ChildProcess encoder({PTZ_SIM_PATH, "encoder", "--verbose"});
  start(encoder, coax_socket());
  struct stat status;
  ASSERT_EQ(lstat(coax_socket().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));

  SocketClient first(coax_socket());
  ASSERT_TRUE(encoder.wait_for_out("ptz-sim: encoder: connection 1 opened on " + coax_socket()));
  SocketClient second(coax_socket());
  ASSERT_TRUE(encoder.wait_for_out("ptz-sim: encoder: connection 2 opened on " + coax_socket()));
  // Half a frame on the first connection joins nothing the second sends.
  const std::vector<guint8> query_tilt = command(1, "query-tilt");
  first.send({query_tilt.begin(), query_tilt.begin() + 3});
  // The second is answered while the first stays open, and only it is.
  second.send(command(1, "set-pan", "46.6"));
  EXPECT_EQ(hex_of(second.ask(command(1, "query-pan"))), "FF 01 00 59 12 34 A0");
  first.send({query_tilt.begin() + 3, query_tilt.end()});
  EXPECT_EQ(hex_of(first.receive(pelco_d::kFrameSize)), "FF 01 00 5B 00 00 5C") << "the first gets its own answer";
  // One camera behind the socket: what the second moved, the first sees.
  EXPECT_EQ(hex_of(first.ask(command(1, "query-pan"))), "FF 01 00 59 12 34 A0");
  second.end();
  EXPECT_TRUE(encoder.wait_for_out("ptz-sim: encoder: connection 2 closed: end of stream")) << encoder.out();
  EXPECT_EQ(hex_of(first.ask(command(1, "query-tilt"))), "FF 01 00 5B 00 00 5C") << "the first still served";

  EXPECT_EQ(encoder.stop(), 0);
  EXPECT_NE(encoder.out().find("ptz-sim: encoder with camera 1 stopped: 5 frames, 0 bad, 0 answers dropped"),
            std::string::npos)
      << encoder.out();
  EXPECT_NE(lstat(coax_socket().c_str(), &status), 0) << "the socket is removed";
}

// socat, a client the simulator's code has never seen, asks while another
// connection holds the socket open.
TEST_F(PtzSimEncoder, AnswersSocatWhileAnotherConnectionIsOpen)
{
  ChildProcess encoder({PTZ_SIM_PATH, "encoder", "--verbose"});
  start(encoder, coax_socket());
  SocketClient holder(coax_socket());
  ASSERT_TRUE(encoder.wait_for_out("ptz-sim: encoder: connection 1 opened"));

  // socat sends the query from its standard input; at its end socat shuts
  // down its writing side and waits for the answer until the peer closes.
  const std::string query_file = sysroot_.path("/query.bin");
  const std::vector<guint8> query = command(1, "query-pan");
  sysroot_.write_file("/query.bin", std::string(query.begin(), query.end()));
  ChildProcess socat({"/bin/sh", "-c", "socat -t 5 STDIO UNIX-CONNECT:\"$1\" <\"$2\" | od -An -tx1 -v", "sh",
                      coax_socket(), query_file});
  socat.start();
  EXPECT_EQ(socat.wait_exit(), 0) << socat.err();
  EXPECT_EQ(socat.out(), " ff 01 00 59 00 00 5a\n") << socat.err() << encoder.out();
  EXPECT_EQ(hex_of(holder.ask(command(1, "query-tilt"))), "FF 01 00 5B 00 00 5C") << "the holder still served";
  EXPECT_EQ(encoder.stop(), 0);
}

TEST_F(PtzSimEncoder, TakesASocketPathAndEndsItsConnectionWhenStopped)
{
  const std::string path = sysroot_.path("/tmp/coax-test.socket");
  ChildProcess encoder({PTZ_SIM_PATH, "encoder", "--socket", path, "--address", "9"});
  encoder.start();
  ASSERT_TRUE(encoder.wait_for_out("ptz-sim: encoder with camera 9 on " + path)) << encoder.err();
  SocketClient client(path);
  EXPECT_EQ(hex_of(client.ask(command(9, "query-tilt"))), "FF 09 00 5B 00 00 64");
  EXPECT_EQ(encoder.stop(), 0);
  EXPECT_NE(encoder.out().find("ptz-sim: encoder with camera 9 stopped: 1 frame, 0 bad, 0 answers dropped\n"),
            std::string::npos)
      << encoder.out();
  EXPECT_TRUE(client.sees_end());
  EXPECT_FALSE(sysroot_.exists("/tmp/coax-test.socket"));
}

TEST_F(PtzSimEncoder, ReplacesAStaleSocketButNeitherAFileNorALivePeer)
{
  // A socket whose listener has gone.
  sysroot_.make_dir("/run/encoderd");
  {
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, coax_socket().c_str(), sizeof address.sun_path - 1);
    // The socket is bound but never listens. Closing it leaves the file behind, which is just what
    // a peer that died leaves.
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    close(stale);
  }
  ChildProcess encoder({PTZ_SIM_PATH, "encoder"});
  start(encoder, coax_socket());

  // Same path, but now a live peer listens on it. The rival must end with status 1 and leave the
  // first one reachable.
  ChildProcess rival({PTZ_SIM_PATH, "encoder"});
  rival.start();
  EXPECT_EQ(rival.wait_exit(), 1);
  EXPECT_NE(rival.err().find("another peer listens there already"), std::string::npos) << rival.err();
  SocketClient client(coax_socket());
  EXPECT_EQ(hex_of(client.ask(command(1, "query-pan"))), "FF 01 00 59 00 00 5A") << "the first one still serves";
  client.end();
  EXPECT_EQ(encoder.stop(), 0);

  // The stopped encoder has taken its socket away, so a plain file can be written at that path. It
  // must survive with its content.
  sysroot_.write_file("/run/encoderd/coax.socket", "not a socket\n");
  ChildProcess refused({PTZ_SIM_PATH, "encoder"});
  refused.start();
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_NE(refused.err().find("exists and is not a socket"), std::string::npos) << refused.err();
  EXPECT_EQ(sysroot_.read_file("/run/encoderd/coax.socket"), "not a socket\n");
}

// ------------------------------------------------------------------------
// remote: the remote camera-control service

class PtzSimRemote : public ::testing::Test {
protected:
  static constexpr const char *kService = "com.kestu.RemoteCameraControl.PTZ";

  // Works for a service with channels 1 and 7, which are named in the line it waits for. The ready
  // line alone is not enough: a call made before the bus knows the name's owner would fail.
  void start(ChildProcess &service)
  {
    service.start();
    ASSERT_TRUE(service.wait_for_out("ptz-sim: remote camera control on channels 1, 7 in " +
                                     sysroot_.path("/run/remote-camera-control")))
        << service.err();
    ASSERT_TRUE(bus_.wait_for_owner(kService));
  }
  // Returns a reply the caller must release, or null with the error set. The time limit is the
  // caller's own, so a short one lets a test see an answer that never comes.
  GVariant *open_channel(guint32 channel, GError **error, int timeout_ms = 5000)
  {
    return bus_.call(kService, "/com/kestu/RemoteCameraControl/PTZ", "com.kestu.RemoteCameraControl.PTZ.Zerin",
                     "OpenChannel", g_variant_new("(u)", channel), error, timeout_ms);
  }
  std::string socket_path(int channel) const
  {
    return sysroot_.path("/run/remote-camera-control/ptz-channel" + std::to_string(channel) + ".socket");
  }

  gyrant_test::TempSysroot sysroot_;
  gyrant_test::PrivateBus bus_;
};

TEST_F(PtzSimRemote, AnswersEachChannelWithTheSocketOfItsOwnCamera)
{
  // The channels are given as 7,1 but are listed in rising order in the line start() waits for.
  ChildProcess service({PTZ_SIM_PATH, "remote", "--channels", "7,1", "--verbose"});
  start(service);
  for (int channel : {1, 7}) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = open_channel(static_cast<guint32>(channel), &error);
    ASSERT_NE(reply, nullptr) << error->message;
    // The type is checked before unpacking, because g_variant_get needs a format that fits.
    ASSERT_STREQ(g_variant_get_type_string(reply), "(s)");
    const gchar *path = nullptr;
    // With "&s" the path points into the reply and is valid as long as the reply is.
    g_variant_get(reply, "(&s)", &path);
    EXPECT_EQ(path, socket_path(channel));
  }
  SocketClient one(socket_path(1));
  SocketClient seven(socket_path(7));
  // Both cameras have address 1 and differ in their channel alone. Channel 7 must still be at 0
  // after channel 1 is tilted to 20.5 degrees = 2050 = 0x0802.
  one.send(command(1, "set-tilt", "20.5"));
  EXPECT_EQ(hex_of(seven.ask(command(1, "query-tilt"))), "FF 01 00 5B 00 00 5C");
  EXPECT_EQ(hex_of(one.ask(command(1, "query-tilt"))), "FF 01 00 5B 08 02 66");
  EXPECT_TRUE(service.wait_for_out("ptz-sim: channel 7 camera 1: query-tilt -> answered")) << service.out();

  EXPECT_EQ(service.stop(), 0);
  EXPECT_NE(service.out().find("ptz-sim: channel 1 camera 1 stopped: 2 frames, 0 bad"), std::string::npos)
      << service.out();
  EXPECT_FALSE(sysroot_.exists("/run/remote-camera-control/ptz-channel1.socket"));
  EXPECT_FALSE(sysroot_.exists("/run/remote-camera-control/ptz-channel7.socket"));
}

TEST_F(PtzSimRemote, RefusesAnUnknownChannelWithAnErrorNamingIt)
{
  ChildProcess service({PTZ_SIM_PATH, "remote", "--channels", "1,7"});
  start(service);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = open_channel(3, &error);
  ASSERT_EQ(reply, nullptr);
  // The name is read first: stripping removes the prefix that carries it from the message, leaving
  // the plain text for the comparison below.
  g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
  EXPECT_STREQ(remote, "com.kestu.RemoteCameraControl.PTZ.Error.UnknownChannel");
  g_dbus_error_strip_remote_error(error);
  EXPECT_STREQ(error->message, "No channel 3; the channels are 1, 7");
}

// Three services one after another, each with another fault. A block waits until the bus name is
// free before the next service asks for it.
TEST_F(PtzSimRemote, PlaysAFaultyServiceOnRequest)
{
  {
    ChildProcess service({PTZ_SIM_PATH, "remote", "--channels", "1,7", "--reply", "wrong-type"});
    start(service);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = open_channel(7, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    // The reply carries the channel number where a client expects a path, so a client can be
    // tested on checking the type.
    ASSERT_STREQ(g_variant_get_type_string(reply), "(u)");
    guint32 channel = 0;
    g_variant_get(reply, "(u)", &channel);
    EXPECT_EQ(channel, 7u);
    EXPECT_EQ(service.stop(), 0);
    ASSERT_TRUE(bus_.wait_for_no_owner(kService));
  }
  {
    ChildProcess service({PTZ_SIM_PATH, "remote", "--channels", "1,7", "--reply", "long-path"});
    start(service);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = open_channel(1, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    const gchar *path = nullptr;
    g_variant_get(reply, "(&s)", &path);
    // The path is exactly as long as sun_path, so it would fit but for the terminating zero: the
    // shortest path that is too long.
    EXPECT_EQ(std::strlen(path), sizeof(sockaddr_un::sun_path)) << path;
    EXPECT_TRUE(g_str_has_prefix(path, sysroot_.path("/run/remote-camera-control/").c_str())) << path;
    EXPECT_EQ(service.stop(), 0);
    ASSERT_TRUE(bus_.wait_for_no_owner(kService));
  }
  {
    ChildProcess service({PTZ_SIM_PATH, "remote", "--channels", "1,7", "--reply", "none", "--verbose"});
    start(service);
    g_autoptr(GError) error = nullptr;
    // The service never answers, so the 300 ms of this call end it on the client's side.
    g_autoptr(GVariant) reply = open_channel(1, &error, 300);
    ASSERT_EQ(reply, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
    EXPECT_TRUE(service.wait_for_out("OpenChannel 1 held without an answer")) << service.out();
  }
}

TEST_F(PtzSimRemote, EndsWithStatus1WhenItCannotOwnTheName)
{
  g_autoptr(GError) error = nullptr;
  // The test's own connection takes the name first. Flag 4 of RequestName means not to queue, and
  // replacement is not allowed, so the name stays with the test while the service tries to get it.
  g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
      bus_.client(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kService, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(owned, nullptr) << error->message;
  ChildProcess service({PTZ_SIM_PATH, "remote", "--channels", "1"});
  service.start();
  EXPECT_EQ(service.wait_exit(), 1);
  EXPECT_NE(service.err().find("does not own com.kestu.RemoteCameraControl.PTZ on the system bus"), std::string::npos)
      << service.err();
  // A service that failed to get its name must not leave channel sockets behind.
  EXPECT_FALSE(sysroot_.exists("/run/remote-camera-control/ptz-channel1.socket"));
}

} // namespace
