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
// one. Nothing waits for that thread: destroying the device while the open
// runs (a stop, a reload) leaves the port to the open, logged, and the
// thread closes what it opened once the open returns; what the port logs
// from then on is dropped, and one line says that the open has returned.
//
// The owner hears of every open that succeeded, every open that failed
// (so that what waited for that attempt is answered) and a device that
// failed. Bytes still queued when the device fails are dropped and counted
// for it. An open that fails within kSettleMs of succeeding (an encoder
// that accepts and closes at once) counts as a failed open: the back-off
// goes on growing, and the outage has one line, and one more once the
// device has stayed open.
// A device that takes no byte for DeviceStallTimeout while bytes wait for
// it has failed as one that hung up.
#pragma once

#include <gyrant-ports/ptz-port.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

  // The wait before the first reopen, and the longest it grows to.
  static constexpr guint kReopenFirstDelayMs = 100;
  static constexpr guint kReopenMaxDelayMs = 5000;
  // How long an open device must stay open for the outage to be over.
  static constexpr guint kSettleMs = 1000;
  // The wait before the next open after one more failed open, from the wait
  // before it (0 before the first).
  static constexpr guint next_reopen_delay_ms(guint previous_ms)
  {
    return previous_ms == 0 ? kReopenFirstDelayMs
                            : (previous_ms >= kReopenMaxDelayMs / 2 ? kReopenMaxDelayMs : previous_ms * 2);
  }

  PmdDevice(const PmdPortSettings &settings, const PmdKind &kind, InputHandler on_input, RoomHandler on_room,
            StateHandler on_state = nullptr);
  ~PmdDevice();
  PmdDevice(const PmdDevice &) = delete;
  PmdDevice &operator=(const PmdDevice &) = delete;

  // Makes the port; FALSE (logged) when it cannot be made.
  gboolean make_port();
  // Starts opening the port, retried with back-off until it opens.
  void open();
  // The device is about to go: a worker that drives the port is asked to
  // stop now, and the device's end waits for it until deadline_us
  // (g_get_monotonic_time's clock) at the latest, the wait having begun at
  // asked_us. Nothing else may be asked of the device before it goes.
  void prepare_end(gint64 asked_us, gint64 deadline_us);

  bool is_open() const
  {
    return open_;
  }
  // An open runs off the main loop; its result is not in yet.
  bool opening() const
  {
    return open_call_ != nullptr;
  }
  // "pty device /dev/pts/3", "echo device": for log lines. Safe on the
  // loop at any time: it never reads a port that another thread drives.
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

  // The sender whose bytes the device took last since it opened; 0 while
  // it has taken none. What the device sends is the answer to them: before
  // the first byte of another sender goes out, what the device has sent
  // already is handed on.
  guint last_writer() const
  {
    return last_writer_;
  }
  // Whether bytes of sender wait for the device.
  bool holds_bytes_of(guint sender) const;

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
  static gboolean on_stall(gpointer user_data);
  static gboolean on_settled(gpointer user_data);
  // The device node, empty for none.
  std::string device_node() const;
  void open_device();
  void start_open_thread();
  bool device_usable(const char *device, std::string *why) const;
  void finish_open(gint result, int error, const std::string &why = std::string());
  void apply_held_calls();
  void apply_config(PTZPortConfig *record);
  void failed(const char *what, int error);
  void schedule_reopen();
  void read_input(const PmdPortWatch &watch, bool hung_up);
  void take_input_before();
  void watch_for_stall(bool stalled);
  void pump_output();
  void update_watch();
  void close_port();
  void abandon_open();

  PmdPortSettings settings_;
  const PmdKind &kind_;
  InputHandler on_input_;
  RoomHandler on_room_;
  StateHandler on_state_;

  PTZPort *port_ = nullptr;
  PTZPortConfig *port_config_ = nullptr; // the last record handed to config; the port may borrow it
  std::string node_at_open_;             // read before the open thread took the port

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
  guint stall_timer_ = 0; // runs while queued bytes find no room
  guint last_writer_ = 0;

  guint settle_timer_ = 0; // runs from an open until the device counts as open

  // An open running off the main loop, shared by its thread and the device.
  // The thread calls open, then, under the mutex, either attaches returned
  // for the main loop or, when the device has gone, closes what it opened.
  // The last of the two owners frees it.
  struct OpenCall {
    std::mutex mutex;
    PTZPort *port = nullptr;         // a reference of its own
    GSource *returned = nullptr;     // dispatched on the main loop
    PTZPortConfig *config = nullptr; // the port may borrow it; freed after the port
    gint result = -1;
    int error = 0;
    std::string why; // what the port blamed, when not its node
    bool done = false;
    bool abandoned = false;
    gint quiet = 0; // set when abandoned: the open's thread logs nothing more for the port
    ~OpenCall();
  };
  std::shared_ptr<OpenCall> open_call_;
  // Calls that came while the open ran.
  PTZPortConfig *held_config_ = nullptr;
  LockCall held_lock_call_ = LockCall::None;
  guint held_lock_type_ = 0;
};
