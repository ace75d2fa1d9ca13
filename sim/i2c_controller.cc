/*
 * Plays the device side of the bus frames. A write is checked, its data goes through one stream
 * decoder to the camera, and the camera's answers collect in a queue that later reads drain piece
 * by piece. The decoder and the queue live as long as the controller, so commands and answers may
 * span transactions. A refused frame changes nothing but the count of bad frames.
 */
#include "i2c_controller.h"

#include <algorithm>
#include <cstring>

namespace ptz_sim {

guint8 crc8_smbus(const guint8 *bytes, std::size_t length, guint8 crc)
{
  for (std::size_t i = 0; i < length; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 0x80) ? static_cast<guint8>((crc << 1) ^ 0x07) : static_cast<guint8>(crc << 1);
  }
  return crc;
}

const char *frame_check_name(FrameCheck check)
{
  switch (check) {
  case FrameCheck::Ok:
    return "good";
  case FrameCheck::BadLength:
    return "wrong length";
  case FrameCheck::BadHeader:
    return "wrong header";
  case FrameCheck::BadCrc:
    return "wrong CRC";
  }
  return "unknown";
}

I2cController::I2cController(const ControllerOptions &options)
    : options_(options), camera_(options.camera_address, options.verbose,
                                 "i2c camera " + std::to_string(options.camera_address), options.report_stream)
{
}

FrameCheck I2cController::check(const guint8 *message, std::size_t length, bool is_request, guint8 *expected_crc) const
{
  // A write frame carries at least one data byte; a read request none.
  const bool length_ok = is_request ? length == 3 : length >= 4 && length <= kI2cMaxMessage;
  // Tested first, because the header and CRC tests index the message; on a wrong length or header
  // expected_crc stays unwritten.
  if (!length_ok)
    return FrameCheck::BadLength;
  if (message[0] != kI2cHeader0 || message[1] != kI2cHeader1)
    return FrameCheck::BadHeader;
  // With slave address 0x20 this byte is 0x40, and the only read request that passes is 15 00 90.
  const guint8 address_byte = static_cast<guint8>(options_.slave_address << 1);
  *expected_crc = crc8_smbus(message, length - 1, crc8_smbus(&address_byte, 1));
  return message[length - 1] == *expected_crc ? FrameCheck::Ok : FrameCheck::BadCrc;
}

I2cController::WriteReport I2cController::write_frame(const guint8 *message, std::size_t length)
{
  WriteReport report;
  report.check = check(message, length, false, &report.expected_crc);
  if (report.check != FrameCheck::Ok) {
    counters_.bad_frames++;
    return report;
  }
  counters_.frames++;

  std::vector<pelco_d::Message> frames;
  // Skips the two header bytes and leaves out the CRC: a message of 10 bytes feeds 7.
  decoder_.feed(message + 2, length - 3, &frames, &report.rejected);
  counters_.bad_commands += report.rejected.size();
  // An answer waits in whole for the reads that take it in pieces.
  const CameraModel::Send queue_answer = [this](const guint8 *bytes, std::size_t count) {
    counters_.answers++;
    pending_.insert(pending_.end(), bytes, bytes + count);
    return true;
  };
  for (const auto &frame : frames)
    camera_.handle(frame, queue_answer);
  // Assigned, not added: the camera keeps the running total itself.
  counters_.commands = camera_.frames();
  return report;
}

std::size_t I2cController::take_piece(guint8 *payload)
{
  std::memset(payload, 0, options_.read_size);
  std::size_t taken = 0;
  // The zero byte belongs to the piece it ends. With a read size of 2, FF 01 00 59 12 34 A0 leaves
  // as FF 01, 00, 59 12, 34 A0.
  while (taken < options_.read_size && !pending_.empty()) {
    const guint8 byte = pending_.front();
    pending_.pop_front();
    payload[taken++] = byte;
    if (byte == 0)
      break;
  }
  return taken;
}

I2cController::ReadReport I2cController::read_frame(const guint8 *request, std::size_t request_length, guint8 *response,
                                                    std::size_t response_length)
{
  ReadReport report;
  report.check = check(request, request_length, true, &report.expected_crc);
  if (report.check != FrameCheck::Ok) {
    counters_.bad_frames++;
    return report;
  }

  // Has room for the largest payload and its CRC. That CRC also covers the zero fill but, unlike
  // the host's frames, no address byte.
  guint8 frame[kI2cMaxReadSize + 1];
  report.piece_length = take_piece(frame);
  frame[options_.read_size] = crc8_smbus(frame, options_.read_size);
  if (report.piece_length > 0)
    counters_.responses++;
  else
    counters_.empty_reads++;

  // With a read size of 7 the frame is 8 bytes: a host reading 10 gets two idle bytes after it,
  // one reading 5 gets no CRC.
  const std::size_t frame_length = options_.read_size + 1;
  std::memcpy(response, frame, std::min(frame_length, response_length));
  if (response_length > frame_length)
    std::memset(response + frame_length, kI2cIdleByte, response_length - frame_length);
  return report;
}

} // namespace ptz_sim
