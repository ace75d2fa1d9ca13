// The port manager daemon's serving of one index, fed by two clients that
// send any bytes, while its device answers: index 0 owns a pseudo-terminal
// that answers with bytes of the input, index 1 an echo port that sends back
// what it gets.
//
// The servers run in this process on the default main context, built once.
// Each input connects its clients, writes their streams, ends them, and
// runs the main context until the daemon has closed both connections. A
// daemon that keeps a connection whose client has gone is a finding.
//
// Input: flags (bit 0: a second client, bit 1: the clients end their
// streams only after the daemon took them and the device spoke, bit 2: the
// echo index, bit 3: byte and lock trace on), the number of device bytes (one
// byte), the device bytes, the length of the first client's stream (16
// bits), the first stream, then the second stream.
#include "pmd-config.h"
#include "pmd-server.h"
#include "pmd-trace.h"

#include "fuzz_support.h"

#include <gyrant-sysroot.h>

#include <glib-unix.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/un.h>

using namespace gyrant_fuzz;

namespace {

// Longer than any of the daemon's own timers that a finished client can
// still depend on (the gap time is kept short below).
constexpr guint kCloseDeadlineMs = 3000;

int device_controller = -1;
std::string socket_base;

std::string open_pseudo_terminal()
{
  // Held open for the life of the process, so the daemon's device stays.
  device_controller = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  GYRANT_FUZZ_CHECK(device_controller >= 0 && grantpt(device_controller) == 0 && unlockpt(device_controller) == 0);
  const char *name = ptsname(device_controller);
  GYRANT_FUZZ_CHECK(name != nullptr);
  // A held far end keeps the controller from reporting a hang-up whenever
  // the daemon has its device closed.
  GYRANT_FUZZ_CHECK(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) >= 0);
  return name;
}

int connect_client(gint index)
{
  const std::string socket_path = socket_base + std::to_string(index);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  GYRANT_FUZZ_CHECK(fd >= 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  GYRANT_FUZZ_CHECK(socket_path.size() < sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  GYRANT_FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0);
  return fd;
}

void send_stream(int fd, const guint8 *bytes, size_t length)
{
  if (length > 0)
    (void)send(fd, bytes, MIN(length, PeerStream::max_bytes), MSG_NOSIGNAL);
}

// Reads what is there; true once the daemon has closed its end.
bool drained_to_end(int fd)
{
  guint8 chunk[4096];
  for (;;) {
    const ssize_t count = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (count > 0)
      continue;
    return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

struct ClientWatch {
  int fd = -1;
  bool closed = false;
};

gboolean on_client_readable(gint, GIOCondition, gpointer user_data)
{
  auto *watch = static_cast<ClientWatch *>(user_data);
  watch->closed = drained_to_end(watch->fd);
  return watch->closed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// What the daemon writes to its device is read and dropped.
gboolean on_device_output(gint fd, GIOCondition, gpointer)
{
  guint8 chunk[4096];
  while (read(fd, chunk, sizeof(chunk)) > 0) {
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_deadline(gpointer user_data)
{
  *static_cast<bool *>(user_data) = true;
  return G_SOURCE_REMOVE;
}

void run_main_context()
{
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  signal(SIGPIPE, SIG_IGN);
  TempRoot &root = TempRoot::instance();
  root.make_dir("/run/ptz");
  socket_base = root.path(GYRANT_PATH_PORTMANAGER_SOCKET);

  PmdPortSettings settings;
  settings.ptz_server_enabled = true;
  settings.max_clients = 4;
  settings.max_gap_time_ms = 5;
  // A client that shut its sending side waits this long for its answer.
  settings.answer_wait_ms = 20;

  settings.index = 0;
  settings.kind = PmdPortKind::Pty;
  settings.device = open_pseudo_terminal();
  GYRANT_FUZZ_CHECK((new PmdServer(settings))->start());
  settings.index = 1;
  settings.kind = PmdPortKind::Echo;
  settings.device.clear();
  GYRANT_FUZZ_CHECK((new PmdServer(settings))->start());
  g_unix_fd_add(device_controller, G_IO_IN, on_device_output, nullptr);
  run_main_context();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  FuzzInput input(data, size);
  const guint8 flags = input.byte();
  const bool two_clients = (flags & 1) != 0;
  const bool linger = (flags & 2) != 0;
  const gint index = (flags & 4) != 0 ? 1 : 0;
  pmd_trace_set_enabled((flags & 8) != 0);
  pmd_trace_set_locks_enabled((flags & 8) != 0);
  const size_t device_wanted = input.byte();
  const size_t device_length = MIN(device_wanted, input.rest_size());
  const std::vector<guint8> device_bytes(input.rest(), input.rest() + device_length);
  for (size_t i = 0; i < device_length; i++)
    input.byte();
  const size_t first_wanted = input.u16();
  const size_t first_length = MIN(first_wanted, input.rest_size());
  const guint8 *first = input.rest();
  const guint8 *second = input.rest() + first_length;
  const size_t second_length = input.rest_size() - first_length;

  std::vector<ClientWatch> clients(two_clients ? 2 : 1);
  for (auto &client : clients)
    client.fd = connect_client(index);
  run_main_context();
  send_stream(clients[0].fd, first, first_length);
  if (two_clients)
    send_stream(clients[1].fd, second, second_length);
  // Lingering clients stay connected until the daemon has taken their
  // messages and the device has spoken, so that a lock holder gets the
  // device's bytes; the others end their streams at once.
  if (linger)
    run_main_context();
  if (!device_bytes.empty())
    (void)write(device_controller, device_bytes.data(), device_bytes.size());
  if (linger)
    run_main_context();
  for (const auto &client : clients)
    shutdown(client.fd, SHUT_WR);

  for (auto &client : clients)
    g_unix_fd_add(client.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_client_readable, &client);
  bool timed_out = false;
  const guint deadline = g_timeout_add(kCloseDeadlineMs, on_deadline, &timed_out);
  for (;;) {
    bool all_closed = true;
    for (const auto &client : clients)
      all_closed = all_closed && client.closed;
    if (all_closed)
      break;
    g_main_context_iteration(nullptr, TRUE);
    GYRANT_FUZZ_CHECK(!timed_out);
  }
  g_source_remove(deadline);
  // The dropped clients are freed from an idle source.
  run_main_context();
  for (const auto &client : clients)
    close(client.fd);
  return 0;
}
