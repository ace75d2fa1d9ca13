// The PTZ controller that `ptz-sim i2c` plays behind an i2c-dev node: the
// frames of the bus and the Pelco-D camera behind them, the camera model
// every peer of ptz-sim shares. No I/O and no threads here but the camera's
// --verbose lines; the caller serialises the calls.
//
// Every frame starts with the header 0x15 0x00 and ends with a CRC-8/SMBUS.
// The address byte (the 7-bit slave address shifted left, bit 0 clear) is
// sent by the bus master and is not part of a message, but it enters the
// CRC of every frame the host writes:
//
//   write frame   15 00 DATA... CRC(address byte, 15, 00, DATA...)
//   read request  15 00 CRC(address byte, 15, 00), then a read of
//   response      PAYLOAD[read_size] CRC(PAYLOAD)
//
// The data of the write frames is one Pelco-D byte stream: a command may be
// split over frames, and nothing in a frame numbers it. A frame with a wrong
// length, header or CRC is dropped whole and counted.
//
// Answers and the zero byte. The host takes a response payload as text: it
// keeps the bytes up to and including the first zero byte (all read_size
// bytes when none of the first read_size - 1 is zero). A Pelco-D answer is
// binary and always holds zero bytes (command 1 of an answer is 0x00), so
// one answer in one payload would be cut after its third byte. The
// controller therefore hands out its answer bytes in pieces that the host's
// rule gives back exactly: a piece ends right after the first zero byte of
// what remains, or holds read_size bytes when that many without a zero
// remain. Every answer byte arrives once and in order, the zero bytes
// included. The one byte the rule adds is a zero after a last piece that
// holds no zero and is shorter than read_size (FF 01 00 | 59 12 34 A0 with a
// read size of 7 is read as FF 01 00, then 59 12 34 A0 00); a reader that
// asks for just the bytes it still expects, as a Pelco-D reader does, never
// sees it. With a read size of 1 every byte is its own piece and nothing is
// added. A read while no answer waits gets an all-zero payload, which the
// host takes as one zero byte.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "pelco-d.h"
#include "camera_model.h"

namespace ptz_sim {

constexpr guint8 kI2cHeader0 = 0x15;
constexpr guint8 kI2cHeader1 = 0x00;
// The CRC of a frame covers at most 255 bytes (its count is 8-bit): the
// address byte and at most 254 bytes of a message before its CRC byte.
constexpr std::size_t kI2cMaxMessage = 255;
constexpr guint kI2cMinReadSize = 1;
constexpr guint kI2cMaxReadSize = 254;
constexpr guint8 kI2cMaxAddress = 0x7F;
// What a bus reads past the end of the controller's response frame.
constexpr guint8 kI2cIdleByte = 0xFF;

// CRC-8/SMBUS: polynomial 0x07, most significant bit first, no reflection,
// no final XOR; crc carries the value over from earlier bytes.
guint8 crc8_smbus(const guint8 *bytes, std::size_t length, guint8 crc = 0);

enum class FrameCheck { Ok, BadLength, BadHeader, BadCrc };
const char *frame_check_name(FrameCheck check);

struct ControllerOptions {
  guint8 slave_address = 0x20;
  guint read_size = 7;
  guint8 camera_address = 1;
  // The camera's line for every command, on report_stream.
  bool verbose = false;
  FILE *report_stream = stdout;
};

struct ControllerCounters {
  guint frames = 0;       // write frames taken
  guint bad_frames = 0;   // write frames and read requests dropped
  guint commands = 0;     // Pelco-D frames for this camera
  guint bad_commands = 0; // byte runs the Pelco-D decoder rejected
  guint answers = 0;      // answers queued
  guint responses = 0;    // response frames with answer bytes
  guint empty_reads = 0;  // response frames while no answer waited
};

class I2cController {
public:
  explicit I2cController(const ControllerOptions &options);

  struct WriteReport {
    FrameCheck check = FrameCheck::Ok;
    guint8 expected_crc = 0;
    std::vector<pelco_d::StreamDecoder::Rejected> rejected;
  };
  // One write message (the frame without its address byte).
  WriteReport write_frame(const guint8 *message, std::size_t length);

  struct ReadReport {
    FrameCheck check = FrameCheck::Ok;
    guint8 expected_crc = 0;
    // Answer bytes in this response; 0 for the empty response.
    std::size_t piece_length = 0;
  };
  // One read transaction: request is its write message; response receives
  // response_length bytes, the frame of read_size + 1 bytes (cut short, or
  // followed by idle bytes, when the host reads another length). Nothing is
  // written to response when the request is refused.
  ReadReport read_frame(const guint8 *request, std::size_t request_length, guint8 *response,
                        std::size_t response_length);

  // An answer waits: the interrupt line is high.
  bool answer_ready() const
  {
    return !pending_.empty();
  }
  const ControllerCounters &counters() const
  {
    return counters_;
  }
  const ControllerOptions &options() const
  {
    return options_;
  }
  const CameraModel &camera() const
  {
    return camera_;
  }

private:
  FrameCheck check(const guint8 *message, std::size_t length, bool is_request, guint8 *expected_crc) const;
  // Moves the next piece of the waiting answers into payload (read_size
  // bytes, zero-filled); its length.
  std::size_t take_piece(guint8 *payload);

  ControllerOptions options_;
  CameraModel camera_;
  pelco_d::StreamDecoder decoder_;
  std::deque<guint8> pending_;
  ControllerCounters counters_;
};

} // namespace ptz_sim
