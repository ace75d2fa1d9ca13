// The 8-byte message header of the port-manager protocol, the version check
// and the two conversions between message status and port status.

#include <gyrant-ports/ptz-port-protocol.h>

#include "gyrant-log.h"
#include "ptz-port-framing.h"
#include "ptz-port-protocol-private.h"

#include <cstddef>
#include <cstring>

// The header is read and written as it lies in memory.
static_assert(sizeof(PTZPortMessageHeader) == PTZ_PORT_MESSAGE_HEADER_SIZE);
static_assert(offsetof(PTZPortMessageHeader, type) == 3);
static_assert(offsetof(PTZPortMessageHeader, length) == 4);
static_assert(offsetof(PTZPortMessageHeader, status) == 6);
static_assert(offsetof(PTZPortMessageHeader, lock_type) == 7);

namespace {

struct StatusPair {
  guint message_status;
  guint port_status;
};

// Message statuses 4 and 5 belong to the port manager; the port only needs
// to tell them apart, as port statuses 6 and 7.
constexpr StatusPair status_pairs[] = {
    {MESSAGE_STATUS_OK, PTZ_PORT_STATUS_OPEN},
    {MESSAGE_STATUS_FAILED, PTZ_PORT_STATUS_FAILED},
    {MESSAGE_STATUS_BAD_LENGTH, PTZ_PORT_STATUS_BAD_LENGTH},
    {MESSAGE_STATUS_BAD_CONFIG, PTZ_PORT_STATUS_BAD_CONFIG},
    {4, 6},
    {5, 7},
};

} // namespace

extern "C" void init_message(PTZPortMessageHeader *header)
{
  std::memset(header, 0, sizeof(*header));
  header->version_major = PTZ_PORT_PROTOCOL_VERSION_MAJOR;
  header->version_minor = PTZ_PORT_PROTOCOL_VERSION_MINOR;
  header->version_patch = PTZ_PORT_PROTOCOL_VERSION_PATCH;
}

extern "C" void set_message_type(gint type, PTZPortMessageHeader *header)
{
  header->type = static_cast<guint8>(type);
}

extern "C" void set_message_length(gint length, PTZPortMessageHeader *header)
{
  header->length[0] = static_cast<guint8>(length >> 8);
  header->length[1] = static_cast<guint8>(length);
}

extern "C" void set_message_status(gint status, PTZPortMessageHeader *header)
{
  header->status = static_cast<guint8>(status);
}

extern "C" void set_message_lock_type(gint lock_type, PTZPortMessageHeader *header)
{
  header->lock_type = static_cast<guint8>(lock_type);
}

extern "C" guint get_message_type(const PTZPortMessageHeader *header)
{
  return header->type;
}

extern "C" guint get_message_length(const PTZPortMessageHeader *header)
{
  return (guint{header->length[0]} << 8) | guint{header->length[1]};
}

extern "C" guint get_message_status(const PTZPortMessageHeader *header)
{
  return header->status;
}

extern "C" guint get_message_lock_type(const PTZPortMessageHeader *header)
{
  return header->lock_type;
}

bool gyrant_protocol::check_version(const HeaderView &view)
{
  if (view.version_ok)
    return true;
  gyrant_log(LOG_ERR, "%s failed, got %d.%d.%d, expected %d.%d.%d", "check_message_version", view.version_major,
             view.version_minor, view.version_patch, PTZ_PORT_PROTOCOL_VERSION_MAJOR, PTZ_PORT_PROTOCOL_VERSION_MINOR,
             PTZ_PORT_PROTOCOL_VERSION_PATCH);
  return false;
}

extern "C" gboolean check_message_version(const PTZPortMessageHeader *header)
{
  return gyrant_protocol::check_version(
      gyrant_protocol::parse_header(reinterpret_cast<const guint8 *>(header), sizeof(*header)));
}

extern "C" guint ptz_port_protocol_message_status_to_port_status(guint message_status)
{
  for (const auto &pair : status_pairs)
    if (pair.message_status == message_status)
      return pair.port_status;

  gyrant_log(LOG_ERR, "%s:Unknown message_status = %d", "ptz_port_protocol_message_status_to_port_status",
             static_cast<gint>(message_status));
  return PTZ_PORT_STATUS_FAILED;
}

extern "C" guint ptz_port_protocol_port_status_to_message_status(guint port_status)
{
  for (const auto &pair : status_pairs)
    if (pair.port_status == port_status)
      return pair.message_status;

  gyrant_log(LOG_ERR, "%s: Unknown port_status = %d", "ptz_port_protocol_port_status_to_message_status",
             static_cast<gint>(port_status));
  return MESSAGE_STATUS_FAILED;
}
