// ptz-sim remote --channels N[,N...] [--address N]
//                [--reply socket|wrong-type|none|long-path] [--verbose]
//
// The remote camera-control service as the remote port sees it. It owns
// com.kestu.RemoteCameraControl.PTZ on the system bus and serves the object
// /com/kestu/RemoteCameraControl/PTZ with the interface
// com.kestu.RemoteCameraControl.PTZ.Zerin, whose method OpenChannel(u)
// answers (s): the path of a Unix stream socket for that channel. Behind
// each channel's socket sits a camera of its own (with the address given),
// under GYRANT_SYSROOT in /run/remote-camera-control/ptz-channel<N>.socket;
// every connection to a channel is served at once. A channel that
// was not given gets the D-Bus error
// com.kestu.RemoteCameraControl.PTZ.Error.UnknownChannel naming it.
//
// --reply plays a faulty service for the tests of its clients: wrong-type
// answers (u) with the channel number instead of the path, none never
// answers, long-path answers a path of 108 characters that no socket can
// have. socket, the default, is the working service.
//
// Output: one line "ptz-sim: remote camera control on channels 1, 2 in DIR"
// on standard output once the name is owned; with --verbose one line per
// OpenChannel call and per connection, and the cameras' lines. SIGTERM or
// SIGINT end it: the sockets are removed and a summary line per channel is
// printed. Not owning the name, or losing it, ends it with status 1.

#include "camera_model.h"
#include "camera_socket.h"
#include "ptz-sim-peers.h"

#include <gio/gio.h>
#include <gyrant-sysroot.h>

#include <sys/un.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "pelco-d.h"

namespace ptz_sim {

namespace {

constexpr const char kBusName[] = "com.kestu.RemoteCameraControl.PTZ";
constexpr const char kObjectPath[] = "/com/kestu/RemoteCameraControl/PTZ";
constexpr const char kUnknownChannelError[] = "com.kestu.RemoteCameraControl.PTZ.Error.UnknownChannel";
constexpr const char kSocketFolder[] = "/run/remote-camera-control";

constexpr const char kIntrospection[] = "<node>"
                                        "  <interface name=\"com.kestu.RemoteCameraControl.PTZ.Zerin\">"
                                        "    <method name=\"OpenChannel\">"
                                        "      <arg name=\"channel\" type=\"u\" direction=\"in\"/>"
                                        "      <arg name=\"socket_path\" type=\"s\" direction=\"out\"/>"
                                        "    </method>"
                                        "  </interface>"
                                        "</node>";

enum class ReplyKind { socket, wrong_type, none, long_path };

struct ReplyName {
  const char *name;
  ReplyKind kind;
};

constexpr ReplyName kReplyNames[] = {
    {"socket", ReplyKind::socket},
    {"wrong-type", ReplyKind::wrong_type},
    {"none", ReplyKind::none},
    {"long-path", ReplyKind::long_path},
};

struct RemoteOptions {
  std::set<guint32> channels;
  guint8 address = 1;
  ReplyKind reply = ReplyKind::socket;
  bool verbose = false;
};

struct Channel {
  Channel(guint32 number, const std::string &path, const RemoteOptions &options)
      : camera(options.address, options.verbose,
               "channel " + std::to_string(number) + " camera " + std::to_string(options.address)),
        socket(path, &camera, options.verbose, "channel " + std::to_string(number))
  {
  }
  CameraModel camera;
  CameraSocket socket;
};

std::string channel_list(const std::set<guint32> &channels)
{
  std::string list;
  for (guint32 channel : channels)
    list += (list.empty() ? "" : ", ") + std::to_string(channel);
  return list;
}

class RemoteService {
public:
  explicit RemoteService(const RemoteOptions &options);
  ~RemoteService();
  RemoteService(const RemoteService &) = delete;
  RemoteService &operator=(const RemoteService &) = delete;

  bool set_up();
  int run();

private:
  static void on_bus_acquired(GDBusConnection *connection, const gchar *name, gpointer user_data);
  static void on_name_acquired(GDBusConnection *connection, const gchar *name, gpointer user_data);
  static void on_name_lost(GDBusConnection *connection, const gchar *name, gpointer user_data);
  static void on_method_call(GDBusConnection *connection, const gchar *sender, const gchar *object_path,
                             const gchar *interface_name, const gchar *method_name, GVariant *parameters,
                             GDBusMethodInvocation *invocation, gpointer user_data);

  void open_channel(guint32 channel, GDBusMethodInvocation *invocation);
  void fail(const std::string &problem);
  void say(const std::string &line) const;
  std::string socket_path(guint32 channel) const;
  // A path one character too long for any Unix socket.
  std::string overlong_path(guint32 channel) const;

  const RemoteOptions &options_;
  std::string folder_;
  std::map<guint32, std::unique_ptr<Channel>> channels_;
  GDBusNodeInfo *introspection_ = nullptr;
  GDBusConnection *connection_ = nullptr;
  guint owner_id_ = 0;
  guint registration_id_ = 0;
  // Calls of the service that never answers; let go at the end.
  std::vector<GDBusMethodInvocation *> held_;
  GMainLoop *loop_ = nullptr;
  int status_ = kExitDone;
};

RemoteService::RemoteService(const RemoteOptions &options) : options_(options)
{
  g_autofree gchar *folder = gyrant_sysroot_path(kSocketFolder);
  folder_ = folder;
}

RemoteService::~RemoteService()
{
  if (registration_id_ != 0)
    g_dbus_connection_unregister_object(connection_, registration_id_);
  if (owner_id_ != 0)
    g_bus_unown_name(owner_id_);
  for (GDBusMethodInvocation *invocation : held_)
    g_object_unref(invocation);
  g_clear_object(&connection_);
  g_clear_pointer(&introspection_, g_dbus_node_info_unref);
  if (loop_ != nullptr)
    g_main_loop_unref(loop_);
}

std::string RemoteService::socket_path(guint32 channel) const
{
  return folder_ + "/ptz-channel" + std::to_string(channel) + ".socket";
}

std::string RemoteService::overlong_path(guint32 channel) const
{
  std::string path = folder_ + "/ptz-channel" + std::to_string(channel) + "-";
  const std::string suffix = ".socket";
  const size_t length = sizeof(sockaddr_un::sun_path);
  if (path.size() + suffix.size() < length)
    path.append(length - path.size() - suffix.size(), 'x');
  return path + suffix;
}

void RemoteService::say(const std::string &line) const
{
  if (!options_.verbose)
    return;
  std::printf("ptz-sim: remote: %s\n", line.c_str());
  std::fflush(stdout);
}

void RemoteService::fail(const std::string &problem)
{
  std::fprintf(stderr, "ptz-sim: %s\n", problem.c_str());
  status_ = kExitSetup;
  g_main_loop_quit(loop_);
}

bool RemoteService::set_up()
{
  for (guint32 channel : options_.channels) {
    auto served = std::make_unique<Channel>(channel, socket_path(channel), options_);
    if (!served->socket.listen())
      return false;
    channels_[channel] = std::move(served);
  }
  introspection_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  loop_ = g_main_loop_new(nullptr, FALSE);
  return true;
}

int RemoteService::run()
{
  {
    StopSignals stop_signals(loop_);
    owner_id_ = g_bus_own_name(G_BUS_TYPE_SYSTEM, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus_acquired,
                               on_name_acquired, on_name_lost, this, nullptr);
    g_main_loop_run(loop_);
  }
  for (const auto &[number, channel] : channels_)
    std::printf("ptz-sim: channel %u camera %u stopped: %s\n", number, options_.address,
                channel->camera.summary().c_str());
  std::fflush(stdout);
  return status_;
}

void RemoteService::on_bus_acquired(GDBusConnection *connection, const gchar *, gpointer user_data)
{
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {nullptr}};
  auto *self = static_cast<RemoteService *>(user_data);
  g_autoptr(GError) error = nullptr;
  self->registration_id_ = g_dbus_connection_register_object(
      connection, kObjectPath, self->introspection_->interfaces[0], &vtable, self, nullptr, &error);
  if (self->registration_id_ == 0) {
    self->fail(std::string("cannot serve ") + kObjectPath + ": " + error->message);
    return;
  }
  self->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
}

void RemoteService::on_name_acquired(GDBusConnection *, const gchar *, gpointer user_data)
{
  auto *self = static_cast<RemoteService *>(user_data);
  std::printf("ptz-sim: remote camera control on channels %s in %s\n", channel_list(self->options_.channels).c_str(),
              self->folder_.c_str());
  std::fflush(stdout);
}

void RemoteService::on_name_lost(GDBusConnection *, const gchar *, gpointer user_data)
{
  static_cast<RemoteService *>(user_data)->fail(std::string("does not own ") + kBusName + " on the system bus");
}

void RemoteService::on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                   const gchar *method_name, GVariant *parameters, GDBusMethodInvocation *invocation,
                                   gpointer user_data)
{
  auto *self = static_cast<RemoteService *>(user_data);
  // The bus layer checked the name and the argument against the
  // introspection data already.
  if (g_strcmp0(method_name, "OpenChannel") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No method with name %s", method_name);
    return;
  }
  guint32 channel = 0;
  g_variant_get(parameters, "(u)", &channel);
  self->open_channel(channel, invocation);
}

void RemoteService::open_channel(guint32 channel, GDBusMethodInvocation *invocation)
{
  const std::string call = "OpenChannel " + std::to_string(channel);
  auto found = channels_.find(channel);
  if (found == channels_.end()) {
    say(call + " refused: no such channel");
    g_dbus_method_invocation_return_dbus_error(
        invocation, kUnknownChannelError,
        ("No channel " + std::to_string(channel) + "; the channels are " + channel_list(options_.channels)).c_str());
    return;
  }

  switch (options_.reply) {
  case ReplyKind::socket:
    say(call + " -> " + found->second->socket.path());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", found->second->socket.path().c_str()));
    return;
  case ReplyKind::long_path: {
    const std::string path = overlong_path(channel);
    say(call + " -> " + path + " (" + std::to_string(path.size()) + " characters)");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", path.c_str()));
    return;
  }
  case ReplyKind::wrong_type: {
    // Sent as a plain message: the invocation would refuse a reply that its
    // method's declaration does not allow.
    say(call + " -> (u) " + std::to_string(channel));
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
    g_dbus_message_set_body(reply, g_variant_new("(u)", channel));
    g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                   G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(invocation);
    return;
  }
  case ReplyKind::none:
    say(call + " held without an answer");
    held_.push_back(invocation);
    return;
  }
}

bool parse_channels(const std::string &value, std::set<guint32> *channels, std::string *problem)
{
  g_auto(GStrv) parts = g_strsplit(value.c_str(), ",", -1);
  for (gchar **part = parts; *part != nullptr; part++) {
    guint64 channel = 0;
    if (!pelco_d::parse_unsigned(*part, G_MAXUINT32, &channel)) {
      *problem = "--channels: \"" + std::string(*part) + "\" is not a channel number";
      return false;
    }
    if (!channels->insert(static_cast<guint32>(channel)).second) {
      *problem = "--channels: channel " + std::string(*part) + " given twice";
      return false;
    }
  }
  if (channels->empty()) {
    *problem = "--channels needs at least one channel";
    return false;
  }
  return true;
}

bool parse_reply(const std::string &value, ReplyKind *kind, std::string *problem)
{
  for (const ReplyName &entry : kReplyNames) {
    if (value == entry.name) {
      *kind = entry.kind;
      return true;
    }
  }
  *problem = "--reply: \"" + value + "\" is none of socket, wrong-type, none, long-path";
  return false;
}

} // namespace

int run_remote(const Arguments &arguments)
{
  RemoteOptions options;
  const TakeValue take = [&options](const std::string &option, const std::string &value, std::string *problem) {
    if (option == "--channels")
      return parse_channels(value, &options.channels, problem);
    if (option == "--address")
      return parse_address(value, &options.address, problem);
    return parse_reply(value, &options.reply, problem);
  };
  std::string problem;
  if (!read_options(arguments, {"--channels", "--address", "--reply"}, &options.verbose, take, &problem))
    return usage(problem);
  if (options.channels.empty())
    return usage("remote needs --channels N[,N...]");

  RemoteService service(options);
  if (!service.set_up())
    return kExitSetup;
  return service.run();
}

} // namespace ptz_sim
