// The calls of the library: the kernel's GPIO class under the sysroot.
// Simulated lines (ugpio/sim) are not this library's: a program that wants
// them loads the simulated lines' library in front of this one.

#include <ugpio/ugpio.h>

#include "ugpio-private.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <strings.h>
#include <thread>
#include <vector>

struct ugpio {
  unsigned int number = 0;    // the GPIO number
  std::string label;          // the user of the line, as requested
  bool exported_here = false; // the request exported the line
  int value_fd = -1;          // from ugpio_full_open
};

namespace {

using namespace ugpio_internal;

constexpr unsigned int kKnownFlags = UGPIO_FLAG_INPUT | UGPIO_FLAG_EDGE_BOTH;
constexpr auto kAttributeWait = std::chrono::seconds(1);
constexpr auto kAttributeRetryPause = std::chrono::milliseconds(5);

std::string class_dir()
{
  return sysroot() + "/sys/class/gpio";
}

// The path is built afresh at each use, so GYRANT_SYSROOT has to stay the same from the request to
// ugpio_free, or the value and unexport files would be sought in another tree.
std::string line_dir(unsigned int number)
{
  return class_dir() + "/gpio" + std::to_string(number);
}

bool exists(const std::string &path)
{
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

// Keeps errno across the clean-up after a failure.
class ErrnoKeeper {
public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper()
  {
    errno = saved_;
  }
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
  int saved_;
};

// Tries at least once; with wait_for_udev it repeats after pauses of 5 ms until a second has
// passed, about 200 tries at most. Only ENOENT and EACCES are waited out, and without O_CREAT a
// missing attribute stays an error.
int open_for_writing(const std::string &path, bool wait_for_udev)
{
  const auto deadline = std::chrono::steady_clock::now() + kAttributeWait;
  for (;;) {
    // Truncation matters where the sysroot holds plain files: "none" written over "falling" would
    // otherwise leave "noneing".
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0 || !wait_for_udev || (errno != ENOENT && errno != EACCES) ||
        std::chrono::steady_clock::now() >= deadline)
      return fd;
    std::this_thread::sleep_for(kAttributeRetryPause);
  }
}

// One write of text to a sysfs attribute; the kernel takes or refuses it as
// a whole, so a short write is a failure too.
bool write_attribute(const std::string &path, const std::string &text, bool wait_for_udev = false)
{
  int fd = open_for_writing(path, wait_for_udev);
  if (fd < 0)
    return false;
  ssize_t written;
  do {
    written = write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  // errno is saved before close can overwrite it, so the caller gets the first error; a failed
  // close counts only when the write went through.
  int error = written < 0 ? errno : 0;
  if (written >= 0 && static_cast<size_t>(written) != text.size())
    error = EIO;
  if (close(fd) < 0 && error == 0)
    error = errno;
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

std::optional<std::string> read_small_file(const std::string &path)
{
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string content;
  char buffer[512];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      {
        ErrnoKeeper keep;
        close(fd);
      }
      if (got < 0)
        return std::nullopt;
      return content;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

std::optional<unsigned int> read_number(const std::string &path)
{
  std::optional<std::string> text = read_small_file(path);
  if (!text)
    return std::nullopt;
  // strtoul leaves errno alone on success, so it must be cleared for an overflow to be told apart.
  // "32\n" gives 32, while "32x" and an empty file are refused.
  errno = 0;
  char *end = nullptr;
  unsigned long value = std::strtoul(text->c_str(), &end, 10);
  if (errno != 0 || end == text->c_str() || (*end != '\0' && *end != '\n') || value > 0xFFFFFFFFul)
    return std::nullopt;
  return static_cast<unsigned int>(value);
}

// The mask drops the input bit: flags 13 leave 12 and give "both", 5 leaves 4 and gives "falling",
// 1 leaves 0 and gives "none", which replaces an edge set by an earlier user.
const char *edge_text(unsigned int flags)
{
  switch (flags & UGPIO_FLAG_EDGE_BOTH) {
  case UGPIO_FLAG_EDGE_BOTH:
    return "both";
  case UGPIO_FLAG_EDGE_RISING:
    return "rising";
  case UGPIO_FLAG_EDGE_FALLING:
    return "falling";
  default:
    return "none";
  }
}

bool valid_flags(unsigned int flags)
{
  if ((flags & ~kKnownFlags) != 0)
    return false;
  return (flags & UGPIO_FLAG_INPUT) != 0 || (flags & UGPIO_FLAG_EDGE_BOTH) == 0;
}

// The unique_ptr frees the handle on an early return. exported_here decides both whether the
// direction is waited for and whether the line is unexported, on failure here or later in
// ugpio_free.
ugpio *request_sysfs(unsigned int number, unsigned int flags, const char *label)
{
  auto gpio = std::make_unique<ugpio>();
  gpio->number = number;
  gpio->label = label != nullptr ? label : "";
  const std::string dir = line_dir(number);
  const std::string number_text = std::to_string(number);

  if (!exists(dir)) {
    if (!write_attribute(class_dir() + "/export", number_text))
      return nullptr;
    gpio->exported_here = true;
  }

  const bool input = (flags & UGPIO_FLAG_INPUT) != 0;
  bool ready = write_attribute(dir + "/direction", input ? "in" : "out", gpio->exported_here);
  if (ready && input)
    ready = write_attribute(dir + "/edge", edge_text(flags));
  if (!ready) {
    ErrnoKeeper keep;
    if (gpio->exported_here)
      write_attribute(class_dir() + "/unexport", number_text);
    return nullptr;
  }
  return gpio.release();
}

struct Chip {
  unsigned int base;
  unsigned int count;
  std::string folder;
};

// readdir gives no set order, hence the sort by base. A chip without a readable base or count is
// skipped, and a class folder that cannot be opened gives an empty list, so a named request ends
// in ENOENT.
std::vector<Chip> chips()
{
  std::vector<Chip> found;
  const std::string folder = class_dir();
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr)
    return found;
  while (const dirent *entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, "gpiochip", 8) != 0)
      continue;
    const std::string chip_folder = folder + "/" + entry->d_name;
    std::optional<unsigned int> base = read_number(chip_folder + "/base");
    std::optional<unsigned int> count = read_number(chip_folder + "/ngpio");
    if (base && count)
      found.push_back({*base, *count, chip_folder});
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const Chip &a, const Chip &b) { return a.base < b.base; });
  return found;
}

// Empty names are counted but never match, which keeps the offsets right. With base 32 and the
// names "a", "" and "ptz_irq", the names start at bytes 0, 2 and 3 with offsets 0, 1 and 2, so
// "PTZ_IRQ" gives GPIO 34. Names beyond the chip's line count are ignored.
std::optional<unsigned int> find_line(const char *name)
{
  for (const Chip &chip : chips()) {
    std::optional<std::string> names = read_small_file(chip.folder + "/device/of_node/gpio-line-names");
    if (!names)
      continue;
    unsigned int offset = 0;
    size_t start = 0;
    while (start < names->size() && offset < chip.count) {
      size_t end = names->find('\0', start);
      if (end == std::string::npos)
        end = names->size();
      const std::string line_name = names->substr(start, end - start);
      // The last test keeps base + offset from wrapping round to a low number.
      if (!line_name.empty() && strcasecmp(line_name.c_str(), name) == 0 && chip.base <= 0xFFFFFFFFu - offset)
        return chip.base + offset;
      start = end + 1;
      offset++;
    }
  }
  return std::nullopt;
}

} // namespace

extern "C" ugpio_t *ugpio_request_one(unsigned int gpio, unsigned int flags, const char *label)
{
  if (!valid_flags(flags)) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    return request_sysfs(gpio, flags, label);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" ugpio_t *ugpio_request_one_named(const char *name, unsigned int flags)
{
  if (!valid_line_name(name) || !valid_flags(flags)) {
    errno = EINVAL;
    return nullptr;
  }
  std::optional<unsigned int> number;
  try {
    number = find_line(name);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!number) {
    errno = ENOENT;
    return nullptr;
  }
  return ugpio_request_one(*number, flags, name);
}

extern "C" int ugpio_full_open(ugpio_t *gpio)
{
  if (gpio == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (gpio->value_fd >= 0)
    return 0;
  try {
    gpio->value_fd = open((line_dir(gpio->number) + "/value").c_str(), O_RDONLY | O_CLOEXEC);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
  }
  return gpio->value_fd >= 0 ? 0 : -1;
}

extern "C" int ugpio_fd(ugpio_t *gpio)
{
  return gpio != nullptr ? gpio->value_fd : -1;
}

extern "C" int ugpio_get_value(ugpio_t *gpio)
{
  if (gpio == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (gpio->value_fd < 0) {
    errno = EBADF;
    return -1;
  }
  // sysfs hands out the level from offset 0, and a read there is what
  // clears the change that poll reported.
  if (lseek(gpio->value_fd, 0, SEEK_SET) < 0)
    return -1;
  char text[4];
  ssize_t got;
  do {
    got = read(gpio->value_fd, text, sizeof text);
  } while (got < 0 && errno == EINTR);
  if (got < 0)
    return -1;
  if (got == 0 || (text[0] != '0' && text[0] != '1')) {
    errno = EIO;
    return -1;
  }
  return text[0] - '0';
}

// Setting value_fd back to -1 allows a later ugpio_full_open and keeps ugpio_free from closing the
// descriptor twice. The export is left alone.
extern "C" void ugpio_close(ugpio_t *gpio)
{
  if (gpio == nullptr || gpio->value_fd < 0)
    return;
  close(gpio->value_fd);
  gpio->value_fd = -1;
}

extern "C" void ugpio_free(ugpio_t *gpio)
{
  if (gpio == nullptr)
    return;
  ErrnoKeeper keep;
  ugpio_close(gpio);
  if (gpio->exported_here) {
    try {
      write_attribute(class_dir() + "/unexport", std::to_string(gpio->number));
    } catch (const std::bad_alloc &) {
      // The line stays exported; there is nobody to tell.
    }
  }
  delete gpio;
}
