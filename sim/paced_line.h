// What the simulated camera puts on its serial line, as a real line carries
// it: each byte takes the time its character takes at the line's speed and
// framing (read from the camera's end of the pseudo-terminal when the byte
// is queued, so a port that changes the speed changes the pace), and on
// request the faults of a long cable and a busy camera, each drawn from one
// seeded generator so that a run can be repeated byte for byte.
#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <string>

namespace ptz_sim {

struct LineFaults {
  guint noise_rate = 0;     // one byte in noise_rate garbled; 0: none
  guint drop_rate = 0;      // one byte in drop_rate lost; 0: none
  guint delay_ms = 0;       // each answer starts this late
  gint64 silent_after = -1; // no answer after this many commands; -1: always answers
  bool babble = false;      // bytes now and then that nobody asked for
  bool full_speed = false;  // no pacing: every byte at once
  guint32 seed = 1;
};

// The line's character: "2400 bit/s 8N1", and the time one character takes.
struct LineCharacter {
  guint32 rate = 0; // 0: a speed the C library does not name
  std::string framing;
  gint64 byte_us = 0;
};

// The character the tty at fd runs now.
LineCharacter line_character(int fd);

class PacedLine {
public:
  // Writes to master_fd (non-blocking) and reads the line's settings from
  // slave_fd; both stay the caller's. Watches a timer of its own on the
  // default main context.
  PacedLine(int master_fd, int slave_fd, const LineFaults &faults, bool verbose);
  ~PacedLine();
  PacedLine(const PacedLine &) = delete;
  PacedLine &operator=(const PacedLine &) = delete;

  // Queues an answer (faults applied). commands_so_far: the commands the
  // camera has taken, for silent_after. Always true: a camera does not wait
  // for its listener, and a line drops nothing it was given to pace.
  bool send(const guint8 *bytes, std::size_t length, guint commands_so_far);

  // "answered at 2400 bit/s 8N1", "answered nothing"; the faults it played.
  std::string summary() const;

private:
  struct Pending {
    guint8 byte;
    gint64 due_us;
  };

  static gboolean on_timer(gint fd, GIOCondition condition, gpointer user_data);
  static gboolean on_babble(gpointer user_data);

  void queue(const guint8 *bytes, std::size_t length, gint64 start_us);
  void arm();
  void flush_due();
  void schedule_babble();

  int master_fd_;
  int slave_fd_;
  LineFaults faults_;
  bool verbose_;
  GRand *random_;
  GRand *babble_random_;
  int timer_fd_ = -1;
  guint timer_source_ = 0;
  guint babble_source_ = 0;
  std::deque<Pending> pending_;
  gint64 line_free_us_ = 0; // when the last queued byte has gone
  std::string answered_at_;
  guint answers_ = 0;
  guint silenced_ = 0;
  guint garbled_ = 0;
  guint dropped_ = 0;
  guint babbled_ = 0;
  guint overflowed_ = 0;
};

} // namespace ptz_sim
