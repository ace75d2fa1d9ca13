// One port-manager index: its listening socket, its clients and the lock
// queue, with the owned port as its device (pmd-device.h), all served from
// the thread-default GLib main context without ever blocking it.
#pragma once

#include <gyrant-ports/ptz-port.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pmd-config.h"
#include "pmd-device.h"
#include "pmd-kinds.h"
#include "pmd-listener.h"
#include "pmd-lock-queue.h"
#include "pmd-monitor.h"
#include "pmd-port-worker.h"
#include "ptz-port-framing.h"

class PmdServer {
public:
  // kind: the entry the port is made from; null for the kind table's entry
  // of settings.kind.
  PmdServer(const PmdPortSettings &settings, const PmdKind *kind = nullptr);
  ~PmdServer();
  PmdServer(const PmdServer &) = delete;
  PmdServer &operator=(const PmdServer &) = delete;

  // Makes the port, binds the socket and starts opening the port. FALSE
  // (logged) when the index cannot be served at all.
  gboolean start();

  gint index() const
  {
    return settings_.index;
  }

  // Readies the server's end (pmd_servers_end): its device's worker, if
  // any, is asked to stop, and waited for until deadline_us at the latest
  // (the wait the end of these servers began at asked_us). The server is
  // destroyed next, before the loop runs again.
  void prepare_end(gint64 asked_us, gint64 deadline_us)
  {
    device_.prepare_end(asked_us, deadline_us);
  }

  gboolean ptz_server_enabled() const
  {
    return ptz_server_enabled_;
  }
  // TRUE when the value changed.
  gboolean set_ptz_server_enabled(gboolean enabled);

private:
  enum class ClientState { AwaitConnect, AwaitConfig, Ready, Closing, Dropped };

  struct Client {
    PmdServer *server = nullptr;
    guint id = 0;
    gyrant::OwnedFd fd;
    pid_t pid = 0;
    uid_t uid = 0;
    std::string name; // "client 3", for the trace
    ClientState state = ClientState::AwaitConnect;

    // Received, not yet handled: a buffer of the input capacity, of which
    // the first input_fill bytes hold data.
    std::unique_ptr<guint8[]> input;
    gsize input_fill = 0;
    std::vector<guint8> output; // queued for the socket
    gsize output_sent = 0;
    PmdWatchId io_source = PmdWatchId::none;
    GIOCondition io_condition = static_cast<GIOCondition>(0);
    guint handshake_timer = 0;
    guint message_timer = 0; // runs while a message is incomplete

    bool paused = false; // a data message waits for room at the device
    bool warned_unlocked_data = false;
    guint gap_time_ms = 0;
    bool logged = true; // its connection lines are logged (see kPmdConnectionsLogged)
    // A record that came while another client held the lock; it reaches the
    // port when this client is granted, so no holder's line changes under it.
    PTZPortConfig *held_config = nullptr;

    // It shut its sending side: what it sent is finished, its lock given
    // back after its bytes, and answers to them still reach it for a while.
    bool input_ended = false;
    guint answer_timer = 0;
    bool answer_wait_over = false;

    ~Client();
  };

  // Why a holder loses its lock; all but a release drop what it queued.
  enum class LockEnd { Released, Gone, LeaseOver, DeviceFailed };

  // Clients
  static gboolean on_listener_ready(gint fd, GIOCondition condition, gpointer user_data);
  static gboolean on_client_io(gint fd, GIOCondition condition, gpointer user_data);
  static gboolean on_handshake_timeout(gpointer user_data);
  static gboolean on_message_timeout(gpointer user_data);
  static gboolean on_free_dropped(gpointer user_data);
  static gboolean on_answer_wait_over(gpointer user_data);
  void accept_clients();
  void read_client(Client *client, bool until_empty);
  void parse_client_input(Client *client);
  // payload: the message's payload where it lies in the client's buffer.
  void handle_message(Client *client, const gyrant_protocol::HeaderView &header, const guint8 *payload);
  void handle_config(Client *client, const guint8 *payload, gsize length);
  void handle_serial_data(Client *client, const guint8 *payload, gsize length);
  void handle_gap_time(Client *client, const guint8 *payload, gsize length);
  void handle_lock_request(Client *client, guint lock_type);
  // peer_closed: a send found the peer closed, not just its sending side.
  void handle_end_of_stream(Client *client, bool peer_closed = false);
  void handle_hang_up(Client *client);
  bool peer_gone(const Client *client) const;
  void end_input(Client *client);
  // Closes a client whose input ended once nothing it asked for is left.
  void finish_ending(Client *client);
  void finish_ending_clients();
  bool reading(const Client *client) const;
  struct BufferedInput {
    gsize data_bytes = 0;      // payload of whole data messages
    gsize incomplete_tail = 0; // bytes after the whole messages
  };
  BufferedInput buffered_input(const Client *client) const;
  gboolean refuse_unopened(Client *client, const char *what);
  // length bytes at the end of the client's output for a builder to fill;
  // null, with the client dropped, when they do not fit.
  guint8 *output_room(Client *client, gsize length);
  // Sends what the output holds; FALSE when the client was dropped.
  gboolean send_output(Client *client);
  gboolean send_connect_response(Client *client, guint status);
  gboolean room_for_output(const Client *client, gsize length) const;
  void flush_output(Client *client);
  void update_client_watch(Client *client);
  void drop_client(Client *client, int priority, const char *format, ...) G_GNUC_PRINTF(4, 5);
  void close_client(Client *client);
  std::vector<guint> client_ids() const;
  Client *find_client(guint id) const;

  // Lock
  static gboolean on_lease_check(gpointer user_data);
  Client *holder() const;
  void leave_queue(Client *client);
  void grant_lock(Client *client, guint lock_type, bool respond);
  void release_lock(LockEnd end = LockEnd::Released, gsize dropped = 0);
  void grant_next_waiter();
  void note_holder_activity();
  void arm_lease_timer();
  gboolean send_lock_response(Client *client, guint lock_type, guint status);

  // Device
  // To the client whose bytes the device took last, while it is connected.
  void deliver_from_device(const guint8 *bytes, gsize length);
  void device_took_bytes();
  void resume_paused_clients();
  void device_state_changed(bool open, gsize dropped);
  void fail_waiters();

  // Monitor (pmd-monitor.h): what a monitor is told when it connects.
  PmdMonitor::Hello monitor_hello() const;

  PmdPortSettings settings_;
  gboolean ptz_server_enabled_ = FALSE;
  // Before the device, so that they outlive every call the device makes.
  PmdLockQueue lock_;
  PmdMonitor monitor_;
  PmdDevice device_;

  PmdListener listener_;
  PmdWatchId listener_source_ = PmdWatchId::none;

  std::map<guint, std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Client>> dropped_;
  guint free_dropped_source_ = 0;
  guint next_client_id_ = 1;

  guint lease_timer_ = 0;
  guint64 grants_ = 0; // numbers the grants in the lock trace

  bool refusal_logged_ = false; // once per outage of the device
  gsize refused_bytes_ = 0;     // in this outage
  guint refused_locks_ = 0;
  bool stopping_ = false;

  bool resuming_ = false;
  bool resume_again_ = false;
  guint ending_clients_ = 0; // input ended, not closed yet
  bool finishing_ = false;
};

// Ends servers together: every one's device worker is asked to stop before
// any is waited for, and all are waited for against one deadline, wait_ms
// from now, so that a stop or a reload of many indexes whose transfers hang
// takes that one wait; a worker that has not ended by then is left behind,
// logged.
void pmd_servers_end(std::vector<std::unique_ptr<PmdServer>> servers, guint wait_ms = kPmdPortWorkerStopWaitMs);
