// The daemon at rest: its resident memory with 8 pty ports, first without
// clients and then with 64 port clients connected and idle (8 on each
// port), and how often its threads wake up while nothing happens. A daemon
// without traffic should not wake at all: every wake-up costs a camera's
// small CPU and keeps it from its deeper idle states.
//
//   bench_idle [--ports=N] [--clients=N] [--idle-ms=N] [--json=FILE]
//
// Wake-ups are the voluntary context switches of all the daemon's threads
// (/proc/PID/task/*/status) over the idle window, after a settling pause
// that lets the set-up's own traffic end.

#include <gyrant-ports/ptz-port-client.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "load_driver.h"
#include "private_bus.h"
#include "temp_sysroot.h"

namespace {

using gyrant_bench::ChildProcess;

// Slept at the start of each measure() call, on top of the idle window: with the defaults one
// state takes about 1200 ms and the whole run about twice that.
constexpr int kSettleMs = 200;

// ports must stay above zero, because run() takes client ids modulo it; parse_options refuses
// anything lower. clients may be zero.
struct Options {
  int ports = 8;
  int clients = 64;
  int idle_ms = 1000;
  std::string json_path;
};

bool parse_options(int argc, char **argv, Options *options)
{
  for (int i = 1; i < argc; i++) {
    int value = 0;
    char path[4096];
    // A number out of range fails its own condition, matches no later pattern and ends up as an
    // unknown argument: --ports=0 is refused, --clients=0 is not. %s needs at least one character,
    // so an empty --json= is refused too.
    if (std::sscanf(argv[i], "--ports=%d", &value) == 1 && value > 0)
      options->ports = value;
    else if (std::sscanf(argv[i], "--clients=%d", &value) == 1 && value >= 0)
      options->clients = value;
    else if (std::sscanf(argv[i], "--idle-ms=%d", &value) == 1 && value > 0)
      options->idle_ms = value;
    else if (std::sscanf(argv[i], "--json=%4095s", path) == 1)
      options->json_path = path;
    else {
      std::fprintf(stderr, "bench_idle: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// One row of the table. The two memory figures are snapshots taken after the window, the other
// three are rates over it. VmHWM is the peak since the daemon started, not the peak of this state.
struct Rest {
  std::string state;
  long rss_kb = 0;
  long hwm_kb = 0;
  double wakeups_per_s = 0;
  double involuntary_per_s = 0;
  double cpu_us_per_s = 0;
};

// Reads the daemon's running totals on both sides of a sleep and divides the differences by the
// time between: 3 voluntary switches in 1.5 s give 2.0 wake-ups/s.
Rest measure(pid_t daemon, const std::string &state, int idle_ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  gyrant_bench::ContextSwitches before = gyrant_bench::context_switches(daemon);
  long long cpu_before = gyrant_bench::process_cpu_ns(daemon);
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  gyrant_bench::ContextSwitches after = gyrant_bench::context_switches(daemon);
  long long cpu_after = gyrant_bench::process_cpu_ns(daemon);
  // Uses the elapsed time, not idle_ms, since a sleep may overrun and reading the counters takes
  // time as well.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Rest rest;
  rest.state = state;
  rest.rss_kb = gyrant_test::proc_status_kb(daemon, "VmRSS");
  rest.hwm_kb = gyrant_test::proc_status_kb(daemon, "VmHWM");
  rest.wakeups_per_s = static_cast<double>(after.voluntary - before.voluntary) / seconds;
  rest.involuntary_per_s = static_cast<double>(after.involuntary - before.involuntary) / seconds;
  // Nanoseconds to microseconds, then per second: 500000 ns over 2 s is 250 us/s.
  rest.cpu_us_per_s = static_cast<double>(cpu_after - cpu_before) / 1000.0 / seconds;
  return rest;
}

// Closes the port before dropping the reference. It also runs for a client whose open() failed,
// when run() returns early.
struct ClientDeleter {
  void operator()(PTZPortClient *client) const
  {
    PTZ_PORT_GET_CLASS(client)->close(PTZ_PORT(client));
    g_object_unref(client);
  }
};

// The order of the locals matters on early returns: they are destroyed in reverse, so clients
// close before the daemon handle goes, and the cameras, bus and directory follow.
int run(const Options &options)
{
  gyrant_test::TempSysroot root;
  gyrant_test::PrivateBus bus;
  std::vector<std::unique_ptr<ChildProcess>> cameras;
  std::string config = "[Daemon]\nPtzServerEnabled=true\n";
  for (int port = 0; port < options.ports; port++) {
    std::string why;
    std::string link = root.path("/dev/ttyCAM" + std::to_string(port));
    auto camera = gyrant_bench::start_camera("--pty", link, &why);
    if (!camera) {
      std::fprintf(stderr, "bench_idle: %s\n", why.c_str());
      return 1;
    }
    // Each camera holds the master side of its pty, so it has to live as long as the daemon uses
    // the link.
    cameras.push_back(std::move(camera));
    config += "[Port " + std::to_string(port) + "]\nKind=pty\nDevice=" + link + "\n";
  }
  root.write_file("/etc/ptz/idle.conf", config);
  std::string why;
  auto daemon = gyrant_bench::start_daemon(root.path("/etc/ptz/idle.conf"), {}, &why);
  if (!daemon) {
    std::fprintf(stderr, "bench_idle: %s\n", why.c_str());
    return 1;
  }

  std::vector<Rest> rests;
  // Has to come before the first client opens, or this row would include the clients' memory.
  rests.push_back(measure(daemon->pid(), "no clients", options.idle_ms));
  std::vector<std::unique_ptr<PTZPortClient, ClientDeleter>> clients;
  for (int id = 0; id < options.clients; id++) {
    // Deals clients out in turn: with 8 ports, ids 0, 8, 16 and so on share port 0. They only
    // open, never lock or write.
    std::unique_ptr<PTZPortClient, ClientDeleter> client(ptz_port_client_new(id % options.ports));
    if (PTZ_PORT_GET_CLASS(client.get())->open(PTZ_PORT(client.get())) < 0) {
      std::fprintf(stderr, "bench_idle: client %d could not open port %d\n", id, id % options.ports);
      return 1;
    }
    clients.push_back(std::move(client));
  }
  rests.push_back(measure(daemon->pid(), std::to_string(options.clients) + " idle clients", options.idle_ms));

  std::printf("== the daemon at rest (%d pty ports, %d ms idle windows)\n", options.ports, options.idle_ms);
  std::printf("%-18s %10s %10s %12s %16s %12s\n", "state", "VmRSS", "VmHWM", "wake-ups/s", "involuntary/s", "CPU/s");
  for (const Rest &rest : rests)
    std::printf("%-18s %7ld kB %7ld kB %12.1f %16.1f %9.1f us\n", rest.state.c_str(), rest.rss_kb, rest.hwm_kb,
                rest.wakeups_per_s, rest.involuntary_per_s, rest.cpu_us_per_s);

  if (!options.json_path.empty()) {
    std::ofstream out(options.json_path);
    out << "{\"ports\": " << options.ports << ", \"clients\": " << options.clients
        << ", \"idle_ms\": " << options.idle_ms << ", \"states\": [";
    for (size_t i = 0; i < rests.size(); i++)
      out << (i ? ", " : "") << "{\"state\": " << gyrant_bench::json_string(rests[i].state)
          << ", \"rss_kB\": " << rests[i].rss_kb << ", \"hwm_kB\": " << rests[i].hwm_kb
          << ", \"wakeups_per_s\": " << rests[i].wakeups_per_s
          << ", \"involuntary_per_s\": " << rests[i].involuntary_per_s
          << ", \"cpu_us_per_s\": " << rests[i].cpu_us_per_s << "}";
    out << "]}\n";
    // Stream errors stick, so this one check also catches a file that could not be opened.
    if (!out) {
      std::fprintf(stderr, "bench_idle: cannot write %s\n", options.json_path.c_str());
      return 1;
    }
  }
  // Without this the clients would stay open until run() returns, after the daemon has been
  // stopped.
  clients.clear();
  daemon->stop();
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  Options options;
  if (!parse_options(argc, argv, &options))
    return 2;
  // Catching here unwinds run(), so its destructors run before the process exits with 1; bad
  // arguments exit with 2.
  try {
    return run(options);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench_idle: %s\n", error.what());
    return 1;
  }
}
