// The registered enumerations of the protocol codes, for bindings and for
// GValues. The values are those of the C enumerations.

#include <gyrant-ports/ptz-port-protocol.h>

#include <glib-object.h>

namespace {

GType register_enum(gsize *type_id, const char *name, const GEnumValue *values)
{
  if (g_once_init_enter(type_id)) {
    GType type = g_enum_register_static(g_intern_static_string(name), values);
    g_once_init_leave(type_id, type);
  }
  return *type_id;
}

} // namespace

extern "C" GType ptz_port_message_type_get_type(void)
{
  static gsize type_id = 0;
  static const GEnumValue values[] = {
      {MESSAGE_TYPE_UNDEFINED, "MESSAGE_TYPE_UNDEFINED", "undefined"},
      {MESSAGE_TYPE_SERIAL_DATA, "MESSAGE_TYPE_SERIAL_DATA", "serial-data"},
      {MESSAGE_TYPE_LOCK_REQ, "MESSAGE_TYPE_LOCK_REQ", "lock-req"},
      {MESSAGE_TYPE_LOCK_RESP, "MESSAGE_TYPE_LOCK_RESP", "lock-resp"},
      {MESSAGE_TYPE_CONFIG_REQ, "MESSAGE_TYPE_CONFIG_REQ", "config-req"},
      {MESSAGE_TYPE_CONNECT_REQ, "MESSAGE_TYPE_CONNECT_REQ", "connect-req"},
      {MESSAGE_TYPE_CONNECT_RESP, "MESSAGE_TYPE_CONNECT_RESP", "connect-resp"},
      {MESSAGE_TYPE_LINK_REQ, "MESSAGE_TYPE_LINK_REQ", "link-req"},
      {MESSAGE_TYPE_LINK_RESP, "MESSAGE_TYPE_LINK_RESP", "link-resp"},
      {MESSAGE_TYPE_GAP_TIME, "MESSAGE_TYPE_GAP_TIME", "gap-time"},

      {0, nullptr, nullptr},
  };
  return register_enum(&type_id, "PTZPortMessageType", values);
}

extern "C" GType ptz_port_message_status_get_type(void)
{
  static gsize type_id = 0;
  static const GEnumValue values[] = {
      {MESSAGE_STATUS_OK, "MESSAGE_STATUS_OK", "ok"},
      {MESSAGE_STATUS_FAILED, "MESSAGE_STATUS_FAILED", "failed"},
      {MESSAGE_STATUS_BAD_LENGTH, "MESSAGE_STATUS_BAD_LENGTH", "bad-length"},
      {MESSAGE_STATUS_BAD_CONFIG, "MESSAGE_STATUS_BAD_CONFIG", "bad-config"},
      {MESSAGE_RESULT_BAD_VERSION, "MESSAGE_RESULT_BAD_VERSION", "bad-version"},
      {0, nullptr, nullptr},
  };
  return register_enum(&type_id, "PTZPortMessageStatus", values);
}

extern "C" GType ptz_port_status_get_type(void)
{
  static gsize type_id = 0;
  static const GEnumValue values[] = {
      {PTZ_PORT_STATUS_NONE, "PTZ_PORT_STATUS_NONE", "none"},
      {PTZ_PORT_STATUS_OPEN, "PTZ_PORT_STATUS_OPEN", "open"},
      {PTZ_PORT_STATUS_CLOSED, "PTZ_PORT_STATUS_CLOSED", "closed"},
      {PTZ_PORT_STATUS_FAILED, "PTZ_PORT_STATUS_FAILED", "failed"},
      {PTZ_PORT_STATUS_BAD_LENGTH, "PTZ_PORT_STATUS_BAD_LENGTH", "bad-length"},
      {PTZ_PORT_STATUS_BAD_CONFIG, "PTZ_PORT_STATUS_BAD_CONFIG", "bad-config"},
      {0, nullptr, nullptr},
  };
  return register_enum(&type_id, "PTZPortStatus", values);
}
