// The port base class and the dummy port.

#include <gyrant-ports/ptz-port.h>

#include <cstddef>

#include "ptz-port-config-private.h"

// Hosts and port kinds share these layouts; they must never move.
static_assert(offsetof(PTZPort, locked) == sizeof(GObject));
static_assert(offsetof(PTZPort, fd) == offsetof(PTZPort, locked) + 4);
static_assert(offsetof(PTZPort, reserved) == offsetof(PTZPort, fd) + 4);
static_assert(offsetof(PTZPort, lock_type) == offsetof(PTZPort, reserved) + 4);
static_assert(offsetof(PTZPort, reserved_flag) == offsetof(PTZPort, lock_type) + 4);
static_assert(offsetof(PTZPort, param_group) == offsetof(PTZPort, reserved_flag) + 4 + (sizeof(void *) - 4));
static_assert(offsetof(PTZPort, open_callback) == offsetof(PTZPort, param_group) + sizeof(void *));
static_assert(offsetof(PTZPort, open_callback_data) == offsetof(PTZPort, open_callback) + sizeof(void *));
static_assert(offsetof(PTZPort, close_callback) == offsetof(PTZPort, open_callback_data) + sizeof(void *));
static_assert(offsetof(PTZPort, close_callback_data) == offsetof(PTZPort, close_callback) + sizeof(void *));
static_assert(offsetof(PTZPort, port_status) == offsetof(PTZPort, close_callback_data) + sizeof(void *));

#define SLOT_OFFSET(n) (sizeof(GObjectClass) + ((n)-1) * sizeof(void *))
static_assert(offsetof(PTZPortClass, open) == SLOT_OFFSET(1));
static_assert(offsetof(PTZPortClass, close) == SLOT_OFFSET(2));
static_assert(offsetof(PTZPortClass, read) == SLOT_OFFSET(3));
static_assert(offsetof(PTZPortClass, write) == SLOT_OFFSET(4));
static_assert(offsetof(PTZPortClass, lock) == SLOT_OFFSET(5));
static_assert(offsetof(PTZPortClass, unlock) == SLOT_OFFSET(6));
static_assert(offsetof(PTZPortClass, get_lock_type) == SLOT_OFFSET(7));
static_assert(offsetof(PTZPortClass, send_gap_time) == SLOT_OFFSET(8));
static_assert(offsetof(PTZPortClass, config) == SLOT_OFFSET(9));
static_assert(offsetof(PTZPortClass, set_port_status) == SLOT_OFFSET(10));
static_assert(offsetof(PTZPortClass, get_port_status) == SLOT_OFFSET(11));
static_assert(offsetof(PTZPortClass, set_open_callback) == SLOT_OFFSET(12));
static_assert(offsetof(PTZPortClass, set_close_callback) == SLOT_OFFSET(13));
static_assert(offsetof(PTZPortClass, spare_slot_14) == SLOT_OFFSET(14));
static_assert(offsetof(PTZPortClass, clear_open_callback) == SLOT_OFFSET(15));
static_assert(offsetof(PTZPortClass, clear_close_callback) == SLOT_OFFSET(16));
static_assert(offsetof(PTZPortClass, spare_slot_17) == SLOT_OFFSET(17));
static_assert(offsetof(PTZPortClass, notify_opened) == SLOT_OFFSET(18));
static_assert(offsetof(PTZPortClass, notify_closed) == SLOT_OFFSET(19));
static_assert(offsetof(PTZPortClass, spare_slot_20) == SLOT_OFFSET(20));
static_assert(sizeof(PTZPortClass) == SLOT_OFFSET(21));
#undef SLOT_OFFSET

// ------------------------------------------------------------------------
// PTZPort

namespace {

GObjectClass *port_parent_class = nullptr;

gboolean port_lock(PTZPort *port, guint lock_type, guint8 *, guint, guint *)
{
  port->locked = TRUE;
  port->lock_type = lock_type;
  return TRUE;
}

void port_unlock(PTZPort *port)
{
  port->locked = FALSE;
}

guint port_get_lock_type(PTZPort *port)
{
  return port->lock_type;
}

gboolean port_send_gap_time(PTZPort *, guint)
{
  return TRUE;
}

void port_config(PTZPort *, PTZPortConfig *) {}

void port_set_port_status(PTZPort *port, guint status)
{
  port->port_status = status;
}

guint port_get_port_status(PTZPort *port)
{
  return port->port_status;
}

void port_set_open_callback(PTZPort *port, PTZPortCallback callback, gpointer user_data)
{
  port->open_callback = callback;
  port->open_callback_data = user_data;
}

void port_set_close_callback(PTZPort *port, PTZPortCallback callback, gpointer user_data)
{
  port->close_callback = callback;
  port->close_callback_data = user_data;
}

void port_clear_open_callback(PTZPort *port)
{
  port->open_callback = nullptr;
  port->open_callback_data = nullptr;
}

void port_clear_close_callback(PTZPort *port)
{
  port->close_callback = nullptr;
  port->close_callback_data = nullptr;
}

void port_notify_opened(PTZPort *port)
{
  if (port->open_callback != nullptr)
    port->open_callback(port, port->open_callback_data);
}

void port_notify_closed(PTZPort *port)
{
  if (port->close_callback != nullptr)
    port->close_callback(port, port->close_callback_data);
}

void port_finalize(GObject *object)
{
  PTZPort *port = PTZ_PORT(object);
  g_clear_pointer(&port->param_group, g_free);
  port_parent_class->finalize(object);
}

void port_class_init(gpointer klass, gpointer)
{
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *port_class = static_cast<PTZPortClass *>(klass);

  port_parent_class = static_cast<GObjectClass *>(g_type_class_peek_parent(klass));
  object_class->finalize = port_finalize;

  port_class->lock = port_lock;
  port_class->unlock = port_unlock;
  port_class->get_lock_type = port_get_lock_type;
  port_class->send_gap_time = port_send_gap_time;
  port_class->config = port_config;
  port_class->set_port_status = port_set_port_status;
  port_class->get_port_status = port_get_port_status;
  port_class->set_open_callback = port_set_open_callback;
  port_class->set_close_callback = port_set_close_callback;
  port_class->clear_open_callback = port_clear_open_callback;
  port_class->clear_close_callback = port_clear_close_callback;
  port_class->notify_opened = port_notify_opened;
  port_class->notify_closed = port_notify_closed;
}

void port_instance_init(GTypeInstance *instance, gpointer)
{
  PTZPort *port = reinterpret_cast<PTZPort *>(instance);
  port->fd = -1;
  port->reserved_flag = 1;
  port->param_group = nullptr;
  port->open_callback = nullptr;
  port->open_callback_data = nullptr;
  port->close_callback = nullptr;
  port->close_callback_data = nullptr;
  port->port_status = 0;
}

} // namespace

extern "C" GType ptz_port_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type =
        g_type_register_static_simple(G_TYPE_OBJECT, g_intern_static_string("PTZPort"), sizeof(PTZPortClass),
                                      port_class_init, sizeof(PTZPort), port_instance_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

// ------------------------------------------------------------------------
// The functions of the operations

namespace {

// A slot the port's kind leaves empty: one critical naming the kind and the
// operation, then the operation's failure value.
void report_empty_slot(const char *function, PTZPort *port, const char *operation)
{
  g_critical("%s: %s has no %s operation", function, G_OBJECT_TYPE_NAME(port), operation);
}

// Beside the instance, not in it (hosts share the instance layout): the
// destroy notify of each registered callback's data, and the port's own copy
// of the last record handed to config.
GQuark open_callback_quark()
{
  static GQuark quark = g_quark_from_static_string("gyrant-ports-open-callback");
  return quark;
}

GQuark close_callback_quark()
{
  static GQuark quark = g_quark_from_static_string("gyrant-ports-close-callback");
  return quark;
}

GQuark config_quark()
{
  static GQuark quark = g_quark_from_static_string("gyrant-ports-config");
  return quark;
}

struct CallbackData {
  gpointer user_data;
  GDestroyNotify destroy;
};

void callback_data_free(gpointer data)
{
  auto *callback_data = static_cast<CallbackData *>(data);
  if (callback_data->destroy != nullptr)
    callback_data->destroy(callback_data->user_data);
  g_free(callback_data);
}

void keep_callback_data(PTZPort *port, GQuark quark, gpointer user_data, GDestroyNotify destroy)
{
  CallbackData *callback_data = nullptr;
  if (destroy != nullptr) {
    callback_data = g_new0(CallbackData, 1);
    callback_data->user_data = user_data;
    callback_data->destroy = destroy;
  }
  // Replacing runs the destroy notify of the data registered before.
  g_object_set_qdata_full(G_OBJECT(port), quark, callback_data,
                          callback_data != nullptr ? callback_data_free : nullptr);
}

using SetCallbackSlot = void (*)(PTZPort *, PTZPortCallback, gpointer);
using ClearCallbackSlot = void (*)(PTZPort *);

void set_callback(const char *function, PTZPort *port, SetCallbackSlot slot, const char *operation, GQuark quark,
                  PTZPortCallback callback, gpointer user_data, GDestroyNotify destroy)
{
  if (slot == nullptr) {
    report_empty_slot(function, port, operation);
    if (destroy != nullptr)
      destroy(user_data);
    return;
  }
  slot(port, callback, user_data);
  keep_callback_data(port, quark, user_data, destroy);
}

void clear_callback(const char *function, PTZPort *port, ClearCallbackSlot slot, const char *operation, GQuark quark)
{
  if (slot == nullptr) {
    report_empty_slot(function, port, operation);
    return;
  }
  slot(port);
  g_object_set_qdata(G_OBJECT(port), quark, nullptr);
}

} // namespace

extern "C" gint ptz_port_open(PTZPort *port)
{
  g_return_val_if_fail(PTZ_IS_PORT(port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->open == nullptr) {
    report_empty_slot(G_STRFUNC, port, "open");
    return -1;
  }
  return klass->open(port);
}

extern "C" gint ptz_port_close(PTZPort *port)
{
  g_return_val_if_fail(PTZ_IS_PORT(port), -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->close == nullptr) {
    report_empty_slot(G_STRFUNC, port, "close");
    return -1;
  }
  return klass->close(port);
}

extern "C" gint ptz_port_write(PTZPort *port, const guint8 *buffer, guint length, gint timeout_ms)
{
  g_return_val_if_fail(PTZ_IS_PORT(port), -1);
  g_return_val_if_fail(buffer != NULL || length == 0, -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->write == nullptr) {
    report_empty_slot(G_STRFUNC, port, "write");
    return -1;
  }
  return klass->write(port, buffer, length, nullptr, timeout_ms);
}

extern "C" gint ptz_port_read(PTZPort *port, guint8 *buffer, guint length, gint timeout_ms)
{
  g_return_val_if_fail(PTZ_IS_PORT(port), -1);
  g_return_val_if_fail(buffer != NULL || length == 0, -1);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->read == nullptr) {
    report_empty_slot(G_STRFUNC, port, "read");
    return -1;
  }
  return klass->read(port, buffer, length, nullptr, timeout_ms);
}

extern "C" GBytes *ptz_port_read_bytes(PTZPort *port, guint length, gint timeout_ms)
{
  g_return_val_if_fail(PTZ_IS_PORT(port), nullptr);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->read == nullptr) {
    report_empty_slot(G_STRFUNC, port, "read");
    return nullptr;
  }
  // Zero-filled: a kind may report bytes it did not place (the dummy does).
  auto *buffer = static_cast<guint8 *>(g_malloc0(length > 0 ? length : 1));
  const gint count = klass->read(port, buffer, length, nullptr, timeout_ms);
  if (count < 0) {
    g_free(buffer);
    return nullptr;
  }
  const gsize taken = MIN(static_cast<gsize>(count), static_cast<gsize>(length));
  return g_bytes_new_take(g_realloc(buffer, taken > 0 ? taken : 1), taken);
}

extern "C" gboolean ptz_port_lock(PTZPort *port, guint lock_type, guint early_size, GBytes **early_data)
{
  if (early_data != nullptr)
    *early_data = nullptr;
  g_return_val_if_fail(PTZ_IS_PORT(port), FALSE);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->lock == nullptr) {
    report_empty_slot(G_STRFUNC, port, "lock");
    return FALSE;
  }
  g_autofree guint8 *data = early_size > 0 ? static_cast<guint8 *>(g_malloc0(early_size)) : nullptr;
  guint received_length = 0;
  const gboolean locked = klass->lock(port, lock_type, data, early_size, &received_length);
  if (locked && early_data != nullptr)
    *early_data = g_bytes_new(data, MIN(received_length, early_size));
  return locked;
}

extern "C" void ptz_port_unlock(PTZPort *port)
{
  g_return_if_fail(PTZ_IS_PORT(port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->unlock == nullptr) {
    report_empty_slot(G_STRFUNC, port, "unlock");
    return;
  }
  klass->unlock(port);
}

extern "C" guint ptz_port_get_lock_type(PTZPort *port)
{
  g_return_val_if_fail(PTZ_IS_PORT(port), 0);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->get_lock_type == nullptr) {
    report_empty_slot(G_STRFUNC, port, "get_lock_type");
    return 0;
  }
  return klass->get_lock_type(port);
}

extern "C" gboolean ptz_port_send_gap_time(PTZPort *port, guint gap_time)
{
  g_return_val_if_fail(PTZ_IS_PORT(port), FALSE);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->send_gap_time == nullptr) {
    report_empty_slot(G_STRFUNC, port, "send_gap_time");
    return FALSE;
  }
  return klass->send_gap_time(port, gap_time);
}

extern "C" void ptz_port_config(PTZPort *port, PTZPortConfig *config)
{
  g_return_if_fail(PTZ_IS_PORT(port));
  g_return_if_fail(config != NULL);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->config == nullptr) {
    report_empty_slot(G_STRFUNC, port, "config");
    return;
  }
  // Some kinds keep the record itself (the port client, until its close): they
  // get the port's own copy, which lives until the next config or finalize,
  // so the caller may free its record at once. A type outside the family has
  // no known size; it goes to the kind as it is, which refuses it.
  if (ptz_port_config_type_of(config) > PTZ_PORT_CONFIG_TYPE_I2C) {
    klass->config(port, config);
    return;
  }
  auto *own = static_cast<PTZPortConfig *>(g_boxed_copy(PTZ_TYPE_PORT_CONFIG, config));
  klass->config(port, own);
  // Set after the call: the record handed before stays valid while the kind
  // still holds it, up to here.
  g_object_set_qdata_full(G_OBJECT(port), config_quark(), own,
                          [](gpointer record) { g_boxed_free(PTZ_TYPE_PORT_CONFIG, record); });
}

extern "C" void ptz_port_set_port_status(PTZPort *port, guint status)
{
  g_return_if_fail(PTZ_IS_PORT(port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->set_port_status == nullptr) {
    report_empty_slot(G_STRFUNC, port, "set_port_status");
    return;
  }
  klass->set_port_status(port, status);
}

extern "C" guint ptz_port_get_port_status(PTZPort *port)
{
  g_return_val_if_fail(PTZ_IS_PORT(port), 0);
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->get_port_status == nullptr) {
    report_empty_slot(G_STRFUNC, port, "get_port_status");
    return 0;
  }
  return klass->get_port_status(port);
}

extern "C" void ptz_port_set_open_callback(PTZPort *port, PTZPortCallback callback, gpointer user_data,
                                           GDestroyNotify destroy)
{
  g_return_if_fail(PTZ_IS_PORT(port));
  set_callback(G_STRFUNC, port, PTZ_PORT_GET_CLASS(port)->set_open_callback, "set_open_callback", open_callback_quark(),
               callback, user_data, destroy);
}

extern "C" void ptz_port_set_close_callback(PTZPort *port, PTZPortCallback callback, gpointer user_data,
                                            GDestroyNotify destroy)
{
  g_return_if_fail(PTZ_IS_PORT(port));
  set_callback(G_STRFUNC, port, PTZ_PORT_GET_CLASS(port)->set_close_callback, "set_close_callback",
               close_callback_quark(), callback, user_data, destroy);
}

extern "C" void ptz_port_clear_open_callback(PTZPort *port)
{
  g_return_if_fail(PTZ_IS_PORT(port));
  clear_callback(G_STRFUNC, port, PTZ_PORT_GET_CLASS(port)->clear_open_callback, "clear_open_callback",
                 open_callback_quark());
}

extern "C" void ptz_port_clear_close_callback(PTZPort *port)
{
  g_return_if_fail(PTZ_IS_PORT(port));
  clear_callback(G_STRFUNC, port, PTZ_PORT_GET_CLASS(port)->clear_close_callback, "clear_close_callback",
                 close_callback_quark());
}

extern "C" void ptz_port_notify_opened(PTZPort *port)
{
  g_return_if_fail(PTZ_IS_PORT(port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->notify_opened == nullptr) {
    report_empty_slot(G_STRFUNC, port, "notify_opened");
    return;
  }
  klass->notify_opened(port);
}

extern "C" void ptz_port_notify_closed(PTZPort *port)
{
  g_return_if_fail(PTZ_IS_PORT(port));
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  if (klass->notify_closed == nullptr) {
    report_empty_slot(G_STRFUNC, port, "notify_closed");
    return;
  }
  klass->notify_closed(port);
}

// ------------------------------------------------------------------------
// PTZPortDummy

namespace {

gint dummy_open(PTZPort *)
{
  return 1;
}

gint dummy_close(PTZPort *)
{
  return 0;
}

gint dummy_read(PTZPort *, guint8 *, guint length, gpointer, gint)
{
  return static_cast<gint>(length);
}

gint dummy_write(PTZPort *, const guint8 *, guint length, gpointer, gint)
{
  return static_cast<gint>(length);
}

void dummy_class_init(gpointer klass, gpointer)
{
  auto *port_class = static_cast<PTZPortClass *>(klass);
  port_class->open = dummy_open;
  port_class->close = dummy_close;
  port_class->read = dummy_read;
  port_class->write = dummy_write;
}

void dummy_instance_init(GTypeInstance *, gpointer) {}

} // namespace

extern "C" GType ptz_port_dummy_get_type(void)
{
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    GType type = g_type_register_static_simple(ptz_port_get_type(), g_intern_static_string("PTZPortDummy"),
                                               sizeof(PTZPortDummyClass), dummy_class_init, sizeof(PTZPortDummy),
                                               dummy_instance_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

extern "C" PTZPort *ptz_port_dummy_new(void)
{
  return PTZ_PORT(g_object_new(PTZ_TYPE_PORT_DUMMY, nullptr));
}
