// Numeric line speeds for C libraries whose termios still takes the
// symbolic speed constants. Where the C library's constants already are
// the numeric rates, every rate passes through unchanged.

#include "gyrant-termios-speed.h"

#if B9600 != 9600
namespace {

struct SpeedEntry {
  guint32 rate;
  speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

} // namespace
#endif

extern "C" gboolean gyrant_termios_speed_from_rate(guint32 rate, speed_t *speed)
{
#if B9600 == 9600
  *speed = rate;
  return TRUE;
#else
  for (const auto &entry : kSpeeds) {
    if (entry.rate == rate) {
      *speed = entry.speed;
      return TRUE;
    }
  }
  return FALSE;
#endif
}

extern "C" gboolean gyrant_termios_rate_from_speed(speed_t speed, guint32 *rate)
{
#if B9600 == 9600
  *rate = speed;
  return TRUE;
#else
  for (const auto &entry : kSpeeds) {
    if (entry.speed == speed) {
      *rate = entry.rate;
      return TRUE;
    }
  }
  return FALSE;
#endif
}

extern "C" GyrantTermiosFraming gyrant_termios_framing(const struct termios *attributes)
{
  GyrantTermiosFraming framing = {8, 'N', 1};
  switch (attributes->c_cflag & CSIZE) {
  case CS5:
    framing.data_bits = 5;
    break;
  case CS6:
    framing.data_bits = 6;
    break;
  case CS7:
    framing.data_bits = 7;
    break;
  default:
    break;
  }
  if (attributes->c_cflag & PARENB) {
    const bool odd = (attributes->c_cflag & PARODD) != 0;
#ifdef CMSPAR
    if (attributes->c_cflag & CMSPAR)
      framing.parity = odd ? 'M' : 'S';
    else
#endif
      framing.parity = odd ? 'O' : 'E';
  }
  framing.stop_bits = (attributes->c_cflag & CSTOPB) ? 2 : 1;
  return framing;
}
