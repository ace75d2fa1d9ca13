// The simulated I2C controller without a bus: its CRC, its frame checks, and
// how answers travel in response frames that a host reads as text.

#include <gtest/gtest.h>

#include <case_name.h>
#include <i2c_controller.h>
#include <pelco_frames.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "i2c_bus.h"

namespace {

using gyrant_test::pan_answer;
using gyrant_test::query_pan;
using gyrant_test::set_pan;
using i2c_test::hex;
using i2c_test::hex_of;
using i2c_test::host_text;
using i2c_test::read_request;
using i2c_test::write_frame;
using ptz_sim::FrameCheck;
using ptz_sim::I2cController;

constexpr guint8 kAddress = 0x20;

I2cController::WriteReport write(I2cController &controller, const std::vector<guint8> &message)
{
  return controller.write_frame(message.data(), message.size());
}

// One read transaction of read_size + 1 bytes; checks the response CRC and
// gives the payload.
std::vector<guint8> fetch(I2cController &controller)
{
  const guint read_size = controller.options().read_size;
  std::vector<guint8> request = read_request(kAddress);
  std::vector<guint8> frame(read_size + 1);
  I2cController::ReadReport report = controller.read_frame(request.data(), request.size(), frame.data(), frame.size());
  EXPECT_EQ(report.check, FrameCheck::Ok);
  EXPECT_EQ(frame[read_size], ptz_sim::crc8_smbus(frame.data(), read_size)) << hex_of(frame);
  frame.pop_back();
  return frame;
}

TEST(I2cCrc, MatchesTheCatalogueAndTheFramesOfThePort)
{
  const guint8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ptz_sim::crc8_smbus(digits, sizeof digits), 0xF4);
  // One data byte 0x41 to address 0x20, and the read request to it.
  EXPECT_EQ(hex_of(write_frame(kAddress, {0x41})), "15 00 41 39");
  EXPECT_EQ(hex_of(read_request(kAddress)), "15 00 90");
  // Carried over from earlier bytes, as the address byte is.
  const guint8 address_byte = 0x40;
  const guint8 rest[] = {0x15, 0x00, 0x41};
  EXPECT_EQ(ptz_sim::crc8_smbus(rest, sizeof rest, ptz_sim::crc8_smbus(&address_byte, 1)), 0x39);
}

struct FrameCase {
  const char *name;
  std::vector<guint8> message;
  FrameCheck check;
};

void PrintTo(const FrameCase &row, std::ostream *out)
{
  *out << row.name;
}

std::vector<guint8> with_crc_flipped(std::vector<guint8> frame)
{
  frame.back() ^= 0x01;
  return frame;
}

std::vector<FrameCase> frame_cases()
{
  std::vector<guint8> query = query_pan();
  std::vector<guint8> good = write_frame(kAddress, query);
  std::vector<guint8> bad_header0 = good;
  std::vector<guint8> bad_header1 = good;
  bad_header0[0] = 0x16;
  bad_header1[1] = 0x01;
  const guint8 address_byte = kAddress << 1;
  for (auto *frame : {&bad_header0, &bad_header1}) {
    frame->pop_back();
    frame->push_back(ptz_sim::crc8_smbus(frame->data(), frame->size(), ptz_sim::crc8_smbus(&address_byte, 1)));
  }
  return {
      {"good", good, FrameCheck::Ok},
      {"crc flipped", with_crc_flipped(good), FrameCheck::BadCrc},
      {"crc for another address", write_frame(kAddress + 1, query), FrameCheck::BadCrc},
      {"first header byte", bad_header0, FrameCheck::BadHeader},
      {"second header byte", bad_header1, FrameCheck::BadHeader},
      {"no data", read_request(kAddress), FrameCheck::BadLength},
      {"header only", {0x15, 0x00}, FrameCheck::BadLength},
      {"empty", {}, FrameCheck::BadLength},
      {"longest", write_frame(kAddress, std::vector<guint8>(252, 0x11)), FrameCheck::Ok},
      {"one byte too long", write_frame(kAddress, std::vector<guint8>(253, 0x11)), FrameCheck::BadLength},
  };
}

class I2cWriteFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(I2cWriteFrames, OnlyAGoodFrameReachesTheCamera)
{
  I2cController controller({kAddress, 7, 1});
  const FrameCase &row = GetParam();
  I2cController::WriteReport report = write(controller, row.message);
  EXPECT_EQ(report.check, row.check) << ptz_sim::frame_check_name(report.check);
  const bool good = row.check == FrameCheck::Ok;
  EXPECT_EQ(controller.counters().frames, good ? 1u : 0u);
  EXPECT_EQ(controller.counters().bad_frames, good ? 0u : 1u);
  if (row.check == FrameCheck::BadCrc) {
    EXPECT_EQ(report.expected_crc, write_frame(kAddress, {row.message.begin() + 2, row.message.end() - 1}).back());
  }
  // Only the good query frame asks for an answer; the longest frame holds
  // no Pelco-D frame at all.
  EXPECT_EQ(controller.answer_ready(), good && row.message.size() == 10);
}

INSTANTIATE_TEST_SUITE_P(Frames, I2cWriteFrames, ::testing::ValuesIn(frame_cases()),
                         [](const auto &info) { return gyrant_test::case_name(info.param.name); });

TEST(I2cReadRequests, ARequestWithAWrongLengthHeaderOrCrcIsRefusedAndTakesNothing)
{
  I2cController controller({kAddress, 7, 1});
  write(controller, write_frame(kAddress, query_pan()));
  ASSERT_TRUE(controller.answer_ready());
  const std::vector<std::pair<std::vector<guint8>, FrameCheck>> requests = {
      {with_crc_flipped(read_request(kAddress)), FrameCheck::BadCrc},
      {read_request(kAddress + 1), FrameCheck::BadCrc},
      {write_frame(kAddress, {0x00}), FrameCheck::BadLength},
      {{0x15, 0x00}, FrameCheck::BadLength},
      {{0x15, 0x01, 0x00}, FrameCheck::BadHeader},
  };
  for (const auto &[request, check] : requests) {
    std::vector<guint8> response(8, 0xA5);
    I2cController::ReadReport report =
        controller.read_frame(request.data(), request.size(), response.data(), response.size());
    EXPECT_EQ(report.check, check) << hex_of(request);
    EXPECT_EQ(hex_of(response), "A5 A5 A5 A5 A5 A5 A5 A5") << hex_of(request);
  }
  EXPECT_EQ(controller.counters().bad_frames, requests.size());
  EXPECT_TRUE(controller.answer_ready());
  EXPECT_EQ(hex_of(host_text(fetch(controller))), "FF 01 00");
}

struct PieceCase {
  const char *name;
  guint read_size;
  std::vector<guint> pan_queries; // a set-pan and a query for each
  // What the host keeps of each response, until no answer waits.
  std::vector<std::string> host_reads;
};

void PrintTo(const PieceCase &row, std::ostream *out)
{
  *out << row.name;
}

const PieceCase kPieceCases[] = {
    // The zero of command 1 ends the first piece; the last piece has no zero
    // and is shorter than the payload, so the host keeps one padding zero.
    {"read size 7", 7, {0x1234}, {"FF 01 00", "59 12 34 A0 00"}},
    // The same last piece filling the payload is read exactly.
    {"read size 4", 4, {0x1234}, {"FF 01 00", "59 12 34 A0"}},
    // Zero data bytes are pieces of their own.
    {"zero position", 7, {0}, {"FF 01 00", "59 00", "00", "5A 00"}},
    {"read size 2", 2, {0x1234}, {"FF 01", "00", "59 12", "34 A0"}},
    // One byte a response: every byte exact, zero or not.
    {"read size 1", 1, {0}, {"FF", "01", "00", "59", "00", "00", "5A"}},
    {"read size 254", 254, {0x1234}, {"FF 01 00", "59 12 34 A0 00"}},
    // Answers queued back to back are one stream: a piece runs on into the
    // next answer.
    {"two answers", 7, {0x1234, 0x0102}, {"FF 01 00", "59 12 34 A0 FF 01 00", "59 01 02 5D 00"}},
};

class I2cAnswerPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(I2cAnswerPieces, EveryAnswerByteArrivesOnceInOrder)
{
  const PieceCase &row = GetParam();
  I2cController controller({kAddress, row.read_size, 1});
  std::vector<guint8> expected;
  for (guint position : row.pan_queries) {
    write(controller, write_frame(kAddress, set_pan(position)));
    write(controller, write_frame(kAddress, query_pan()));
    std::vector<guint8> answer = pan_answer(position);
    expected.insert(expected.end(), answer.begin(), answer.end());
  }
  EXPECT_EQ(controller.counters().answers, row.pan_queries.size());

  std::vector<std::string> reads;
  std::vector<guint8> received;
  while (controller.answer_ready() && reads.size() < 20) {
    std::vector<guint8> text = host_text(fetch(controller));
    reads.push_back(hex_of(text));
    // As a reader that asks for the bytes it still expects.
    const size_t wanted = std::min(text.size(), expected.size() - received.size());
    received.insert(received.end(), text.begin(), text.begin() + static_cast<long>(wanted));
  }
  EXPECT_EQ(reads, row.host_reads);
  EXPECT_EQ(hex_of(received), hex_of(expected));
  EXPECT_EQ(controller.counters().responses, row.host_reads.size());
}

INSTANTIATE_TEST_SUITE_P(Answers, I2cAnswerPieces, ::testing::ValuesIn(kPieceCases),
                         [](const auto &info) { return gyrant_test::case_name(info.param.name); });

TEST(I2cResponses, AReadWithNothingWaitingIsAnAllZeroFrameTheHostTakesAsOneZeroByte)
{
  I2cController controller({kAddress, 7, 1});
  std::vector<guint8> payload = fetch(controller);
  EXPECT_EQ(hex_of(payload), "00 00 00 00 00 00 00");
  EXPECT_EQ(hex_of(host_text(payload)), "00");
  EXPECT_EQ(controller.counters().empty_reads, 1u);
  EXPECT_EQ(controller.counters().responses, 0u);
}

TEST(I2cResponses, AReadOfAnotherLengthGetsTheFrameCutShortOrFollowedByIdleBytes)
{
  I2cController controller({kAddress, 4, 1});
  std::vector<guint8> request = read_request(kAddress);
  write(controller, write_frame(kAddress, set_pan(0x1234)));
  for (int i = 0; i < 2; i++)
    write(controller, write_frame(kAddress, query_pan()));

  std::vector<guint8> longer(7, 0xA5);
  controller.read_frame(request.data(), request.size(), longer.data(), longer.size());
  EXPECT_EQ(hex_of(longer), "FF 01 00 00 " + hex_of({ptz_sim::crc8_smbus(longer.data(), 4)}) + " FF FF");

  // The bytes the host did not read are gone with the frame.
  std::vector<guint8> shorter(2, 0xA5);
  controller.read_frame(request.data(), request.size(), shorter.data(), shorter.size());
  EXPECT_EQ(hex_of(shorter), "59 12");
  EXPECT_EQ(hex_of(fetch(controller)), "FF 01 00 00");
}

TEST(I2cCommands, ACommandSplitOverFramesAndJunkBetweenThemAreSortedOut)
{
  I2cController controller({kAddress, 7, 1});
  std::vector<guint8> command = set_pan(0x2345);
  write(controller, write_frame(kAddress, {command.begin(), command.begin() + 2}));
  write(controller, write_frame(kAddress, {command.begin() + 2, command.end()}));
  EXPECT_EQ(controller.camera().pan(), 0x2345u);

  I2cController::WriteReport report = write(controller, write_frame(kAddress, {0x12, 0x34}));
  ASSERT_EQ(report.rejected.size(), 1u);
  EXPECT_EQ(hex_of(report.rejected[0].bytes), "12 34");
  EXPECT_EQ(controller.counters().bad_commands, 1u);

  // Frames for another camera are taken but not answered.
  write(controller, write_frame(kAddress, query_pan(2)));
  EXPECT_FALSE(controller.answer_ready());
  EXPECT_EQ(controller.counters().commands, 1u);
}

} // namespace
