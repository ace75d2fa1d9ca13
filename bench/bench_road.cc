// The road of a PTZ command: a 7-byte command out, a 7-byte answer back,
// against the same kind of camera (bench_camera, a process of its own) on
// each road, with the relay of each road in a process of its own too:
//
//   daemon       port client -> ptz-portmanagerd (pty port) -> pty -> camera
//   socat        Unix socket -> socat UNIX-LISTEN ... PTY,raw,echo=0 -> camera
//   bare         the pty straight, no relay: the floor of both
//   coax-daemon  port client -> ptz-portmanagerd (coax port) -> Unix socket
//                -> camera        (with --coax)
//   coax-socat   Unix socket -> socat UNIX-LISTEN ... UNIX-CONNECT ... ->
//                camera           (with --coax)
//   ser2net      Unix socket -> ser2net (unix accepter, serialdev
//                connector, no character delay) -> pty -> camera
//                (with --footprint)
//
// Rounds are interleaved (daemon, socat, bare, then socat, bare, daemon,
// ...: each round starts with the next road) so that a change in the
// machine's load hits every road alike. Each round times every round trip;
// a road's figure is the median over the rounds of the round's median (or
// 99th percentile). Against its baseline a road gets, per figure, the median
// of the two roads' ratios round by round, and the number of rounds at or
// below the limit (1.0 for latency, 0.9 for relay CPU): on a shared machine
// the pair of rounds run one after the other moves together, so the ratio
// says more than two medians taken apart. CPU per round trip is the relay
// process's CPU time over a round (all its threads, from schedstat) divided
// by the round trips, and the same for the benchmark's own thread, the
// client. --loaded keeps every core busy with spinning processes meanwhile.
// --syscalls=N counts with strace the system calls of the relay and of the
// client during N more round trips per road. --footprint adds the ser2net
// road and reports each relay's memory and threads after the round trips
// and again after a second at rest: private dirty memory and Pss from
// /proc/PID/smaps_rollup (what the relay costs a camera whose other daemons
// already map the same libraries), once the files it maps are written back,
// so that a freshly built binary's pages do not count as the relay's own.
// --mappings does the same and lists each relay's private dirty memory at
// rest per mapping (each library, the heap, other threads' malloc arenas,
// thread stacks), to show where it goes. The daemon runs with the
// environment its service unit sets (Environment= lines), as on a camera.
//
//   bench_road [--rounds=N] [--trips=N] [--loaded] [--syscalls=N] [--coax] [--footprint] [--mappings]
//              [--roads=daemon,socat,bare] [--json=FILE] [--cdf=FILE]
//              [--load-seconds=N] [--daemon-wrapper="valgrind --tool=..."]
//
// The table goes to standard output; --json writes the figures and --cdf
// the latency distribution of every road (quantile and microseconds).
// --daemon-wrapper runs the daemon under a tool that becomes the daemon's
// process (valgrind --tool=callgrind does); a tool that forks the daemon
// as its child (strace, perf record) would leave the figures on the tool.

#include <gyrant-ports/ptz-port-client.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gyrant-unix-socket.h"
#include "private_bus.h"
#include "temp_sysroot.h"

namespace {

using gyrant_bench::ChildProcess;

constexpr size_t kFrameLength = 7;
constexpr int kIoTimeoutMs = 5000;
constexpr int kWarmUpTrips = 20;
constexpr guint kLockType = 2;
constexpr int kBusyPorts = 7;
constexpr int kIdleClients = 64;

struct Options {
  int rounds = 9;
  int trips = 500;
  bool loaded = false;
  int syscall_trips = 0;
  bool coax = false;
  bool busy = false;
  bool footprint = false;
  bool mappings = false;
  std::vector<std::string> roads = {"daemon", "socat", "bare"};
  std::string json_path;
  std::string cdf_path;
  int load_seconds = 600;
  std::vector<std::string> daemon_wrapper;
};

std::vector<std::string> split(const std::string &text, char separator)
{
  std::vector<std::string> parts;
  std::istringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);)
    if (!part.empty())
      parts.push_back(part);
  return parts;
}

bool parse_options(int argc, char **argv, Options *options)
{
  for (int i = 1; i < argc; i++) {
    std::string argument = argv[i];
    auto value_of = [&](const char *name, std::string *value) {
      std::string prefix = std::string(name) + "=";
      if (argument.rfind(prefix, 0) != 0)
        return false;
      *value = argument.substr(prefix.size());
      return true;
    };
    std::string value;
    if (value_of("--rounds", &value))
      options->rounds = std::max(1, atoi(value.c_str()));
    else if (value_of("--trips", &value))
      options->trips = std::max(1, atoi(value.c_str()));
    else if (argument == "--loaded")
      options->loaded = true;
    else if (value_of("--syscalls", &value))
      options->syscall_trips = std::max(0, atoi(value.c_str()));
    else if (argument == "--coax")
      options->coax = true;
    else if (argument == "--busy")
      options->busy = true;
    else if (argument == "--footprint")
      options->footprint = true;
    else if (argument == "--mappings")
      options->footprint = options->mappings = true;
    else if (value_of("--roads", &value))
      options->roads = split(value, ',');
    else if (value_of("--json", &value))
      options->json_path = value;
    else if (value_of("--cdf", &value))
      options->cdf_path = value;
    else if (value_of("--load-seconds", &value))
      options->load_seconds = std::max(1, atoi(value.c_str()));
    else if (value_of("--daemon-wrapper", &value))
      options->daemon_wrapper = split(value, ' ');
    else {
      fprintf(stderr, "bench_road: unknown argument %s\n", argument.c_str());
      return false;
    }
  }
  if (options->coax)
    options->roads.insert(options->roads.end(), {"coax-daemon", "coax-socat"});
  if (options->footprint && std::find(options->roads.begin(), options->roads.end(), "ser2net") == options->roads.end())
    options->roads.push_back("ser2net");
  return true;
}

gint64 now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median_of(std::vector<double> values)
{
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double quantile_of_sorted(const std::vector<double> &sorted, double share)
{
  if (sorted.empty())
    return 0;
  size_t position = std::min(sorted.size() - 1, static_cast<size_t>(share * static_cast<double>(sorted.size())));
  return sorted[position];
}

// ------------------------------------------------------------------------
// Roads

struct RoundFigures {
  double median_us = 0;
  double p99_us = 0;
  double relay_cpu_us = 0;
  double client_cpu_us = 0;
};

class Road {
public:
  Road(std::string name, std::string route, std::string baseline)
      : name_(std::move(name)), route_(std::move(route)), baseline_(std::move(baseline))
  {
  }
  virtual ~Road() = default;
  Road(const Road &) = delete;
  Road &operator=(const Road &) = delete;

  // One command out and its answer in; false when the answer did not come
  // or did not match.
  virtual bool trip(const guint8 *command, guint8 *answer) = 0;

  const std::string &name() const
  {
    return name_;
  }
  const std::string &route() const
  {
    return route_;
  }
  // The road this one is compared with ("" for none).
  const std::string &baseline() const
  {
    return baseline_;
  }
  pid_t relay = -1; // the relay's process, -1 for the bare road
  std::string unavailable;
  std::vector<RoundFigures> rounds;
  std::vector<double> samples_us;
  std::map<std::string, long long> relay_calls;
  std::map<std::string, long long> client_calls;
  int counted_trips = 0;
  std::string syscall_failure;
  struct Footprint {
    long private_dirty_kb = -1;
    long pss_kb = -1;
    std::vector<std::string> threads;
    // With --mappings: Private_Dirty kB per mapping at rest, by name.
    std::vector<std::pair<std::string, long>> mappings;
  };
  Footprint busy_footprint; // right after the round trips
  Footprint idle_footprint; // after a second at rest

private:
  std::string name_;
  std::string route_;
  std::string baseline_;
};

// A road the benchmark drives through one descriptor of its own: the pty
// itself or a relay's Unix socket.
class DescriptorRoad : public Road {
public:
  DescriptorRoad(std::string name, std::string route, std::string baseline, int fd)
      : Road(std::move(name), std::move(route), std::move(baseline)), fd_(fd)
  {
  }
  ~DescriptorRoad() override
  {
    if (fd_ >= 0)
      close(fd_);
  }

  bool trip(const guint8 *command, guint8 *answer) override
  {
    return move_all(command, kFrameLength, POLLOUT) && move_all(answer, kFrameLength, POLLIN);
  }

private:
  bool move_all(const guint8 *bytes, size_t length, short direction)
  {
    size_t done = 0;
    while (done < length) {
      ssize_t count = direction == POLLOUT ? write(fd_, bytes + done, length - done)
                                           : read(fd_, const_cast<guint8 *>(bytes) + done, length - done);
      if (count > 0) {
        done += static_cast<size_t>(count);
        continue;
      }
      if (count == 0 || (errno != EAGAIN && errno != EINTR))
        return false;
      struct pollfd entry = {fd_, direction, 0};
      if (poll(&entry, 1, kIoTimeoutMs) == 0)
        return false;
    }
    return true;
  }

  int fd_;
};

// The port client, as a PTZ daemon uses it: opened and locked once, then
// command after command.
class ClientRoad : public Road {
public:
  ClientRoad(std::string name, std::string route, std::string baseline, int port_index)
      : Road(std::move(name), std::move(route), std::move(baseline)), client_(ptz_port_client_new(port_index))
  {
  }
  ~ClientRoad() override
  {
    if (locked_)
      klass()->unlock(port());
    klass()->close(port());
    g_object_unref(client_);
    for (PTZPortClient *idle : idle_) {
      PTZ_PORT_GET_CLASS(idle)->close(PTZ_PORT(idle));
      g_object_unref(idle);
    }
  }

  // A client of another port of the same daemon that connects and then
  // only waits.
  bool open_idle(int port_index)
  {
    PTZPortClient *idle = ptz_port_client_new(port_index);
    idle_.push_back(idle);
    return PTZ_PORT_GET_CLASS(idle)->open(PTZ_PORT(idle)) >= 0;
  }

  bool open_and_lock()
  {
    if (klass()->open(port()) < 0)
      return false;
    guint8 early[64];
    guint early_length = 0;
    locked_ = klass()->lock(port(), kLockType, early, sizeof early, &early_length);
    return locked_;
  }

  bool trip(const guint8 *command, guint8 *answer) override
  {
    if (klass()->write(port(), command, kFrameLength, nullptr, kIoTimeoutMs) != static_cast<gint>(kFrameLength))
      return false;
    guint got = 0;
    while (got < kFrameLength) {
      gint count = klass()->read(port(), answer + got, static_cast<guint>(kFrameLength - got), nullptr, kIoTimeoutMs);
      if (count <= 0)
        return false;
      got += static_cast<guint>(count);
    }
    return true;
  }

private:
  PTZPort *port() const
  {
    return PTZ_PORT(client_);
  }
  PTZPortClass *klass() const
  {
    return PTZ_PORT_GET_CLASS(port());
  }

  PTZPortClient *client_;
  std::vector<PTZPortClient *> idle_;
  bool locked_ = false;
};

int open_pty(const std::string &path)
{
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

bool path_exists(const std::string &path)
{
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Everything the roads need, kept alive for the whole run and ended in
// reverse order: the roads close their ends before the processes stop.
class Stand {
public:
  explicit Stand(const Options &options) : options_(options) {}
  ~Stand()
  {
    roads_.clear();
    while (!processes_.empty())
      processes_.pop_back();
  }

  void build()
  {
    for (const std::string &name : options_.roads) {
      std::unique_ptr<Road> road;
      if (name == "daemon")
        road = daemon_road();
      else if (name == "socat")
        road = socat_road();
      else if (name == "bare")
        road = bare_road();
      else if (name == "coax-daemon")
        road = coax_daemon_road();
      else if (name == "coax-socat")
        road = coax_socat_road();
      else if (name == "ser2net")
        road = ser2net_road();
      else
        throw std::runtime_error("unknown road " + name);
      roads_.push_back(std::move(road));
    }
  }

  std::vector<std::unique_ptr<Road>> &roads()
  {
    return roads_;
  }

private:
  ChildProcess *keep(std::unique_ptr<ChildProcess> process)
  {
    processes_.push_back(std::move(process));
    return processes_.back().get();
  }

  std::unique_ptr<Road> unavailable(std::unique_ptr<Road> road, const std::string &why)
  {
    road->unavailable = why;
    return road;
  }

  ChildProcess *camera(const std::string &mode, const std::string &where, std::string *why)
  {
    std::unique_ptr<ChildProcess> process = gyrant_bench::start_camera(mode, where, why);
    return process ? keep(std::move(process)) : nullptr;
  }

  // The daemon runs with the environment its service unit gives it, as on
  // the camera.
  ChildProcess *daemon(const std::string &name, const std::string &port_group, std::string *why)
  {
    std::string config = "/etc/ptz/" + name + ".conf";
    root_.write_file(config, "[Daemon]\nPtzServerEnabled=true\n" + port_group);
    std::vector<std::string> names;
    for (const std::string &assignment : unit_environment()) {
      std::string variable = assignment.substr(0, assignment.find('='));
      if (getenv(variable.c_str()) == nullptr) {
        setenv(variable.c_str(), assignment.substr(variable.size() + 1).c_str(), 0);
        names.push_back(variable);
      }
    }
    std::unique_ptr<ChildProcess> process =
        gyrant_bench::start_daemon(root_.path(config), options_.daemon_wrapper, why);
    for (const std::string &variable : names)
      unsetenv(variable.c_str());
    return process ? keep(std::move(process)) : nullptr;
  }

  // The unit's Environment= assignments (one each line, as the unit writes
  // them).
  static std::vector<std::string> unit_environment()
  {
    std::vector<std::string> assignments;
    std::ifstream unit(BENCH_DAEMON_UNIT);
    if (!unit.is_open())
      throw std::runtime_error(std::string("cannot read ") + BENCH_DAEMON_UNIT);
    const std::string key = "Environment=";
    for (std::string line; std::getline(unit, line);)
      if (line.rfind(key, 0) == 0 && line.find('=', key.size()) != std::string::npos)
        assignments.push_back(line.substr(key.size()));
    return assignments;
  }

  // socat between a Unix socket it listens on and target; the socket is
  // connected once socat listens, and socat opens target only then.
  ChildProcess *socat(const std::string &socket_path, const std::string &target, int *fd, std::string *why)
  {
    std::string program = gyrant_bench::find_program("socat");
    if (program.empty()) {
      *why = "socat not found (scripts/bench installs it)";
      return nullptr;
    }
    auto process =
        std::make_unique<ChildProcess>(std::vector<std::string>{program, "UNIX-LISTEN:" + socket_path, target});
    process->start();
    // The socket's file appears at bind, a moment before socat listens.
    if (!gyrant_bench::wait_until(
            [&] {
              return (*fd = gyrant_unix_connect(socket_path.c_str(), GYRANT_UNIX_CONNECT_NONBLOCK_AFTER, nullptr)) >= 0;
            },
            10000)) {
      *why = "socat did not listen";
      return nullptr;
    }
    return keep(std::move(process));
  }

  // With --busy the daemon also serves seven echo ports with 64 idle
  // clients among them, as a camera's daemon with many users does: what it
  // does per message must not grow with what else it serves.
  std::unique_ptr<Road> daemon_road()
  {
    std::string why;
    std::string link = root_.path("/dev/ttyCAM0");
    if (camera("--pty", link, &why) == nullptr)
      return unavailable(std::make_unique<DescriptorRoad>("daemon", "", "socat", -1), why);
    std::string groups = "[Port 0]\nKind=pty\nDevice=" + link + "\n";
    for (int index = 1; options_.busy && index <= kBusyPorts; index++)
      groups += "[Port " + std::to_string(index) + "]\nKind=echo\n";
    ChildProcess *relay = daemon("road", groups, &why);
    auto road = std::make_unique<ClientRoad>("daemon",
                                             options_.busy ? "port client -> ptz-portmanagerd (pty, +64 idle) -> pty"
                                                           : "port client -> ptz-portmanagerd (pty) -> pty",
                                             "socat", 0);
    if (relay == nullptr)
      return unavailable(std::move(road), why);
    road->relay = relay->pid();
    if (!road->open_and_lock())
      return unavailable(std::move(road), "the port client could not open and lock port 0");
    for (int i = 0; options_.busy && i < kIdleClients; i++)
      if (!road->open_idle(1 + i % kBusyPorts))
        return unavailable(std::move(road), "an idle port client could not open its port");
    return road;
  }

  std::unique_ptr<Road> socat_road()
  {
    std::string why;
    std::string link = root_.path("/dev/ttySOCAT");
    int fd = -1;
    ChildProcess *relay = socat(root_.path("/run/socat.socket"), "PTY,raw,echo=0,link=" + link, &fd, &why);
    auto road = std::make_unique<DescriptorRoad>("socat", "Unix socket -> socat -> pty", "", fd);
    if (relay == nullptr)
      return unavailable(std::move(road), why);
    road->relay = relay->pid();
    if (!gyrant_bench::wait_until([&] { return path_exists(link); }, 10000))
      return unavailable(std::move(road), "socat made no pty");
    if (camera("--open", link, &why) == nullptr)
      return unavailable(std::move(road), why);
    return road;
  }

  std::unique_ptr<Road> bare_road()
  {
    std::string why;
    std::string link = root_.path("/dev/ttyCAM1");
    if (camera("--pty", link, &why) == nullptr)
      return unavailable(std::make_unique<DescriptorRoad>("bare", "", "", -1), why);
    int fd = open_pty(link);
    auto road = std::make_unique<DescriptorRoad>("bare", "pty straight", "", fd);
    if (fd < 0)
      return unavailable(std::move(road), "cannot open " + link + ": " + strerror(errno));
    return road;
  }

  // The coax port reaches the encoder daemon's socket; the camera listens
  // there in its place.
  std::unique_ptr<Road> coax_daemon_road()
  {
    std::string why;
    root_.make_dir("/run/encoderd");
    auto road = std::make_unique<ClientRoad>("coax-daemon", "port client -> ptz-portmanagerd (coax) -> Unix socket",
                                             "coax-socat", 1);
    if (camera("--listen", root_.path("/run/encoderd/coax.socket"), &why) == nullptr)
      return unavailable(std::move(road), why);
    ChildProcess *relay = daemon("coax", "[Port 1]\nKind=coax\nCoaxChannel=0\n", &why);
    if (relay == nullptr)
      return unavailable(std::move(road), why);
    road->relay = relay->pid();
    if (!road->open_and_lock())
      return unavailable(std::move(road), "the port client could not open and lock port 1");
    return road;
  }

  std::unique_ptr<Road> coax_socat_road()
  {
    std::string why;
    std::string camera_socket = root_.path("/run/camera.socket");
    if (camera("--listen", camera_socket, &why) == nullptr)
      return unavailable(std::make_unique<DescriptorRoad>("coax-socat", "", "", -1), why);
    int fd = -1;
    ChildProcess *relay = socat(root_.path("/run/socat-unix.socket"), "UNIX-CONNECT:" + camera_socket, &fd, &why);
    auto road = std::make_unique<DescriptorRoad>("coax-socat", "Unix socket -> socat -> Unix socket", "", fd);
    if (relay == nullptr)
      return unavailable(std::move(road), why);
    road->relay = relay->pid();
    return road;
  }

  // ser2net owns the camera's pty as a serial device and serves it on a
  // Unix socket, without the character delay that would hold bytes back.
  std::unique_ptr<Road> ser2net_road()
  {
    std::string why;
    std::string link = root_.path("/dev/ttyCAM2");
    std::string socket_path = root_.path("/run/ser2net.socket");
    auto road = std::make_unique<DescriptorRoad>("ser2net", "Unix socket -> ser2net -> pty", "", -1);
    std::string program = gyrant_bench::find_program("ser2net");
    if (program.empty())
      return unavailable(std::move(road), "ser2net not found (scripts/bench installs it)");
    if (camera("--pty", link, &why) == nullptr)
      return unavailable(std::move(road), why);
    std::string config = root_.path("/etc/ser2net.yaml");
    root_.write_file("/etc/ser2net.yaml", "connection: &camera\n  accepter: unix," + socket_path +
                                              "\n  connector: serialdev," + link +
                                              ",9600n81,local\n  options:\n    chardelay: false\n");
    auto process = std::make_unique<ChildProcess>(std::vector<std::string>{program, "-n", "-c", config, "-P", ""});
    process->start();
    int fd = -1;
    if (!gyrant_bench::wait_until(
            [&] {
              return (fd = gyrant_unix_connect(socket_path.c_str(), GYRANT_UNIX_CONNECT_NONBLOCK_AFTER, nullptr)) >= 0;
            },
            10000))
      return unavailable(std::move(road), "ser2net did not listen on " + socket_path);
    auto connected = std::make_unique<DescriptorRoad>("ser2net", "Unix socket -> ser2net -> pty", "", fd);
    connected->relay = keep(std::move(process))->pid();
    return connected;
  }

  const Options &options_;
  gyrant_test::TempSysroot root_;
  gyrant_test::PrivateBus bus_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
  std::vector<std::unique_ptr<Road>> roads_;
};

// ------------------------------------------------------------------------
// Measuring

// Pelco-D shaped: sync, address, two command bytes, two data bytes, sum;
// the data bytes change from trip to trip so that a stale answer never
// matches.
void make_command(int trip, guint8 *command)
{
  command[0] = 0xff;
  command[1] = 0x01;
  command[2] = 0x00;
  command[3] = 0x02;
  command[4] = static_cast<guint8>(trip & 0x3f);
  command[5] = static_cast<guint8>((trip >> 6) & 0x3f);
  command[6] = static_cast<guint8>(command[1] + command[2] + command[3] + command[4] + command[5]);
}

bool trips(Road &road, int count, std::vector<double> *latencies_us)
{
  for (int i = 0; i < count; i++) {
    guint8 command[kFrameLength];
    guint8 answer[kFrameLength] = {};
    make_command(i, command);
    gint64 started = now_ns();
    if (!road.trip(command, answer) || std::memcmp(command, answer, kFrameLength) != 0)
      return false;
    if (latencies_us != nullptr)
      latencies_us->push_back(static_cast<double>(now_ns() - started) / 1000.0);
  }
  return true;
}

bool run_round(Road &road, int count)
{
  if (!trips(road, kWarmUpTrips, nullptr))
    return false;
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(count));
  long long relay_before = road.relay > 0 ? gyrant_bench::process_cpu_ns(road.relay) : 0;
  long long client_before = gyrant_bench::thread_cpu_ns();
  if (!trips(road, count, &latencies))
    return false;
  long long relay_after = road.relay > 0 ? gyrant_bench::process_cpu_ns(road.relay) : 0;
  long long client_after = gyrant_bench::thread_cpu_ns();

  RoundFigures figures;
  road.samples_us.insert(road.samples_us.end(), latencies.begin(), latencies.end());
  std::sort(latencies.begin(), latencies.end());
  figures.median_us = quantile_of_sorted(latencies, 0.5);
  figures.p99_us = quantile_of_sorted(latencies, 0.99);
  figures.relay_cpu_us = static_cast<double>(relay_after - relay_before) / 1000.0 / count;
  figures.client_cpu_us = static_cast<double>(client_after - client_before) / 1000.0 / count;
  road.rounds.push_back(figures);
  return true;
}

// The relay's whole process and the client's thread, each under strace,
// during count round trips and nothing else.
bool count_syscalls(Road &road, int count)
{
  std::string base = "/tmp/gyrant-bench-strace-" + std::to_string(getpid()) + "-" + road.name();
  std::unique_ptr<gyrant_bench::SyscallCount> relay;
  if (road.relay > 0) {
    relay = std::make_unique<gyrant_bench::SyscallCount>(road.relay, false, base + "-relay");
    if (!relay->attached()) {
      road.syscall_failure = relay->failure();
      return true;
    }
  }
  gyrant_bench::SyscallCount client(static_cast<pid_t>(gettid()), true, base + "-client");
  if (!client.attached()) {
    road.syscall_failure = client.failure();
    return true;
  }
  if (!trips(road, count, nullptr))
    return false;
  road.client_calls = client.finish();
  if (relay)
    road.relay_calls = relay->finish();
  road.counted_trips = count;
  if (road.client_calls.empty() || (relay && road.relay_calls.empty()))
    road.syscall_failure = relay && road.relay_calls.empty() ? relay->failure() : client.failure();
  return true;
}

const Road *find_road(const std::vector<std::unique_ptr<Road>> &roads, const std::string &name)
{
  for (const auto &road : roads)
    if (road->name() == name && road->unavailable.empty())
      return road.get();
  return nullptr;
}

// The relay's memory (gyrant_bench::memory_rollup) and its threads.
Road::Footprint measure_footprint(pid_t pid)
{
  Road::Footprint footprint;
  std::map<std::string, long> memory = gyrant_bench::memory_rollup(pid);
  footprint.private_dirty_kb = memory.count("Private_Dirty") ? memory["Private_Dirty"] : -1;
  footprint.pss_kb = memory.count("Pss") ? memory["Pss"] : -1;
  footprint.threads = gyrant_bench::thread_names(pid);
  return footprint;
}

// Private_Dirty per mapping from /proc/PID/smaps (read after
// memory_rollup wrote the mapped files back), largest first. A file's
// mappings are summed under its name; an anonymous one is named by its
// neighbours: a thread's stack lies just above its guard (a few ---p
// pages), a malloc arena of another thread is the start of a reservation
// whose rest is ---p and whose whole is a power of two of at least 1 MiB.
std::vector<std::pair<std::string, long>> mappings_of(pid_t pid)
{
  // 64-bit addresses also where this program is 32-bit: a process it reads
  // may be 64-bit (under qemu-user, every one is).
  struct Mapping {
    unsigned long long start = 0, end = 0;
    std::string permissions, path;
    long private_dirty_kb = 0;
  };
  std::vector<Mapping> all;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first))
      continue;
    if (first.back() != ':') {
      Mapping mapping;
      std::string offset, device, inode;
      words >> mapping.permissions >> offset >> device >> inode;
      std::getline(words >> std::ws, mapping.path);
      mapping.start = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
      mapping.end = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
      all.push_back(mapping);
    } else if (first == "Private_Dirty:" && !all.empty()) {
      words >> all.back().private_dirty_kb;
    }
  }
  auto guard = [&](size_t i) { return all[i].permissions == "---p" && all[i].path.empty(); };
  std::map<std::string, long> sums;
  for (size_t i = 0; i < all.size(); i++) {
    const Mapping &mapping = all[i];
    std::string name;
    if (!mapping.path.empty())
      name = mapping.path[0] == '/' ? mapping.path.substr(mapping.path.rfind('/') + 1) : mapping.path;
    else if (i > 0 && guard(i - 1) && all[i - 1].end == mapping.start &&
             all[i - 1].end - all[i - 1].start <= (64ull << 10))
      name = "thread stacks";
    else if (i + 1 < all.size() && guard(i + 1) && all[i + 1].start == mapping.end) {
      unsigned long long whole = all[i + 1].end - mapping.start;
      name = whole >= (1ull << 20) && (whole & (whole - 1)) == 0 ? "other threads' malloc arenas" : "anonymous";
    } else {
      name = "anonymous";
    }
    sums[name] += mapping.private_dirty_kb;
  }
  std::vector<std::pair<std::string, long>> sorted(sums.begin(), sums.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
  return sorted;
}

void measure_footprints(std::vector<std::unique_ptr<Road>> &roads, bool mappings)
{
  for (auto &road : roads)
    if (road->unavailable.empty() && road->relay > 0)
      road->busy_footprint = measure_footprint(road->relay);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto &road : roads)
    if (road->unavailable.empty() && road->relay > 0)
      road->idle_footprint = measure_footprint(road->relay);
  if (mappings)
    for (auto &road : roads)
      if (road->unavailable.empty() && road->relay > 0)
        road->idle_footprint.mappings = mappings_of(road->relay);
}

std::string thread_list(const std::vector<std::string> &threads)
{
  std::string text;
  for (const std::string &name : threads)
    text += (text.empty() ? "" : ", ") + name;
  return std::to_string(threads.size()) + " (" + text + ")";
}

void print_footprints(const std::vector<std::unique_ptr<Road>> &roads)
{
  printf("\n== relay footprint (smaps_rollup once the mapped files are written back; after the round trips, then "
         "after a second at rest)\n");
  printf("%-12s %14s %10s %14s %10s  %s\n", "road", "private dirty", "Pss", "at rest: dirty", "Pss", "threads");
  for (const auto &road : roads) {
    if (!road->unavailable.empty() || road->relay <= 0)
      continue;
    const Road::Footprint &busy = road->busy_footprint;
    const Road::Footprint &idle = road->idle_footprint;
    printf("%-12s %11ld kB %7ld kB %11ld kB %7ld kB  %s\n", road->name().c_str(), busy.private_dirty_kb, busy.pss_kb,
           idle.private_dirty_kb, idle.pss_kb, thread_list(idle.threads).c_str());
  }
  const Road *daemon = find_road(roads, "daemon");
  const Road *ser2net = find_road(roads, "ser2net");
  if (daemon != nullptr && ser2net != nullptr && ser2net->idle_footprint.private_dirty_kb > 0)
    printf("daemon against ser2net at rest: private dirty %.2fx, Pss %.2fx\n",
           static_cast<double>(daemon->idle_footprint.private_dirty_kb) / ser2net->idle_footprint.private_dirty_kb,
           static_cast<double>(daemon->idle_footprint.pss_kb) / ser2net->idle_footprint.pss_kb);
  for (const auto &road : roads) {
    if (!road->unavailable.empty() || road->relay <= 0 || road->idle_footprint.mappings.empty())
      continue;
    printf("\n%s at rest, private dirty per mapping (kB):\n", road->name().c_str());
    for (const auto &mapping : road->idle_footprint.mappings)
      if (mapping.second > 0)
        printf("%8ld  %s\n", mapping.second, mapping.first.c_str());
  }
}

// ------------------------------------------------------------------------
// Reporting

struct Summary {
  double median_us, p99_us, relay_cpu_us, client_cpu_us;
};

Summary summarise(const Road &road)
{
  auto median_field = [&](double RoundFigures::*field) {
    std::vector<double> values;
    for (const RoundFigures &round : road.rounds)
      values.push_back(round.*field);
    return median_of(values);
  };
  return {median_field(&RoundFigures::median_us), median_field(&RoundFigures::p99_us),
          median_field(&RoundFigures::relay_cpu_us), median_field(&RoundFigures::client_cpu_us)};
}

// The road against its baseline round by round: the two ran one after the
// other, under the same load of the machine, so their ratio moves less than
// either figure. Gives the median of the rounds' ratios and how many rounds
// came out at or below limit.
struct Ratio {
  double median = 0;
  int at_or_below = 0;
  int rounds = 0;
};

Ratio round_ratio(const Road &mine, const Road &theirs, double RoundFigures::*field, double limit)
{
  Ratio ratio;
  std::vector<double> values;
  for (size_t i = 0; i < mine.rounds.size() && i < theirs.rounds.size(); i++) {
    double base = theirs.rounds[i].*field;
    if (base <= 0)
      continue;
    double value = mine.rounds[i].*field / base;
    values.push_back(value);
    if (value <= limit)
      ratio.at_or_below++;
  }
  ratio.rounds = static_cast<int>(values.size());
  ratio.median = median_of(values);
  return ratio;
}

// The limits the per-round ratios are counted against: a relay's latency
// at most its baseline's, its CPU at most 0.9 of the baseline's.
constexpr double kLatencyLimit = 1.0;
constexpr double kRelayCpuLimit = 0.9;

struct Comparison {
  Ratio median, p99, relay_cpu, client_cpu;
};

Comparison compare(const Road &mine, const Road &theirs)
{
  return {round_ratio(mine, theirs, &RoundFigures::median_us, kLatencyLimit),
          round_ratio(mine, theirs, &RoundFigures::p99_us, kLatencyLimit),
          round_ratio(mine, theirs, &RoundFigures::relay_cpu_us, kRelayCpuLimit),
          round_ratio(mine, theirs, &RoundFigures::client_cpu_us, kLatencyLimit)};
}

std::string ratio_text(const Ratio &ratio)
{
  char text[48];
  std::snprintf(text, sizeof text, "%.2fx (%d/%d)", ratio.median, ratio.at_or_below, ratio.rounds);
  return text;
}

long long total_calls(const std::map<std::string, long long> &calls)
{
  long long total = 0;
  for (const auto &[name, count] : calls)
    total += count;
  return total;
}

// "read 2.0, write 1.0": the calls per round trip, most frequent first.
std::string call_mix(const std::map<std::string, long long> &calls, int trips_counted)
{
  std::vector<std::pair<long long, std::string>> sorted;
  for (const auto &[name, count] : calls)
    sorted.emplace_back(count, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string text;
  for (const auto &[count, name] : sorted) {
    // Calls far rarer than the round trips are strace's own attach and
    // detach or timers, not the road.
    if (count * 20 < trips_counted)
      continue;
    char item[64];
    std::snprintf(item, sizeof item, "%s%s %.1f", text.empty() ? "" : ", ", name.c_str(),
                  static_cast<double>(count) / trips_counted);
    text += item;
  }
  return text.empty() ? "-" : text;
}

std::string load_average()
{
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void print_table(const Options &options, const std::vector<std::unique_ptr<Road>> &roads, int busy,
                 const std::string &load_before)
{
  printf("== road of a 7-byte command and its 7-byte answer, %s%s (%d rounds of %d round trips, medians of the "
         "rounds; %d busy processes; load average before %s)\n",
         options.loaded ? "loaded" : "quiet", options.busy ? ", the daemon serving 64 idle clients more" : "",
         options.rounds, options.trips, busy, load_before.c_str());
  printf("(against the baseline: the median of the rounds' ratios, and in brackets the rounds at or below %.2fx for "
         "latency, %.2fx for relay CPU)\n",
         kLatencyLimit, kRelayCpuLimit);
  printf("%-12s %-52s %10s %10s %12s %13s  %-14s %-14s %-14s %s\n", "road", "route", "median", "p99", "relay CPU",
         "client CPU", "median", "p99", "relay CPU", "against");
  for (const auto &road : roads) {
    if (!road->unavailable.empty()) {
      printf("%-12s not available: %s\n", road->name().c_str(), road->unavailable.c_str());
      continue;
    }
    Summary mine = summarise(*road);
    std::string against;
    if (const Road *baseline = find_road(roads, road->baseline())) {
      Comparison ratios = compare(*road, *baseline);
      char text[160];
      std::snprintf(text, sizeof text, " %-14s %-14s %-14s %s", ratio_text(ratios.median).c_str(),
                    ratio_text(ratios.p99).c_str(), ratio_text(ratios.relay_cpu).c_str(), baseline->name().c_str());
      against = text;
    }
    char relay_cpu[32] = "-";
    if (road->relay > 0)
      std::snprintf(relay_cpu, sizeof relay_cpu, "%.1f us", mine.relay_cpu_us);
    printf("%-12s %-52s %7.1f us %7.1f us %12s %10.1f us %s\n", road->name().c_str(), road->route().c_str(),
           mine.median_us, mine.p99_us, relay_cpu, mine.client_cpu_us, against.c_str());
  }
  if (options.syscall_trips == 0)
    return;
  printf("\n== system calls per round trip (strace -c, %d round trips; the relay with all its threads, the client's "
         "thread alone)\n",
         options.syscall_trips);
  printf("%-12s %8s %8s  %s\n", "road", "relay", "client", "mix (relay | client)");
  for (const auto &road : roads) {
    if (!road->unavailable.empty())
      continue;
    if (!road->syscall_failure.empty()) {
      printf("%-12s not counted: %s\n", road->name().c_str(), road->syscall_failure.c_str());
      continue;
    }
    double trips_counted = road->counted_trips;
    char relay[16] = "-";
    if (road->relay > 0)
      std::snprintf(relay, sizeof relay, "%.1f", static_cast<double>(total_calls(road->relay_calls)) / trips_counted);
    printf("%-12s %8s %8.1f  %s | %s\n", road->name().c_str(), relay,
           static_cast<double>(total_calls(road->client_calls)) / trips_counted,
           road->relay > 0 ? call_mix(road->relay_calls, road->counted_trips).c_str() : "-",
           call_mix(road->client_calls, road->counted_trips).c_str());
  }
}

std::string json_calls(const std::map<std::string, long long> &calls, int trips_counted)
{
  std::string text = "{";
  for (const auto &[name, count] : calls) {
    char item[96];
    std::snprintf(item, sizeof item, "%s%s: %.3f", text.size() > 1 ? ", " : "", gyrant_bench::json_string(name).c_str(),
                  static_cast<double>(count) / trips_counted);
    text += item;
  }
  return text + "}";
}

bool write_json(const Options &options, const std::vector<std::unique_ptr<Road>> &roads, int busy,
                const std::string &load_before)
{
  std::ofstream out(options.json_path);
  out << "{\"mode\": \"" << (options.loaded ? "loaded" : "quiet") << "\", \"rounds\": " << options.rounds
      << ", \"trips\": " << options.trips << ", \"busy\": " << busy
      << ", \"idle_clients\": " << (options.busy ? kIdleClients : 0)
      << ", \"loadavg\": " << gyrant_bench::json_string(load_before) << ", \"roads\": [";
  bool first = true;
  for (const auto &road : roads) {
    out << (first ? "" : ", ") << "{\"name\": " << gyrant_bench::json_string(road->name())
        << ", \"route\": " << gyrant_bench::json_string(road->route())
        << ", \"baseline\": " << gyrant_bench::json_string(road->baseline());
    first = false;
    if (!road->unavailable.empty()) {
      out << ", \"unavailable\": " << gyrant_bench::json_string(road->unavailable) << "}";
      continue;
    }
    Summary mine = summarise(*road);
    out << ", \"median_us\": " << mine.median_us << ", \"p99_us\": " << mine.p99_us;
    if (road->relay > 0)
      out << ", \"relay_cpu_us\": " << mine.relay_cpu_us;
    out << ", \"client_cpu_us\": " << mine.client_cpu_us;
    if (const Road *baseline = find_road(roads, road->baseline())) {
      Comparison ratios = compare(*road, *baseline);
      auto item = [&](const char *name, const Ratio &ratio, double limit, bool last) {
        out << gyrant_bench::json_string(name) << ": {\"ratio\": " << ratio.median << ", \"limit\": " << limit
            << ", \"rounds_within\": " << ratio.at_or_below << ", \"rounds\": " << ratio.rounds << "}"
            << (last ? "" : ", ");
      };
      out << ", \"against\": {";
      item("median_us", ratios.median, kLatencyLimit, false);
      item("p99_us", ratios.p99, kLatencyLimit, false);
      if (road->relay > 0 && baseline->relay > 0)
        item("relay_cpu_us", ratios.relay_cpu, kRelayCpuLimit, false);
      item("client_cpu_us", ratios.client_cpu, kLatencyLimit, true);
      out << "}";
    }
    if (options.footprint && road->relay > 0) {
      auto item = [&](const char *name, const Road::Footprint &footprint) {
        out << ", " << gyrant_bench::json_string(name) << ": {\"private_dirty_kb\": " << footprint.private_dirty_kb
            << ", \"pss_kb\": " << footprint.pss_kb << ", \"threads\": " << footprint.threads.size() << "}";
      };
      item("footprint_after_trips", road->busy_footprint);
      item("footprint_at_rest", road->idle_footprint);
    }
    if (road->counted_trips > 0 && road->syscall_failure.empty()) {
      out << ", \"syscall_trips\": " << road->counted_trips
          << ", \"client_syscalls\": " << json_calls(road->client_calls, road->counted_trips);
      if (road->relay > 0)
        out << ", \"relay_syscalls\": " << json_calls(road->relay_calls, road->counted_trips);
    } else if (!road->syscall_failure.empty()) {
      out << ", \"syscall_failure\": " << gyrant_bench::json_string(road->syscall_failure);
    }
    out << "}";
  }
  out << "]}\n";
  return static_cast<bool>(out);
}

// 201 points of each road's latency distribution: mode, road, quantile,
// microseconds.
bool write_cdf(const Options &options, const std::vector<std::unique_ptr<Road>> &roads)
{
  std::ofstream out(options.cdf_path);
  for (const auto &road : roads) {
    if (!road->unavailable.empty())
      continue;
    std::vector<double> sorted = road->samples_us;
    std::sort(sorted.begin(), sorted.end());
    for (int point = 0; point <= 200; point++) {
      double share = point / 200.0;
      double value = point == 200 ? sorted.back() : quantile_of_sorted(sorted, share);
      out << (options.loaded ? "loaded" : "quiet") << ' ' << road->name() << ' ' << share << ' ' << value << '\n';
    }
  }
  return static_cast<bool>(out);
}

int run(const Options &options)
{
  Stand stand(options);
  stand.build();
  std::vector<std::unique_ptr<Road>> &roads = stand.roads();
  std::string load_before = load_average();

  std::unique_ptr<gyrant_bench::BusyCores> busy;
  if (options.loaded)
    busy = std::make_unique<gyrant_bench::BusyCores>(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)),
                                                     options.load_seconds);
  // Each round starts with the next road, so that no road always runs
  // first (after the pause of building a table) or right after the same
  // neighbour.
  for (int round = 0; round < options.rounds; round++)
    for (size_t step = 0; step < roads.size(); step++) {
      Road &road = *roads[(static_cast<size_t>(round) + step) % roads.size()];
      if (road.unavailable.empty() && !run_round(road, options.trips)) {
        fprintf(stderr, "bench_road: %s: a round trip failed or its answer did not match\n", road.name().c_str());
        return 1;
      }
    }
  int busy_count = busy ? busy->count() : 0;
  if (busy && !busy->all_running()) {
    fprintf(stderr, "bench_road: the busy processes reached their bound (--load-seconds=%d) before the rounds ended\n",
            options.load_seconds);
    return 1;
  }
  busy.reset();

  if (options.syscall_trips > 0)
    for (auto &road : roads)
      if (road->unavailable.empty() && !count_syscalls(*road, options.syscall_trips)) {
        fprintf(stderr, "bench_road: %s: a round trip under strace failed\n", road->name().c_str());
        return 1;
      }

  if (options.footprint)
    measure_footprints(roads, options.mappings);

  print_table(options, roads, busy_count, load_before);
  if (options.footprint)
    print_footprints(roads);
  if (!options.json_path.empty() && !write_json(options, roads, busy_count, load_before)) {
    fprintf(stderr, "bench_road: cannot write %s\n", options.json_path.c_str());
    return 1;
  }
  if (!options.cdf_path.empty() && !write_cdf(options, roads)) {
    fprintf(stderr, "bench_road: cannot write %s\n", options.cdf_path.c_str());
    return 1;
  }
  // A road that was asked for and could not be built fails the run.
  for (const auto &road : roads)
    if (!road->unavailable.empty())
      return 1;
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  Options options;
  if (!parse_options(argc, argv, &options))
    return 2;
  // A relay that goes away shows as a failed round trip, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  if (!options.daemon_wrapper.empty() && options.daemon_wrapper[0].find('/') == std::string::npos)
    options.daemon_wrapper[0] = gyrant_bench::find_program(options.daemon_wrapper[0]);
  try {
    return run(options);
  } catch (const std::exception &error) {
    fprintf(stderr, "bench_road: %s\n", error.what());
    return 1;
  }
}
