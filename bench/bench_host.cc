// What a host pays for the library's ports: one port of each kind made and
// opened against its simulated peer, one after the other in one process,
// and what each added to the process: heap in use (mallinfo2), threads, and
// private dirty memory (smaps_rollup, the files it maps written back
// first). The peers run as processes of their own and cost the host
// nothing.
//
//   bench_host [--kinds=dummy,serial,coax,client,remote,i2c] [--json=FILE]
//
// i2c needs the simulated controller's test bed: scripts/bench runs
// "ptz-sim i2c -- bench_host --kinds=i2c" for it, against a baseline taken
// in the same bed. The serial port and the remote port are the first users
// of the system bus (a private one here): the D-Bus connection and its
// thread count with whichever comes first.

#include <gyrant-ports/ptz-port-client.h>
#include <gyrant-ports/ptz-port-coax.h>
#include <gyrant-ports/ptz-port-i2c.h>
#include <gyrant-ports/ptz-port-remote-zerin.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-ports/ptz-port.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gyrant-i2c-port.h"
#include "gyrant-sysroot.h"
#include "private_bus.h"
#include "temp_sysroot.h"

namespace {

using gyrant_bench::ChildProcess;

struct Snapshot {
  long long heap_bytes = 0;
  int threads = 0;
  long private_dirty_kb = 0;
};

Snapshot snapshot()
{
  Snapshot taken;
  struct mallinfo2 info = mallinfo2();
  taken.heap_bytes = static_cast<long long>(info.uordblks + info.hblkhd);
  taken.threads = static_cast<int>(gyrant_bench::thread_names(0).size());
  taken.private_dirty_kb = gyrant_bench::memory_rollup(0)["Private_Dirty"];
  return taken;
}

struct Row {
  std::string kind;
  std::string peer;
  bool opened = false;
  std::string failure;
  Snapshot before;
  Snapshot after;
};

std::string serial_conf(const std::string &device)
{
  return "[General]\nSerialPorts=1\n\n[SerialPort0]\nDevice=" + device +
         "\nRS232=true\nRS485_2W=false\nRS485_4W=false\nRS422=false\nRTS_CTS=false\nXONXOFF=false\n"
         "RS485Bias=false\nRS485Termination=false\nRS485RTS_Active_High=false\n";
}

class Host {
public:
  ~Host()
  {
    for (PTZPort *port : ports_) {
      PTZ_PORT_GET_CLASS(port)->close(port);
      g_object_unref(port);
    }
  }

  // Makes and opens one port of kind; the port stays open until the end.
  Row add(const std::string &kind)
  {
    Row row;
    row.kind = kind;
    std::string why;
    PTZPort *port = nullptr;
    // The peer first, so that what it takes to start it is not the port's.
    if (kind == "dummy") {
      row.peer = "none";
    } else if (kind == "serial") {
      row.peer = "bench camera on a pty";
      std::string link = root().path("/dev/ttyHOST0");
      if (!camera("--pty", link, &why))
        return failed(row, why);
      root().write_file(GYRANT_PATH_SERIAL_CONF, serial_conf(link));
    } else if (kind == "coax") {
      row.peer = "bench camera on the coax socket";
      root().make_dir("/run/encoderd");
      if (!camera("--listen", root().path(GYRANT_PATH_COAX_SOCKET), &why))
        return failed(row, why);
    } else if (kind == "client") {
      row.peer = "ptz-portmanagerd, an echo port";
      root().write_file("/etc/ptz/host.conf", "[Daemon]\nPtzServerEnabled=true\n[Port 0]\nKind=echo\n");
      auto daemon = gyrant_bench::start_daemon(root().path("/etc/ptz/host.conf"), {}, &why);
      if (!daemon)
        return failed(row, why);
      peers_.push_back(std::move(daemon));
    } else if (kind == "remote") {
      row.peer = "ptz-sim remote, channel 1";
      auto service =
          std::make_unique<ChildProcess>(std::vector<std::string>{BENCH_SIM_PATH, "remote", "--channels", "1"});
      service->start();
      if (!service->wait_for_out("ptz-sim: remote camera control on channels", 10000))
        return failed(row, "ptz-sim remote did not come up");
      peers_.push_back(std::move(service));
    } else if (kind == "i2c") {
      row.peer = "ptz-sim i2c (this process runs in its test bed)";
    } else {
      return failed(row, "unknown kind");
    }

    row.before = snapshot();
    if (kind == "dummy")
      port = ptz_port_dummy_new();
    else if (kind == "serial")
      port = PTZ_PORT(ptz_port_serial_new(0));
    else if (kind == "coax")
      port = PTZ_PORT(ptz_port_coax_new(1));
    else if (kind == "client")
      port = PTZ_PORT(ptz_port_client_new(0));
    else if (kind == "remote")
      port = PTZ_PORT(ptz_port_remote_zerin_new(1));
    else if (kind == "i2c")
      port = PTZ_PORT(gyrant_i2c_port_new("/dev/i2c-1", 0x20, "ptz_irq", 36, 7));
    row.opened = port != nullptr && PTZ_PORT_GET_CLASS(port)->open(port) >= 0;
    row.after = snapshot();
    if (port != nullptr)
      ports_.push_back(port);
    if (!row.opened)
      row.failure = "the port did not open";
    return row;
  }

private:
  bool camera(const std::string &mode, const std::string &where, std::string *why)
  {
    auto process = gyrant_bench::start_camera(mode, where, why);
    if (!process)
      return false;
    peers_.push_back(std::move(process));
    return true;
  }

  Row failed(Row row, const std::string &why)
  {
    row.failure = why;
    return row;
  }

  // Made for the first kind with a peer; the I2C test bed brings its own
  // sysroot, which must stay.
  gyrant_test::TempSysroot &root()
  {
    if (!root_) {
      root_ = std::make_unique<gyrant_test::TempSysroot>();
      bus_ = std::make_unique<gyrant_test::PrivateBus>();
    }
    return *root_;
  }

  std::unique_ptr<gyrant_test::TempSysroot> root_;
  std::unique_ptr<gyrant_test::PrivateBus> bus_;
  std::vector<std::unique_ptr<ChildProcess>> peers_;
  std::vector<PTZPort *> ports_;
};

std::vector<std::string> split(const std::string &text)
{
  std::vector<std::string> parts;
  std::istringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');)
    if (!part.empty())
      parts.push_back(part);
  return parts;
}

} // namespace

int main(int argc, char **argv)
{
  std::vector<std::string> kinds = {"dummy", "serial", "coax", "client", "remote"};
  std::string json_path;
  for (int i = 1; i < argc; i++) {
    std::string argument = argv[i];
    if (argument.rfind("--kinds=", 0) == 0)
      kinds = split(argument.substr(8));
    else if (argument.rfind("--json=", 0) == 0)
      json_path = argument.substr(7);
    else {
      fprintf(stderr, "usage: bench_host [--kinds=dummy,serial,coax,client,remote,i2c] [--json=FILE]\n");
      return 2;
    }
  }

  Snapshot start = snapshot();
  std::vector<Row> rows;
  {
    Host host;
    for (const std::string &kind : kinds)
      rows.push_back(host.add(kind));

    printf("== what each port adds to its host (heap in use, threads, private dirty memory), one of each kind open "
           "at once\n");
    printf("host at the start: %.1f kB heap, %d thread%s, %ld kB private dirty\n", start.heap_bytes / 1024.0,
           start.threads, start.threads == 1 ? "" : "s", start.private_dirty_kb);
    printf("%-8s %12s %8s %15s  %s\n", "kind", "heap", "threads", "private dirty", "peer");
    for (const Row &row : rows) {
      if (!row.failure.empty()) {
        printf("%-8s not measured: %s\n", row.kind.c_str(), row.failure.c_str());
        continue;
      }
      printf("%-8s %+9.1f kB %+8d %+12ld kB  %s\n", row.kind.c_str(),
             (row.after.heap_bytes - row.before.heap_bytes) / 1024.0, row.after.threads - row.before.threads,
             row.after.private_dirty_kb - row.before.private_dirty_kb, row.peer.c_str());
    }
  }

  if (!json_path.empty()) {
    std::ofstream out(json_path);
    out << "{\"start\": {\"heap_bytes\": " << start.heap_bytes << ", \"threads\": " << start.threads
        << ", \"private_dirty_kb\": " << start.private_dirty_kb << "}, \"kinds\": [";
    for (size_t i = 0; i < rows.size(); i++) {
      const Row &row = rows[i];
      out << (i ? ", " : "") << "{\"kind\": " << gyrant_bench::json_string(row.kind);
      if (!row.failure.empty())
        out << ", \"failure\": " << gyrant_bench::json_string(row.failure);
      else
        out << ", \"heap_bytes\": " << row.after.heap_bytes - row.before.heap_bytes
            << ", \"threads\": " << row.after.threads - row.before.threads
            << ", \"private_dirty_kb\": " << row.after.private_dirty_kb - row.before.private_dirty_kb;
      out << "}";
    }
    out << "]}\n";
  }
  for (const Row &row : rows)
    if (!row.failure.empty())
      return 1;
  return 0;
}
