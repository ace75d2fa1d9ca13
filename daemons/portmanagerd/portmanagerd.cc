// ptz-portmanagerd: owns the physical PTZ ports of the camera and serves port
// clients over one Unix stream socket per port-manager index.
//
// How the daemon speaks the protocol. The library's receivers and senders
// read or write one descriptor and wait on it up to several seconds. Handed
// a client socket, one silent client or one that stopped reading would stall
// the single main loop and with it every other client and the port. So the
// daemon never gives them a client socket. Each client's socket is
// non-blocking; its bytes are collected in a bounded input buffer, and each
// message is judged by its 8-byte header (version, type for the connection's
// state, payload length) as soon as the header is in. A complete message is
// taken where it lies in that buffer with the library's framing core
// (ptz-port-framing.h), the same code the library's receivers parse with; a
// data message's payload goes from there to the device queue. Responses and
// data for a client are built by the framing core's builders straight into
// its bounded output queue and sent at once, the rest when the socket is
// writable. So the byte layout of every message is the library's, and no
// call into it ever waits. A client that sends something impossible, half a
// message, or stops reading is disconnected with one log line; a lock it
// held passes to the next waiter.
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
// Signals: SIGTERM and SIGINT stop the daemon (its sockets removed, its
// names released, "stopped" logged); SIGHUP reloads the configuration
// (pmd-daemon.h); SIGUSR1 and SIGUSR2 are ignored with a line, so that no
// signal a service manager sends ends the daemon without its clean stop.
//
//   ptz-portmanagerd [--config FILE] [--verbose] [--trace] [--trace-locks]
//   ptz-portmanagerd --check FILE

#include <gyrant-log.h>
#include <gyrant-sysroot.h>

#include <glib-unix.h>
#include <glib.h>

#include <malloc.h>
#include <signal.h>
#include <syslog.h>

#include <string>

#include "pmd-check.h"
#include "pmd-config.h"
#include "pmd-daemon.h"
#include "pmd-notify.h"
#include "pmd-trace.h"

namespace {

constexpr const char *kHelpHead =
    "The configuration file is " GYRANT_PATH_PORTMANAGERD_CONF " unless --config names\n"
    "another; with GYRANT_SYSROOT set, that folder is put in front of it and of\n"
    "every other fixed path (paths written in the file are used as written). It is\n"
    "a key file of at most 1 MiB: [Daemon] holds defaults for every port, and each\n"
    "group [Port N] (N from 0 to 255) makes index N served at\n" GYRANT_PATH_PORTMANAGER_SOCKET
    "N. Numbers are decimal, or hexadecimal after 0x.\n"
    "For example:\n"
    "\n"
    "  [Daemon]\n"
    "  SocketGroup=ptz\n"
    "  [Port 0]\n"
    "  Kind=serial\n"
    "  SerialIndex=0\n"
    "\n";

constexpr const char *kHelpTail = "\n"
                                  "SIGTERM or SIGINT stops the daemon, SIGHUP reads the configuration again.\n"
                                  "--check FILE lists every problem of FILE and of the serial configuration\n"
                                  "file its serial ports use, and exits 0 when there is none, else 1.\n"
                                  "See ptz-portmanagerd(8) and ptz-portmanagerd.conf(5).";

struct SignalContext {
  GMainLoop *loop;
  PmdDaemon *daemon;
};

void notify_ready(PmdDaemon *daemon)
{
  daemon->when_ready([daemon] { pmd_notify_ready("serving " + daemon->describe()); });
}

gboolean on_stop_signal(gpointer user_data)
{
  g_main_loop_quit(static_cast<SignalContext *>(user_data)->loop);
  return G_SOURCE_CONTINUE;
}

gboolean on_reload_signal(gpointer user_data)
{
  auto *context = static_cast<SignalContext *>(user_data);
  gyrant_log(LOG_INFO, "%s: SIGHUP: reading the configuration again", "ptz-portmanagerd");
  pmd_notify_reloading();
  context->daemon->reload();
  notify_ready(context->daemon);
  return G_SOURCE_CONTINUE;
}

gboolean on_ignored_signal(gpointer user_data)
{
  gyrant_log(LOG_INFO, "%s: %s ignored", "ptz-portmanagerd", static_cast<const char *>(user_data));
  return G_SOURCE_CONTINUE;
}

int run_check(const char *path)
{
  gsize ports = 0;
  if (!pmd_check(path, &ports)) {
    g_printerr("%s: not valid\n", path);
    return 1;
  }
  g_print("%s: valid, %" G_GSIZE_FORMAT " port%s\n", path, ports, ports == 1 ? "" : "s");
  return 0;
}

// What the command line asks for. The option context and its help text
// (several kB) are gone once it is read, not kept for the daemon's life.
struct Options {
  Options() = default;
  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;
  ~Options()
  {
    g_free(config_path);
    g_free(check_path);
  }
  gchar *config_path = nullptr;
  gchar *check_path = nullptr;
  gboolean verbose = FALSE;
  gboolean trace = FALSE;
  gboolean trace_locks = FALSE;
};

// 0 when the daemon goes on, else the exit status.
int parse_options(int *argc, char ***argv, Options *options)
{
  GOptionEntry entries[] = {
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &options->config_path,
       "Configuration file (default: " GYRANT_PATH_PORTMANAGERD_CONF ")", "FILE"},
      {"check", 0, 0, G_OPTION_ARG_FILENAME, &options->check_path, "Check FILE and the serial configuration, then exit",
       "FILE"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &options->verbose, "Log to standard error as well", nullptr},
      {"trace", 't', 0, G_OPTION_ARG_NONE, &options->trace, "Log every byte per client and device, as hex", nullptr},
      {"trace-locks", 0, 0, G_OPTION_ARG_NONE, &options->trace_locks, "Log every lock request, grant and release",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- serve the PTZ ports to port clients");
  g_option_context_add_main_entries(context, entries, nullptr);
  const std::string description = kHelpHead + pmd_config_describe_keys() + kHelpTail;
  g_option_context_set_description(context, description.c_str());
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, argc, argv, &error)) {
    g_printerr("%s\n", error->message);
    return 2;
  }
  if (*argc > 1) {
    g_printerr("unexpected argument: %s\n", (*argv)[1]);
    return 2;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  // One malloc arena for every thread: the threads of the bus connection
  // would each get an arena of their own, whose touched pages stay with the
  // daemon for their few allocations; on the main heap those allocations
  // fill the gaps the main thread leaves. The threads rarely allocate at
  // once, so they seldom wait for each other's lock.
  mallopt(M_ARENA_MAX, 1);

  Options options;
  if (int status = parse_options(&argc, &argv, &options); status != 0)
    return status;
  if (options.check_path != nullptr) {
    // Every problem goes to standard error, as it would to the log at start.
    openlog("ptz-portmanagerd", LOG_PERROR, 0);
    int status = run_check(options.check_path);
    closelog();
    return status;
  }

  openlog("ptz-portmanagerd", LOG_PID | (options.verbose ? LOG_PERROR : 0), 0);
  pmd_trace_set_enabled(options.trace);
  pmd_trace_set_locks_enabled(options.trace_locks);
  // A client that goes away while we write to it is handled where the write
  // fails, not by a signal.
  signal(SIGPIPE, SIG_IGN);

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  if (options.config_path == nullptr)
    options.config_path = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGERD_CONF);
  const gchar *config_path = options.config_path;
  PmdDaemon daemon(config_path);
  SignalContext signals = {loop, &daemon};
  // Installed before the configuration is read and any socket exists, so
  // that no signal of a service manager ends the daemon uncleanly.
  guint sources[] = {
      g_unix_signal_add(SIGTERM, on_stop_signal, &signals),
      g_unix_signal_add(SIGINT, on_stop_signal, &signals),
      g_unix_signal_add(SIGHUP, on_reload_signal, &signals),
      g_unix_signal_add(SIGUSR1, on_ignored_signal, const_cast<char *>("SIGUSR1")),
      g_unix_signal_add(SIGUSR2, on_ignored_signal, const_cast<char *>("SIGUSR2")),
  };

  PmdConfig config;
  int status = 0;
  if (!pmd_config_load(config_path, &config) || !daemon.start(config)) {
    status = 1;
  } else {
    gyrant_log(LOG_INFO, "%s: serving %zu port%s from %s", "ptz-portmanagerd", daemon.size(),
               daemon.size() == 1 ? "" : "s", config_path);
    notify_ready(&daemon);
    g_main_loop_run(loop);
    pmd_notify_stopping();
  }

  daemon.stop();
  for (guint source : sources)
    g_source_remove(source);
  if (status == 0)
    gyrant_log(LOG_INFO, "%s: stopped", "ptz-portmanagerd");
  closelog();
  return status;
}
