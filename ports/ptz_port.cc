// The port base class and the dummy port.

#include <gyrant-ports/ptz-port.h>

#include <cstddef>

// Hosts and port kinds share these layouts; they must never move.
static_assert(offsetof(PTZPort, locked) == sizeof(GObject));
static_assert(offsetof(PTZPort, fd) == offsetof(PTZPort, locked) + 4);
static_assert(offsetof(PTZPort, reserved) == offsetof(PTZPort, fd) + 4);
static_assert(offsetof(PTZPort, lock_type) == offsetof(PTZPort, reserved) + 4);
static_assert(offsetof(PTZPort, reserved_flag) == offsetof(PTZPort, lock_type) + 4);
// The four-byte gap exists where pointers are eight bytes. There sizeof(GObject) is 24, so
// reserved_flag sits at 40 and ends at 44, and param_group is padded up to 48. With four-byte
// pointers the extra term is zero.
static_assert(offsetof(PTZPort, param_group) == offsetof(PTZPort, reserved_flag) + 4 + (sizeof(void *) - 4));
static_assert(offsetof(PTZPort, open_callback) == offsetof(PTZPort, param_group) + sizeof(void *));
static_assert(offsetof(PTZPort, open_callback_data) == offsetof(PTZPort, open_callback) + sizeof(void *));
static_assert(offsetof(PTZPort, close_callback) == offsetof(PTZPort, open_callback_data) + sizeof(void *));
static_assert(offsetof(PTZPort, close_callback_data) == offsetof(PTZPort, close_callback) + sizeof(void *));
static_assert(offsetof(PTZPort, port_status) == offsetof(PTZPort, close_callback_data) + sizeof(void *));

// Slots count from 1, straight after GObjectClass. Slot 4, write, therefore lies three pointers
// past the end of GObjectClass.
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
// Spare slots hold their place in the table. Removing one would shift each later slot and make
// callers built against this layout jump to the wrong function.
static_assert(offsetof(PTZPortClass, spare_slot_14) == SLOT_OFFSET(14));
static_assert(offsetof(PTZPortClass, clear_open_callback) == SLOT_OFFSET(15));
static_assert(offsetof(PTZPortClass, clear_close_callback) == SLOT_OFFSET(16));
static_assert(offsetof(PTZPortClass, spare_slot_17) == SLOT_OFFSET(17));
static_assert(offsetof(PTZPortClass, notify_opened) == SLOT_OFFSET(18));
static_assert(offsetof(PTZPortClass, notify_closed) == SLOT_OFFSET(19));
static_assert(offsetof(PTZPortClass, spare_slot_20) == SLOT_OFFSET(20));
// Slot 21 does not exist; its offset is the end of slot 20, so this fails if anything is appended
// to the class.
static_assert(sizeof(PTZPortClass) == SLOT_OFFSET(21));
#undef SLOT_OFFSET

// ------------------------------------------------------------------------
// PTZPort

namespace {

// Set once in port_class_init and needed by port_finalize to chain up.
GObjectClass *port_parent_class = nullptr;

// The base lock is pure bookkeeping. It grants every request, even on a port that is already
// locked, and the newest lock type replaces the old one. The data buffer and the received length
// are left untouched.
gboolean port_lock(PTZPort *port, guint lock_type, guint8 *, guint, guint *)
{
  port->locked = TRUE;
  port->lock_type = lock_type;
  return TRUE;
}

// lock_type keeps its value, so get_lock_type still reports the last granted type after an unlock.
void port_unlock(PTZPort *port)
{
  port->locked = FALSE;
}

guint port_get_lock_type(PTZPort *port)
{
  return port->lock_type;
}

// There is no line to pause here, so the request counts as done.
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

// A port holds one open callback at a time, and a second call replaces both the function and its
// data. The data is borrowed: nothing here frees it, so it must outlive the registration.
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

// Function and data go together, so a stale data pointer is not left behind for a later callback.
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

// Runs the callback synchronously in the caller's thread. A port type has to call this itself once
// its connection is up, as the coax port does at the end of a successful open.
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

// param_group is released with g_free, so whoever sets it must hand over memory from the GLib
// allocator. The parent's finalize comes last because it tears down the GObject part that this
// code still stands on.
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

  // The open, close, read and write slots get no default and stay null on the base type. A derived
  // type must fill them before anyone calls through them.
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
  // Zero is a valid descriptor, so -1 marks a port without one. The fields not named here, locked
  // and lock_type among them, start at zero because GObject clears new instances.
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
  // The first thread in registers the type while others wait for g_once_init_leave. The guard
  // works because a registered type id is never zero.
  if (g_once_init_enter(&type_id)) {
    GType type =
        g_type_register_static_simple(G_TYPE_OBJECT, g_intern_static_string("PTZPort"), sizeof(PTZPortClass),
                                      port_class_init, sizeof(PTZPort), port_instance_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

// ------------------------------------------------------------------------
// PTZPortDummy

namespace {

// Success is reported without a descriptor: fd keeps its initial -1, so code that tests fd still
// sees no connection.
gint dummy_open(PTZPort *)
{
  return 1;
}

gint dummy_close(PTZPort *)
{
  return 0;
}

// Claims the full length although the buffer is not written, so the caller finds its own old bytes
// there.
gint dummy_read(PTZPort *, guint8 *, guint length, gpointer, gint)
{
  return static_cast<gint>(length);
}

gint dummy_write(PTZPort *, const guint8 *, guint length, gpointer, gint)
{
  return static_cast<gint>(length);
}

// GObject copies the parent class into this one before the call, so locking, status and callbacks
// keep the base behaviour and four slots are enough.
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

// The caller owns the one reference returned and gives it up with g_object_unref.
extern "C" PTZPort *ptz_port_dummy_new(void)
{
  return PTZ_PORT(g_object_new(PTZ_TYPE_PORT_DUMMY, nullptr));
}
