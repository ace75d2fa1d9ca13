// The port modes, parities and rates of a serial port and what each one
// means for the line: the tables that the line settings, the RS-485 setup,
// the settings log and the properties read. C++ only, inside the library.
#pragma once

#include <linux/serial.h>
#include <termios.h>

#include <glib.h>

namespace gyrant_serial {

struct PortModeTraits {
  gint value;            // port mode enumeration value, 0 for none
  const char *log_label; // printed in the settings line
  bool rs485;            // the RS-485 setup is enabled (with an RTS polarity)
  guint32 rs485_flags;   // flags besides SER_RS485_ENABLED and the polarity
  bool full_duplex;      // XON/XOFF flow control possible
  bool rtscts;           // RTS/CTS flow control possible
};

// Indexed by value.
inline constexpr PortModeTraits kPortModes[] = {
    {0, "OFF", false, 0, false, false},
    {1, "RS485", true, 0, false, false},
    {2, "RS485_4", true, SER_RS485_RX_DURING_TX, true, false},
    {3, "RS422", true, SER_RS485_RX_DURING_TX, true, false},
    {4, "RS232", false, 0, true, true},
};

// The traits of a mode value, or null for a value that names no mode.
inline const PortModeTraits *port_mode_traits(gint value)
{
  if (value < 0 || value >= static_cast<gint>(G_N_ELEMENTS(kPortModes)))
    return nullptr;
  return &kPortModes[value];
}

struct ParityTraits {
  gint value;          // parity enumeration value
  char log_letter;     // printed in the settings line
  tcflag_t cflag_bits; // of kParityCflagMask, the bits set; the others are cleared
};

inline constexpr tcflag_t kParityCflagMask = PARENB | PARODD | CMSPAR;

// Indexed by value.
inline constexpr ParityTraits kParities[] = {
    {0, 'N', 0},                        // None
    {1, 'E', PARENB},                   // Even
    {2, 'O', PARENB | PARODD},          // Odd
    {3, 'M', PARENB | PARODD | CMSPAR}, // Mark
    {4, 'S', PARENB | CMSPAR},          // Space
};

// The traits of a parity value, or null for a value that names no parity.
inline const ParityTraits *parity_traits(gint value)
{
  if (value < 0 || value >= static_cast<gint>(G_N_ELEMENTS(kParities)))
    return nullptr;
  return &kParities[value];
}

struct BaudRate {
  gint rate;
  guint32 speed; // numeric termios speed: equal to the rate
};

// The rates a line runs at, in search order.
inline constexpr BaudRate kBaudRates[] = {
    {9600, 9600},     {2400, 2400},   {115200, 115200}, {230400, 230400}, {460800, 460800},
    {921600, 921600}, {57600, 57600}, {38400, 38400},   {19200, 19200},   {4800, 4800},
    {1200, 1200},     {600, 600},     {300, 300},
};

inline constexpr gint kLowestBaudRate = [] {
  gint lowest = kBaudRates[0].rate;
  for (const auto &entry : kBaudRates)
    lowest = entry.rate < lowest ? entry.rate : lowest;
  return lowest;
}();

inline constexpr gint kHighestBaudRate = [] {
  gint highest = kBaudRates[0].rate;
  for (const auto &entry : kBaudRates)
    highest = entry.rate > highest ? entry.rate : highest;
  return highest;
}();

} // namespace gyrant_serial
