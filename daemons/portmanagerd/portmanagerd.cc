// ptz-portmanagerd: owns the physical PTZ ports of the camera and serves port
// clients over one Unix stream socket per port-manager index.
//
// How the daemon uses the protocol library. The library's receivers
// (get_connect_req, get_config_req, get_generic_req) and senders
// (send_connect_resp, send_lock_resp, send_serial_data) read or write one
// descriptor and wait on it up to several seconds. Handed a client socket,
// one silent client or one that stopped reading would stall the single main
// loop and with it every other client and the port. So the daemon never
// gives them a client socket. Each client's socket is non-blocking; its bytes
// are collected in a bounded input buffer, and each message is judged by its
// 8-byte header (version, type for the connection's state, payload length)
// as soon as the header is in. Only a complete message is passed on: it is
// written into a private socket pair and the library's receiver reads it
// from the other end, where every byte is already waiting (pmd-codec.h).
// Responses and data go the other way: the library's sender writes into the
// pair, the daemon collects the bytes into the client's bounded output queue
// and sends them when the socket is writable. So the byte layout of every
// message is the library's, and no call into it ever waits. A client that
// sends something impossible, half a message, or stops reading is
// disconnected with one log line; a lock it held passes to the next waiter.
//
// The owned port of each index is a PTZPort driven through PTZPortClass
// (config, open, read, write, lock, unlock, close) with time-outs of 0, so
// each call makes one attempt; the daemon watches the port's descriptor and
// queues what could not be written yet. Gap times and the lock lease are
// timers, never sleeps. The kinds and what each needs (keys, factory, what
// the loop watches) are one table (pmd-kinds.h); a kind whose open may wait
// on a peer is opened on a thread of its own and the loop leaves that port
// alone until the open has returned (pmd-device.h).
//
//   ptz-portmanagerd [--config FILE] [--verbose] [--trace] [--trace-locks]

#include <gyrant-log.h>
#include <gyrant-sysroot.h>

#include <glib-unix.h>
#include <glib.h>

#include <signal.h>
#include <syslog.h>

#include <memory>
#include <vector>

#include "pmd-codec.h"
#include "pmd-config.h"
#include "pmd-dbus.h"
#include "pmd-server.h"
#include "pmd-trace.h"

namespace {

gboolean on_stop_signal(gpointer user_data)
{
  g_main_loop_quit(static_cast<GMainLoop *>(user_data));
  return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char **argv)
{
  g_autofree gchar *config_path = nullptr;
  gboolean verbose = FALSE;
  gboolean trace = FALSE;
  gboolean trace_locks = FALSE;
  GOptionEntry entries[] = {
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &config_path, "Configuration file", "FILE"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose, "Log to standard error as well", nullptr},
      {"trace", 't', 0, G_OPTION_ARG_NONE, &trace, "Log every byte per client and device, as hex", nullptr},
      {"trace-locks", 0, 0, G_OPTION_ARG_NONE, &trace_locks, "Log every lock request, grant and release", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- serve the PTZ ports to port clients");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("%s\n", error->message);
    return 2;
  }

  openlog("ptz-portmanagerd", LOG_PID | (verbose ? LOG_PERROR : 0), 0);
  pmd_trace_set_enabled(trace);
  pmd_trace_set_locks_enabled(trace_locks);
  // A client that goes away while we write to it is handled where the write
  // fails, not by a signal.
  signal(SIGPIPE, SIG_IGN);

  if (config_path == nullptr)
    config_path = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGERD_CONF);
  PmdConfig config;
  if (!pmd_config_load(config_path, &config))
    return 1;

  PmdCodec codec;
  if (!codec.open())
    return 1;

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  // Installed before any socket exists, so a stop request never leaves one.
  guint term_source = g_unix_signal_add(SIGTERM, on_stop_signal, loop);
  guint int_source = g_unix_signal_add(SIGINT, on_stop_signal, loop);
  std::vector<std::unique_ptr<PmdServer>> servers;
  for (const PmdPortSettings &settings : config.ports) {
    auto server = std::make_unique<PmdServer>(settings, &codec);
    if (!server->start())
      return 1;
    servers.push_back(std::move(server));
  }

  PmdBus bus;
  if (bus.connect())
    for (auto &server : servers)
      bus.publish(server.get());

  gyrant_log(LOG_INFO, "%s: serving %zu port%s from %s", "ptz-portmanagerd", servers.size(),
             servers.size() == 1 ? "" : "s", config_path);
  g_main_loop_run(loop);

  g_source_remove(term_source);
  g_source_remove(int_source);
  bus.unpublish_all();
  servers.clear();
  gyrant_log(LOG_INFO, "%s: stopped", "ptz-portmanagerd");
  closelog();
  return 0;
}
