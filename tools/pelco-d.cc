#include "pelco-d.h"

#include <algorithm>
#include <cstring>

namespace pelco_d {

namespace {

constexpr NamedCommand kNamedCommands[] = {
    {"stop", 0x00, 0x00, ArgumentKind::None, "stop every motion"},
    {"pan-right", 0x00, kPanRight, ArgumentKind::PanSpeed, "pan right at SPEED (0 to 0x3F, 0xFF or turbo)"},
    {"pan-left", 0x00, kPanLeft, ArgumentKind::PanSpeed, "pan left at SPEED (0 to 0x3F, 0xFF or turbo)"},
    {"tilt-up", 0x00, kTiltUp, ArgumentKind::TiltSpeed, "tilt up at SPEED (0 to 0x3F)"},
    {"tilt-down", 0x00, kTiltDown, ArgumentKind::TiltSpeed, "tilt down at SPEED (0 to 0x3F)"},
    {"zoom-tele", 0x00, kZoomTele, ArgumentKind::None, "zoom in"},
    {"zoom-wide", 0x00, kZoomWide, ArgumentKind::None, "zoom out"},
    {"focus-far", 0x00, kFocusFar, ArgumentKind::None, "focus far"},
    {"focus-near", kFocusNear, 0x00, ArgumentKind::None, "focus near"},
    {"iris-open", kIrisOpen, 0x00, ArgumentKind::None, "open the iris"},
    {"iris-close", kIrisClose, 0x00, ArgumentKind::None, "close the iris"},
    {"set-preset", 0x00, kSetPreset, ArgumentKind::Preset, "store the position as PRESET (0 to 255)"},
    {"clear-preset", 0x00, kClearPreset, ArgumentKind::Preset, "forget PRESET"},
    {"goto-preset", 0x00, kGotoPreset, ArgumentKind::Preset, "move to PRESET"},
    {"set-pan", 0x00, kSetPanPosition, ArgumentKind::Degrees, "move the pan axis to DEGREES (0 to 359.99)"},
    {"set-tilt", 0x00, kSetTiltPosition, ArgumentKind::Degrees, "move the tilt axis to DEGREES (0 to 359.99)"},
    {"query-pan", 0x00, kQueryPanPosition, ArgumentKind::None, "ask for the pan position"},
    {"query-tilt", 0x00, kQueryTiltPosition, ArgumentKind::None, "ask for the tilt position"},
};

struct QueryAnswer {
  guint8 query;
  guint8 answer;
  const char *answer_name;
};

constexpr QueryAnswer kQueryAnswers[] = {
    {kQueryPanPosition, kPanPositionAnswer, "pan-position"},
    {kQueryTiltPosition, kTiltPositionAnswer, "tilt-position"},
};

struct Bit {
  guint8 mask;
  const char *name;
};

// The bits of a standard command that carry no speed.
constexpr Bit kCommand1Bits[] = {{kFocusNear, "focus-near"}, {kIrisOpen, "iris-open"}, {kIrisClose, "iris-close"}};
constexpr Bit kCommand2LensBits[] = {{kZoomTele, "zoom-tele"}, {kZoomWide, "zoom-wide"}, {kFocusFar, "focus-far"}};

std::string hex_byte(guint value)
{
  char text[8];
  g_snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

bool parse_speed(const char *text, bool turbo_allowed, guint8 *speed)
{
  if (turbo_allowed && std::strcmp(text, "turbo") == 0) {
    *speed = kTurboSpeed;
    return true;
  }
  guint64 value = 0;
  if (!parse_unsigned(text, 0xFF, &value))
    return false;
  if (value <= kMaxSpeed || (turbo_allowed && value == kTurboSpeed)) {
    *speed = static_cast<guint8>(value);
    return true;
  }
  return false;
}

// "46", "46.6" or "46.60" into hundredths; no sign, no exponent, at most two
// decimals, digits on both sides of the point.
bool parse_degrees(const char *text, guint *hundredths)
{
  const char *point = std::strchr(text, '.');
  std::string whole = point != nullptr ? std::string(text, point) : std::string(text);
  std::string fraction = point != nullptr ? std::string(point + 1) : std::string();
  if (whole.empty() || whole.size() > 3 || (point != nullptr && (fraction.empty() || fraction.size() > 2)))
    return false;
  auto all_digits = [](const std::string &part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(whole) || !all_digits(fraction))
    return false;
  guint value = static_cast<guint>(std::stoul(whole)) * 100;
  if (!fraction.empty())
    value += static_cast<guint>(std::stoul(fraction)) * (fraction.size() == 1 ? 10 : 1);
  if (value > kMaxPosition)
    return false;
  *hundredths = value;
  return true;
}

std::string describe_standard(const Message &message)
{
  std::vector<std::string> parts;
  for (const Bit &bit : kCommand1Bits)
    if (message.command1 & bit.mask)
      parts.emplace_back(bit.name);
  if (guint8 other = message.command1 & ~(kFocusNear | kIrisOpen | kIrisClose))
    parts.push_back("command-1 " + hex_byte(other));
  if (message.command2 & kPanRight)
    parts.push_back("pan-right " + hex_byte(message.data1));
  if (message.command2 & kPanLeft)
    parts.push_back("pan-left " + hex_byte(message.data1));
  if (message.command2 & kTiltUp)
    parts.push_back("tilt-up " + hex_byte(message.data2));
  if (message.command2 & kTiltDown)
    parts.push_back("tilt-down " + hex_byte(message.data2));
  for (const Bit &bit : kCommand2LensBits)
    if (message.command2 & bit.mask)
      parts.emplace_back(bit.name);
  std::string text;
  for (const auto &part : parts)
    text += (text.empty() ? "" : " + ") + part;
  return text;
}

std::string describe_extended(const Message &message)
{
  for (const QueryAnswer &entry : kQueryAnswers)
    if (message.command2 == entry.answer)
      return std::string(entry.answer_name) + " " + format_degrees(data_word(message));
  for (const NamedCommand &command : kNamedCommands) {
    if (command.command2 != message.command2 || command.command1 != message.command1)
      continue;
    switch (command.argument) {
    case ArgumentKind::Preset:
      return std::string(command.name) + " " + std::to_string(message.data2);
    case ArgumentKind::Degrees:
      return std::string(command.name) + " " + format_degrees(data_word(message));
    default:
      return command.name;
    }
  }
  return "extended " + hex_byte(message.command2) + " data " + hex_byte(message.data1) + " " + hex_byte(message.data2);
}

} // namespace

guint8 checksum(const Message &message)
{
  guint sum = message.address + message.command1 + message.command2 + message.data1 + message.data2;
  return static_cast<guint8>(sum & 0xFF);
}

Frame encode(const Message &message)
{
  return Frame{kSync,         message.address, message.command1, message.command2,
               message.data1, message.data2,   checksum(message)};
}

const char *decode_result_name(DecodeResult result)
{
  switch (result) {
  case DecodeResult::Ok:
    return "ok";
  case DecodeResult::WrongLength:
    return "not 7 bytes";
  case DecodeResult::BadSync:
    return "no sync byte 0xFF";
  case DecodeResult::BadChecksum:
    return "bad checksum";
  case DecodeResult::BadAddress:
    return "address 0";
  }
  return "unknown";
}

DecodeResult decode(const guint8 *bytes, std::size_t length, Message *message)
{
  if (bytes == nullptr || length != kFrameSize)
    return DecodeResult::WrongLength;
  if (bytes[0] != kSync)
    return DecodeResult::BadSync;
  Message decoded{bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]};
  if (checksum(decoded) != bytes[6])
    return DecodeResult::BadChecksum;
  if (decoded.address == 0)
    return DecodeResult::BadAddress;
  *message = decoded;
  return DecodeResult::Ok;
}

bool is_extended(const Message &message)
{
  return (message.command2 & 0x01) != 0;
}

bool is_stop(const Message &message)
{
  return message.command1 == 0 && message.command2 == 0 && message.data1 == 0 && message.data2 == 0;
}

guint data_word(const Message &message)
{
  return (static_cast<guint>(message.data1) << 8) | message.data2;
}

std::optional<guint> answer_position(const Message &message, guint8 answer)
{
  if (message.command1 != 0 || message.command2 != answer)
    return std::nullopt;
  guint position = data_word(message);
  if (position > kMaxPosition)
    return std::nullopt;
  return position;
}

std::string to_hex(const guint8 *bytes, std::size_t length)
{
  std::string text;
  char byte_text[4];
  for (std::size_t i = 0; i < length; i++) {
    g_snprintf(byte_text, sizeof byte_text, "%02X", bytes[i]);
    if (i > 0)
      text += ' ';
    text += byte_text;
  }
  return text;
}

std::string to_hex(const Frame &frame)
{
  return to_hex(frame.data(), frame.size());
}

std::string format_degrees(guint hundredths)
{
  char text[32];
  g_snprintf(text, sizeof text, "%u.%02u", hundredths / 100, hundredths % 100);
  return text;
}

std::string describe(const Message &message)
{
  if (is_stop(message))
    return "stop";
  return is_extended(message) ? describe_extended(message) : describe_standard(message);
}

std::span<const NamedCommand> named_commands()
{
  return kNamedCommands;
}

const NamedCommand *find_named_command(const std::string &name)
{
  for (const NamedCommand &command : kNamedCommands)
    if (name == command.name)
      return &command;
  return nullptr;
}

const char *argument_label(ArgumentKind kind)
{
  switch (kind) {
  case ArgumentKind::None:
    return "";
  case ArgumentKind::PanSpeed:
  case ArgumentKind::TiltSpeed:
    return "SPEED";
  case ArgumentKind::Preset:
    return "PRESET";
  case ArgumentKind::Degrees:
    return "DEGREES";
  }
  return "";
}

std::optional<Message> build_named(guint8 address, const std::string &name, const char *argument, std::string *error)
{
  const NamedCommand *command = find_named_command(name);
  if (command == nullptr) {
    *error = "unknown Pelco-D command \"" + name + "\"";
    return std::nullopt;
  }
  const bool wants_argument = command->argument != ArgumentKind::None;
  if (wants_argument && argument == nullptr) {
    *error = name + " needs " + argument_label(command->argument);
    return std::nullopt;
  }
  if (!wants_argument && argument != nullptr) {
    *error = name + " takes no argument, got \"" + argument + "\"";
    return std::nullopt;
  }

  Message message{address, command->command1, command->command2, 0, 0};
  guint8 speed = 0;
  guint64 preset = 0;
  guint hundredths = 0;
  switch (command->argument) {
  case ArgumentKind::None:
    break;
  case ArgumentKind::PanSpeed:
    if (!parse_speed(argument, true, &speed)) {
      *error = std::string("pan speed \"") + argument + "\" is none of 0 to 0x3F, 0xFF, turbo";
      return std::nullopt;
    }
    message.data1 = speed;
    break;
  case ArgumentKind::TiltSpeed:
    if (!parse_speed(argument, false, &speed)) {
      *error = std::string("tilt speed \"") + argument + "\" is not from 0 to 0x3F";
      return std::nullopt;
    }
    message.data2 = speed;
    break;
  case ArgumentKind::Preset:
    if (!parse_unsigned(argument, 0xFF, &preset)) {
      *error = std::string("preset \"") + argument + "\" is not a number from 0 to 255";
      return std::nullopt;
    }
    message.data2 = static_cast<guint8>(preset);
    break;
  case ArgumentKind::Degrees:
    if (!parse_degrees(argument, &hundredths)) {
      *error = std::string("position \"") + argument + "\" is not from 0 to 359.99 degrees (two decimals at most)";
      return std::nullopt;
    }
    message.data1 = static_cast<guint8>(hundredths >> 8);
    message.data2 = static_cast<guint8>(hundredths & 0xFF);
    break;
  }
  return message;
}

guint8 expected_answer(const Message &message)
{
  for (const QueryAnswer &entry : kQueryAnswers)
    if (message.command1 == 0 && message.command2 == entry.query)
      return entry.answer;
  return 0;
}

bool parse_unsigned(const char *text, guint64 max, guint64 *value)
{
  if (text == nullptr)
    return false;
  guint base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (*text == '\0')
    return false;
  for (const char *c = text; *c != '\0'; c++)
    if (!(base == 16 ? g_ascii_isxdigit(*c) : g_ascii_isdigit(*c)))
      return false;
  return g_ascii_string_to_unsigned(text, base, 0, max, value, nullptr);
}

void StreamDecoder::feed(const guint8 *bytes, std::size_t length, std::vector<Message> *frames,
                         std::vector<Rejected> *rejected)
{
  buffer_.insert(buffer_.end(), bytes, bytes + length);
  auto at = [this](std::size_t offset) { return buffer_.begin() + static_cast<std::ptrdiff_t>(offset); };
  std::size_t start = 0;
  for (;;) {
    std::size_t sync_at = static_cast<std::size_t>(std::find(at(start), buffer_.end(), kSync) - buffer_.begin());
    std::size_t junk_from = std::max(start, rejected_until_);
    if (sync_at > junk_from)
      rejected->push_back({DecodeResult::BadSync, std::vector<guint8>(at(junk_from), at(sync_at))});
    start = sync_at;
    if (buffer_.size() - start < kFrameSize)
      break;
    Message message;
    DecodeResult result = decode(buffer_.data() + start, kFrameSize, &message);
    if (result == DecodeResult::Ok) {
      frames->push_back(message);
      start += kFrameSize;
    } else {
      rejected->push_back({result, std::vector<guint8>(at(start), at(start + kFrameSize))});
      rejected_until_ = start + kFrameSize;
      start += 1;
    }
  }
  buffer_.erase(buffer_.begin(), at(start));
  rejected_until_ = rejected_until_ > start ? rejected_until_ - start : 0;
}

} // namespace pelco_d
