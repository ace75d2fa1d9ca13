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

#include "pelco-d.h"
#include "ptz-port-capture.h"

namespace ptz_port_tool {

namespace {

// The first byte of every Pelco-D frame. The formatter looks for it to find its way back into the
// stream after other bytes.
constexpr guint8 kPelcoSync = 0xFF;

// Written by the signal handler and read by the main loop; this is the type the language allows
// for that.
volatile sig_atomic_t stop_requested = 0;

// Does nothing but set the flag, since printing is not allowed in a signal handler. The main loop
// does the rest.
void on_stop_signal(int)
{
  stop_requested = 1;
}

// "nobody" is padded to eight characters, the length of "client 1", so that the columns line up.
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

// Needs kFrameSize readable bytes at frame; take_frames() checks that before the call.
std::string frame_line(const guint8 *frame)
{
  pelco_d::Message message;
  pelco_d::DecodeResult result = pelco_d::decode(frame, pelco_d::kFrameSize, &message);
  if (result == pelco_d::DecodeResult::Ok)
    return hex(frame, pelco_d::kFrameSize) + "  camera " + std::to_string(message.address) + ": " +
           pelco_d::describe(message) + ", checksum ok";
  if (result == pelco_d::DecodeResult::BadChecksum) {
    // The fields are taken from the raw bytes so that the right checksum can be worked out. For FF
    // 01 00 53 00 00 55 the sum is 01 + 53 = 54, and the line says 55, should be 54.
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
  // No flags are set, so SA_RESTART is off and the waiting poll() returns with EINTR.
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Returns a connected socket that the caller must close, or -1 with errno set. The path is handed
// out in both cases, as the error message needs it.
int connect_monitor(gint index, std::string *path_out)
{
  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_MONITOR);
  std::string path = std::string(base) + std::to_string(index);
  *path_out = path;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The path needs room for a closing zero as well, so one that fills the whole field is already
  // too long.
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // copy() writes no closing zero; it comes from the zeroed structure.
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
    // close() may change errno, and the caller wants the reason why connect() failed.
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

} // namespace

// Gives the local time of day with microseconds: a remainder of 42 is padded to .000042.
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
    std::string description(record.payload.begin(), record.payload.end());
    std::string lock = record.client == 0 ? "the lock is free"
                                          : "the lock is held by client " + std::to_string(record.client) + " (type " +
                                                std::to_string(record.lock_type) + ")";
    lines.push_back(time + " monitoring " + description + "; " + lock + ", " + std::to_string(record.count) +
                    " waiting");
    return lines;
  }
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

// Prints what was left unfinished in either direction. The buffers are empty afterwards, so a
// second call gives no lines.
std::vector<std::string> MonitorFormatter::finish()
{
  std::vector<std::string> lines;
  for (auto &entry : pending_)
    if (!entry.second.bytes.empty())
      take_frames(entry.first, &entry.second, true, &lines);
  return lines;
}

int run_monitor(const Options &options)
{
  std::string path;
  int fd = connect_monitor(options.index, &path);
  if (fd < 0) {
    std::fprintf(stderr, "ptz-port: monitor failed: cannot connect to %s: %s\n", path.c_str(), g_strerror(errno));
    return 1;
  }
  std::unique_ptr<CaptureWriter> capture;
  if (!options.capture_path.empty()) {
    std::string error;
    capture = CaptureWriter::open(options.capture_path, &error);
    if (!capture) {
      std::fprintf(stderr, "ptz-port: monitor failed: %s\n", error.c_str());
      close(fd);
      return 1;
    }
  }
  // With the capture on standard output the lines give way to it.
  FILE *lines_out = options.capture_path == "-" ? stderr : stdout;
  catch_stop_signals();
  MonitorFormatter formatter(options.raw);
  std::vector<guint8> input;
  guint8 buffer[16384];
  int status = 0;
  while (!stop_requested) {
    struct pollfd entry = {fd, POLLIN, 0};
    int ready = poll(&entry, 1, -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      std::fprintf(stderr, "ptz-port: monitor failed: %s\n", g_strerror(errno));
      status = 1;
      break;
    }
    ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      for (const std::string &line : formatter.finish())
        std::fprintf(lines_out, "%s\n", line.c_str());
      std::fprintf(stderr, "ptz-port: monitor failed: the port manager closed %s\n", path.c_str());
      status = 1;
      break;
    }
    input.insert(input.end(), buffer, buffer + count);
    gsize offset = 0;
    PmdMonitorRecord record;
    while (gsize used = pmd_monitor_wire::decode(input.data() + offset, input.size() - offset, &record)) {
      offset += used;
      if (capture && !capture->write(options.index, record)) {
        std::fprintf(stderr, "ptz-port: monitor failed: %s\n", capture->error().c_str());
        status = 1;
        break;
      }
      for (const std::string &line : formatter.feed(record))
        std::fprintf(lines_out, "%s\n", line.c_str());
    }
    if (status != 0)
      break;
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  if (stop_requested) {
    for (const std::string &line : formatter.finish())
      std::fprintf(lines_out, "%s\n", line.c_str());
    std::fprintf(lines_out, "monitor: ended\n");
  }
  close(fd);
  return status;
}

} // namespace ptz_port_tool
