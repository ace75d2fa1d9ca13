// `ptz-sim i2c`: the simulated I2C PTZ controller (sim_i2c.cc).
#pragma once

#include <string>
#include <vector>

namespace ptz_sim {

// Runs the peer with the arguments after "i2c"; the exit status.
int run_i2c(const std::vector<std::string> &arguments);

} // namespace ptz_sim
