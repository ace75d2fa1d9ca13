// What the library and the simulated lines of ugpio/sim share: the fixed
// paths under the sysroot and the rule for a line name. Header-only, so that
// neither needs the other.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ugpio_internal {

// GYRANT_SYSROOT when set, else "": the project's rule for every fixed path.
// The variable is read directly, so that this library needs only libc.
inline std::string sysroot()
{
  const char *root = std::getenv("GYRANT_SYSROOT");
  return root != nullptr ? root : "";
}

// The owner's socket of a simulated line named line.
inline std::string sim_socket_path(const std::string &line)
{
  return sysroot() + "/run/ugpio/" + line;
}

// A line name usable as one path component.
inline bool valid_line_name(const char *name)
{
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// Whether path is a socket now.
inline bool is_socket(const std::string &path)
{
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace ugpio_internal
