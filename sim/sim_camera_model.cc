/*
 * Plays a camera in memory: handle() takes one decoded Pelco-D message, updates pan, tilt and
 * presets, and returns a text plus, for a position query, an encoded frame. A message passes the
 * address check, then the stop test, then goes either to motion or to the extended commands.
 * Positions and presets carry over between calls without a lock here, so callers must keep calls
 * from overlapping.
 */
#include "sim_camera_model.h"

namespace ptz_sim {

namespace {

constexpr guint kFullCircle = 36000; // hundredths of a degree
constexpr guint kHundredthsPerSpeedStep = 10;
constexpr guint kTurboSteps = 0x40;

guint speed_steps(guint8 speed)
{
  // Turbo is matched before the clamp and counts 64 steps, which handle() turns into 640
  // hundredths, or 6.4 degrees a frame.
  if (speed == pelco_d::kTurboSpeed)
    return kTurboSteps;
  return MIN(speed, pelco_d::kMaxSpeed);
}

// Reducing the turn below a full circle first keeps the unsigned subtraction from wrapping.
// Turning back from 100 by 640 gives (100 + 36000 - 640) % 36000 = 35460.
guint turned(guint position, guint by, bool forward)
{
  by %= kFullCircle;
  return forward ? (position + by) % kFullCircle : (position + kFullCircle - by) % kFullCircle;
}

} // namespace

pelco_d::Frame I2cCameraModel::answer(guint8 answer_code, guint position) const
{
  // High byte first: 35460 (0x8A84) goes out as 0x8A, then 0x84.
  return pelco_d::encode(pelco_d::Message{address_, 0x00, answer_code, static_cast<guint8>(position >> 8),
                                          static_cast<guint8>(position & 0xFF)});
}

I2cCameraModel::Outcome I2cCameraModel::handle(const pelco_d::Message &message)
{
  Outcome outcome;
  if (message.address != address_) {
    outcome.text = "frame for camera " + std::to_string(message.address) + " ignored";
    return outcome;
  }
  outcome.for_this_camera = true;

  if (pelco_d::is_stop(message)) {
    outcome.text = "stopped";
    return outcome;
  }
  if (!pelco_d::is_extended(message)) {
    // Opposite bits set together cancel and leave that axis alone; pan and tilt are tested
    // separately, so one frame can move both.
    if (message.command2 & pelco_d::kPanRight && !(message.command2 & pelco_d::kPanLeft))
      pan_ = turned(pan_, speed_steps(message.data1) * kHundredthsPerSpeedStep, true);
    if (message.command2 & pelco_d::kPanLeft && !(message.command2 & pelco_d::kPanRight))
      pan_ = turned(pan_, speed_steps(message.data1) * kHundredthsPerSpeedStep, false);
    if (message.command2 & pelco_d::kTiltUp && !(message.command2 & pelco_d::kTiltDown))
      tilt_ = turned(tilt_, speed_steps(message.data2) * kHundredthsPerSpeedStep, true);
    if (message.command2 & pelco_d::kTiltDown && !(message.command2 & pelco_d::kTiltUp))
      tilt_ = turned(tilt_, speed_steps(message.data2) * kHundredthsPerSpeedStep, false);
    outcome.text = "moved";
    return outcome;
  }

  const guint8 preset = message.data2;
  const guint position = pelco_d::data_word(message);
  const std::string preset_name = "preset " + std::to_string(preset);
  switch (message.command2) {
  case pelco_d::kSetPreset:
    presets_[preset] = {pan_, tilt_};
    outcome.text = preset_name + " stored";
    break;
  case pelco_d::kClearPreset:
    outcome.text = presets_.erase(preset) != 0 ? preset_name + " cleared" : preset_name + " was not set";
    break;
  case pelco_d::kGotoPreset:
    // Looked up with find() because operator[] would create an unset preset at 0, 0 and send the
    // camera there.
    if (auto found = presets_.find(preset); found != presets_.end()) {
      pan_ = found->second.first;
      tilt_ = found->second.second;
      outcome.text = "at " + preset_name;
    } else {
      outcome.text = preset_name + " is not set; not moved";
    }
    break;
  case pelco_d::kSetPanPosition:
  case pelco_d::kSetTiltPosition:
    // Checked before either axis is written, so a refused position changes nothing.
    if (position > pelco_d::kMaxPosition) {
      outcome.text = "position out of range; not moved";
      break;
    }
    if (message.command2 == pelco_d::kSetPanPosition)
      pan_ = position;
    else
      tilt_ = position;
    outcome.text = "moved";
    break;
  case pelco_d::kQueryPanPosition:
    outcome.answer = answer(pelco_d::kPanPositionAnswer, pan_);
    outcome.text = "answered " + pelco_d::to_hex(*outcome.answer);
    break;
  case pelco_d::kQueryTiltPosition:
    outcome.answer = answer(pelco_d::kTiltPositionAnswer, tilt_);
    outcome.text = "answered " + pelco_d::to_hex(*outcome.answer);
    break;
  default:
    outcome.text = "not a command this camera knows; ignored";
    break;
  }
  return outcome;
}

} // namespace ptz_sim
