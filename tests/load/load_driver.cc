/*
 * Runs many port clients at once, each on its own thread, and checks that a lock holder gets back
 * exactly the bytes it wrote. open_all starts the threads, go releases them together, and finish
 * joins them and returns the report. The counts of opened and ended clients are shared under
 * mutex_ and announced through changed_, while each thread fills its own slot of results_. Two
 * helpers stand apart: one reads a number from a process's status file, the other replays a log of
 * lock events and lists breaches of the queue order.
 */
#include "load_driver.h"

#include <gyrant-ports/ptz-port-client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>

namespace gyrant_test {

namespace {

constexpr size_t kMessageLength = 32;

// Drops the GObject reference on each way out of run_client, including the early return after a
// failed open.
struct ClientDeleter {
  void operator()(PTZPortClient *client) const
  {
    g_object_unref(client);
  }
};
using ClientPtr = std::unique_ptr<PTZPortClient, ClientDeleter>;

std::string describe(int id, int cycle, const std::string &what)
{
  return "client " + std::to_string(id) + " cycle " + std::to_string(cycle) + ": " + what;
}

} // namespace

// Client 3, cycle 12 starts with the 11 characters "<c03 n0012>". The first filler letter is (21 +
// 12 + 11) % 26 = 18, an S; the next are T, U and so on up to 32 characters.
std::string load_message(int client, int cycle)
{
  char head[kMessageLength + 1];
  int length = std::snprintf(head, sizeof head, "<c%02d n%04d>", client, cycle);
  std::string message(head, static_cast<size_t>(length));
  // The filler repeats the tag's numbers, so a message cut and joined to
  // another one's tail cannot look whole.
  while (message.size() < kMessageLength)
    message += static_cast<char>('A' + (client * 7 + cycle + static_cast<int>(message.size())) % 26);
  return message;
}

int LoadReport::completed_cycles() const
{
  int total = 0;
  for (const auto &client : clients)
    total += client.completed;
  return total;
}

gint64 LoadReport::longest_lock_wait_us() const
{
  gint64 longest = 0;
  for (const auto &client : clients)
    for (gint64 wait : client.lock_waits_us)
      longest = std::max(longest, wait);
  return longest;
}

// Picks from a merged copy of the clients' waits. With 10 waits a share of 0.5 gives position 5,
// the sixth shortest; a share of 1.0 would give 10 and is held at 9. No waits give 0.
gint64 LoadReport::lock_wait_quantile_us(double share) const
{
  std::vector<gint64> waits;
  for (const auto &client : clients)
    waits.insert(waits.end(), client.lock_waits_us.begin(), client.lock_waits_us.end());
  if (waits.empty())
    return 0;
  size_t position = std::min(waits.size() - 1, static_cast<size_t>(share * static_cast<double>(waits.size())));
  std::nth_element(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(position), waits.end());
  return waits[position];
}

std::vector<std::string> LoadReport::failures() const
{
  std::vector<std::string> failures;
  for (const auto &client : clients)
    if (!client.failure.empty())
      failures.push_back(client.failure);
  return failures;
}

LoadRun::LoadRun(const LoadOptions &options) : options_(options)
{
  // Sized once, before a thread exists, because run_client keeps a reference to its element.
  results_.resize(static_cast<size_t>(options_.clients));
}

LoadRun::~LoadRun()
{
  // The order matters: with stop set first, clients released by go skip their cycles. Destroying a
  // thread that is still joinable would end the program.
  stop();
  go();
  for (auto &thread : threads_)
    if (thread.joinable())
      thread.join();
}

bool LoadRun::open_all(int timeout_ms)
{
  for (int id = 0; id < options_.clients; id++)
    threads_.emplace_back(&LoadRun::run_client, this, id);
  std::unique_lock<std::mutex> lock(mutex_);
  // A client that fails to open counts as ended, so the wait is over as soon as each one is
  // settled. After a timeout the threads keep running.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return opened_ + ended_ >= options_.clients; });
  return opened_ == options_.clients;
}

void LoadRun::go()
{
  std::lock_guard<std::mutex> guard(mutex_);
  // A repeated call must not move the start time, since finish calls go again.
  if (go_)
    return;
  go_ = true;
  started_us_ = g_get_monotonic_time();
  changed_.notify_all();
}

bool LoadRun::wait_for_cycles(int count, int timeout_ms)
{
  // The target is stored before the count is checked, so a client that reaches it either is seen
  // by the check or sees the target and notifies. There is one target, so one wait at a time. The
  // result is also true when the clients have ended short of count.
  progress_target_ = count;
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return completed_.load() >= count || ended_ == options_.clients; });
}

bool LoadRun::wait_ended(int timeout_ms)
{
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ended_ == options_.clients; });
}

void LoadRun::stop()
{
  // Looked at between cycles, so a client finishes the cycle it is in. Clients not yet started
  // need go as well.
  stop_ = true;
}

LoadReport LoadRun::finish()
{
  // Clients still waiting for the start must not wait for ever.
  stop();
  go();
  // Joined without holding mutex_, which each client needs to report its end.
  for (auto &thread : threads_)
    if (thread.joinable())
      thread.join();
  LoadReport report;
  std::lock_guard<std::mutex> guard(mutex_);
  report.ended = ended_ == options_.clients;
  report.clients = results_;
  report.elapsed_s = static_cast<double>(ended_us_ - started_us_) / 1e6;
  return report;
}

void LoadRun::run_client(int id)
{
  ClientResult &result = results_[static_cast<size_t>(id)];
  result.id = id;
  result.lock_waits_us.reserve(static_cast<size_t>(options_.cycles));
  ClientPtr client(ptz_port_client_new(options_.port_index));
  PTZPort *port = PTZ_PORT(client.get());
  PTZPortClass *klass = PTZ_PORT_GET_CLASS(port);
  ptz_port_client_set_read_retries(client.get(), options_.lock_read_retries);

  bool opened = klass->open(port) >= 0;
  if (!opened)
    result.failure = describe(id, 0, "open failed");
  {
    // Counting and waiting happen under one lock, so a go that follows the last open cannot slip
    // by unnoticed.
    std::unique_lock<std::mutex> lock(mutex_);
    if (opened)
      opened_++;
    else
      ended_++;
    changed_.notify_all();
    if (!opened)
      return;
    changed_.wait(lock, [&] { return go_; });
  }

  for (int cycle = 0; cycle < options_.cycles && !stop_; cycle++) {
    std::string message = load_message(id, cycle);
    guint8 early[256];
    guint early_length = 0;
    // The clock covers the whole lock call, so the wait includes the round trip as well as the
    // time in the queue.
    gint64 asked_us = g_get_monotonic_time();
    if (!klass->lock(port, options_.lock_type, early, sizeof early, &early_length)) {
      result.failure = describe(id, cycle, "lock refused");
      break;
    }
    result.lock_waits_us.push_back(g_get_monotonic_time() - asked_us);
    // Nothing may reach a client that does not hold the lock.
    if (early_length != 0) {
      result.failure = describe(id, cycle,
                                std::to_string(early_length) + " bytes arrived before the lock: " +
                                    std::string(reinterpret_cast<char *>(early), early_length));
      break;
    }
    gint written = klass->write(port, reinterpret_cast<const guint8 *>(message.data()),
                                static_cast<guint>(message.size()), nullptr, options_.io_timeout_ms);
    if (written != static_cast<gint>(message.size())) {
      result.failure = describe(id, cycle, "write gave " + std::to_string(written));
      break;
    }
    std::string echoed(message.size(), '\0');
    gint got = klass->read(port, reinterpret_cast<guint8 *>(echoed.data()), static_cast<guint>(echoed.size()), nullptr,
                           options_.io_timeout_ms);
    // A failed read gives an empty string and a short one a shorter string, so both fail the
    // comparison below.
    echoed.resize(got > 0 ? static_cast<size_t>(got) : 0);
    if (echoed != message) {
      result.failure = describe(id, cycle, "sent \"" + message + "\", got back \"" + echoed + "\"");
      break;
    }
    result.bytes_echoed += echoed.size();
    klass->unlock(port);
    result.completed++;
    // One client hits the target exactly, and it alone wakes the waiter. Taking the mutex keeps
    // the notice from falling between the waiter's check and its sleep.
    if (completed_.fetch_add(1) + 1 == progress_target_.load()) {
      std::lock_guard<std::mutex> guard(mutex_);
      changed_.notify_all();
    }
  }
  // After its last unlock nothing more may come for this client.
  if (result.failure.empty()) {
    guint8 stray[64];
    gint got = klass->read(port, stray, sizeof stray, nullptr, 0);
    if (got > 0)
      result.failure = describe(id, result.completed, std::to_string(got) + " stray bytes after the last unlock");
  }
  klass->close(port);

  std::lock_guard<std::mutex> guard(mutex_);
  ended_++;
  ended_us_ = std::max(ended_us_, g_get_monotonic_time());
  changed_.notify_all();
}

long proc_status_kb(pid_t pid, const char *field)
{
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon makes the whole field name match, not just its beginning.
  std::string wanted = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, wanted.size(), wanted) != 0)
      continue;
    std::istringstream value(line.substr(wanted.size()));
    long kb = -1;
    value >> kb;
    return kb;
  }
  return -1;
}

// Replays the log with a queue of waiting clients and the current holder, -1 when free. The log
// has to begin with the port's first grant, since grants are expected to count up from 1.
LockTraceCheck check_lock_trace(const std::vector<std::string> &log_lines, int port_index)
{
  LockTraceCheck check;
  std::deque<unsigned> queue;
  long holder = -1;
  std::string marker = " P" + std::to_string(port_index) + " client ";
  auto violation = [&](const std::string &what, const std::string &line) {
    if (check.violations.size() < 20)
      check.violations.push_back(what + ": " + line);
  };
  for (const std::string &line : log_lines) {
    size_t trace = line.find("trace-lock ");
    if (trace == std::string::npos)
      continue;
    size_t at = line.find(marker, trace);
    if (at == std::string::npos)
      continue;
    unsigned client = 0;
    int consumed = 0;
    // %n is not counted in the result, so consumed staying 0 is what shows that the colon was
    // missing.
    if (std::sscanf(line.c_str() + at + marker.size(), "%u: %n", &client, &consumed) != 1 || consumed == 0)
      continue;
    const char *event = line.c_str() + at + marker.size() + consumed;

    unsigned lock_type = 0;
    size_t ahead = 0;
    unsigned long long grant = 0;
    long long waited = 0;
    if (std::sscanf(event, "queued for lock type %u, %zu ahead", &lock_type, &ahead) == 2) {
      check.queued++;
      if (ahead != queue.size())
        violation("queued behind " + std::to_string(ahead) + " while " + std::to_string(queue.size()) + " wait", line);
      queue.push_back(client);
    } else if (std::sscanf(event, "granted lock type %u, grant %llu, waited %lld us", &lock_type, &grant, &waited) ==
               3) {
      check.grants++;
      check.longest_wait_us = std::max<gint64>(check.longest_wait_us, waited);
      if (grant != check.grants)
        violation("grant numbers skip", line);
      // A new grant to the client that already holds the lock is allowed.
      if (holder >= 0 && holder != static_cast<long>(client))
        violation("granted while client " + std::to_string(holder) + " holds the lock", line);
      auto queued = std::find(queue.begin(), queue.end(), client);
      if (queued != queue.end()) {
        if (queued != queue.begin())
          violation("granted ahead of client " + std::to_string(queue.front()), line);
        // Removed even when out of turn, so one fault is not reported again. With 5 and 7 waiting,
        // a grant to 7 is a violation and leaves 5 in front.
        queue.erase(queued);
      } else if (!queue.empty() && holder != static_cast<long>(client)) {
        violation("granted at once while client " + std::to_string(queue.front()) + " waits", line);
      }
      holder = client;
    } else if (std::strncmp(event, "released lock type", 18) == 0) {
      check.releases++;
      if (holder != static_cast<long>(client))
        violation("released by a client that does not hold the lock", line);
      holder = -1;
    } else if (std::strncmp(event, "left the queue", 14) == 0) {
      // A client may give up from any place in the queue; those behind it move up.
      queue.erase(std::remove(queue.begin(), queue.end(), client), queue.end());
    }
  }
  return check;
}

} // namespace gyrant_test
