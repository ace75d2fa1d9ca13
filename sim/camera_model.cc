#include "camera_model.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace ptz_sim {

namespace {

constexpr guint kFullCircle = 36000; // hundredths of a degree
constexpr guint kHundredthsPerSpeedStep = 10;
constexpr guint kTurboSteps = 0x40;

// Turbo is tested before the clamp, which would otherwise cut it to the ordinary maximum. Turbo
// gives 0x40 = 64 steps, and at 10 hundredths a step one frame moves the axis 640 hundredths, or
// 6.4 degrees.
guint speed_steps(guint8 speed)
{
  if (speed == pelco_d::kTurboSpeed)
    return kTurboSteps;
  return MIN(speed, pelco_d::kMaxSpeed);
}

guint turned(guint position, guint by, bool forward)
{
  by %= kFullCircle;
  // Adding the full circle before subtracting keeps the unsigned value from going below zero: from
  // 0 back by 10 gives (0 + 36000 - 10) % 36000 = 35990. Forward from 35995 by 10 gives 5.
  return forward ? (position + by) % kFullCircle : (position + kFullCircle - by) % kFullCircle;
}

} // namespace

std::string counted(guint count, const char *noun, const char *plural)
{
  if (count == 1)
    return "1 " + std::string(noun);
  return std::to_string(count) + " " + (plural != nullptr ? std::string(plural) : std::string(noun) + "s");
}

CameraModel::CameraModel(guint8 address, bool verbose, std::string name, FILE *report_stream)
    : address_(address), verbose_(verbose), name_(std::move(name)), report_stream_(report_stream)
{
}

void CameraModel::feed(pelco_d::StreamDecoder *decoder, const guint8 *bytes, std::size_t length, const Send &send)
{
  std::vector<pelco_d::Message> frames;
  std::vector<pelco_d::StreamDecoder::Rejected> rejected;
  decoder->feed(bytes, length, &frames, &rejected);
  // The decoder returns good and bad frames in separate lists, so their order relative to each
  // other is lost: all bad ones of a chunk are counted before the first good one is handled.
  for (const auto &bad : rejected)
    reject(bad);
  for (const auto &frame : frames)
    handle(frame, send);
}

bool CameraModel::feed_from(int fd, pelco_d::StreamDecoder *decoder, const Send &send, int *error)
{
  guint8 chunk[256];
  // Reads until the descriptor is drained. A frame split between two chunks is no problem, because
  // the decoder keeps its state from one feed to the next.
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0 && errno == EAGAIN)
      return true;
    // A count of 0 is the end of the stream and leaves *error at 0; a negative count passes on
    // errno.
    if (count <= 0) {
      *error = count < 0 ? errno : 0;
      return false;
    }
    feed(decoder, chunk, static_cast<std::size_t>(count), send);
  }
}

std::string CameraModel::summary() const
{
  return counted(frames_, "frame") + ", " + std::to_string(bad_frames_) + " bad, " +
         counted(dropped_answers_, "answer") + " dropped";
}

void CameraModel::reject(const pelco_d::StreamDecoder::Rejected &rejected)
{
  bad_frames_++;
  if (!verbose_)
    return;
  std::fprintf(stderr, "ptz-sim: %s: ignored %s (%s); %u bad so far\n", name_.c_str(),
               pelco_d::to_hex(rejected.bytes.data(), rejected.bytes.size()).c_str(),
               pelco_d::decode_result_name(rejected.reason), bad_frames_);
}

void CameraModel::report(const pelco_d::Message &message, const std::string &outcome)
{
  if (!verbose_)
    return;
  std::fprintf(report_stream_, "ptz-sim: %s: %s -> %s; pan %s tilt %s\n", name_.c_str(),
               pelco_d::describe(message).c_str(), outcome.c_str(), pelco_d::format_degrees(pan_).c_str(),
               pelco_d::format_degrees(tilt_).c_str());
  // Flushed after each line so that it shows at once even when the stream is a pipe or a file.
  std::fflush(report_stream_);
}

std::string CameraModel::answer(guint8 answer_code, guint position, const Send &send)
{
  // The position goes out high byte first: 35990 is 0x8C96, so the data bytes are 0x8C and 0x96.
  pelco_d::Message reply{address_, 0x00, answer_code, static_cast<guint8>(position >> 8),
                         static_cast<guint8>(position & 0xFF)};
  pelco_d::Frame frame = pelco_d::encode(reply);
  if (!send(frame.data(), frame.size())) {
    dropped_answers_++;
    if (verbose_)
      std::fprintf(stderr, "ptz-sim: %s: answer %s dropped: the line is full\n", name_.c_str(),
                   pelco_d::to_hex(frame).c_str());
  }
  // The hex text is returned even when the answer was dropped; the drop shows in the counter and,
  // if verbose, on standard error.
  return pelco_d::to_hex(frame);
}

void CameraModel::handle(const pelco_d::Message &message, const Send &send)
{
  if (message.address != address_) {
    if (verbose_) {
      std::fprintf(report_stream_, "ptz-sim: %s: frame for camera %u ignored\n", name_.c_str(), message.address);
      std::fflush(report_stream_);
    }
    return;
  }
  // Counted only after the address check, so frames for other cameras do not appear in the
  // summary.
  frames_++;

  if (pelco_d::is_stop(message)) {
    report(message, "stopped");
    return;
  }
  if (!pelco_d::is_extended(message)) {
    // Opposite directions in one frame cancel out, so an axis moves only when exactly one of its
    // two bits is set. Pan takes its speed from data1 and tilt from data2, and one frame may move
    // both.
    if (message.command2 & pelco_d::kPanRight && !(message.command2 & pelco_d::kPanLeft))
      pan_ = turned(pan_, speed_steps(message.data1) * kHundredthsPerSpeedStep, true);
    if (message.command2 & pelco_d::kPanLeft && !(message.command2 & pelco_d::kPanRight))
      pan_ = turned(pan_, speed_steps(message.data1) * kHundredthsPerSpeedStep, false);
    if (message.command2 & pelco_d::kTiltUp && !(message.command2 & pelco_d::kTiltDown))
      tilt_ = turned(tilt_, speed_steps(message.data2) * kHundredthsPerSpeedStep, true);
    if (message.command2 & pelco_d::kTiltDown && !(message.command2 & pelco_d::kTiltUp))
      tilt_ = turned(tilt_, speed_steps(message.data2) * kHundredthsPerSpeedStep, false);
    report(message, "moved");
    return;
  }

  const guint8 preset = message.data2;
  const guint position = pelco_d::data_word(message);
  switch (message.command2) {
  case pelco_d::kSetPreset:
    // Storing a preset that is already set replaces its position.
    presets_[preset] = {pan_, tilt_};
    report(message, "preset " + std::to_string(preset) + " stored");
    return;
  case pelco_d::kClearPreset:
    report(message, presets_.erase(preset) != 0 ? "preset " + std::to_string(preset) + " cleared"
                                                : "preset " + std::to_string(preset) + " was not set");
    return;
  case pelco_d::kGotoPreset:
    if (auto found = presets_.find(preset); found != presets_.end()) {
      pan_ = found->second.first;
      tilt_ = found->second.second;
      report(message, "at preset " + std::to_string(preset));
    } else {
      report(message, "preset " + std::to_string(preset) + " is not set; not moved");
    }
    return;
  case pelco_d::kSetPanPosition:
  case pelco_d::kSetTiltPosition:
    // An out-of-range position is refused before either axis is set, which keeps pan and tilt
    // below the full circle, as the arithmetic in turned needs.
    if (position > pelco_d::kMaxPosition) {
      report(message, "position out of range; not moved");
      return;
    }
    if (message.command2 == pelco_d::kSetPanPosition)
      pan_ = position;
    else
      tilt_ = position;
    report(message, "moved");
    return;
  case pelco_d::kQueryPanPosition:
    report(message, "answered " + answer(pelco_d::kPanPositionAnswer, pan_, send));
    return;
  case pelco_d::kQueryTiltPosition:
    report(message, "answered " + answer(pelco_d::kTiltPositionAnswer, tilt_, send));
    return;
  default:
    report(message, "not a command this camera knows; ignored");
    return;
  }
}

} // namespace ptz_sim
