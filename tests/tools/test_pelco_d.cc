// Pelco-D frames as the field tool builds them and the simulated camera
// reads them.

#include <gtest/gtest.h>

#include <case_name.h>
#include <pelco-d.h>

#include <string>
#include <vector>

namespace {

// A test name from words such as "pan-right" and "0x20".
std::string test_name(size_t index, const char *name, const char *argument)
{
  // The index keeps names apart when command and argument repeat. The second command case becomes
  // "1_pan-right_0x20" before case_name sees it; a null argument adds no suffix.
  return gyrant_test::case_name(std::to_string(index) + "_" + name +
                                (argument != nullptr ? std::string("_") + argument : ""));
}

using pelco_d::DecodeResult;
using pelco_d::Frame;
using pelco_d::Message;

// Takes int so that frames can be written as plain hex lists; the cast keeps the low eight bits,
// so values belong in 0 to 255.
std::vector<guint8> bytes_of(std::initializer_list<int> values)
{
  std::vector<guint8> bytes;
  for (int value : values)
    bytes.push_back(static_cast<guint8>(value));
  return bytes;
}

TEST(PelcoDFrame, PanRightExampleIsByteExact)
{
  // The fields are address, command 1, command 2, data 1 and data 2. The last byte is their sum:
  // 0x01 + 0x02 + 0x20 = 0x23.
  Frame frame = pelco_d::encode({0x01, 0x00, pelco_d::kPanRight, 0x20, 0x00});
  EXPECT_EQ(pelco_d::to_hex(frame), "FF 01 00 02 20 00 23");
}

TEST(PelcoDFrame, QueryAnswerExampleDecodesToItsPosition)
{
  // The checksum holds because 0x01 + 0x59 + 0x12 + 0x34 = 0xA0. The data bytes form a big-endian
  // word, 0x1234 = 4660 hundredths of a degree, hence "46.60". Encoding the decoded message must
  // give back the same seven bytes.
  auto bytes = bytes_of({0xFF, 0x01, 0x00, 0x59, 0x12, 0x34, 0xA0});
  Message message;
  ASSERT_EQ(pelco_d::decode(bytes.data(), bytes.size(), &message), DecodeResult::Ok);
  EXPECT_EQ(message, (Message{0x01, 0x00, 0x59, 0x12, 0x34}));
  auto position = pelco_d::answer_position(message, pelco_d::kPanPositionAnswer);
  ASSERT_TRUE(position.has_value());
  EXPECT_EQ(*position, 0x1234u);
  EXPECT_EQ(pelco_d::format_degrees(*position), "46.60");
  EXPECT_EQ(pelco_d::encode(message), (Frame{0xFF, 0x01, 0x00, 0x59, 0x12, 0x34, 0xA0}));
}

TEST(PelcoDFrame, ChecksumIsTheSumOfBytesTwoToSixModulo256)
{
  // 0xFF + 0x88 + 0x80 + 0xFF + 0x3F = 0x345: only the low byte stays.
  EXPECT_EQ(pelco_d::checksum({0xFF, 0x88, 0x80, 0xFF, 0x3F}), 0x45);
  EXPECT_EQ(pelco_d::checksum({0x01, 0x00, 0x00, 0x00, 0x00}), 0x01);
  // The sync byte is not part of the sum.
  EXPECT_EQ(pelco_d::encode({0x02, 0x00, 0x00, 0x00, 0x00})[6], 0x02);
}

// One command as a user would type it, with the complete frame expected for it as hex text.
struct NamedCase {
  // Held as int and cast to guint8 in the test; the table goes up to 255.
  int address;
  const char *name;
  // Null for a command that is given without an argument.
  const char *argument;
  const char *frame;
};

class PelcoDNamed : public ::testing::TestWithParam<NamedCase> {};

TEST_P(PelcoDNamed, BuildsTheFrame)
{
  const NamedCase &c = GetParam();
  std::string error;
  auto message = pelco_d::build_named(static_cast<guint8>(c.address), c.name, c.argument, &error);
  // Has to be an assertion that stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(message.has_value()) << error;
  EXPECT_EQ(pelco_d::to_hex(pelco_d::encode(*message)), c.frame);
}

// Pan speed travels in data 1, tilt speed and preset numbers in data 2, and a position fills both.
// "turbo" and 0xFF give the same pan frame, whose sum 0x01 + 0x04 + 0xFF = 0x104 wraps to 0x04.
// "359.99" is 35999 hundredths, 0x8C9F, the largest position that fits below a full circle; 0x01 +
// 0x4D + 0x8C + 0x9F = 0x179 leaves 0x79. "46.6" and "46.60" must agree, so a single decimal
// counts as tenths.
INSTANTIATE_TEST_SUITE_P(Commands, PelcoDNamed,
                         ::testing::Values(NamedCase{1, "stop", nullptr, "FF 01 00 00 00 00 01"},
                                           NamedCase{1, "pan-right", "0x20", "FF 01 00 02 20 00 23"},
                                           NamedCase{1, "pan-right", "32", "FF 01 00 02 20 00 23"},
                                           NamedCase{1, "pan-left", "turbo", "FF 01 00 04 FF 00 04"},
                                           NamedCase{1, "pan-left", "0xFF", "FF 01 00 04 FF 00 04"},
                                           NamedCase{1, "tilt-up", "0x10", "FF 01 00 08 00 10 19"},
                                           NamedCase{1, "tilt-down", "0x3F", "FF 01 00 10 00 3F 50"},
                                           NamedCase{1, "zoom-tele", nullptr, "FF 01 00 20 00 00 21"},
                                           NamedCase{1, "zoom-wide", nullptr, "FF 01 00 40 00 00 41"},
                                           NamedCase{1, "focus-far", nullptr, "FF 01 00 80 00 00 81"},
                                           NamedCase{1, "focus-near", nullptr, "FF 01 01 00 00 00 02"},
                                           NamedCase{1, "iris-open", nullptr, "FF 01 02 00 00 00 03"},
                                           NamedCase{1, "iris-close", nullptr, "FF 01 04 00 00 00 05"},
                                           NamedCase{1, "set-preset", "3", "FF 01 00 03 00 03 07"},
                                           NamedCase{1, "clear-preset", "3", "FF 01 00 05 00 03 09"},
                                           NamedCase{1, "goto-preset", "3", "FF 01 00 07 00 03 0B"},
                                           NamedCase{255, "goto-preset", "255", "FF FF 00 07 00 FF 05"},
                                           NamedCase{1, "set-pan", "46.6", "FF 01 00 4B 12 34 92"},
                                           NamedCase{1, "set-pan", "46.60", "FF 01 00 4B 12 34 92"},
                                           NamedCase{1, "set-pan", "0", "FF 01 00 4B 00 00 4C"},
                                           NamedCase{1, "set-tilt", "359.99", "FF 01 00 4D 8C 9F 79"},
                                           NamedCase{1, "query-pan", nullptr, "FF 01 00 51 00 00 52"},
                                           NamedCase{1, "query-tilt", nullptr, "FF 01 00 53 00 00 54"}),
                         [](const auto &info) { return test_name(info.index, info.param.name, info.param.argument); });

// A command that build_named must turn down, with a piece of the message it has to give.
struct RefusedCase {
  const char *name;
  const char *argument;
  const char *reason; // a fragment of the error
};

class PelcoDNamedRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PelcoDNamedRefused, SaysWhy)
{
  const RefusedCase &c = GetParam();
  std::string error;
  // The address is a valid 1 throughout, so a refusal comes from the name or the argument.
  EXPECT_FALSE(pelco_d::build_named(1, c.name, c.argument, &error).has_value());
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
}

// The cases sit just outside what is accepted. Pan turns down 0x40 and 0xFE although it takes 0xFF
// as turbo, while tilt has no turbo at all, neither as a word nor as 0xFF. A position needs digits
// on both sides of its point and at most two decimals, so ".5", "5." and "46.605" fail, and 360
// fails because the circle ends at 359.99.
INSTANTIATE_TEST_SUITE_P(
    Arguments, PelcoDNamedRefused,
    ::testing::Values(RefusedCase{"pan-up", nullptr, "unknown Pelco-D command"},
                      RefusedCase{"pan-right", nullptr, "needs SPEED"}, RefusedCase{"stop", "1", "takes no argument"},
                      RefusedCase{"pan-right", "0x40", "pan speed"}, RefusedCase{"pan-right", "0xFE", "pan speed"},
                      RefusedCase{"pan-right", " 1", "pan speed"}, RefusedCase{"pan-right", "+1", "pan speed"},
                      RefusedCase{"pan-right", "0x", "pan speed"}, RefusedCase{"tilt-up", "0xFF", "tilt speed"},
                      RefusedCase{"tilt-up", "turbo", "tilt speed"}, RefusedCase{"goto-preset", "256", "preset"},
                      RefusedCase{"goto-preset", "-1", "preset"}, RefusedCase{"set-pan", "360", "position"},
                      RefusedCase{"set-pan", "46.605", "position"}, RefusedCase{"set-pan", ".5", "position"},
                      RefusedCase{"set-pan", "5.", "position"}, RefusedCase{"set-pan", "1e2", "position"},
                      RefusedCase{"set-pan", "-1", "position"}, RefusedCase{"set-tilt", "1000", "position"}),
    [](const auto &info) { return test_name(info.index, info.param.name, info.param.argument); });

// Raw input for decode and the one result it must give.
struct DecodeCase {
  std::vector<guint8> bytes;
  DecodeResult result;
};

TEST(PelcoDDecode, RefusesWhatIsNotAFrame)
{
  // Apart from its one defect each frame is correct, so the result cannot come from another check.
  // The checksums 0x24 and 0x22 lie one above and one below the right 0x23. In the address case
  // 0x22 is the true sum, 0x00 + 0x02 + 0x20, which leaves address 0 as the sole reason. The last
  // two are one byte short and one byte long.
  const DecodeCase cases[] = {
      {bytes_of({0xFE, 0x01, 0x00, 0x02, 0x20, 0x00, 0x23}), DecodeResult::BadSync},
      {bytes_of({0xFF, 0x01, 0x00, 0x02, 0x20, 0x00, 0x24}), DecodeResult::BadChecksum},
      {bytes_of({0xFF, 0x01, 0x00, 0x02, 0x20, 0x00, 0x22}), DecodeResult::BadChecksum},
      {bytes_of({0xFF, 0x00, 0x00, 0x02, 0x20, 0x00, 0x22}), DecodeResult::BadAddress},
      {bytes_of({0xFF, 0x01, 0x00, 0x02, 0x20, 0x00}), DecodeResult::WrongLength},
      {bytes_of({0xFF, 0x01, 0x00, 0x02, 0x20, 0x00, 0x23, 0x00}), DecodeResult::WrongLength},
  };
  for (const auto &c : cases) {
    // The nines are a marker that none of the inputs contains, so a partial write by decode would
    // show.
    Message message{9, 9, 9, 9, 9};
    EXPECT_EQ(pelco_d::decode(c.bytes.data(), c.bytes.size(), &message), c.result)
        << pelco_d::to_hex(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(message, (Message{9, 9, 9, 9, 9})) << "a refused frame leaves the message alone";
  }
}

TEST(PelcoDDecode, AnswerPositionWantsTheRightAnswerInRange)
{
  // A tilt answer does not satisfy a pan query, even with a position in range.
  EXPECT_FALSE(pelco_d::answer_position({1, 0, pelco_d::kTiltPositionAnswer, 0x12, 0x34}, pelco_d::kPanPositionAnswer));
  // The command code matches here, but command 1 is 0x01 and has to be 0.
  EXPECT_FALSE(
      pelco_d::answer_position({1, 0x01, pelco_d::kPanPositionAnswer, 0x12, 0x34}, pelco_d::kPanPositionAnswer));
  // 36000 hundredths is a full circle: no position.
  EXPECT_FALSE(pelco_d::answer_position({1, 0, pelco_d::kPanPositionAnswer, 0x8C, 0xA0}, pelco_d::kPanPositionAnswer));
  // 0x8C9F is 35999, the last value in range, one below the refused 0x8CA0.
  EXPECT_EQ(pelco_d::answer_position({1, 0, pelco_d::kTiltPositionAnswer, 0x8C, 0x9F}, pelco_d::kTiltPositionAnswer),
            35999u);
}

TEST(PelcoDDecode, QueriesExpectTheirAnswers)
{
  EXPECT_EQ(pelco_d::expected_answer({1, 0, pelco_d::kQueryPanPosition, 0, 0}), pelco_d::kPanPositionAnswer);
  EXPECT_EQ(pelco_d::expected_answer({1, 0, pelco_d::kQueryTiltPosition, 0, 0}), pelco_d::kTiltPositionAnswer);
  // A movement command expects no answer, which is reported as 0.
  EXPECT_EQ(pelco_d::expected_answer({1, 0, pelco_d::kPanRight, 0x20, 0}), 0);
}

TEST(PelcoDDescribe, NamesCommandsForPeople)
{
  EXPECT_EQ(pelco_d::describe({1, 0, 0, 0, 0}), "stop");
  // Movements are bits that can be combined in command 2. Pan takes its speed from data 1 and tilt
  // from data 2, so 0x20 and 0x10 must not change places.
  EXPECT_EQ(pelco_d::describe({1, 0, pelco_d::kPanRight | pelco_d::kTiltUp, 0x20, 0x10}),
            "pan-right 0x20 + tilt-up 0x10");
  // Bits of command 1 are named before those of command 2, and lens movements carry no speed.
  EXPECT_EQ(pelco_d::describe({1, pelco_d::kIrisOpen, pelco_d::kZoomTele, 0, 0}), "iris-open + zoom-tele");
  EXPECT_EQ(pelco_d::describe({1, 0, pelco_d::kGotoPreset, 0, 3}), "goto-preset 3");
  EXPECT_EQ(pelco_d::describe({1, 0, pelco_d::kSetPanPosition, 0x12, 0x34}), "set-pan 46.60");
  EXPECT_EQ(pelco_d::describe({1, 0, pelco_d::kPanPositionAnswer, 0x12, 0x34}), "pan-position 46.60");
  // A code without a name falls back to the raw command and both data bytes, so nothing is hidden
  // from the reader.
  EXPECT_EQ(pelco_d::describe({1, 0, 0x2F, 0x01, 0x02}), "extended 0x2F data 0x01 0x02");
}

// The signs and the leading space in this table are input that strtoull would accept;
// parse_unsigned must refuse them, also after the 0x prefix. The prefix may be in either case, but
// needs at least one digit behind it.
TEST(PelcoDNumbers, StrictUnsigned)
{
  struct Case {
    const char *text;
    bool ok;
    guint64 value;
  };
  const Case cases[] = {{"0", true, 0},     {"255", true, 255}, {"0x3F", true, 0x3F}, {"0X3f", true, 0x3F},
                        {"256", false, 0},  {"", false, 0},     {"0x", false, 0},     {"-1", false, 0},
                        {"+1", false, 0},   {" 1", false, 0},   {"1 ", false, 0},     {"1a", false, 0},
                        {"0x1g", false, 0}, {"0x-1", false, 0}, {"0x+1", false, 0}};
  for (const auto &c : cases) {
    guint64 value = 0;
    // The limit is inclusive: with 255 as the maximum, "255" passes and "256" does not.
    EXPECT_EQ(pelco_d::parse_unsigned(c.text, 255, &value), c.ok) << '"' << c.text << '"';
    // The value is compared for accepted text alone; a refusal promises nothing about it here.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  // Null text is refused like bad text, and the null result pointer is not written to.
  EXPECT_FALSE(pelco_d::parse_unsigned(nullptr, 255, nullptr));
}

// ---------------------------------------------------------------------------
// Frames in a byte stream

struct Fed {
  // Grows over several feeds, in the order in which the frames were completed.
  std::vector<Message> frames;
  // Each entry has a reason and the bytes that were given up.
  std::vector<pelco_d::StreamDecoder::Rejected> rejected;
};

// Adds to what fed already holds, so a test can feed in pieces and check the running totals.
void feed(pelco_d::StreamDecoder &decoder, const std::vector<guint8> &bytes, Fed *fed)
{
  decoder.feed(bytes.data(), bytes.size(), &fed->frames, &fed->rejected);
}

TEST(PelcoDStream, FramesSplitAcrossReadsComeOutWhole)
{
  pelco_d::StreamDecoder decoder;
  Fed fed;
  feed(decoder, bytes_of({0xFF, 0x01, 0x00}), &fed);
  EXPECT_TRUE(fed.frames.empty());
  // An unfinished frame is held back inside the decoder and is neither reported nor rejected.
  EXPECT_EQ(decoder.pending(), 3u);
  // Four bytes complete the first frame and six begin the second, so one read both ends and starts
  // a frame.
  feed(decoder, bytes_of({0x02, 0x20, 0x00, 0x23, 0xFF, 0x01, 0x00, 0x51, 0x00, 0x00}), &fed);
  ASSERT_EQ(fed.frames.size(), 1u);
  EXPECT_EQ(fed.frames[0], (Message{1, 0, pelco_d::kPanRight, 0x20, 0}));
  // The single missing checksum byte, 0x01 + 0x51 = 0x52, releases the second frame.
  feed(decoder, bytes_of({0x52}), &fed);
  ASSERT_EQ(fed.frames.size(), 2u);
  EXPECT_EQ(fed.frames[1], (Message{1, 0, pelco_d::kQueryPanPosition, 0, 0}));
  EXPECT_TRUE(fed.rejected.empty());
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST(PelcoDStream, JunkBeforeTheSyncIsOneRejection)
{
  pelco_d::StreamDecoder decoder;
  Fed fed;
  feed(decoder, bytes_of({0x00, 0x12, 0x34, 0xFF, 0x01, 0x00, 0x02, 0x20, 0x00, 0x23}), &fed);
  // The three stray bytes are reported as one run, not as three rejections.
  ASSERT_EQ(fed.rejected.size(), 1u);
  EXPECT_EQ(fed.rejected[0].reason, DecodeResult::BadSync);
  EXPECT_EQ(fed.rejected[0].bytes, bytes_of({0x00, 0x12, 0x34}));
  ASSERT_EQ(fed.frames.size(), 1u);
}

TEST(PelcoDStream, ABadChecksumCostsThatFrameOnlyAndIsCountedOnce)
{
  pelco_d::StreamDecoder decoder;
  Fed fed;
  // The first frame should end in 0x23 and ends in 0x24. No further 0xFF lies inside it, so the
  // search resumes at the next frame, whose sum 0x01 + 0x53 = 0x54 is right.
  feed(decoder, bytes_of({0xFF, 0x01, 0x00, 0x02, 0x20, 0x00, 0x24, 0xFF, 0x01, 0x00, 0x53, 0x00, 0x00, 0x54}), &fed);
  ASSERT_EQ(fed.rejected.size(), 1u);
  EXPECT_EQ(fed.rejected[0].reason, DecodeResult::BadChecksum);
  // The rejection holds all seven bytes, so none of them turns up again as junk.
  EXPECT_EQ(fed.rejected[0].bytes, bytes_of({0xFF, 0x01, 0x00, 0x02, 0x20, 0x00, 0x24}));
  ASSERT_EQ(fed.frames.size(), 1u);
  EXPECT_EQ(fed.frames[0].command2, pelco_d::kQueryTiltPosition);
}

TEST(PelcoDStream, ASyncByteInsideDataDoesNotLoseTheFrame)
{
  pelco_d::StreamDecoder decoder;
  Fed fed;
  // Turbo speed and a checksum of 0xFF both look like sync bytes.
  feed(decoder, bytes_of({0xFF, 0x01, 0x00, 0x04, 0xFF, 0x00, 0x04}), &fed);
  // 0x01 + 0x4B + 0xB3 = 0xFF, so this frame ends in a byte equal to the sync. Since a whole valid
  // frame is taken by its length, that byte does not start a new one.
  feed(decoder, bytes_of({0xFF, 0x01, 0x00, 0x4B, 0x00, 0xB3, 0xFF}), &fed);
  ASSERT_EQ(fed.frames.size(), 2u);
  EXPECT_EQ(fed.frames[0].data1, 0xFF);
  // The two data bytes read as one word: 0x00 and 0xB3 give 0xB3.
  EXPECT_EQ(pelco_d::data_word(fed.frames[1]), 0xB3u);
  EXPECT_TRUE(fed.rejected.empty());
}

TEST(PelcoDStream, AFrameHiddenBehindABadCandidateIsFound)
{
  pelco_d::StreamDecoder decoder;
  Fed fed;
  // A cut-off frame (FF 01 00) runs into a whole one: the candidate at the
  // first sync byte fails, the search goes on inside it.
  feed(decoder, bytes_of({0xFF, 0x01, 0x00, 0xFF, 0x01, 0x00, 0x51, 0x00, 0x00, 0x52}), &fed);
  // The first candidate is FF 01 00 FF 01 00 51. Its sum 0x01 + 0xFF + 0x01 = 0x101 leaves 0x01,
  // not 0x51, so it fails. Dropping all seven bytes would lose the real frame, which begins at the
  // fourth.
  ASSERT_EQ(fed.frames.size(), 1u);
  EXPECT_EQ(fed.frames[0].command2, pelco_d::kQueryPanPosition);
  // The cut-off piece counts as one failure, even though the search went on within the same bytes.
  ASSERT_EQ(fed.rejected.size(), 1u);
  EXPECT_EQ(fed.rejected[0].reason, DecodeResult::BadChecksum);
}

} // namespace
