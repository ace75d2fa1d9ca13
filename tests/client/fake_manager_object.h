// A stand-in for the port manager's per-port D-Bus object: it owns
// com.kestu.PTZ.Port.P<N>.Manager on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS, serves /com/kestu/PTZ/Port/P<N>/Manager with the
// interface com.kestu.PTZ.Port.Manager and its writable boolean
// "PtzServerEnabled", and records every write. Its handlers run in a thread
// of its own, so a test may call it synchronously.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gyrant_test {

class FakeManagerObject {
public:
  explicit FakeManagerObject(int port_index);
  ~FakeManagerObject();
  FakeManagerObject(const FakeManagerObject &) = delete;
  FakeManagerObject &operator=(const FakeManagerObject &) = delete;

  const std::string &bus_name() const
  {
    return bus_name_;
  }
  const std::string &object_path() const
  {
    return object_path_;
  }
  // The values written to "PtzServerEnabled", in order.
  std::vector<bool> writes() const;
  bool enabled() const;

private:
  static gboolean on_set_property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *property,
                                  GVariant *value, GError **error, gpointer user_data);
  static GVariant *on_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                   const gchar *property, GError **error, gpointer user_data);

  std::string bus_name_;
  std::string object_path_;
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  GDBusConnection *connection_ = nullptr;
  GDBusNodeInfo *node_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<bool> writes_;
  bool enabled_ = false;
};

} // namespace gyrant_test
