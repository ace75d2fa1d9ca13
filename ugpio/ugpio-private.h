// What the two backends of the library share: the handle and the paths.
#pragma once

#include <ugpio/ugpio.h>

#include <string>

struct ugpio {
  bool simulated = false;
  unsigned int number = 0;    // sysfs: the GPIO number
  std::string label;          // the user of the line, as requested
  std::string sim_path;       // simulated: the owner's socket
  bool exported_here = false; // sysfs: the request exported the line
  int value_fd = -1;          // from ugpio_full_open
  int level = 0;              // simulated: the last level received
};

namespace ugpio_internal {

// GYRANT_SYSROOT when set, else "": the project's rule for every fixed path.
// The variable is read directly, so that this library needs only libc.
std::string sysroot();

// The owner's socket of a simulated line named line.
std::string sim_socket_path(const std::string &line);

// A line name usable as one path component.
bool valid_line_name(const char *name);

// Whether path is a socket now.
bool is_socket(const std::string &path);

// The reading side of a simulated line: connect and take the first level;
// then every level that has arrived.
int sim_open(ugpio *gpio);
int sim_get_value(ugpio *gpio);

} // namespace ugpio_internal
