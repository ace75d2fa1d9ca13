// The device side of one port-manager index: the owned port, its opening
// and reopening with back-off and the one-line outage log, the queue of
// bytes for the device with the senders' gap times, and the read pump that
// hands the device's bytes on. Served from the thread-default GLib main
// context without ever blocking it.
//
// A kind whose open may block (PmdKind::open_may_block) is opened on a
// thread of its own; the result comes back to the main loop. A port object
// is driven by one thread at a time, so while that open runs the main loop
// does not touch the port: a configuration record, a lock or an unlock that
// comes meanwhile is kept and handed to the port once the open has
// returned, and bytes for the device are refused as they are for a closed
// one. Destroying the device while the open runs waits for the open.
//
// The owner hears of every change between open and not open (on_state):
// an open that succeeded, a first open that failed, a device that failed.
// Bytes still queued when the device fails are dropped and counted for it.
#pragma once

#include <gyrant-ports/ptz-port.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gyrant-owned.h"
#include "pmd-config.h"
#include "pmd-kinds.h"
#include "pmd-watch.h"

class PmdDevice {
public:
  // Bytes the device sent.
  using InputHandler = std::function<void(const guint8 *bytes, gsize length)>;
  // The queue took bytes or was emptied: held-back senders may go on.
  using RoomHandler = std::function<void()>;
  // The device is open now (dropped 0), or no longer or still not open;
  // dropped: the queued bytes it never took.
  using StateHandler = std::function<void(bool open, gsize dropped)>;

  // Bytes queued for the device; beyond this the holder is not read further.
  static constexpr gsize kQueueCapacity = 128 * 1024;

  PmdDevice(const PmdPortSettings &settings, const PmdKind &kind, InputHandler on_input, RoomHandler on_room,
            StateHandler on_state = nullptr);
  ~PmdDevice();
  PmdDevice(const PmdDevice &) = delete;
  PmdDevice &operator=(const PmdDevice &) = delete;

  // Makes the port; FALSE (logged) when it cannot be made.
  gboolean make_port();
  // Starts opening the port, retried with back-off until it opens.
  void open();

  bool is_open() const
  {
    return open_;
  }
  // An open runs off the main loop; its result is not in yet.
  bool opening() const
  {
    return open_thread_.joinable();
  }
  // "pty device /dev/pts/3", "echo device": for log lines.
  std::string description() const;
  // TRUE while the device is open and length more bytes do not fit.
  bool full_for(gsize length) const
  {
    return open_ && queued_bytes_ + length > kQueueCapacity;
  }

  // Queues bytes for the device; gap_after_ms must pass after they were
  // written before the next bytes go out. FALSE, with nothing queued, while
  // the device is not open.
  // sender: whose bytes they are, for discard_queue.
  gboolean queue(const guint8 *bytes, gsize length, guint gap_after_ms, guint sender = 0);
  // Drops what of sender's bytes the device has not taken yet (every
  // sender's for kAllSenders); the number of bytes dropped. Records queued
  // among them are applied, not dropped.
  static constexpr guint kAllSenders = G_MAXUINT;
  gsize discard_queue(guint sender = kAllSenders);

  // Hands record to the port's config and keeps it, since the port may
  // borrow it; the device owns it from now on. Bytes queued before it are
  // written first, so that no line changes under bytes sent for the old
  // settings.
  void configure(PTZPortConfig *record);
  void lock(guint lock_type);
  void unlock();

private:
  // Bytes for the device, or a record for the port's config that came
  // after the bytes before it and reaches the port once they are written.
  struct Chunk {
    std::vector<guint8> bytes;
    gsize written = 0;
    guint gap_after_ms = 0; // the sender's gap before the next write
    guint sender = 0;
    gyrant::ConfigPtr config;
  };

  // A call for the port that waits for a running open.
  enum class LockCall { None, Lock, Unlock };

  static gboolean on_io(gint fd, GIOCondition condition, gpointer user_data);
  static gboolean on_reopen(gpointer user_data);
  static gboolean on_gap_elapsed(gpointer user_data);
  static gboolean on_open_returned(gpointer user_data);
  const char *device_node() const;
  void open_device();
  void start_open_thread();
  bool device_usable(const char *device, std::string *why) const;
  void finish_open(gint result, int error, const std::string &why = std::string());
  void apply_held_calls();
  void apply_config(PTZPortConfig *record);
  void failed(const char *what, int error);
  void schedule_reopen();
  void read_input(const PmdPortWatch &watch, bool hung_up);
  void pump_output();
  void update_watch();
  void close_port();
  bool join_open_thread();

  PmdPortSettings settings_;
  const PmdKind &kind_;
  InputHandler on_input_;
  RoomHandler on_room_;
  StateHandler on_state_;

  PTZPort *port_ = nullptr;
  PTZPortConfig *port_config_ = nullptr; // the last record handed to config; the port may borrow it

  bool open_ = false;
  bool outage_logged_ = false;
  std::string outage_reason_; // of the last open that failed
  PmdWatchId source_ = PmdWatchId::none;
  GIOCondition condition_ = static_cast<GIOCondition>(0);
  guint reopen_timer_ = 0;
  guint reopen_delay_ms_ = 0;
  std::deque<Chunk> queue_;
  gsize queued_bytes_ = 0;
  gint64 next_write_at_us_ = 0;
  guint gap_timer_ = 0;

  // An open running off the main loop. The thread only calls open and
  // attaches open_returned_, which the main loop dispatches; the result is
  // read after the thread was joined.
  std::thread open_thread_;
  GSource *open_returned_ = nullptr;
  gint open_result_ = -1;
  int open_error_ = 0;
  std::string open_why_; // what the port blamed, when not its node
  // Calls that came while the open ran.
  PTZPortConfig *held_config_ = nullptr;
  LockCall held_lock_call_ = LockCall::None;
  guint held_lock_type_ = 0;
};
