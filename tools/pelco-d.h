// Pelco-D, the PTZ protocol of the camera line: 7-byte frames, built and
// checked the same way by the field tool (ptz-port) and the simulated camera
// (ptz-sim).
//
//   byte 0 sync 0xFF   1 address 1..255   2 command 1   3 command 2
//   4 data 1           5 data 2           6 checksum: bytes 1 to 5 summed, mod 256
//
// Commands 1 and 2 all zero mean stop. A command 2 with bit 0 set is an
// extended command (presets, positions, queries); its data is a preset
// number in data 2 or a position in hundredths of a degree in data 1:data 2.
#pragma once

#include <glib.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelco_d {

constexpr guint8 kSync = 0xFF;
constexpr std::size_t kFrameSize = 7;
constexpr guint8 kMaxSpeed = 0x3F;
constexpr guint8 kTurboSpeed = 0xFF;  // pan only
constexpr guint kMaxPosition = 35999; // hundredths of a degree

// Command 1
constexpr guint8 kFocusNear = 0x01;
constexpr guint8 kIrisOpen = 0x02;
constexpr guint8 kIrisClose = 0x04;

// Command 2, standard commands (bit 0 clear)
constexpr guint8 kPanRight = 0x02;
constexpr guint8 kPanLeft = 0x04;
constexpr guint8 kTiltUp = 0x08;
constexpr guint8 kTiltDown = 0x10;
constexpr guint8 kZoomTele = 0x20;
constexpr guint8 kZoomWide = 0x40;
constexpr guint8 kFocusFar = 0x80;

// Command 2, extended commands (bit 0 set)
constexpr guint8 kSetPreset = 0x03;
constexpr guint8 kClearPreset = 0x05;
constexpr guint8 kGotoPreset = 0x07;
constexpr guint8 kSetPanPosition = 0x4B;
constexpr guint8 kSetTiltPosition = 0x4D;
constexpr guint8 kQueryPanPosition = 0x51;
constexpr guint8 kQueryTiltPosition = 0x53;
constexpr guint8 kPanPositionAnswer = 0x59;
constexpr guint8 kTiltPositionAnswer = 0x5B;

using Frame = std::array<guint8, kFrameSize>;

// The five bytes a frame carries besides sync and checksum.
struct Message {
  guint8 address = 0;
  guint8 command1 = 0;
  guint8 command2 = 0;
  guint8 data1 = 0;
  guint8 data2 = 0;

  bool operator==(const Message &) const = default;
};

guint8 checksum(const Message &message);
Frame encode(const Message &message);

enum class DecodeResult { Ok, WrongLength, BadSync, BadChecksum, BadAddress };
const char *decode_result_name(DecodeResult result);

// Checks exactly one frame of kFrameSize bytes; message is written on Ok only.
DecodeResult decode(const guint8 *bytes, std::size_t length, Message *message);

bool is_extended(const Message &message);
bool is_stop(const Message &message);
// data 1:data 2 as one big-endian number.
guint data_word(const Message &message);

// The position an answer to a query carries: answer is kPanPositionAnswer or
// kTiltPositionAnswer. Nothing when the frame is another one or the position
// is out of range.
std::optional<guint> answer_position(const Message &message, guint8 answer);

// "FF 01 00 02 20 00 23"
std::string to_hex(const guint8 *bytes, std::size_t length);
std::string to_hex(const Frame &frame);
// One line for people: "pan-right 0x20", "goto-preset 3", "set-pan 46.60".
std::string describe(const Message &message);
// Hundredths of a degree as "46.60".
std::string format_degrees(guint hundredths);

// ---------------------------------------------------------------------------
// The named commands of the field tool: "pan-right 0x20", "stop",
// "goto-preset 3", "set-pan 46.6", "query-pan".

enum class ArgumentKind { None, PanSpeed, TiltSpeed, Preset, Degrees };

struct NamedCommand {
  const char *name;
  guint8 command1;
  guint8 command2;
  ArgumentKind argument;
  const char *help;
};

// Every named command, in the order the tool's help lists them.
std::span<const NamedCommand> named_commands();
const NamedCommand *find_named_command(const std::string &name);

// The argument's wording in a help line ("SPEED", "PRESET", "DEGREES"), or
// "" for a command without one.
const char *argument_label(ArgumentKind kind);

// Builds the message of a named command for address. argument is the one
// word after the name, or null for a command without one. Numbers are
// decimal or 0x-hexadecimal; degrees have at most two decimals. On a refusal
// nothing is returned and error says why.
std::optional<Message> build_named(guint8 address, const std::string &name, const char *argument, std::string *error);

// The answer code a query expects (kPanPositionAnswer for query-pan), or 0
// when the message is no query.
guint8 expected_answer(const Message &message);

// Strict unsigned number: decimal digits, or 0x and hexadecimal digits;
// nothing else, not even blanks. FALSE when it is not one or exceeds max.
bool parse_unsigned(const char *text, guint64 max, guint64 *value);

// ---------------------------------------------------------------------------
// Finding frames in a byte stream, as a camera reads its line.

class StreamDecoder {
public:
  struct Rejected {
    DecodeResult reason;
    std::vector<guint8> bytes;
  };

  // Appends bytes and takes out every frame that is complete. Bytes before a
  // sync byte are rejected as one run (BadSync); a 7-byte candidate with a
  // wrong checksum or address 0 is rejected and the search starts again at
  // its second byte, since a sync byte inside it may begin the real frame
  // (the bytes of a rejected candidate are not rejected a second time). An
  // incomplete candidate waits for more bytes.
  void feed(const guint8 *bytes, std::size_t length, std::vector<Message> *frames, std::vector<Rejected> *rejected);

  std::size_t pending() const
  {
    return buffer_.size();
  }

private:
  std::vector<guint8> buffer_;
  std::size_t rejected_until_ = 0; // bytes of buffer_ before this were rejected already
};

} // namespace pelco_d
