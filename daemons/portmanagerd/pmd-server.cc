#include "pmd-server.h"

#include <gyrant-log.h>
#include <gyrant-ports/ptz-common.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>
#include <gyrant-sysroot.h>

#include <glib-unix.h>

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "gyrant-owned.h"
#include "ptz-port-framing.h"
#include "ptz-port-protocol-private.h"

#include "pmd-trace.h"
#include "pmd-watch.h"

namespace {

constexpr gsize kHeaderSize = PTZ_PORT_MESSAGE_HEADER_SIZE;
// Payload limits per message type; a header announcing more is treated as a
// broken or hostile stream. Serial data may use the whole length field, as
// the port client does; a configuration record is a few dozen bytes.
constexpr guint kMaxDataLength = G_MAXUINT16;
constexpr guint kMaxConfigLength = 4096;
constexpr guint kGapTimeLength = 4; // one serialized 32-bit item
// One largest message and the start of the next; a client is not read
// further while its buffer is full.
constexpr gsize kInputCapacity = 2 * kHeaderSize + kMaxDataLength + 4096;
// Bytes queued for a client that does not read; beyond this it is dropped.
constexpr gsize kOutputCapacity = 64 * 1024;
static_assert(PmdDevice::kQueueCapacity >= kMaxDataLength, "one largest message always fits an empty queue");

constexpr guint kHandshakeTimeoutMs = 5000;
constexpr guint kMessageTimeoutMs = 2000;

} // namespace

PmdServer::PmdServer(const PmdPortSettings &settings, const PmdKind *kind)
    : settings_(settings), ptz_server_enabled_(settings.ptz_server_enabled), lock_(settings.lock_lease_ms),
      monitor_(settings.index, [this] { return monitor_hello(); }),
      device_(
          settings, kind != nullptr ? *kind : pmd_kind(settings.kind),
          [this](const guint8 *bytes, gsize length) { deliver_from_device(bytes, length); },
          [this] { device_took_bytes(); }, [this](bool open, gsize dropped) { device_state_changed(open, dropped); })
{
}

PmdServer::Client::~Client()
{
  ptz_port_config_deallocate(held_config);
}

PmdServer::~PmdServer()
{
  // Nobody is granted anything while everybody is being disconnected.
  stopping_ = true;
  lock_.clear();
  for (guint id : client_ids())
    close_client(find_client(id));
  dropped_.clear();
  g_clear_handle_id(&free_dropped_source_, g_source_remove);
  pmd_watch_clear(&listener_source_);
  pmd_listener_close(&listener_);
  g_clear_handle_id(&lease_timer_, g_source_remove);
}

gboolean PmdServer::start()
{
  if (!device_.make_port())
    return FALSE;

  g_autofree gchar *base = gyrant_sysroot_path(GYRANT_PATH_PORTMANAGER_SOCKET);
  g_autofree gchar *path = g_strdup_printf("%s%d", base, settings_.index);
  if (!pmd_listener_open(path, settings_.socket_group.c_str(), &listener_))
    return FALSE;
  listener_source_ = pmd_watch_fd(listener_.fd.get(), G_IO_IN, on_listener_ready, this);
  monitor_.start(settings_.socket_group.c_str());

  device_.open();
  return TRUE;
}

gboolean PmdServer::set_ptz_server_enabled(gboolean enabled)
{
  enabled = enabled ? TRUE : FALSE;
  if (enabled == ptz_server_enabled_)
    return FALSE;
  ptz_server_enabled_ = enabled;
  gyrant_log(LOG_INFO, "%s: P%d: PtzServerEnabled is now %s", "pmd_server_set_ptz_server_enabled", settings_.index,
             enabled ? "true" : "false");
  return TRUE;
}

// ------------------------------------------------------------------------
// Clients: accepting, reading, parsing

gboolean PmdServer::on_listener_ready(gint, GIOCondition, gpointer user_data)
{
  static_cast<PmdServer *>(user_data)->accept_clients();
  return G_SOURCE_CONTINUE;
}

void PmdServer::accept_clients()
{
  pmd_listener_accept_batch(&listener_, [this](gyrant::OwnedFd fd, bool logged) {
    pid_t pid = 0;
    uid_t uid = 0;
    bool known_peer = pmd_peer_credentials(fd.get(), &pid, &uid);
    if (clients_.size() >= settings_.max_clients) {
      if (logged)
        gyrant_log(LOG_WARNING, "%s: P%d: %u clients connected already; refusing pid %d uid %d", "pmd_server_accept",
                   settings_.index, settings_.max_clients, static_cast<int>(pid), static_cast<int>(uid));
      return;
    }
    auto client = std::make_unique<Client>();
    client->server = this;
    client->id = next_client_id_++;
    client->fd = std::move(fd);
    client->pid = pid;
    client->uid = uid;
    client->name = "client " + std::to_string(client->id);
    client->gap_time_ms = settings_.gap_time_ms;
    client->logged = logged;
    // Left unfilled: only the bytes received are ever read from it.
    client->input = std::make_unique_for_overwrite<guint8[]>(kInputCapacity);
    if (logged && known_peer)
      gyrant_log(LOG_INFO, "%s: P%d client %u connected: pid %d uid %d", "pmd_server_accept", settings_.index,
                 client->id, static_cast<int>(pid), static_cast<int>(uid));
    else if (logged)
      gyrant_log(LOG_INFO, "%s: P%d client %u connected: peer credentials unavailable (%s)", "pmd_server_accept",
                 settings_.index, client->id, g_strerror(errno));
    Client *raw = client.get();
    clients_[raw->id] = std::move(client);
    raw->handshake_timer = g_timeout_add(kHandshakeTimeoutMs, on_handshake_timeout, raw);
    update_client_watch(raw);
  });
}

gboolean PmdServer::on_client_io(gint, GIOCondition condition, gpointer user_data)
{
  auto *client = static_cast<Client *>(user_data);
  PmdServer *server = client->server;
  if (condition & G_IO_OUT)
    server->flush_output(client);
  // A client that is not read (held back by a slow device, or its buffer
  // full) still hangs up: that ends it at once instead of when it would be
  // read again.
  if (client->state != ClientState::Dropped && (condition & (G_IO_HUP | G_IO_ERR)) && !server->reading(client))
    server->handle_hang_up(client);
  if (client->state != ClientState::Dropped && (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)))
    server->read_client(client, (condition & (G_IO_HUP | G_IO_ERR)) != 0);
  if (client->state != ClientState::Dropped)
    server->update_client_watch(client);
  return G_SOURCE_CONTINUE;
}

// The socket is non-blocking and its watch level-triggered: a receive that
// leaves room in the buffer took all there was, so the next bytes come with
// the next wake-up rather than with one more receive that would only say
// EAGAIN. until_empty reads on to the end of what is there: after a hang-up
// the end of the stream is met in the same pass, as are bytes that came
// while the client was not read.
void PmdServer::read_client(Client *client, bool until_empty)
{
  while (client->state != ClientState::Dropped && client->state != ClientState::Closing && !client->paused &&
         !client->input_ended) {
    gsize filled = client->input_fill;
    gsize room = kInputCapacity - filled;
    if (room == 0)
      return;
    ssize_t count = recv(client->fd.get(), client->input.get() + filled, room, MSG_DONTWAIT);
    if (count > 0) {
      client->input_fill += static_cast<gsize>(count);
      pmd_trace_bytes(settings_.index, client->name.c_str(), "in", client->input.get() + filled,
                      static_cast<gsize>(count));
      if (client->id == lock_.holder())
        note_holder_activity();
      parse_client_input(client);
      if (!until_empty && static_cast<gsize>(count) < room)
        return;
      continue;
    }
    if (count == 0) {
      handle_end_of_stream(client);
      return;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
      return;
    // A peer that closes with bytes for it still unread resets the
    // connection: it has gone, as one that closed.
    if (error == ECONNRESET) {
      handle_end_of_stream(client);
      return;
    }
    drop_client(client, LOG_WARNING, "connection failed: %s", g_strerror(error));
    return;
  }
}

bool PmdServer::reading(const Client *client) const
{
  return client->state != ClientState::Closing && !client->paused && !client->input_ended &&
         client->input_fill < kInputCapacity;
}

void PmdServer::handle_hang_up(Client *client)
{
  if (client->state == ClientState::Closing) {
    close_client(client);
    return;
  }
  handle_end_of_stream(client);
}

void PmdServer::handle_end_of_stream(Client *client, bool peer_closed)
{
  bool holding = lock_.holder() == client->id;
  // A held-back client's buffer holds whole messages waiting for the device,
  // not half of one; what of them is lost is counted when it is closed. A
  // send that found the peer closed may come while the message it answers
  // is still in the buffer: only what follows the whole messages is half of
  // one.
  const gsize partial_bytes = peer_closed ? buffered_input(client).incomplete_tail
                                          : (client->input_fill > 0 && !client->paused ? client->input_fill : 0);
  const bool partial = partial_bytes > 0;
  // Only its sending side is shut: it still reads what it asked for.
  if (!partial && !peer_closed && client->state == ClientState::Ready && !client->input_ended && !peer_gone(client)) {
    end_input(client);
    return;
  }
  if (partial && holding)
    drop_client(client, LOG_WARNING, "disconnected in the middle of a message (%zu bytes) while holding the lock",
                partial_bytes);
  else if (partial)
    drop_client(client, LOG_WARNING, "disconnected in the middle of a message (%zu bytes)", partial_bytes);
  else if (holding)
    drop_client(client, LOG_WARNING, "disconnected while holding the lock");
  else
    drop_client(client, LOG_INFO, "disconnected");
}

// The end of the stream of a peer that shut only its sending side leaves
// ours open for writing; one that closed hangs up the socket.
bool PmdServer::peer_gone(const Client *client) const
{
  struct pollfd entry = {client->fd.get(), 0, 0};
  return poll(&entry, 1, 0) != 0;
}

void PmdServer::end_input(Client *client)
{
  client->input_ended = true;
  ending_clients_++;
  g_clear_handle_id(&client->message_timer, g_source_remove);
  gyrant_log(LOG_INFO, "%s: P%d client %u: sends nothing more; closed once what it sent is done",
             "pmd_server_end_input", settings_.index, client->id);
  // A lock it waits for is of no use to it any more.
  leave_queue(client);
  update_client_watch(client);
  finish_ending(client);
}

// Its messages are handled, then its bytes go out and its lock is given
// back, then the answers to them reach it until another sender's bytes
// reach the device or the wait for them is over.
void PmdServer::finish_ending(Client *client)
{
  if (!client->input_ended || client->state != ClientState::Ready || client->paused)
    return;
  if (lock_.holder() == client->id) {
    if (device_.holds_bytes_of(client->id))
      return;
    release_lock();
  }
  if (device_.last_writer() == client->id && !client->answer_wait_over) {
    if (client->answer_timer == 0)
      client->answer_timer = g_timeout_add(settings_.answer_wait_ms, on_answer_wait_over, client);
    return;
  }
  g_clear_handle_id(&client->answer_timer, g_source_remove);
  gyrant_log(LOG_INFO, "%s: P%d client %u: what it sent is done; closed", "pmd_server_end_input", settings_.index,
             client->id);
  // Closed as soon as what is queued for it is out (flush_output), and at
  // the latest when the wait is over once more.
  client->state = ClientState::Closing;
  if (send_output(client) && client->state == ClientState::Closing)
    client->answer_timer = g_timeout_add(settings_.answer_wait_ms, on_answer_wait_over, client);
}

gboolean PmdServer::on_answer_wait_over(gpointer user_data)
{
  auto *client = static_cast<Client *>(user_data);
  client->answer_timer = 0;
  client->answer_wait_over = true;
  if (client->state == ClientState::Closing)
    client->server->drop_client(client, LOG_INFO, "does not read what is left for it");
  else
    client->server->finish_ending(client);
  return G_SOURCE_REMOVE;
}

// After the device took bytes or failed: a client that waited for that to
// end may be done.
void PmdServer::finish_ending_clients()
{
  if (ending_clients_ == 0 || finishing_)
    return;
  finishing_ = true;
  for (guint id : client_ids()) {
    Client *client = find_client(id);
    if (client != nullptr && client->input_ended)
      finish_ending(client);
  }
  finishing_ = false;
}

// Takes every complete message from the client's buffer. A message is judged
// by its header as soon as the header is in, so an impossible length ends
// the connection without waiting for a payload that may never come.
void PmdServer::parse_client_input(Client *client)
{
  gsize offset = 0;
  while (!client->paused && (client->state == ClientState::AwaitConnect || client->state == ClientState::AwaitConfig ||
                             client->state == ClientState::Ready)) {
    const gyrant_protocol::MessageView message =
        gyrant_protocol::parse_message(client->input.get() + offset, client->input_fill - offset);
    const gyrant_protocol::HeaderView &header = message.header;
    if (!header.complete)
      break;
    // The library's line for a wrong version, then the daemon's own.
    if (!gyrant_protocol::check_version(header)) {
      drop_client(client, LOG_WARNING, "wrong protocol version %u.%u.%u (expected %d.%d.%d)", header.version_major,
                  header.version_minor, header.version_patch, PTZ_PORT_PROTOCOL_VERSION_MAJOR,
                  PTZ_PORT_PROTOCOL_VERSION_MINOR, PTZ_PORT_PROTOCOL_VERSION_PATCH);
      return;
    }
    guint type = header.type;
    guint length = header.payload_length;

    bool expected = false;
    guint max_length = 0;
    switch (client->state) {
    case ClientState::AwaitConnect:
      expected = type == MESSAGE_TYPE_CONNECT_REQ;
      break;
    case ClientState::AwaitConfig:
      expected = type == MESSAGE_TYPE_CONFIG_REQ;
      max_length = kMaxConfigLength;
      break;
    default:
      expected = type == MESSAGE_TYPE_SERIAL_DATA || type == MESSAGE_TYPE_LOCK_REQ || type == MESSAGE_TYPE_CONFIG_REQ ||
                 type == MESSAGE_TYPE_GAP_TIME;
      if (type == MESSAGE_TYPE_SERIAL_DATA)
        max_length = kMaxDataLength;
      else if (type == MESSAGE_TYPE_CONFIG_REQ)
        max_length = kMaxConfigLength;
      else if (type == MESSAGE_TYPE_GAP_TIME)
        max_length = kGapTimeLength;
      break;
    }
    if (!expected) {
      drop_client(client, LOG_WARNING, "unexpected message type %u %s", type,
                  client->state == ClientState::Ready ? "on an open connection" : "before the connection was set up");
      return;
    }
    if (length > max_length) {
      drop_client(client, LOG_WARNING, "message type %u announces %u payload bytes, at most %u are accepted", type,
                  length, max_length);
      return;
    }
    if (type == MESSAGE_TYPE_GAP_TIME && length != kGapTimeLength) {
      drop_client(client, LOG_WARNING, "gap time message with %u payload bytes instead of %u", length, kGapTimeLength);
      return;
    }
    if (!message.complete)
      break;
    bool goes_to_device = lock_.holder() == client->id || lock_.idle();
    if (type == MESSAGE_TYPE_SERIAL_DATA && goes_to_device && device_.full_for(length)) {
      client->paused = true;
      break;
    }
    handle_message(client, header, message.payload);
    if (client->state == ClientState::Dropped)
      return;
    offset += message.size;
  }
  if (client->state == ClientState::Closing) {
    client->input_fill = 0;
    g_clear_handle_id(&client->message_timer, g_source_remove);
    return;
  }
  // Mostly nothing is left; a message cut by the end of a receive moves to
  // the front, where the rest of it lands.
  client->input_fill -= offset;
  if (offset > 0 && client->input_fill > 0)
    std::memmove(client->input.get(), client->input.get() + offset, client->input_fill);
  bool incomplete = client->input_fill > 0 && !client->paused &&
                    (client->state == ClientState::AwaitConnect || client->state == ClientState::AwaitConfig ||
                     client->state == ClientState::Ready);
  // A completed message starts the wait for the next one anew: only bytes
  // that have waited the whole time for the rest of their message count.
  if (offset > 0 || !incomplete)
    g_clear_handle_id(&client->message_timer, g_source_remove);
  if (incomplete && client->message_timer == 0)
    client->message_timer = g_timeout_add(kMessageTimeoutMs, on_message_timeout, client);
}

gboolean PmdServer::on_message_timeout(gpointer user_data)
{
  auto *client = static_cast<Client *>(user_data);
  client->message_timer = 0;
  client->server->drop_client(client, LOG_WARNING, "half a message: %zu bytes have waited %u ms for the rest",
                              client->input_fill, kMessageTimeoutMs);
  return G_SOURCE_REMOVE;
}

gboolean PmdServer::on_handshake_timeout(gpointer user_data)
{
  auto *client = static_cast<Client *>(user_data);
  client->handshake_timer = 0;
  client->server->drop_client(client, LOG_WARNING, "no connect and config request within %u ms", kHandshakeTimeoutMs);
  return G_SOURCE_REMOVE;
}

// ------------------------------------------------------------------------
// Clients: messages

// Every message here is complete and passed the checks of its header
// (version, type for the state, payload length), so the requests without
// payload need nothing more; the payload is read where it lies in the
// client's buffer.
void PmdServer::handle_message(Client *client, const gyrant_protocol::HeaderView &header, const guint8 *payload)
{
  switch (header.type) {
  case MESSAGE_TYPE_CONNECT_REQ:
    client->state = ClientState::AwaitConfig;
    return;
  case MESSAGE_TYPE_CONFIG_REQ:
    handle_config(client, payload, header.payload_length);
    return;
  case MESSAGE_TYPE_SERIAL_DATA:
    handle_serial_data(client, payload, header.payload_length);
    return;
  case MESSAGE_TYPE_GAP_TIME:
    handle_gap_time(client, payload, header.payload_length);
    return;
  case MESSAGE_TYPE_LOCK_REQ:
    handle_lock_request(client, header.lock_type);
    return;
  default:
    return;
  }
}

// The record as the library's config receiver reads it: none for an empty
// payload, otherwise what the library's deserializer makes of the bytes
// (null, logged there, for a broken record).
static PTZPortConfig *read_config_record(const guint8 *payload, gsize length)
{
  if (length == 0)
    return nullptr;
  gyrant::ArrayPtr serialized(ptz_serialize_create_array());
  g_array_append_vals(serialized.get(), payload, static_cast<guint>(length));
  return ptz_port_config_deserialize(serialized.get());
}

void PmdServer::handle_config(Client *client, const guint8 *payload, gsize length)
{
  bool has_record = length > 0;
  PTZPortConfig *record = read_config_record(payload, length);

  if (client->state == ClientState::Ready) {
    // A later record reconfigures the port; a broken one changes nothing.
    if (record == nullptr) {
      if (has_record)
        gyrant_log(LOG_WARNING, "%s: P%d client %u: configuration record could not be read; ignored",
                   "pmd_server_handle_config", settings_.index, client->id);
      return;
    }
  } else {
    g_clear_handle_id(&client->handshake_timer, g_source_remove);
    guint status = MESSAGE_STATUS_OK;
    if (has_record && record == nullptr) {
      gyrant_log(LOG_WARNING, "%s: P%d client %u: configuration record could not be read; connection refused",
                 "pmd_server_handle_config", settings_.index, client->id);
      status = MESSAGE_STATUS_BAD_CONFIG;
    } else if (!ptz_server_enabled_) {
      gyrant_log(LOG_INFO, "%s: P%d client %u: PtzServerEnabled is false; connection refused",
                 "pmd_server_handle_config", settings_.index, client->id);
      status = MESSAGE_STATUS_FAILED;
    }
    if (status != MESSAGE_STATUS_OK) {
      ptz_port_config_deallocate(record);
      // Closed as soon as the response is out (see flush_output); what
      // else it sent is not looked at.
      client->state = ClientState::Closing;
      send_connect_response(client, status);
      return;
    }
  }

  if (record != nullptr && lock_.holder() != 0 && lock_.holder() != client->id) {
    ptz_port_config_deallocate(client->held_config);
    client->held_config = record;
    pmd_trace_lock(settings_.index, client->name.c_str(), "its configuration record waits for its lock");
  } else if (record != nullptr) {
    // A record of its own that waited is older than this one.
    ptz_port_config_deallocate(client->held_config);
    client->held_config = nullptr;
    device_.configure(record);
  }
  if (client->state == ClientState::AwaitConfig) {
    client->state = ClientState::Ready;
    send_connect_response(client, MESSAGE_STATUS_OK);
  }
}

void PmdServer::handle_serial_data(Client *client, const guint8 *payload, gsize length)
{
  if (!device_.is_open()) {
    monitor_.bytes(PmdMonitorKind::Dropped, client->id, payload, length);
    refused_bytes_ += length;
    refuse_unopened(client, (std::to_string(length) + " data bytes").c_str());
    return;
  }
  if (lock_.holder() != client->id) {
    // A client that reconnected keeps believing it holds the lock; while
    // nobody else holds or wants the port it gets the lock back.
    if (lock_.idle()) {
      gyrant_log(LOG_INFO, "%s: P%d client %u: data without a lock on a free port; the lock is taken for it",
                 "pmd_server_handle_serial_data", settings_.index, client->id);
      grant_lock(client, LOCK_TYPE_UNDEFINED, false);
    } else {
      if (!client->warned_unlocked_data)
        gyrant_log(LOG_WARNING, "%s: P%d client %u: data without the lock discarded", "pmd_server_handle_serial_data",
                   settings_.index, client->id);
      client->warned_unlocked_data = true;
      return;
    }
  }
  monitor_.bytes(PmdMonitorKind::ToDevice, client->id, payload, length);
  device_.queue(payload, length, client->gap_time_ms, client->id);
}

// While the device is not open nothing is taken silently: the first refusal
// of an outage is logged with the device and the client, the rest follow it.
gboolean PmdServer::refuse_unopened(Client *client, const char *what)
{
  if (!refusal_logged_)
    gyrant_log(LOG_WARNING,
               "%s: P%d: the %s is not open; %s from client %u refused, and all data and locks until it opens",
               "pmd_server_refuse", settings_.index, device_.description().c_str(), what, client->id);
  refusal_logged_ = true;
  return FALSE;
}

void PmdServer::handle_gap_time(Client *client, const guint8 *payload, gsize length)
{
  guint32 gap = 0;
  guint32 offset = 0;
  gyrant::ArrayPtr array(ptz_serialize_create_array());
  g_array_append_vals(array.get(), payload, static_cast<guint>(length));
  gboolean parsed = ptz_deserialize_32bit_checked(array.get(), &offset, &gap);
  if (!parsed) {
    drop_client(client, LOG_WARNING, "gap time not understood");
    return;
  }
  if (gap > settings_.max_gap_time_ms) {
    gyrant_log(LOG_WARNING, "%s: P%d client %u: gap time %u ms is above the limit; %u ms used",
               "pmd_server_handle_gap_time", settings_.index, client->id, gap, settings_.max_gap_time_ms);
    gap = settings_.max_gap_time_ms;
  }
  client->gap_time_ms = gap;
}

void PmdServer::handle_lock_request(Client *client, guint lock_type)
{
  if (lock_type == LOCK_TYPE_RELEASE) {
    if (lock_.holder() == client->id)
      release_lock();
    else
      leave_queue(client);
    return;
  }
  if (lock_type == LOCK_TYPE_UNDEFINED) {
    gyrant_log(LOG_WARNING, "%s: P%d client %u: lock request without a lock type refused",
               "pmd_server_handle_lock_request", settings_.index, client->id);
    send_lock_response(client, LOCK_TYPE_UNDEFINED, MESSAGE_STATUS_FAILED);
    return;
  }
  // An open under way is waited for in the queue; a device that is not open
  // and not being opened has nothing to lock.
  if (!device_.is_open() && !device_.opening()) {
    refused_locks_++;
    refuse_unopened(client, "a lock request");
    send_lock_response(client, lock_type, MESSAGE_STATUS_FAILED);
    return;
  }
  if (device_.is_open() && lock_.grants_at_once(client->id)) {
    grant_lock(client, lock_type, true);
    return;
  }
  const bool queued = lock_.waiting(client->id);
  const gsize ahead = lock_.enqueue(client->id, lock_type);
  if (!queued)
    pmd_trace_lock(settings_.index, client->name.c_str(), "queued for lock type %u, %zu ahead", lock_type, ahead);
}

// ------------------------------------------------------------------------
// Clients: output and end of life

gboolean PmdServer::room_for_output(const Client *client, gsize length) const
{
  return client->output.size() - client->output_sent + length <= kOutputCapacity;
}

guint8 *PmdServer::output_room(Client *client, gsize length)
{
  if (!room_for_output(client, length)) {
    drop_client(client, LOG_WARNING, "does not read; %zu bytes are waiting for it",
                client->output.size() - client->output_sent);
    return nullptr;
  }
  if (client->output_sent > 0 && client->output_sent == client->output.size()) {
    client->output.clear();
    client->output_sent = 0;
  }
  gsize end = client->output.size();
  client->output.resize(end + length);
  return client->output.data() + end;
}

// Sent at once: the socket mostly has room, and G_IO_OUT is watched only
// for what it did not take.
gboolean PmdServer::send_output(Client *client)
{
  flush_output(client);
  if (client->state != ClientState::Dropped)
    update_client_watch(client);
  return client->state != ClientState::Dropped;
}

gboolean PmdServer::send_connect_response(Client *client, guint status)
{
  guint8 *out = output_room(client, kHeaderSize);
  if (out == nullptr)
    return FALSE;
  gyrant_protocol::build_connect_resp(out, kHeaderSize, status, nullptr);
  return send_output(client);
}

void PmdServer::flush_output(Client *client)
{
  while (client->output_sent < client->output.size()) {
    const guint8 *start = client->output.data() + client->output_sent;
    gsize pending = client->output.size() - client->output_sent;
    ssize_t count = send(client->fd.get(), start, pending, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count > 0) {
      pmd_trace_bytes(settings_.index, client->name.c_str(), "out", start, static_cast<gsize>(count));
      client->output_sent += static_cast<gsize>(count);
      continue;
    }
    const int error = count < 0 ? errno : 0;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
      return;
    if (client->state == ClientState::Closing)
      close_client(client);
    else if (error == EPIPE || error == ECONNRESET)
      // The client closed before it read this: an ordinary end, told as
      // its end of stream is.
      handle_end_of_stream(client, true);
    else
      drop_client(client, LOG_WARNING, "connection lost while sending: %s",
                  error != 0 ? g_strerror(error) : "nothing written");
    return;
  }
  client->output.clear();
  client->output_sent = 0;
  if (client->state == ClientState::Closing)
    close_client(client);
}

void PmdServer::update_client_watch(Client *client)
{
  // Hang-up and error are watched whatever the client waits for; they end
  // it when they come (on_client_io), so they cannot make the loop spin.
  GIOCondition wanted = G_IO_HUP | G_IO_ERR;
  if (reading(client))
    wanted = wanted | G_IO_IN;
  if (client->output_sent < client->output.size())
    wanted = wanted | G_IO_OUT;
  if (wanted == client->io_condition && client->io_source != PmdWatchId::none)
    return;
  client->io_condition = wanted;
  pmd_watch_update(&client->io_source, client->fd.get(), wanted, on_client_io, client);
}

void PmdServer::drop_client(Client *client, int priority, const char *format, ...)
{
  if (client->state == ClientState::Dropped)
    return;
  va_list args;
  va_start(args, format);
  g_autofree gchar *reason = g_strdup_vprintf(format, args);
  va_end(args);
  // A connection not logged one by one ends as quietly, unless for a fault.
  if (client->logged || priority < LOG_INFO)
    gyrant_log(priority, "%s: P%d client %u (pid %d): %s", "pmd_server_drop_client", settings_.index, client->id,
               static_cast<int>(client->pid), reason);
  close_client(client);
}

// Ends a connection without a log line of its own: after a refusal, at stop,
// or from drop_client, which has logged why.
void PmdServer::close_client(Client *client)
{
  if (client->state == ClientState::Dropped)
    return;
  client->state = ClientState::Dropped;
  pmd_watch_clear(&client->io_source);
  g_clear_handle_id(&client->handshake_timer, g_source_remove);
  g_clear_handle_id(&client->message_timer, g_source_remove);
  g_clear_handle_id(&client->answer_timer, g_source_remove);
  if (client->input_ended)
    ending_clients_--;
  client->fd.reset();
  leave_queue(client);
  // Whole messages held back for a slow device are lost with the client.
  gsize unhandled = stopping_ ? 0 : buffered_input(client).data_bytes;
  // The struct may still be in use by the callback that got here; it is
  // freed from an idle callback.
  auto entry = clients_.find(client->id);
  if (entry != clients_.end()) {
    dropped_.push_back(std::move(entry->second));
    clients_.erase(entry);
  }
  if (free_dropped_source_ == 0)
    free_dropped_source_ = g_idle_add(on_free_dropped, this);
  if (lock_.holder() == client->id)
    release_lock(LockEnd::Gone, unhandled);
  else if (unhandled > 0)
    gyrant_log(LOG_WARNING, "%s: P%d client %u: %zu data bytes it sent were dropped unwritten", "pmd_server_drop_data",
               settings_.index, client->id, unhandled);
}

// What the client's buffer holds beyond what was handled: the payload bytes
// of its whole data messages, and the bytes after its whole messages.
PmdServer::BufferedInput PmdServer::buffered_input(const Client *client) const
{
  BufferedInput held;
  gsize offset = 0;
  while (offset < client->input_fill) {
    const gyrant_protocol::MessageView message =
        gyrant_protocol::parse_message(client->input.get() + offset, client->input_fill - offset);
    if (!message.complete)
      break;
    if (message.header.type == MESSAGE_TYPE_SERIAL_DATA)
      held.data_bytes += message.header.payload_length;
    offset += message.size;
  }
  held.incomplete_tail = client->input_fill - offset;
  return held;
}

gboolean PmdServer::on_free_dropped(gpointer user_data)
{
  auto *server = static_cast<PmdServer *>(user_data);
  server->free_dropped_source_ = 0;
  server->dropped_.clear();
  return G_SOURCE_REMOVE;
}

std::vector<guint> PmdServer::client_ids() const
{
  std::vector<guint> ids;
  for (const auto &entry : clients_)
    ids.push_back(entry.first);
  return ids;
}

PmdServer::Client *PmdServer::find_client(guint id) const
{
  auto entry = clients_.find(id);
  return entry != clients_.end() ? entry->second.get() : nullptr;
}

// ------------------------------------------------------------------------
// Lock

gboolean PmdServer::send_lock_response(Client *client, guint lock_type, guint status)
{
  guint8 *out = output_room(client, kHeaderSize);
  if (out == nullptr)
    return FALSE;
  gyrant_protocol::build_lock_resp(out, kHeaderSize, lock_type, status);
  return send_output(client);
}

PmdServer::Client *PmdServer::holder() const
{
  return lock_.holder() != 0 ? find_client(lock_.holder()) : nullptr;
}

void PmdServer::leave_queue(Client *client)
{
  if (lock_.leave(client->id))
    pmd_trace_lock(settings_.index, client->name.c_str(), "left the queue");
}

void PmdServer::grant_lock(Client *client, guint lock_type, bool respond)
{
  if (respond && !room_for_output(client, kHeaderSize)) {
    drop_client(client, LOG_WARNING, "does not read; its lock response does not fit");
    return;
  }
  gint64 waited_us = lock_.grant(client->id, lock_type);
  grants_++;
  monitor_.lock_event(PmdMonitorKind::LockGranted, client->id, lock_type);
  if (client->held_config != nullptr) {
    device_.configure(client->held_config);
    client->held_config = nullptr;
  }
  pmd_trace_lock(settings_.index, client->name.c_str(),
                 "granted lock type %u, grant %" G_GUINT64_FORMAT ", waited %" G_GINT64_FORMAT " us", lock_type,
                 grants_, waited_us);
  device_.lock(lock_type);
  note_holder_activity();
  if (respond)
    send_lock_response(client, lock_type, MESSAGE_STATUS_OK);
}

// The holder may be gone from the clients already (close_client): only its
// id is used.
void PmdServer::release_lock(LockEnd end, gsize dropped)
{
  const guint lock_type = lock_.lock_type();
  const guint former = lock_.release();
  if (former != 0) {
    const std::string name = "client " + std::to_string(former);
    pmd_trace_lock(settings_.index, name.c_str(), "released lock type %u", lock_type);
    monitor_.lock_event(PmdMonitorKind::LockReleased, former, lock_type);
    // Whatever a holder that left, died or ran out of time queued is not
    // written for it after it lost the lock, nor mixed into the next
    // holder's bytes. A release given back keeps its bytes: they were sent
    // while it held the lock.
    if (end == LockEnd::Gone || end == LockEnd::LeaseOver)
      dropped += device_.discard_queue(former);
    if (dropped > 0 && !stopping_)
      gyrant_log(LOG_WARNING, "%s: P%d client %u: %zu data bytes it sent were dropped unwritten",
                 "pmd_server_drop_data", settings_.index, former, dropped);
  }
  g_clear_handle_id(&lease_timer_, g_source_remove);
  device_.unlock();
  grant_next_waiter();
}

void PmdServer::grant_next_waiter()
{
  PmdLockQueue::Waiter next;
  while (device_.is_open() && lock_.holder() == 0 && lock_.first_waiter(&next)) {
    Client *client = find_client(next.client);
    if (client == nullptr) {
      lock_.leave(next.client);
      continue;
    }
    // A client whose lock response does not fit is dropped, and leaves the
    // queue with it.
    grant_lock(client, next.lock_type, true);
  }
}

void PmdServer::note_holder_activity()
{
  lock_.note_activity();
  if (lease_timer_ == 0)
    arm_lease_timer();
}

void PmdServer::arm_lease_timer()
{
  gint64 left_ms = lock_.lease_left_ms();
  if (left_ms >= 0)
    lease_timer_ = g_timeout_add(static_cast<guint>(MAX(left_ms, 1)), on_lease_check, this);
}

gboolean PmdServer::on_lease_check(gpointer user_data)
{
  auto *server = static_cast<PmdServer *>(user_data);
  server->lease_timer_ = 0;
  Client *holder = server->holder();
  if (holder == nullptr)
    return G_SOURCE_REMOVE;
  // A holder held back by a slow device is not silent, only not read; nor
  // is one that sends nothing more while its bytes wait for the device.
  if (holder->paused || holder->input_ended)
    server->lock_.note_activity();
  if (server->lock_.lease_left_ms() > 0) {
    server->arm_lease_timer();
    return G_SOURCE_REMOVE;
  }
  gyrant_log(LOG_WARNING, "%s: P%d client %u: silent for %u ms; its lock is freed", "pmd_server_lease",
             server->settings_.index, holder->id, server->settings_.lock_lease_ms);
  server->release_lock(LockEnd::LeaseOver);
  return G_SOURCE_REMOVE;
}

// ------------------------------------------------------------------------
// Device

// What the device sends answers the bytes it took last: they go to their
// sender, holder or not (a port client reads without the lock), and never
// to a holder whose bytes have not reached the device yet. Before anybody's
// bytes they are the holder's. Bytes whose sender has gone are nobody's.
void PmdServer::deliver_from_device(const guint8 *bytes, gsize length)
{
  const guint writer = device_.last_writer();
  const guint owner = lock_.answer_owner(writer);
  Client *receiver = owner != 0 ? find_client(owner) : nullptr;
  if (receiver == nullptr || receiver->state != ClientState::Ready) {
    monitor_.bytes(PmdMonitorKind::Unclaimed, writer, bytes, length);
    return;
  }
  monitor_.bytes(PmdMonitorKind::FromDevice, receiver->id, bytes, length);
  // Built straight into the receiver's output, header and bytes together.
  const gsize size = kHeaderSize + length;
  if (length > gyrant_protocol::kMaxPayloadLength) {
    gyrant_log(LOG_ERR, "%s: P%d: data message could not be built", "pmd_server_deliver_from_device", settings_.index);
    return;
  }
  guint8 *out = output_room(receiver, size);
  if (out == nullptr)
    return;
  gyrant_protocol::build_serial_data(out, size, MESSAGE_TYPE_UNDEFINED, bytes, length);
  send_output(receiver);
}

void PmdServer::device_took_bytes()
{
  resume_paused_clients();
  finish_ending_clients();
}

// Handling a resumed client's data pumps the device, which lands here again;
// that inner call only asks for one more pass instead of nesting.
void PmdServer::resume_paused_clients()
{
  // The device calls after every write; mostly nobody waits for room.
  if (std::none_of(clients_.begin(), clients_.end(), [](const auto &entry) { return entry.second->paused; }))
    return;
  if (resuming_) {
    resume_again_ = true;
    return;
  }
  resuming_ = true;
  do {
    resume_again_ = false;
    for (guint id : client_ids()) {
      Client *client = find_client(id);
      if (client == nullptr || !client->paused)
        continue;
      client->paused = false;
      parse_client_input(client);
      if (client->state == ClientState::Dropped)
        continue;
      // Bytes may have arrived while the client was not read.
      if (!client->paused)
        read_client(client, true);
      if (client->state != ClientState::Dropped && !client->paused)
        finish_ending(client);
      if (client->state != ClientState::Dropped)
        update_client_watch(client);
    }
  } while (resume_again_);
  resuming_ = false;
}

// ------------------------------------------------------------------------
// Monitor

PmdMonitor::Hello PmdServer::monitor_hello() const
{
  PmdMonitor::Hello hello;
  hello.holder = lock_.holder();
  hello.lock_type = lock_.lock_type();
  hello.waiters = lock_.waiters();
  hello.settings = &settings_;
  hello.device_open = device_.is_open();
  hello.device_name = device_.description();
  return hello;
}

// The device opened: the queue that waited for the open is served. It did
// not open or it failed: nobody holds a lock on it, waiters are refused.
void PmdServer::device_state_changed(bool open, gsize dropped)
{
  if (open) {
    if (refused_bytes_ > 0 || refused_locks_ > 0)
      gyrant_log(LOG_INFO, "%s: P%d: while the %s was not open, %zu data bytes and %u lock requests were refused",
                 "pmd_server_refuse", settings_.index, device_.description().c_str(), refused_bytes_, refused_locks_);
    refusal_logged_ = false;
    refused_bytes_ = 0;
    refused_locks_ = 0;
    grant_next_waiter();
    return;
  }
  if (lock_.holder() != 0) {
    const guint lock_type = lock_.lock_type();
    const guint former = lock_.release();
    gyrant_log(LOG_WARNING, "%s: P%d client %u: the %s is not open any more; its lock is freed",
               "pmd_server_device_lost", settings_.index, former, device_.description().c_str());
    // Released by hand, so that no waiter is granted a device that is gone.
    const std::string name = "client " + std::to_string(former);
    pmd_trace_lock(settings_.index, name.c_str(), "released lock type %u", lock_type);
    monitor_.lock_event(PmdMonitorKind::LockReleased, former, lock_type);
    if (dropped > 0)
      gyrant_log(LOG_WARNING, "%s: P%d client %u: %zu data bytes it sent were dropped unwritten",
                 "pmd_server_drop_data", settings_.index, former, dropped);
    g_clear_handle_id(&lease_timer_, g_source_remove);
    device_.unlock();
  }
  fail_waiters();
}

void PmdServer::fail_waiters()
{
  PmdLockQueue::Waiter waiter;
  while (lock_.first_waiter(&waiter)) {
    lock_.leave(waiter.client);
    Client *client = find_client(waiter.client);
    if (client == nullptr)
      continue;
    refused_locks_++;
    refuse_unopened(client, "a lock request");
    pmd_trace_lock(settings_.index, client->name.c_str(), "refused lock type %u", waiter.lock_type);
    send_lock_response(client, waiter.lock_type, MESSAGE_STATUS_FAILED);
  }
}

void pmd_servers_end(std::vector<std::unique_ptr<PmdServer>> servers, guint wait_ms)
{
  const gint64 asked_us = g_get_monotonic_time();
  const gint64 deadline_us = asked_us + static_cast<gint64>(wait_ms) * 1000;
  for (const auto &server : servers)
    if (server)
      server->prepare_end(asked_us, deadline_us);
  for (auto &server : servers)
    server.reset();
}
