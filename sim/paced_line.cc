#include "paced_line.h"

#include "camera_model.h"

#include <gyrant-termios-speed.h>

#include <glib-unix.h>

#include <errno.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace ptz_sim {

namespace {

// Babble comes every 200 to 600 ms, 1 to 4 bytes at a time.
constexpr gint kBabbleMinMs = 200;
constexpr gint kBabbleMaxMs = 600;
constexpr gint kBabbleMaxBytes = 4;

bool one_in(GRand *random, guint rate)
{
  return rate != 0 && g_rand_int_range(random, 0, static_cast<gint32>(rate)) == 0;
}

} // namespace

LineCharacter line_character(int fd)
{
  LineCharacter character;
  struct termios attributes {};
  if (tcgetattr(fd, &attributes) != 0)
    return character;
  guint32 rate = 0;
  if (!gyrant_termios_rate_from_speed(cfgetospeed(&attributes), &rate))
    rate = 0;
  const GyrantTermiosFraming framing = gyrant_termios_framing(&attributes);
  const int data_bits = framing.data_bits;
  const char parity = framing.parity;
  const int stop_bits = framing.stop_bits;
  character.rate = rate;
  character.framing = std::to_string(data_bits) + parity + std::to_string(stop_bits);
  if (rate != 0) {
    gint64 bits = 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
    character.byte_us = (bits * G_USEC_PER_SEC + rate - 1) / rate;
  }
  return character;
}

PacedLine::PacedLine(int master_fd, int slave_fd, const LineFaults &faults, bool verbose)
    : master_fd_(master_fd), slave_fd_(slave_fd), faults_(faults), verbose_(verbose),
      random_(g_rand_new_with_seed(faults.seed)),
      // A generator of its own, so that babble, which follows the clock,
      // does not move the faults of the answers, which follow the commands.
      babble_random_(g_rand_new_with_seed(faults.seed ^ 0x5A5A5A5Au))
{
  timer_fd_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timer_fd_)
    timer_source_ = g_unix_fd_add(timer_fd_.get(), G_IO_IN, on_timer, this);
  if (faults_.babble)
    schedule_babble();
}

PacedLine::~PacedLine()
{
  g_clear_handle_id(&timer_source_, g_source_remove);
  g_clear_handle_id(&babble_source_, g_source_remove);
  timer_fd_.reset();
  g_rand_free(babble_random_);
  g_rand_free(random_);
}

bool PacedLine::send(const guint8 *bytes, std::size_t length, guint commands_so_far)
{
  if (faults_.silent_after >= 0 && commands_so_far > static_cast<guint64>(faults_.silent_after)) {
    silenced_++;
    if (verbose_)
      std::fprintf(stderr, "ptz-sim: line: silent after %" G_GINT64_FORMAT " commands, no answer\n",
                   faults_.silent_after);
    return true;
  }
  answers_++;
  std::vector<guint8> sent;
  sent.reserve(length);
  for (std::size_t i = 0; i < length; i++) {
    if (one_in(random_, faults_.drop_rate)) {
      dropped_++;
      continue;
    }
    guint8 byte = bytes[i];
    if (one_in(random_, faults_.noise_rate)) {
      byte ^= static_cast<guint8>(g_rand_int_range(random_, 1, 256));
      garbled_++;
    }
    sent.push_back(byte);
  }
  LineCharacter character = line_character(slave_fd_);
  std::string line =
      character.rate != 0 ? std::to_string(character.rate) + " bit/s " + character.framing : "a speed without a name";
  answered_at_ = faults_.full_speed ? "full speed (the line is set to " + line + ")" : line;
  queue(sent.data(), sent.size(), g_get_monotonic_time() + gint64{faults_.delay_ms} * 1000);
  return true;
}

void PacedLine::queue(const guint8 *bytes, std::size_t length, gint64 start_us)
{
  gint64 byte_us = faults_.full_speed ? 0 : line_character(slave_fd_).byte_us;
  gint64 at = MAX(start_us, line_free_us_);
  for (std::size_t i = 0; i < length; i++) {
    at += byte_us;
    pending_.push_back({bytes[i], at});
  }
  line_free_us_ = at;
  flush_due();
  arm();
}

void PacedLine::flush_due()
{
  gint64 now = g_get_monotonic_time();
  std::vector<guint8> due;
  while (!pending_.empty() && pending_.front().due_us <= now) {
    due.push_back(pending_.front().byte);
    pending_.pop_front();
  }
  if (due.empty())
    return;
  ssize_t written = write(master_fd_, due.data(), due.size());
  std::size_t went = written > 0 ? static_cast<std::size_t>(written) : 0;
  // Nobody reads the line: what does not fit is gone, as on a wire.
  overflowed_ += static_cast<guint>(due.size() - went);
}

void PacedLine::arm()
{
  if (!timer_fd_ || pending_.empty())
    return;
  gint64 due = pending_.front().due_us;
  struct itimerspec when {};
  when.it_value.tv_sec = static_cast<time_t>(due / G_USEC_PER_SEC);
  when.it_value.tv_nsec = static_cast<long>(due % G_USEC_PER_SEC) * 1000;
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
    when.it_value.tv_nsec = 1;
  timerfd_settime(timer_fd_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

gboolean PacedLine::on_timer(gint fd, GIOCondition, gpointer user_data)
{
  auto *self = static_cast<PacedLine *>(user_data);
  guint64 expirations = 0;
  while (read(fd, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
  }
  self->flush_due();
  self->arm();
  return G_SOURCE_CONTINUE;
}

void PacedLine::schedule_babble()
{
  guint interval = static_cast<guint>(g_rand_int_range(babble_random_, kBabbleMinMs, kBabbleMaxMs + 1));
  babble_source_ = g_timeout_add(interval, on_babble, this);
}

gboolean PacedLine::on_babble(gpointer user_data)
{
  auto *self = static_cast<PacedLine *>(user_data);
  self->babble_source_ = 0;
  guint8 bytes[kBabbleMaxBytes];
  gint count = g_rand_int_range(self->babble_random_, 1, kBabbleMaxBytes + 1);
  for (gint i = 0; i < count; i++)
    bytes[i] = static_cast<guint8>(g_rand_int_range(self->babble_random_, 0, 256));
  self->babbled_ += static_cast<guint>(count);
  if (self->verbose_)
    std::fprintf(stderr, "ptz-sim: line: babbled %d bytes\n", count);
  self->queue(bytes, static_cast<std::size_t>(count), g_get_monotonic_time());
  self->schedule_babble();
  return G_SOURCE_REMOVE;
}

std::string PacedLine::summary() const
{
  std::string text = answers_ == 0 ? "answered nothing" : "answered at " + answered_at_;
  if (garbled_ != 0)
    text += ", " + counted(garbled_, "byte") + " garbled";
  if (dropped_ != 0)
    text += ", " + counted(dropped_, "byte") + " dropped";
  if (silenced_ != 0)
    text += ", " + counted(silenced_, "answer") + " withheld";
  if (babbled_ != 0)
    text += ", " + counted(babbled_, "byte") + " babbled";
  if (overflowed_ != 0)
    text += ", " + counted(overflowed_, "byte") + " nobody read";
  return text;
}

} // namespace ptz_sim
