#include "ptz-port-monitor.h"

#include <gyrant-sysroot.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <gyrant-owned.h>
#include <gyrant-unix-socket.h>

#include "pelco-d.h"
#include "ptz-port-capture.h"

namespace ptz_port_tool {

namespace {

constexpr guint8 kPelcoSync = 0xFF;

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int)
{
  stop_requested = 1;
}

std::string who(guint32 client)
{
  return client == 0 ? "nobody  " : "client " + std::to_string(client);
}

const char *arrow(PmdMonitorKind direction)
{
  return direction == PmdMonitorKind::ToDevice ? "->" : "<-";
}

std::string hex(const guint8 *bytes, gsize length)
{
  return pelco_d::to_hex(bytes, length);
}

std::string frame_line(const guint8 *frame)
{
  pelco_d::Message message;
  pelco_d::DecodeResult result = pelco_d::decode(frame, pelco_d::kFrameSize, &message);
  if (result == pelco_d::DecodeResult::Ok)
    return hex(frame, pelco_d::kFrameSize) + "  camera " + std::to_string(message.address) + ": " +
           pelco_d::describe(message) + ", checksum ok";
  if (result == pelco_d::DecodeResult::BadChecksum) {
    pelco_d::Message carried;
    carried.address = frame[1];
    carried.command1 = frame[2];
    carried.command2 = frame[3];
    carried.data1 = frame[4];
    carried.data2 = frame[5];
    char detail[64];
    std::snprintf(detail, sizeof(detail), "  CHECKSUM WRONG: %02X, should be %02X", frame[6],
                  pelco_d::checksum(carried));
    return hex(frame, pelco_d::kFrameSize) + detail;
  }
  return hex(frame, pelco_d::kFrameSize) + "  not a Pelco-D frame (" + pelco_d::decode_result_name(result) + ")";
}

bool frame_checks_out(const guint8 *frame)
{
  pelco_d::Message message;
  return pelco_d::decode(frame, pelco_d::kFrameSize, &message) == pelco_d::DecodeResult::Ok;
}

// Sends the signal's stop to the poll below instead of ending the process,
// so that the last lines still come out.
void catch_stop_signals()
{
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

constexpr int kHelloTimeoutMs = 2000;
// How long a monitor whose index ended looks for the index to come back.
constexpr gint64 kFollowUs = 2 * G_USEC_PER_SEC;
constexpr gulong kFollowRetryUs = 20 * 1000;

// Reads records from fd into input until one is complete or the deadline.
bool read_record(int fd, std::vector<guint8> *input, PmdMonitorRecord *record, gint64 deadline_us)
{
  for (;;) {
    gsize used = pmd_monitor_wire::decode(input->data(), input->size(), record);
    if (used > 0) {
      input->erase(input->begin(), input->begin() + static_cast<std::ptrdiff_t>(used));
      return true;
    }
    gint64 left_ms = (deadline_us - g_get_monotonic_time()) / 1000;
    struct pollfd entry = {fd, POLLIN, 0};
    guint8 buffer[4096];
    ssize_t count = -1;
    if (left_ms > 0 && poll(&entry, 1, static_cast<int>(left_ms)) == 1)
      count = recv(fd, buffer, sizeof(buffer), 0);
    if (count <= 0)
      return false;
    input->insert(input->end(), buffer, buffer + count);
  }
}

} // namespace

std::string monitor_path(gint index)
{
  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_MONITOR);
  return std::string(base) + std::to_string(index);
}

std::optional<MonitorHello> ask_monitor(gint index, std::string *why)
{
  const std::string path = monitor_path(index);
  GyrantUnixConnectResult connected = {};
  gyrant::OwnedFd fd(gyrant_unix_connect(path.c_str(), GYRANT_UNIX_CONNECT_BLOCKING, &connected));
  if (!fd) {
    *why = connected.step == GYRANT_UNIX_CONNECT_PATH_TOO_LONG ? path + ": the path is too long"
                                                               : port_manager_absent(index, path, connected.error);
    return std::nullopt;
  }
  std::vector<guint8> input;
  MonitorHello hello;
  const bool got = read_record(fd.get(), &input, &hello.record, g_get_monotonic_time() + kHelloTimeoutMs * 1000);
  fd.reset();
  if (!got) {
    *why = "ptz-portmanagerd sent no hello on " + path + " within " + std::to_string(kHelloTimeoutMs) + " ms";
    return std::nullopt;
  }
  if (hello.record.kind != PmdMonitorKind::Hello ||
      !pmd_monitor_wire::decode_hello(hello.record.payload, &hello.fields)) {
    *why = path + " does not start with a hello this tool can read";
    return std::nullopt;
  }
  return hello;
}

std::string describe_port(const PmdHello &hello)
{
  std::string text = "P";
  text += hello.index ? std::to_string(*hello.index) : "?";
  text += " kind=";
  text += hello.kind.empty() ? "?" : hello.kind;
  if (hello.serial_index)
    text += " serial_index=" + std::to_string(*hello.serial_index);
  if (hello.channel)
    text += " channel=" + std::to_string(*hello.channel);
  if (!hello.device.empty())
    text += " device=" + hello.device;
  return text;
}

std::string describe_device(const PmdHello &hello)
{
  const std::string name = hello.device_name.empty() ? std::string("device") : hello.device_name;
  return "the " + name + (hello.device_open ? " is open" : " is not open");
}

std::string describe_lock(const PmdMonitorRecord &hello)
{
  return (hello.client == 0 ? std::string("free")
                            : "held by client " + std::to_string(hello.client) + " (lock type " +
                                  std::to_string(hello.lock_type) + ")") +
         ", " + std::to_string(hello.count) + " waiting";
}

std::string format_time(gint64 time_us)
{
  time_t seconds = static_cast<time_t>(time_us / G_USEC_PER_SEC);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%06d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(time_us % G_USEC_PER_SEC));
  return text;
}

void MonitorFormatter::take_frames(PmdMonitorKind direction, Pending *pending, bool flush_all,
                                   std::vector<std::string> *lines)
{
  std::vector<guint8> &bytes = pending->bytes;
  std::string prefix = format_time(pending->time_us) + " " + who(pending->client) + " " + arrow(direction) + " ";
  gsize offset = 0;
  while (offset < bytes.size()) {
    if (bytes[offset] != kPelcoSync) {
      gsize end = offset;
      while (end < bytes.size() && bytes[end] != kPelcoSync)
        end++;
      lines->push_back(prefix + hex(bytes.data() + offset, end - offset) + "  not Pelco-D");
      offset = end;
      continue;
    }
    if (bytes.size() - offset < pelco_d::kFrameSize) {
      if (!flush_all)
        break;
      lines->push_back(prefix + hex(bytes.data() + offset, bytes.size() - offset) + "  incomplete frame");
      offset = bytes.size();
      break;
    }
    // A frame whose checksum fails and that holds another sync byte lost or
    // garbled bytes on the line: what comes before that sync is shown as
    // bytes, and the next frame is looked for from there.
    gsize resync = 0;
    if (!frame_checks_out(bytes.data() + offset))
      for (gsize at = 1; at < pelco_d::kFrameSize && resync == 0; at++)
        if (bytes[offset + at] == kPelcoSync)
          resync = at;
    if (resync != 0) {
      lines->push_back(prefix + hex(bytes.data() + offset, resync) + "  not Pelco-D (a broken frame)");
      offset += resync;
      continue;
    }
    lines->push_back(prefix + frame_line(bytes.data() + offset));
    offset += pelco_d::kFrameSize;
  }
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<std::string> MonitorFormatter::feed(const PmdMonitorRecord &record)
{
  std::vector<std::string> lines;
  std::string time = format_time(record.time_us);
  switch (record.kind) {
  case PmdMonitorKind::Hello: {
    PmdHello fields;
    if (!pmd_monitor_wire::decode_hello(record.payload, &fields)) {
      lines.push_back(time + " a hello this tool cannot read: " + hex(record.payload.data(), record.payload.size()));
      return lines;
    }
    lines.push_back(time + " monitoring " + describe_port(fields) + "; the lock is " + describe_lock(record) + "; " +
                    describe_device(fields));
    return lines;
  }
  case PmdMonitorKind::Ending:
    lines.push_back(time + " the port manager ends this port (it stops, or a reload restarts or removes the port)");
    return lines;
  case PmdMonitorKind::ToDevice:
  case PmdMonitorKind::FromDevice: {
    if (raw_) {
      lines.push_back(time + " " + who(record.client) + " " + arrow(record.kind) + " " +
                      hex(record.payload.data(), record.payload.size()));
      return lines;
    }
    Pending &pending = pending_[record.kind];
    bool other_sender = !pending.bytes.empty() && pending.client != record.client;
    bool stale = !pending.bytes.empty() && record.time_us - pending.time_us > kStaleUs;
    if (other_sender || stale)
      take_frames(record.kind, &pending, true, &lines);
    if (pending.bytes.empty()) {
      pending.client = record.client;
      pending.time_us = record.time_us;
    }
    pending.bytes.insert(pending.bytes.end(), record.payload.begin(), record.payload.end());
    take_frames(record.kind, &pending, false, &lines);
    if (pending.bytes.empty())
      pending.time_us = 0;
    return lines;
  }
  case PmdMonitorKind::Dropped:
    lines.push_back(time + " " + who(record.client) + " -> " + hex(record.payload.data(), record.payload.size()) +
                    "  DROPPED: the device is not open");
    return lines;
  case PmdMonitorKind::Unclaimed:
    lines.push_back(time + " " + who(record.client) + " <- " + hex(record.payload.data(), record.payload.size()) +
                    "  UNCLAIMED: no client to give them to");
    return lines;
  case PmdMonitorKind::LockGranted:
  case PmdMonitorKind::LockReleased:
    lines.push_back(time + " " + who(record.client) + " lock " +
                    (record.kind == PmdMonitorKind::LockGranted ? "granted" : "released") + " (type " +
                    std::to_string(record.lock_type) + ")");
    return lines;
  case PmdMonitorKind::Lost: {
    guint64 records = record.payload.size() >= 4 ? pmd_monitor_wire::get_be(record.payload.data(), 4) : 0;
    lines.push_back(time + " LOST " + std::to_string(record.count) + " bytes in " + std::to_string(records) +
                    " records: this monitor did not keep up");
    return lines;
  }
  }
  lines.push_back(time + " unknown record kind " + std::to_string(static_cast<int>(record.kind)));
  return lines;
}

std::vector<std::string> MonitorFormatter::finish()
{
  std::vector<std::string> lines;
  for (auto &entry : pending_)
    if (!entry.second.bytes.empty())
      take_frames(entry.first, &entry.second, true, &lines);
  return lines;
}

namespace {

// Stopped: by a signal; Closed: the connection ended without an ending
// record; Ending: after one.
enum class MonitorEnd { Stopped, Closed, Ending, Failed };

// Where the records go: the lines, and the capture file when one is kept.
struct MonitorView {
  MonitorFormatter formatter;
  CaptureWriter *capture = nullptr;
  FILE *lines_out = stdout;
  gint index = 0;

  // False when the capture could not be written (said so).
  bool show(const PmdMonitorRecord &record)
  {
    if (capture != nullptr && !capture->write(index, record)) {
      std::fprintf(stderr, "ptz-port: monitor failed: %s\n", capture->error().c_str());
      return false;
    }
    for (const std::string &line : formatter.feed(record))
      std::fprintf(lines_out, "%s\n", line.c_str());
    return true;
  }
  void finish()
  {
    for (const std::string &line : formatter.finish())
      std::fprintf(lines_out, "%s\n", line.c_str());
  }
};

// A hello marked full: says so; true.
bool refused_as_full(const PmdMonitorRecord &record)
{
  PmdHello fields;
  if (record.kind != PmdMonitorKind::Hello || !pmd_monitor_wire::decode_hello(record.payload, &fields) || !fields.full)
    return false;
  std::fprintf(stderr,
               "ptz-port: monitor failed: the monitors of port manager port %s are full: %u are connected "
               "already, the most it serves (ptz-port status needs no place)\n",
               fields.index ? std::to_string(*fields.index).c_str() : "?", *fields.full);
  return true;
}

// Shows the records of one connection to the monitor until it ends. A stop
// still shows what had arrived by then.
MonitorEnd watch(int fd, MonitorView *view, std::vector<guint8> *input)
{
  guint8 buffer[16384];
  bool ending = false;
  for (;;) {
    const bool stopping = stop_requested;
    struct pollfd entry = {fd, POLLIN, 0};
    int ready = poll(&entry, 1, stopping ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      std::fprintf(stderr, "ptz-port: monitor failed: %s\n", g_strerror(errno));
      return MonitorEnd::Failed;
    }
    if (ready == 0)
      return MonitorEnd::Stopped;
    ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      view->finish();
      return ending ? MonitorEnd::Ending : MonitorEnd::Closed;
    }
    input->insert(input->end(), buffer, buffer + count);
    gsize offset = 0;
    PmdMonitorRecord record;
    while (gsize used = pmd_monitor_wire::decode(input->data() + offset, input->size() - offset, &record)) {
      offset += used;
      if (!view->show(record))
        return MonitorEnd::Failed;
      ending = ending || record.kind == PmdMonitorKind::Ending;
      if (refused_as_full(record))
        return MonitorEnd::Failed;
    }
    input->erase(input->begin(), input->begin() + static_cast<std::ptrdiff_t>(offset));
  }
}

// A connection to the monitor socket at path, retried until the deadline
// while nothing listens there; none with errno after it.
gyrant::OwnedFd connect_until(const std::string &path, gint64 deadline_us)
{
  for (;;) {
    gyrant::OwnedFd fd(gyrant_unix_connect(path.c_str(), GYRANT_UNIX_CONNECT_BLOCKING, nullptr));
    if (fd || stop_requested || g_get_monotonic_time() >= deadline_us)
      return fd;
    g_usleep(kFollowRetryUs);
  }
}

} // namespace

int run_monitor(const Options &options)
{
  const std::string path = monitor_path(options.index);
  GyrantUnixConnectResult connected = {};
  gyrant::OwnedFd fd(gyrant_unix_connect(path.c_str(), GYRANT_UNIX_CONNECT_BLOCKING, &connected));
  if (!fd) {
    std::fprintf(stderr, "ptz-port: monitor failed: %s\n",
                 connected.step == GYRANT_UNIX_CONNECT_PATH_TOO_LONG
                     ? (path + ": the path is too long").c_str()
                     : port_manager_absent(options.index, path, connected.error).c_str());
    return 1;
  }
  std::unique_ptr<CaptureWriter> capture;
  if (!options.capture_path.empty()) {
    std::string error;
    capture = CaptureWriter::open(options.capture_path, &error);
    if (!capture) {
      std::fprintf(stderr, "ptz-port: monitor failed: %s\n", error.c_str());
      return 1;
    }
  }
  MonitorView view{MonitorFormatter(options.raw), capture.get(),
                   // With the capture on standard output the lines give way to it.
                   options.capture_path == "-" ? stderr : stdout, options.index};
  catch_stop_signals();
  std::vector<guint8> input;
  int status = 0;
  for (;;) {
    MonitorEnd end = watch(fd.get(), &view, &input);
    fd.reset();
    if (end == MonitorEnd::Closed)
      std::fprintf(stderr, "ptz-port: monitor failed: the port manager closed %s (its log says why)\n", path.c_str());
    if (end != MonitorEnd::Ending) {
      status = end == MonitorEnd::Stopped ? 0 : 1;
      break;
    }
    // The index ended: a reload that restarted it brings its monitor
    // socket back at once; follow it there, once its hello says it serves.
    input.clear();
    const gint64 deadline = g_get_monotonic_time() + kFollowUs;
    fd = connect_until(path, deadline);
    PmdMonitorRecord hello;
    int error = errno;
    if (fd && !read_record(fd.get(), &input, &hello, deadline)) {
      fd.reset();
      error = ECONNRESET;
    }
    if (!fd) {
      if (stop_requested)
        break;
      std::fprintf(stderr, "ptz-port: monitor failed: port manager port %d ended: %s\n", options.index,
                   port_manager_absent(options.index, path, error).c_str());
      status = 1;
      break;
    }
    std::fprintf(view.lines_out, "monitor: port manager port %d was restarted (a reload changed it); following it\n",
                 options.index);
    if (!view.show(hello) || refused_as_full(hello)) {
      status = 1;
      break;
    }
  }
  if (stop_requested) {
    view.finish();
    std::fprintf(view.lines_out, "monitor: ended\n");
  }
  return status;
}

} // namespace ptz_port_tool
