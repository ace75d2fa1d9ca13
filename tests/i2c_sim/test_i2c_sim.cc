// ptz-sim i2c as a child process, driven over its emulated i2c-dev node with
// the raw ioctls a port makes (I2C_SLAVE_FORCE, I2C_RDWR). This program runs
// with umockdev's preload library (in-test-bed.sh) and joins the test bed of
// each simulator it starts through UMOCKDEV_DIR.

#include <gtest/gtest.h>

#include <case_name.h>
#include <child_process.h>
#include <i2c_controller.h>
#include <pelco-d.h>
#include <temp_sysroot.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "i2c_bus.h"

namespace {

using gyrant_test::ChildProcess;
using i2c_test::Bus;
using i2c_test::hex;
using i2c_test::hex_of;
using i2c_test::host_text;
using i2c_test::LineReader;
using i2c_test::read_request;
using i2c_test::write_frame;

// The 7-bit address. A write sends it as the byte 40, and the frame's CRC covers that byte too:
// CRC-8 over 40 15 00 gives the 90 that ends a read request.
constexpr guint8 kAddress = 0x20;
// Payload bytes in one response. A CRC byte follows them, so the reads below ask for kReadSize +
// 1, that is 8 bytes.
constexpr guint kReadSize = 7;
constexpr const char *kDevice = "/dev/i2c-4";
constexpr const char *kBedMark = "test bed UMOCKDEV_DIR=";

// Both are Pelco-D frames, whose last byte is the sum modulo 256 of the five bytes after the sync
// byte FF: 01 + 00 + 51 + 00 + 00 = 52 here, and 01 + 00 + 4B + 12 + 34 = 92 below.
const char *const kQueryPan = "FF 01 00 51 00 00 52";
const char *const kSetPan1234 = "FF 01 00 4B 12 34 92";

class I2cSim : public ::testing::Test {
public:
  // The simulator's folder from its first line, on standard output or, with
  // a command, on standard error.
  static std::string bed_folder(const std::string &lines)
  {
    size_t at = lines.find(kBedMark);
    // An empty result means the mark was not found; callers check for it before they use the
    // folder.
    if (at == std::string::npos)
      return "";
    at += std::strlen(kBedMark);
    // If no newline follows the mark, find gives npos and substr takes the rest of the text.
    return lines.substr(at, lines.find('\n', at) - at);
  }

protected:
  void SetUp() override
  {
    // Without the preload library the ioctls would go to the machine's real /dev. A fatal failure
    // in SetUp keeps gtest from running the test body.
    const char *preload = getenv("LD_PRELOAD");
    ASSERT_TRUE(preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr)
        << "run this program through tests/i2c_sim/in-test-bed.sh";
  }

  void TearDown() override
  {
    // Both connections are closed before the simulator that serves them is stopped.
    bus_.reset();
    line_.reset();
    // sim_ is null in a test that runs its own ChildProcess, and a test that checks the exit
    // status has stopped the child already.
    if (sim_ && sim_->running())
      sim_->stop();
    // The bed belongs to the simulator just stopped, so the variable must not carry over into the
    // next test.
    unsetenv("UMOCKDEV_DIR");
  }

  // Starts the simulator on kDevice and the line ptz_irq, connects to the
  // line and opens the node bound to kAddress.
  void start(const std::vector<std::string> &extra = {}, int first_level = 0)
  {
    std::vector<std::string> argv{PTZ_SIM_PATH, "i2c", "--device", kDevice, "--irq", "ptz_irq", "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<ChildProcess>(argv);
    sim_->start();
    ASSERT_TRUE(sim_->wait_for_out(kBedMark)) << sim_->err();
    const std::string folder = bed_folder(sim_->out());
    ASSERT_FALSE(folder.empty()) << sim_->out();
    setenv("UMOCKDEV_DIR", folder.c_str(), 1);
    line_ = std::make_unique<LineReader>(sysroot_.path("/run/ugpio/ptz_irq"));
    ASSERT_TRUE(line_->wait_level(first_level)) << "no level after connecting";
    bus_ = std::make_unique<Bus>(kDevice);
    Bus::Result bound = bus_->bind(kAddress);
    ASSERT_EQ(bound.rc, 0) << g_strerror(bound.error);
  }

  // One write frame with data; the bus takes it, good or bad.
  void send(const std::vector<guint8> &frame)
  {
    Bus::Result written = bus_->write(kAddress, frame);
    // I2C_RDWR returns the number of messages transferred: 1 for a lone write, and 2 in fetch,
    // where the request and the read form one transfer.
    EXPECT_EQ(written.rc, 1) << g_strerror(written.error);
  }
  void send_data(const std::string &data)
  {
    send(write_frame(kAddress, hex(data)));
  }

  // One read transaction; the payload after checking its CRC.
  std::vector<guint8> fetch()
  {
    std::vector<guint8> frame;
    Bus::Result read = bus_->read(kAddress, read_request(kAddress), kReadSize + 1, &frame);
    EXPECT_EQ(read.rc, 2) << g_strerror(read.error);
    // The response CRC is computed over the seven payload bytes alone, without the address byte,
    // and sits at index 7.
    EXPECT_EQ(frame[kReadSize], ptz_sim::crc8_smbus(frame.data(), kReadSize)) << hex_of(frame);
    frame.pop_back();
    return frame;
  }

  // Fetches while the line is high and joins what the host keeps of each
  // response, as a reader that asks for the bytes it still expects.
  std::string fetch_answer(size_t length = pelco_d::kFrameSize)
  {
    std::vector<guint8> answer;
    // The limit of eight reads ends the loop when an answer stays incomplete; the caller's
    // comparison then fails instead of the test hanging.
    for (int fetches = 0; answer.size() < length && fetches < 8; fetches++) {
      std::vector<guint8> text = host_text(fetch());
      // Cuts what exceeds the expected length. FF 01 00 59 01 40 9B arrives as FF 01 00 and then
      // 59 01 40 9B 00; four bytes are still due after the first read, so the last zero is
      // dropped.
      text.resize(std::min(text.size(), length - answer.size()));
      answer.insert(answer.end(), text.begin(), text.end());
    }
    return hex_of(answer);
  }

  // Declared first, so it outlives line_, which connects to a path inside it.
  gyrant_test::TempSysroot sysroot_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<LineReader> line_;
  std::unique_ptr<Bus> bus_;
};

TEST_F(I2cSim, AnswersAQueryInResponseFramesWithTheirCrc)
{
  // An ASSERT inside start returns from start alone. This wrapper ends the test as well, which
  // would otherwise go on with a null bus_.
  ASSERT_NO_FATAL_FAILURE(start());
  send_data(kSetPan1234);
  send_data(kQueryPan);
  // The answer's zero byte ends the first response; the rest follows.
  EXPECT_EQ(hex_of(fetch()), "FF 01 00 00 00 00 00");
  // 12 34 is the pan set above, 4660 in hundredths, logged as 46.60. The checksum is 01 + 00 + 59
  // + 12 + 34 = A0, and zeros fill the payload up to seven bytes.
  EXPECT_EQ(hex_of(fetch()), "59 12 34 A0 00 00 00");
  EXPECT_TRUE(sim_->wait_for_out("query-pan -> answered FF 01 00 59 12 34 A0; pan 46.60")) << sim_->out();

  EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  // The set command counts as a command but gives no answer, and the one answer took two
  // responses.
  EXPECT_NE(sim_->out().find("stopped: 2 frames, 0 bad, 2 commands, 1 answers, 2 responses, 0 empty reads"),
            std::string::npos)
      << sim_->out();
}

TEST_F(I2cSim, TheLineRisesWhenAnAnswerIsReadyAndFallsOnceItIsFetched)
{
  ASSERT_NO_FATAL_FAILURE(start());
  // A command without an answer leaves the line low.
  send_data("FF 01 00 02 20 00 23");
  // take_change gives -1 if no change is waiting, otherwise the new level.
  EXPECT_EQ(line_->take_change(0), -1);

  // High by the time the write returns, and still high while answer bytes
  // wait; low by the time the read of the last ones returns.
  send_data(kQueryPan);
  EXPECT_EQ(line_->take_change(0), 1);
  EXPECT_EQ(hex_of(host_text(fetch())), "FF 01 00");
  EXPECT_EQ(line_->take_change(0), -1);
  EXPECT_EQ(line_->level(), 1);
  // The move command has brought the pan to 01 40, which is 320 or 3.20 degrees; 01 + 59 + 01 + 40
  // = 9B. The host keeps one filler zero, as it cannot tell it from data.
  EXPECT_EQ(hex_of(host_text(fetch())), "59 01 40 9B 00");
  EXPECT_EQ(line_->take_change(0), 0);

  // With nothing waiting a read gets the empty response.
  EXPECT_EQ(hex_of(fetch()), "00 00 00 00 00 00 00");
  EXPECT_EQ(line_->take_change(0), -1);
}

TEST_F(I2cSim, AReaderThatConnectsLaterGetsTheLevelOfTheMoment)
{
  ASSERT_NO_FATAL_FAILURE(start());
  send_data(kQueryPan);
  LineReader late(sysroot_.path("/run/ugpio/ptz_irq"));
  // This reader connected after the line rose, so it has no edge to see and must be told the
  // current level.
  EXPECT_TRUE(late.wait_level(1));
  fetch_answer();
  EXPECT_TRUE(late.wait_level(0));
}

// One frame the simulator must reject. The frame is sent byte for byte as given, and warning is a
// part of the text expected on standard error.
struct BadFrameCase {
  const char *name;
  std::vector<guint8> frame;
  const char *warning;
};

// gtest finds this overload through the type's namespace and prints the row's name in its messages
// instead of raw bytes.
void PrintTo(const BadFrameCase &row, std::ostream *out)
{
  *out << row.name;
}

// Works on a copy and flips the lowest bit of the CRC, the last byte: 67 becomes 66, and 90 in a
// read request becomes 91.
std::vector<guint8> crc_flipped(std::vector<guint8> frame)
{
  frame.back() ^= 0x01;
  return frame;
}

// The CRC stays as computed for the old header. The expected warning still names the header, so
// the header has to be judged before the CRC.
std::vector<guint8> header_changed(std::vector<guint8> frame)
{
  frame[0] = 0x51;
  return frame;
}

// The second row is a well-formed frame made for address 0x21 but sent to 0x20, which shows that
// the address counts in the CRC. The last row has a right CRC but no data, so it must fail on its
// length.
std::vector<BadFrameCase> bad_frame_cases()
{
  const std::vector<guint8> good = write_frame(kAddress, hex(kQueryPan));
  return {
      {"wrong CRC", crc_flipped(good),
       "warning: bad frame 15 00 FF 01 00 51 00 00 52 66: wrong CRC, expected 67; 1 bad so far"},
      {"CRC made for another address", write_frame(kAddress + 1, hex(kQueryPan)), "wrong CRC, expected 67; 1 bad"},
      {"wrong header", header_changed(good), "warning: bad frame 51 00 FF 01 00 51 00 00 52 67: wrong header; 1 bad"},
      {"no data", read_request(kAddress), "warning: bad frame 15 00 90: wrong length; 1 bad so far"},
  };
}

class I2cSimBadFrames : public I2cSim, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(I2cSimBadFrames, AreTakenByTheBusCountedAndNotAnswered)
{
  ASSERT_NO_FATAL_FAILURE(start());
  send(GetParam().frame);
  // Once the warning is out the frame has been judged, so the checks for no change and an empty
  // response do not run too early.
  EXPECT_TRUE(sim_->wait_for_err(GetParam().warning)) << sim_->err();
  EXPECT_EQ(line_->take_change(0), -1);
  EXPECT_EQ(hex_of(fetch()), "00 00 00 00 00 00 00");

  // Nothing of the bad frame stays behind to spoil the next command.
  send_data(kQueryPan);
  EXPECT_EQ(line_->take_change(0), 1);
  EXPECT_EQ(fetch_answer(), "FF 01 00 59 00 00 5A");
  EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  // A bad frame is counted under bad and not under frames, so one bad and one good frame give 1
  // and 1.
  EXPECT_NE(sim_->out().find("stopped: 1 frames, 1 bad, 1 commands, 1 answers"), std::string::npos) << sim_->out();
}

// gtest allows no spaces in a test name, so the row's name goes through case_name.
INSTANTIATE_TEST_SUITE_P(Frames, I2cSimBadFrames, ::testing::ValuesIn(bad_frame_cases()),
                         [](const auto &info) { return gyrant_test::case_name(info.param.name); });

// The sizes say how many bytes of the seven-byte command go into each write frame, and they have
// to add up to 7.
struct SplitCase {
  const char *name;
  std::vector<size_t> frame_sizes;
};

void PrintTo(const SplitCase &row, std::ostream *out)
{
  *out << row.name;
}

const SplitCase kSplits[] = {
    {"whole", {7}},
    {"sync alone", {1, 6}},
    {"three and four", {3, 4}},
    {"checksum alone", {6, 1}},
    {"byte by byte", {1, 1, 1, 1, 1, 1, 1}},
};

class I2cSimSplitCommands : public I2cSim, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(I2cSimSplitCommands, AreGatheredAcrossFrames)
{
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<guint8> query = hex("FF 01 00 53 00 00 54");
  size_t at = 0;
  for (size_t size : GetParam().frame_sizes) {
    // Checked before each piece, so an answer to an incomplete command shows up at the piece that
    // caused it.
    EXPECT_EQ(line_->take_change(0), -1) << "answered before the command was complete";
    // The two iterators select the vector's range constructor. With sizes 3 and 4 the pieces are
    // bytes 0 to 2 and 3 to 6, each in a frame with its own CRC.
    send(write_frame(kAddress, {query.begin() + static_cast<long>(at), query.begin() + static_cast<long>(at + size)}));
    at += size;
  }
  // Catches a row whose sizes leave part of the command unsent.
  ASSERT_EQ(at, query.size());
  EXPECT_EQ(line_->take_change(0), 1);
  EXPECT_EQ(fetch_answer(), "FF 01 00 5B 00 00 5C");
  EXPECT_TRUE(sim_->wait_for_out("query-tilt -> answered")) << sim_->out();
}

INSTANTIATE_TEST_SUITE_P(Splits, I2cSimSplitCommands, ::testing::ValuesIn(kSplits),
                         [](const auto &info) { return gyrant_test::case_name(info.param.name); });

TEST_F(I2cSim, AReadRequestWithABadCrcFailsWithEioAndTheAnswerWaits)
{
  ASSERT_NO_FATAL_FAILURE(start());
  send_data(kQueryPan);
  EXPECT_EQ(line_->take_change(0), 1);
  std::vector<guint8> frame;
  Bus::Result read = bus_->read(kAddress, crc_flipped(read_request(kAddress)), kReadSize + 1, &frame);
  EXPECT_EQ(read.rc, -1);
  EXPECT_EQ(read.error, EIO);
  // None of the answer's bytes came through with the failed read.
  EXPECT_EQ(hex_of(frame), "A5 A5 A5 A5 A5 A5 A5 A5");
  EXPECT_TRUE(sim_->wait_for_err("warning: bad read request 15 00 91: wrong CRC, expected 90; 1 bad so far"))
      << sim_->err();
  // The failed read took nothing from the answer, so the line neither fell nor changed, and a
  // proper read still gets it whole.
  EXPECT_EQ(line_->take_change(0), -1);
  EXPECT_EQ(line_->level(), 1);
  EXPECT_EQ(fetch_answer(), "FF 01 00 59 00 00 5A");
}

// What an SMBus receive byte (i2cget without a register) makes: the bus
// reads idle bytes, and the answer is not touched.
TEST_F(I2cSim, AReadWithoutARequestReadsIdleBytesAndTheAnswerWaits)
{
  ASSERT_NO_FATAL_FAILURE(start());
  send_data(kQueryPan);
  EXPECT_EQ(line_->take_change(0), 1);
  std::vector<guint8> frame;
  Bus::Result read = bus_->read_alone(kAddress, 3, &frame);
  EXPECT_EQ(read.rc, 1) << g_strerror(read.error);
  EXPECT_EQ(hex_of(frame), "FF FF FF");
  EXPECT_TRUE(sim_->wait_for_out("i2c: a read without a request: 3 idle bytes")) << sim_->out();
  EXPECT_EQ(line_->level(), 1);
  EXPECT_EQ(fetch_answer(), "FF 01 00 59 00 00 5A");
  EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  EXPECT_NE(sim_->out().find("4 responses, 0 empty reads, 1 idle reads"), std::string::npos) << sim_->out();
}

// i2cdetect's probe: the address acknowledged, and no frame.
TEST_F(I2cSim, AWriteWithoutDataIsAcknowledgedAndIsNoFrame)
{
  ASSERT_NO_FATAL_FAILURE(start());
  Bus::Result written = bus_->write(kAddress, {});
  EXPECT_EQ(written.rc, 1) << g_strerror(written.error);
  EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  EXPECT_NE(sim_->out().find("stopped: 0 frames, 0 bad, 0 commands, 0 answers, 0 responses, 0 empty reads, 1 probes"),
            std::string::npos)
      << sim_->out();
  EXPECT_EQ(sim_->err().find("warning"), std::string::npos) << sim_->err();
}

TEST_F(I2cSim, TransfersToAnotherAddressAreNotAcknowledged)
{
  ASSERT_NO_FATAL_FAILURE(start());
  Bus::Result written = bus_->write(kAddress + 1, write_frame(kAddress + 1, hex(kQueryPan)));
  EXPECT_EQ(written.rc, -1);
  // ENXIO is what Linux reports for an address nobody acknowledges, unlike the EIO for a transfer
  // the simulator refuses.
  EXPECT_EQ(written.error, ENXIO);
  std::vector<guint8> frame;
  Bus::Result read = bus_->read(kAddress + 1, read_request(kAddress + 1), kReadSize + 1, &frame);
  EXPECT_EQ(read.rc, -1);
  EXPECT_EQ(read.error, ENXIO);
  EXPECT_EQ(line_->take_change(0), -1);
  EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  // The simulator does not count foreign traffic, not even as bad.
  EXPECT_NE(sim_->out().find("stopped: 0 frames, 0 bad"), std::string::npos) << sim_->out();
}

TEST_F(I2cSim, TheLineOfARunningSimulatorIsNotTakenOver)
{
  ASSERT_NO_FATAL_FAILURE(start());
  // The second simulator gets a different device, so the line name is the one thing the two share.
  ChildProcess second({PTZ_SIM_PATH, "i2c", "--device", "/dev/i2c-5", "--irq", "ptz_irq"});
  second.start();
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find("the line ptz_irq is served by another owner"), std::string::npos) << second.err();
  // The first one still drives its line.
  send_data(kQueryPan);
  EXPECT_EQ(line_->take_change(0), 1);
}

TEST_F(I2cSim, ALineGivenByNumberIsServedAsGpioN)
{
  ChildProcess sim({PTZ_SIM_PATH, "i2c", "--irq", "17"});
  sim.start();
  ASSERT_TRUE(sim.wait_for_out("interrupt line gpio17;")) << sim.err();
  LineReader line(sysroot_.path("/run/ugpio/gpio17"));
  EXPECT_TRUE(line.wait_level(0));
  EXPECT_EQ(sim.stop(), 0) << sim.err();
  // The line's entry must be gone after a normal stop.
  EXPECT_FALSE(sysroot_.exists("/run/ugpio/gpio17"));
}

// ---------------------------------------------------------------------------
// Faults on request

bool crc_good(const std::vector<guint8> &frame)
{
  return frame.size() == kReadSize + 1 && frame[kReadSize] == ptz_sim::crc8_smbus(frame.data(), kReadSize);
}

TEST_F(I2cSim, CrcErrorOneInOneSpoilsEveryResponseAndItsAnswerBytes)
{
  ASSERT_NO_FATAL_FAILURE(start({"--crc-error", "1"}));
  send_data(kQueryPan);
  EXPECT_EQ(line_->take_change(0), 1);
  std::vector<guint8> frame;
  ASSERT_EQ(bus_->read(kAddress, read_request(kAddress), kReadSize + 1, &frame).rc, 2);
  EXPECT_FALSE(crc_good(frame)) << hex_of(frame);
  // The payload is what the controller sent: the piece is gone with it.
  EXPECT_EQ(hex_of({frame.begin(), frame.begin() + 3}), "FF 01 00");
  EXPECT_TRUE(sim_->wait_for_err("fault: response with a wrong CRC (3 answer bytes lost); 1 so far")) << sim_->err();
  ASSERT_EQ(bus_->read(kAddress, read_request(kAddress), kReadSize + 1, &frame).rc, 2);
  EXPECT_FALSE(crc_good(frame)) << hex_of(frame);
  EXPECT_EQ(hex_of({frame.begin(), frame.begin() + 2}), "59 00");
  EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  EXPECT_NE(sim_->out().find("faults: 2 CRC errors, 0 NAKs"), std::string::npos) << sim_->out();
}

TEST_F(I2cSim, NakOneInOneFailsEveryWriteWithEremoteioAndTakesNothing)
{
  ASSERT_NO_FATAL_FAILURE(start({"--nak", "1"}));
  Bus::Result written = bus_->write(kAddress, write_frame(kAddress, hex(kQueryPan)));
  EXPECT_EQ(written.rc, -1);
  EXPECT_EQ(written.error, EREMOTEIO);
  EXPECT_TRUE(sim_->wait_for_err("fault: write 15 00 FF 01 00 51 00 00 52 67 not acknowledged; 1 so far"))
      << sim_->err();
  EXPECT_EQ(line_->take_change(0), -1);
  // Reads are not writes: the empty response comes as ever.
  EXPECT_EQ(hex_of(fetch()), "00 00 00 00 00 00 00");
  EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  EXPECT_NE(sim_->out().find("stopped: 0 frames, 0 bad, 0 commands"), std::string::npos) << sim_->out();
}

// Which of a run of transfers fail, as a string of '.' and 'x'.
std::string fault_pattern(I2cSim *, Bus &bus, int count)
{
  std::string pattern;
  for (int i = 0; i < count; i++) {
    std::vector<guint8> frame;
    const bool read_ok = bus.read(kAddress, read_request(kAddress), kReadSize + 1, &frame).rc == 2 && crc_good(frame);
    const bool write_ok = bus.write(kAddress, write_frame(kAddress, hex("FF 01 00 00 00 00 01"))).rc == 1;
    pattern += read_ok ? '.' : 'x';
    pattern += write_ok ? '.' : 'x';
  }
  return pattern;
}

TEST_F(I2cSim, OneSeedGivesTheSameFaultsAtTheSameTransfers)
{
  std::string patterns[2];
  for (std::string &pattern : patterns) {
    ASSERT_NO_FATAL_FAILURE(start({"--crc-error", "3", "--nak", "2", "--seed", "4711"}));
    EXPECT_TRUE(sim_->out().find("faults: crc-error 1 in 3, nak 1 in 2, seed 4711;") != std::string::npos)
        << sim_->out();
    pattern = fault_pattern(this, *bus_, 24);
    bus_.reset();
    line_.reset();
    EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  }
  EXPECT_EQ(patterns[0], patterns[1]);
  // Both kinds of fault happened, and not every time.
  EXPECT_NE(patterns[0].find('x'), std::string::npos) << patterns[0];
  EXPECT_NE(patterns[0].find('.'), std::string::npos) << patterns[0];
}

TEST_F(I2cSim, AStalledTransferReturnsOnlyAfterSigusr1AndOthersAreServedMeanwhile)
{
  ASSERT_NO_FATAL_FAILURE(start({"--stall-after", "1"}));
  send_data(kQueryPan);
  std::atomic<int> stalled_rc{0};
  std::thread stalled([&stalled_rc] {
    Bus bus(kDevice);
    stalled_rc = bus.write(kAddress, write_frame(kAddress, hex("FF 01 00 02 20 00 23"))).rc;
  });
  if (!sim_->wait_for_err("fault: transfer 2 stalls until SIGUSR1")) {
    kill(sim_->pid(), SIGUSR1);
    stalled.join();
    FAIL() << sim_->err();
  }
  // Another descriptor's transfer goes through while the stalled one waits.
  EXPECT_EQ(fetch_answer(), "FF 01 00 59 00 00 5A");
  EXPECT_EQ(stalled_rc.load(), 0) << "the stalled transfer returned before SIGUSR1";
  ASSERT_EQ(kill(sim_->pid(), SIGUSR1), 0);
  stalled.join();
  EXPECT_EQ(stalled_rc.load(), 1);
  EXPECT_TRUE(sim_->wait_for_out("pan-right")) << sim_->out();
  EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  EXPECT_NE(sim_->out().find("1 stalls"), std::string::npos) << sim_->out();
}

TEST_F(I2cSim, AStuckLineIsHighFromTheStartWithNothingToFetch)
{
  ASSERT_NO_FATAL_FAILURE(start({"--irq-stuck"}, 1));
  EXPECT_EQ(hex_of(fetch()), "00 00 00 00 00 00 00");
  send_data(kQueryPan);
  EXPECT_EQ(fetch_answer(), "FF 01 00 59 00 00 5A");
  EXPECT_EQ(line_->take_change(0), -1) << "the line never falls";
  EXPECT_EQ(line_->level(), 1);
}

TEST_F(I2cSim, AChatteringLineGivesEdgesAtTheSameLevelWhileHighOnly)
{
  ASSERT_NO_FATAL_FAILURE(start({"--irq-chatter", "5"}));
  send_data(kQueryPan);
  EXPECT_EQ(line_->take_change(0), 1);
  // More edges come, each at level 1.
  for (int edge = 0; edge < 3; edge++)
    EXPECT_EQ(line_->take_change(5000), 1) << "edge " << edge;
  fetch_answer();
  EXPECT_TRUE(line_->wait_level(0));
  EXPECT_EQ(sim_->stop(), 0) << sim_->err();
  EXPECT_EQ(sim_->out().find(", 0 glitches"), std::string::npos) << sim_->out();
}

// ---------------------------------------------------------------------------
// ptz-sim i2c -- COMMAND

struct CommandCase {
  // One command run by the simulator. status is what the simulator itself must exit with, and
  // output must match in full.
  const char *name;
  std::vector<std::string> command;
  int status;
  const char *output; // the command's standard output
};

void PrintTo(const CommandCase &row, std::ostream *out)
{
  *out << row.name;
}

// The probe's answer ends in 03 + 5B = 5E. In the second row grep must find the bed's folder in
// the variable, or the shell ends with 1 instead of 5. A signal gives 128 plus its number, 143 for
// SIGTERM, and a missing command 127, as in a shell.
const CommandCase kCommands[] = {
    // With --address 0x31, --read-size 1 and --camera 3 set below.
    {"probe in the bed",
     {I2C_PROBE_PATH, "/dev/i2c-9", "0x31", "1", "FF 03 00 53 00 00 56", "7"},
     0,
     "FF 03 00 5B 00 00 5E\n"},
    {"exit status", {"/bin/sh", "-c", "echo $UMOCKDEV_DIR | grep -q umockdev && exit 5"}, 5, ""},
    {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
    {"not found", {"/nonexistent/command"}, 127, ""},
};

// Whether a program of the host (/bin/sh, i2c-tools) runs in the bed: the
// bed preloads libraries built with the tests, which a host program cannot
// load where they are built for another architecture or with a sanitizer
// whose runtime only the tests' own programs carry (Clang's). Empty when it
// runs, else the reason to skip.
std::string host_programs_in_the_bed()
{
  static const std::string lacking = [] {
    gyrant_test::TempSysroot sysroot;
    ChildProcess sim({PTZ_SIM_PATH, "i2c", "--device", "/dev/i2c-8", "--", "/bin/true"});
    sim.start();
    const bool ran = sim.wait_exit() == std::optional<int>(0);
    // The loader only warns of a preload it cannot take (another
    // architecture's) and runs the program without it.
    std::string why;
    for (const std::string &line : sim.err_lines())
      if (line.rfind("ptz-sim:", 0) != 0 && (!ran || line.find("cannot be preloaded") != std::string::npos))
        why = line;
    if (ran && why.empty())
      return std::string();
    return "a host program does not run in the test bed with the libraries built here (" + why + ")";
  }();
  return lacking;
}

class I2cSimCommand : public ::testing::TestWithParam<CommandCase> {
protected:
  gyrant_test::TempSysroot sysroot_;
};

TEST_P(I2cSimCommand, RunsInTheBedAndPassesItsStatusOn)
{
  if (GetParam().command[0].rfind("/bin/", 0) == 0)
    if (auto lacking = host_programs_in_the_bed(); !lacking.empty())
      GTEST_SKIP() << lacking;
  std::vector<std::string> argv{PTZ_SIM_PATH,  "i2c", "--device", "/dev/i2c-9", "--address", "0x31",
                                "--read-size", "1",   "--camera", "3",          "--"};
  argv.insert(argv.end(), GetParam().command.begin(), GetParam().command.end());
  ChildProcess sim(argv);
  sim.start();
  EXPECT_EQ(sim.wait_exit(), GetParam().status) << sim.err();
  // The simulator's own lines go to standard error.
  EXPECT_EQ(sim.out(), GetParam().output) << sim.err();
  EXPECT_NE(sim.err().find("i2c controller 0x31 at /dev/i2c-9 (camera 3, read size 1)"), std::string::npos)
      << sim.err();
  EXPECT_NE(sim.err().find("i2c controller 0x31 stopped:"), std::string::npos) << sim.err();
  // The bed and the line are gone with it.
  const std::string folder = I2cSim::bed_folder(sim.err());
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(g_file_test(folder.c_str(), G_FILE_TEST_EXISTS)) << folder;
  EXPECT_FALSE(sysroot_.exists("/run/ugpio/ptz_irq"));
}

INSTANTIATE_TEST_SUITE_P(Commands, I2cSimCommand, ::testing::ValuesIn(kCommands),
                         [](const auto &info) { return gyrant_test::case_name(info.param.name); });

// Third-party clients in the bed, against an adapter with SMBus emulation:
// each script's standard output. With --address 0x31, --read-size 1 and
// --camera 3 as above; 0x05 is the CRC of a read request to 0x31, 0xF6 that
// of the write frame with the tilt query FF 03 00 53 00 00 56.
struct ToolCase {
  const char *name;
  const char *script;
  const char *output;
};

void PrintTo(const ToolCase &row, std::ostream *out)
{
  *out << row.name;
}

const ToolCase kTools[] = {
    {"i2cdetect", "/usr/sbin/i2cdetect -y 9 0x30 0x32 | grep '^30:'", "30: -- 31 --"},
    {"i2cget", "/usr/sbin/i2cget -y 9 0x31", "0xff\n"},
    {"i2cset and i2ctransfer",
     "/usr/sbin/i2cset -y 9 0x31 0x15 0x00 0xFF 0x03 0x00 0x53 0x00 0x00 0x56 0xF6 i &&"
     " for i in 1 2 3 4 5 6 7; do /usr/sbin/i2ctransfer -y 9 w3@0x31 0x15 0x00 0x05 r2; done | cut -d' ' -f1 | "
     "tr '\\n' ' '",
     "0xff 0x03 0x00 0x5b 0x00 0x00 0x5e "},
    {"smbus2",
     "/usr/bin/python3 -c '\n"
     "import errno, smbus2\n"
     "bus = smbus2.SMBus(9)\n"
     "print(bus.read_byte(0x31))\n"
     "bus.write_quick(0x31)\n"
     "try:\n"
     "    bus.write_quick(0x30)\n"
     "except OSError as error:\n"
     "    print(errno.errorcode[error.errno])\n"
     "bus.pec = 1  # 15 00 BYTE PEC: a write frame of one byte each\n"
     "for byte in (0xFF, 0x03, 0x00, 0x53, 0x00, 0x00, 0x56):\n"
     "    bus.write_word_data(0x31, 0x15, byte << 8)\n"
     "answer = []\n"
     "for _ in range(7):\n"
     "    request = smbus2.i2c_msg.write(0x31, [0x15, 0x00, 0x05])\n"
     "    response = smbus2.i2c_msg.read(0x31, 2)\n"
     "    bus.i2c_rdwr(request, response)\n"
     "    answer.append(\"%02X\" % list(response)[0])\n"
     "print(\" \".join(answer))\n"
     "'",
     "255\nENXIO\nFF 03 00 5B 00 00 5E\n"},
};

class I2cSimTools : public ::testing::TestWithParam<ToolCase> {
protected:
  gyrant_test::TempSysroot sysroot_;
};

TEST_P(I2cSimTools, WorkInTheBed)
{
  if (auto lacking = host_programs_in_the_bed(); !lacking.empty())
    GTEST_SKIP() << lacking;
  ChildProcess sim({PTZ_SIM_PATH, "i2c", "--device", "/dev/i2c-9", "--address", "0x31", "--read-size", "1", "--camera",
                    "3", "--", "/bin/sh", "-c", GetParam().script});
  sim.start();
  EXPECT_EQ(sim.wait_exit(), 0) << sim.err();
  EXPECT_NE(sim.out().find(GetParam().output), std::string::npos) << sim.out() << sim.err();
}

INSTANTIATE_TEST_SUITE_P(Clients, I2cSimTools, ::testing::ValuesIn(kTools),
                         [](const auto &info) { return gyrant_test::case_name(info.param.name); });

TEST(I2cSimCommandSignal, SigtermToTheSimulatorEndsTheCommandFirst)
{
  if (auto lacking = host_programs_in_the_bed(); !lacking.empty())
    GTEST_SKIP() << lacking;
  gyrant_test::TempSysroot sysroot;
  ChildProcess sim({PTZ_SIM_PATH, "i2c", "--", "/bin/sleep", "60"});
  sim.start();
  ASSERT_TRUE(sim.wait_for_err(kBedMark)) << sim.err();
  EXPECT_EQ(sim.stop(SIGTERM), 128 + SIGTERM);
  EXPECT_NE(sim.err().find("stopped:"), std::string::npos) << sim.err();
}

// Every option is in ptz-sim's usage, in ptz-sim i2c --help with what it
// does, and in the manual page.
TEST(I2cSimHelp, NamesEveryOptionAndWhatTheControllerSends)
{
  gyrant_test::TempSysroot sysroot;
  ChildProcess help({PTZ_SIM_PATH, "i2c", "--help"});
  help.start();
  EXPECT_EQ(help.wait_exit(), 0) << help.err();
  ChildProcess usage({PTZ_SIM_PATH, "--help"});
  usage.start();
  EXPECT_EQ(usage.wait_exit(), 0) << usage.err();
  g_autofree gchar *manual = nullptr;
  ASSERT_TRUE(g_file_get_contents(GYRANT_SOURCE_DIR "/data/man/ptz-sim.1", &manual, nullptr, nullptr));
  const std::string page = manual;
  for (const char *option : {"--device", "--address", "--read-size", "--irq", "--camera", "--crc-error", "--nak",
                             "--stall-after", "--irq-chatter", "--irq-stuck", "--seed"}) {
    EXPECT_NE(help.out().find(std::string("  ") + option + " "), std::string::npos) << option << "\n" << help.out();
    EXPECT_NE(usage.out().find(std::string("[") + option), std::string::npos) << option << "\n" << usage.out();
    std::string escaped;
    for (const char *c = option; *c != '\0'; c++)
      escaped += *c == '-' ? std::string("\\-") : std::string(1, *c);
    // An entry of its own: a tagged paragraph that starts with the option.
    const bool entry = page.find(".TP\n.BI " + escaped + " ") != std::string::npos ||
                       page.find(".TP\n.B " + escaped + "\n") != std::string::npos;
    EXPECT_TRUE(entry) << option;
  }
  for (const char *fragment : {"sends zero-terminated text", "FF 01 00 59 00 00 5A arrives as FF 01 00 59 00 00 5A 00",
                               "i2cdetect, i2cget,", "EREMOTEIO", "SIGUSR1"})
    EXPECT_NE(help.out().find(fragment), std::string::npos) << fragment << "\n" << help.out();
}

struct UsageCase {
  std::vector<std::string> arguments;
  const char *complaint;
};

void PrintTo(const UsageCase &row, std::ostream *out)
{
  *out << row.complaint;
}

const UsageCase kUsageCases[] = {
    {{"--address", "0x80"}, "not a 7-bit slave address"},
    {{"--read-size", "0"}, "not a read size from 1 to 254"},
    {{"--read-size", "255"}, "not a read size from 1 to 254"},
    {{"--irq", "PTZ_IRQ"}, "not a line name"},
    {{"--irq", "a_line_name_of_21_chr"}, "not a line name"},
    {{"--irq", "../x"}, "not a line name"},
    {{"--irq", "1abc"}, "not a line name"},
    {{"--irq", "12345"}, "not a GPIO number of at most 4 digits"},
    {{"--device", "/tmp/i2c-1"}, "not a node directly under /dev"},
    {{"--device", "/dev/i2c/1"}, "not a node directly under /dev"},
    {{"--camera", "0"}, "not a camera address"},
    {{"--device", "/dev/i2c-1", "--device", "/dev/i2c-2"}, "--device given twice"},
    {{"--address"}, "--address needs a value"},
    {{"--"}, "-- needs a command"},
    {{"--bogus"}, "unknown argument \"--bogus\""},
    {{"--crc-error", "0"}, "--crc-error: \"0\" is not a rate from 1"},
    {{"--nak", "x"}, "--nak: \"x\" is not a rate from 1"},
    {{"--stall-after", "-1"}, "--stall-after: \"-1\" is not a transfer count"},
    {{"--irq-chatter", "0"}, "--irq-chatter: \"0\" is not a period from 1 to 60000 ms"},
    {{"--seed", "4294967296"}, "--seed: \"4294967296\" is not a seed"},
    {{"--irq-stuck", "--irq-stuck"}, "--irq-stuck given twice"},
};

class I2cSimUsage : public ::testing::TestWithParam<UsageCase> {
protected:
  gyrant_test::TempSysroot sysroot_;
};

TEST_P(I2cSimUsage, IsRefusedWithStatus2)
{
  std::vector<std::string> argv{PTZ_SIM_PATH, "i2c"};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  ChildProcess sim(argv);
  sim.start();
  EXPECT_EQ(sim.wait_exit(), 2);
  EXPECT_NE(sim.err().find(GetParam().complaint), std::string::npos) << sim.err();
  // Bad arguments must be refused before the line is created.
  EXPECT_FALSE(sysroot_.exists("/run/ugpio/ptz_irq"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, I2cSimUsage, ::testing::ValuesIn(kUsageCases), [](const auto &info) {
  std::string name;
  for (const auto &argument : info.param.arguments)
    name += argument + " ";
  // gtest refuses duplicate test names, so the row's index is added to the joined arguments.
  return gyrant_test::case_name(name + std::to_string(info.index));
});

} // namespace
