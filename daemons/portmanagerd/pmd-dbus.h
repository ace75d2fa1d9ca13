// The per-index D-Bus object of the port manager on the system bus:
// name com.kestu.PTZ.Port.P<N>.Manager, object /com/kestu/PTZ/Port/P<N>/Manager,
// interface com.kestu.PTZ.Port.Manager with the boolean "PtzServerEnabled".
// The names are the port client's (gyrant-ports/ptz-port-client.h), which
// writes that property: one place for both ends.
#pragma once

#include <gio/gio.h>
#include <gyrant-ports/ptz-port-client.h>

#include <functional>
#include <memory>
#include <vector>

#include "pmd-server.h"

class PmdBus {
public:
  PmdBus() = default;
  ~PmdBus();
  PmdBus(const PmdBus &) = delete;
  PmdBus &operator=(const PmdBus &) = delete;

  // Connects to the system bus; FALSE (logged) when it cannot be reached.
  gboolean connect();

  // Registers the server's object and asks for its name.
  gboolean publish(PmdServer *server);

  // Releases every name and object and waits until the bus has seen it.
  void unpublish_all();
  // The same for one index's name and object.
  void unpublish(gint index);
  // The index's object now answers for server (the index was restarted by
  // a reload); the name stays owned throughout.
  void retarget(gint index, PmdServer *server);

  // TRUE once the bus has answered every name request made so far (owned or
  // refused); always TRUE without a bus.
  bool names_settled() const
  {
    return pending_names_ == 0;
  }
  // Called each time the last outstanding name request is answered.
  void set_settled_handler(std::function<void()> handler)
  {
    on_settled_ = std::move(handler);
  }

private:
  struct Entry {
    PmdBus *bus = nullptr;
    PmdServer *server = nullptr;
    gint index = -1;
    gchar *name = nullptr;
    gchar *path = nullptr;
    guint registration = 0;
    guint owner = 0;
    bool answered = false; // the bus has said whether we own the name
  };

  static void on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
                             GDBusMethodInvocation *invocation, gpointer);
  static GVariant *on_get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                   const gchar *property, GError **error, gpointer user_data);
  static gboolean on_set_property(GDBusConnection *, const gchar *sender, const gchar *, const gchar *,
                                  const gchar *property, GVariant *value, GError **error, gpointer user_data);
  static void on_name_acquired(GDBusConnection *, const gchar *name, gpointer user_data);
  static void on_name_lost(GDBusConnection *, const gchar *name, gpointer user_data);
  void emit_changed(Entry *entry);
  void name_answered(Entry *entry);
  void release(Entry *entry);

  GDBusConnection *connection_ = nullptr;
  GDBusNodeInfo *node_ = nullptr;
  std::vector<std::unique_ptr<Entry>> entries_;
  gsize pending_names_ = 0;
  std::function<void()> on_settled_;
};
