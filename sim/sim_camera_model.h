// The Pelco-D camera that the I2C controller of `ptz-sim i2c` fronts: a pan
// and a tilt position in hundredths of a degree and its presets, moving by
// the same rules as `ptz-sim camera`: every pan or tilt frame moves that axis
// by its speed in tenths of a degree (turbo counts as 0x40), both axes
// wrapping round at 360 degrees; stop changes nothing; the position queries
// 0x51 and 0x53 are answered with 0x59 and 0x5B frames. Frames for another
// camera address are ignored.
#pragma once

#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "pelco-d.h"

namespace ptz_sim {

class I2cCameraModel {
public:
  explicit I2cCameraModel(guint8 address) : address_(address) {}

  struct Outcome {
    bool for_this_camera = false;
    // For people: "moved", "preset 3 stored", "answered".
    std::string text;
    // The frame to send back, for a query.
    std::optional<pelco_d::Frame> answer;
  };

  Outcome handle(const pelco_d::Message &message);

  guint8 address() const
  {
    return address_;
  }
  guint pan() const
  {
    return pan_;
  }
  guint tilt() const
  {
    return tilt_;
  }

private:
  pelco_d::Frame answer(guint8 answer_code, guint position) const;

  guint8 address_;
  guint pan_ = 0;
  guint tilt_ = 0;
  std::map<guint8, std::pair<guint, guint>> presets_;
};

} // namespace ptz_sim
