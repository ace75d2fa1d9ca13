// The D-Bus property bridge over a private system bus running the project's
// policy, with real clients: GDBus on a connection of its own and the gdbus
// command-line tool.

#include <gyrant-ports/ptz-port-dbus-server.h>

#include "gyrant-log.h"
#include "log_capture.h"
#include "private_bus.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using gyrant_test::LogCapture;
using gyrant_test::PrivateBus;

// ------------------------------------------------------------------------
// A port stand-in: three properties of the three D-Bus types the ports
// publish, recording every call of its setter.

enum { PROP_0, PROP_PORT_MODE, PROP_BAUD_RATE, PROP_FLOW_CONTROL_RTSCTS };

// The instance struct of a small GObject class. parent_instance has to stay first, because GObject
// and the casts below treat a pointer to this struct as a pointer to a GObject.
struct TestTarget {
  GObject parent_instance;
  gchar *port_mode;
  gint baud_rate;
  gboolean flow_control_rtscts;
  GPtrArray *writes; // "gobject_name=value", one per setter call
  // The thread of the latest setter call, or null before the first one. Tests compare it with the
  // thread that created the bridge.
  GThread *setter_thread;
};

struct TestTargetClass {
  GObjectClass parent_class;
};

GType test_target_get_type();

// Stores the value and appends one line to writes, so a test can check both the final state and
// the exact number and order of setter calls. Writes made with g_object_set are recorded in the
// same way as writes from the bus.
void test_target_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *)
{
  auto *target = reinterpret_cast<TestTarget *>(object);
  target->setter_thread = g_thread_self();
  switch (prop_id) {
  case PROP_PORT_MODE:
    g_free(target->port_mode);
    // The GValue keeps its own string, so the target takes a copy, which finalize or the next
    // write frees.
    target->port_mode = g_value_dup_string(value);
    g_ptr_array_add(target->writes, g_strdup_printf("port_mode=%s", target->port_mode));
    break;
  case PROP_BAUD_RATE:
    target->baud_rate = g_value_get_int(value);
    g_ptr_array_add(target->writes, g_strdup_printf("baud_rate=%d", target->baud_rate));
    break;
  case PROP_FLOW_CONTROL_RTSCTS:
    target->flow_control_rtscts = g_value_get_boolean(value);
    g_ptr_array_add(target->writes,
                    g_strdup_printf("flow_control_rtscts=%s", target->flow_control_rtscts ? "true" : "false"));
    break;
  }
}

// Reads leave no entry in writes, which lets tests demand an empty list after a Get or GetAll.
void test_target_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *)
{
  auto *target = reinterpret_cast<TestTarget *>(object);
  switch (prop_id) {
  case PROP_PORT_MODE:
    g_value_set_string(value, target->port_mode);
    break;
  case PROP_BAUD_RATE:
    g_value_set_int(value, target->baud_rate);
    break;
  case PROP_FLOW_CONTROL_RTSCTS:
    g_value_set_boolean(value, target->flow_control_rtscts);
    break;
  }
}

void test_target_finalize(GObject *object)
{
  auto *target = reinterpret_cast<TestTarget *>(object);
  g_free(target->port_mode);
  g_ptr_array_unref(target->writes);
  // The parent's finalize runs last because it releases the instance itself. The parent is looked
  // up through the instance's own class, which works as long as no further type derives from this
  // one.
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

// Installs the accessors and the three properties under ids that start at 1, since GObject
// reserves 0. The property names are the snake_case forms that the bridge must derive from the
// CamelCase D-Bus names. There is none for Termination, which the introspection data declares.
void test_target_class_init(gpointer klass, gpointer)
{
  auto *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = test_target_set_property;
  object_class->get_property = test_target_get_property;
  object_class->finalize = test_target_finalize;
  g_object_class_install_property(
      object_class, PROP_PORT_MODE,
      g_param_spec_string("port_mode", "Port mode", "Port mode", "RS232", G_PARAM_READWRITE));
  g_object_class_install_property(
      object_class, PROP_BAUD_RATE,
      g_param_spec_int("baud_rate", "Baud rate", "Baud rate", 0, G_MAXINT, 9600, G_PARAM_READWRITE));
  g_object_class_install_property(
      object_class, PROP_FLOW_CONTROL_RTSCTS,
      g_param_spec_boolean("flow_control_rtscts", "RTS/CTS", "RTS/CTS", FALSE, G_PARAM_READWRITE));
}

// Sets the same values as the defaults of the property specs, but directly in the fields. The
// properties are not construct properties, so the setter does not run during creation and writes
// starts out empty.
void test_target_init(GTypeInstance *instance, gpointer)
{
  auto *target = reinterpret_cast<TestTarget *>(instance);
  target->port_mode = g_strdup("RS232");
  target->baud_rate = 9600;
  target->flow_control_rtscts = FALSE;
  target->writes = g_ptr_array_new_with_free_func(g_free);
  target->setter_thread = nullptr;
}

GType test_target_get_type()
{
  static gsize type_id = 0;
  // Lets one thread register the type while others wait, and later calls skip the block.
  // Registering the name a second time would fail.
  if (g_once_init_enter(&type_id)) {
    GType type = g_type_register_static_simple(G_TYPE_OBJECT, g_intern_static_string("GyrantTestTarget"),
                                               sizeof(TestTargetClass), test_target_class_init, sizeof(TestTarget),
                                               test_target_init, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

// Copies the recorded lines, so the result stays valid when a test clears the array or releases
// the target.
std::vector<std::string> writes_of(TestTarget *target)
{
  std::vector<std::string> writes;
  for (guint i = 0; i < target->writes->len; i++)
    writes.emplace_back(static_cast<const char *>(g_ptr_array_index(target->writes, i)));
  return writes;
}

// Published like a port's interface: write-only properties, except BaudRate,
// which is readable so that the get handler is reached. "Termination" is
// declared but the class lacks it; "Reset" is a declared method. Only the
// first interface is published.
constexpr const char kInterface[] = "com.kestu.PTZ.Test.Target";
constexpr const char kIntrospection[] = R"(<node>
  <interface name="com.kestu.PTZ.Test.Target">
    <method name="Reset"/>
    <property name="PortMode" type="s" access="write"/>
    <property name="BaudRate" type="i" access="readwrite"/>
    <property name="FlowControlRTSCTS" type="b" access="write"/>
    <property name="Termination" type="b" access="readwrite"/>
  </interface>
  <interface name="com.kestu.PTZ.Test.Second">
    <property name="PortMode" type="s" access="write"/>
  </interface>
</node>)";

constexpr const char kProperties[] = "org.freedesktop.DBus.Properties";

// Lets a unique_ptr own one GObject reference. Dropping the last one runs the object's dispose,
// which is how the tests end a bridge.
struct ObjectDeleter {
  void operator()(gpointer object) const
  {
    g_object_unref(object);
  }
};
using BridgePtr = std::unique_ptr<PTZPortDBusServer, ObjectDeleter>;

// The lines of the logging entry point and GLib's messages, warnings and
// criticals; GLib's debug and info lines (GDBus prints some) are left out.
std::string complaints(const LogCapture &log)
{
  constexpr int kComplaint = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE;
  std::string text;
  for (const auto &line : log.lines())
    if (line.priority >= 0 || (line.glib_level & kComplaint) != 0)
      text += line.text + "\n";
  return text;
}

std::string remote_error_name(const GError *error)
{
  // Null for an error raised locally, which is returned as an empty string so that comparisons
  // with an error name fail in a readable way.
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  return name != nullptr ? name : "";
}

std::string stripped_message(const GError *error)
{
  // Stripping edits the message in place, and the remote error name is read out of that same
  // prefix. Working on a copy lets remote_error_name still be called on the original.
  // "GDBus.Error:org.freedesktop.DBus.Error.InvalidArgs: No property with name Termination"
  // becomes "No property with name Termination".
  g_autoptr(GError) copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  return copy->message;
}

// ------------------------------------------------------------------------

class Bridge : public ::testing::Test {
protected:
  // bus_ is already built here and has pointed the system-bus address at itself, so the shared
  // connection leads to the private bus. If the assertion fails, gtest skips the test body but
  // still runs TearDown.
  void SetUp() override
  {
    // The process's shared system-bus connection, which the bridge uses too:
    // held here so that its unique name stays valid after a bridge is gone.
    system_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(system_, nullptr);
    target_ = static_cast<TestTarget *>(g_object_new(test_target_get_type(), nullptr));
  }
  // Bridges go first, because a bridge keeps its pointer to the target even after dispose. The
  // shared connection goes last, after everything that used it. The clearing calls accept null,
  // which covers a SetUp that stopped early.
  void TearDown() override
  {
    bridges_.clear();
    g_clear_object(&target_);
    g_clear_object(&system_);
  }

  static std::string bus_name(const std::string &dotted)
  {
    return "com.kestu.PTZ." + dotted;
  }
  std::string system_unique_name() const
  {
    return g_dbus_connection_get_unique_name(system_);
  }

  // Creates a bridge and iterates until its name is owned: it is registered
  // by then, as registration comes before the name request.
  PTZPortDBusServer *publish(const std::string &dotted, const char *xml = kIntrospection)
  {
    // bridges_ owns the new bridge and the returned pointer is only borrowed: it ends when the
    // vector is cleared, in the test or in TearDown.
    bridges_.emplace_back(ptz_port_dbus_server_new(G_OBJECT(target_), xml, dotted.c_str()));
    PTZPortDBusServer *bridge = bridges_.back().get();
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns
    // one. A bridge that never gets its name is therefore reported here, and the test goes on.
    EXPECT_TRUE(bus_.wait_for_owner(bus_name(dotted)));
    return bridge;
  }

  // Building the tuple takes over a floating value, so callers can pass a freshly made variant
  // without freeing it. A value that is already owned gets an extra reference and stays the
  // caller's to release.
  GVariant *set(const std::string &destination, const std::string &path, const char *interface_name,
                const char *property, GVariant *value, GError **error)
  {
    return bus_.call(destination.c_str(), path.c_str(), kProperties, "Set",
                     g_variant_new("(ssv)", interface_name, property, value), error);
  }

  GVariant *get(const std::string &destination, const std::string &path, const char *property, GError **error)
  {
    return bus_.call(destination.c_str(), path.c_str(), kProperties, "Get", g_variant_new("(ss)", kInterface, property),
                     error);
  }

  // True when a write through the bridge's connection at path reaches the
  // target's setter now.
  bool path_answers(const std::string &path)
  {
    // The call goes to the unique name, so a path can be tried whether or not the bridge's own
    // name is owned. A success has a side effect: it sets baud_rate to 57600 and adds an entry to
    // writes, which tests have to clear or allow for.
    const guint before = target_->writes->len;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        set(system_unique_name(), path, kInterface, "BaudRate", g_variant_new_int32(57600), &error);
    // A reply alone is not enough, because another object could have sent it; exactly one new
    // setter call must have arrived too.
    return reply != nullptr && target_->writes->len == before + 1;
  }

  // Declared first so that it is built before and destroyed after the other members, which use the
  // bus or record what happens on it.
  PrivateBus bus_;
  LogCapture log_;
  GDBusConnection *system_ = nullptr;
  TestTarget *target_ = nullptr;
  std::vector<BridgePtr> bridges_;
};

TEST(BridgeType, IsRegisteredOnceAsAPlainGObject)
{
  // All slots exist before the threads start, so each thread writes an element of its own without
  // a lock and the vector never moves.
  std::vector<GType> seen(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++)
    threads.emplace_back([&seen, i] { seen[i] = ptz_port_dbus_server_get_type(); });
  for (auto &thread : threads)
    thread.join();
  for (GType type : seen)
    EXPECT_EQ(type, seen[0]);
  EXPECT_STREQ(g_type_name(seen[0]), "PTZPortDBusServer");
  EXPECT_EQ(g_type_parent(seen[0]), G_TYPE_OBJECT);
}

TEST(BridgeType, FreshInstanceHoldsNothingAndDisposesCleanly)
{
  LogCapture log;
  // Made with g_object_new and not with the bridge's constructor function, so none of the fields
  // has been filled in. Dispose has to cope with that state.
  auto *bridge = PTZ_PORT_DBUS_SERVER(g_object_new(PTZ_TYPE_PORT_DBUS_SERVER, nullptr));
  EXPECT_EQ(bridge->object_path, nullptr);
  EXPECT_EQ(bridge->object, nullptr);
  EXPECT_EQ(bridge->introspection_data, nullptr);
  EXPECT_EQ(bridge->registration_id, 0u);
  EXPECT_EQ(bridge->owner_id, 0u);
  EXPECT_EQ(bridge->connection, nullptr);
  g_object_unref(bridge);
  EXPECT_EQ(complaints(log), "");
}

// Dotted names as the ports and the port manager form them, and one without
// points.
struct NameCase {
  const char *dotted;
  const char *bus_name;
  const char *object_path;
};

class BridgeNames : public Bridge, public ::testing::WithParamInterface<NameCase> {};

TEST_P(BridgeNames, OwnsTheDerivedNameUnderThePolicyAndServesTheDerivedPath)
{
  const NameCase &name = GetParam();
  PTZPortDBusServer *bridge = publish(name.dotted);
  // The path is the bus name with dots turned into slashes and a slash in front:
  // "Port.Serial.Ser0" gives com.kestu.PTZ.Port.Serial.Ser0 and /com/kestu/PTZ/Port/Serial/Ser0.
  EXPECT_STREQ(bridge->object_path, name.object_path);
  EXPECT_EQ(bus_.name_owner(name.bus_name), system_unique_name());
  EXPECT_NE(bridge->registration_id, 0u);
  // The bridge has to use the process's shared connection, not open another one; path_answers and
  // system_unique_name rely on this.
  EXPECT_EQ(bridge->connection, system_);

  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      set(name.bus_name, name.object_path, kInterface, "BaudRate", g_variant_new_int32(115200), &error);
  ASSERT_NE(reply, nullptr) << error->message;
  EXPECT_EQ(writes_of(target_), std::vector<std::string>{"baud_rate=115200"});
  EXPECT_EQ(complaints(log_), "");
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeNames,
                         ::testing::Values(NameCase{"Port", "com.kestu.PTZ.Port", "/com/kestu/PTZ/Port"},
                                           NameCase{"Port.Serial.Ser0", "com.kestu.PTZ.Port.Serial.Ser0",
                                                    "/com/kestu/PTZ/Port/Serial/Ser0"},
                                           NameCase{"Port.CoaxPTZControl.Ch0", "com.kestu.PTZ.Port.CoaxPTZControl.Ch0",
                                                    "/com/kestu/PTZ/Port/CoaxPTZControl/Ch0"}),
                         [](const ::testing::TestParamInfo<NameCase> &info) {
                           std::string label = info.param.dotted;
                           // Dots are not allowed in gtest's parameter names.
                           std::replace(label.begin(), label.end(), '.', '_');
                           return label;
                         });

// Each D-Bus type the ports publish, with the CamelCase name translated to
// the GObject name.
struct WriteCase {
  const char *property;
  const char *type;
  // GVariant text, which is why a string carries its own single quotes inside the C string.
  const char *value;
  const char *recorded;
};

class BridgeWrites : public Bridge, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(BridgeWrites, FromAGDBusClientReachTheSetterInTheCreatingThread)
{
  const WriteCase &write = GetParam();
  publish("Test.Writes");
  g_autoptr(GError) error = nullptr;
  // The parser returns an owned, non-floating value, so releasing it here is correct even though
  // set also puts it into a tuple.
  g_autoptr(GVariant) value = g_variant_parse(G_VARIANT_TYPE(write.type), write.value, nullptr, nullptr, nullptr);
  ASSERT_NE(value, nullptr);
  g_autoptr(GVariant) reply =
      set(bus_name("Test.Writes"), "/com/kestu/PTZ/Test/Writes", kInterface, write.property, value, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  // The reply is sent after the setter returned.
  EXPECT_EQ(writes_of(target_), std::vector<std::string>{write.recorded});
  // The bridge was created in this thread, so its handlers have to run here, while the client call
  // iterates the main context.
  EXPECT_EQ(target_->setter_thread, g_thread_self());
}

// A run of capitals counts as one word in the translation: FlowControlRTSCTS becomes
// flow_control_rtscts, not a name with a separate word for each letter.
INSTANTIATE_TEST_SUITE_P(Bridge, BridgeWrites,
                         ::testing::Values(WriteCase{"PortMode", "s", "'RS422'", "port_mode=RS422"},
                                           WriteCase{"BaudRate", "i", "19200", "baud_rate=19200"},
                                           WriteCase{"FlowControlRTSCTS", "b", "true", "flow_control_rtscts=true"}),
                         [](const ::testing::TestParamInfo<WriteCase> &info) {
                           return std::string(info.param.property);
                         });

TEST_F(Bridge, WriteFromTheGdbusToolReachesTheSetter)
{
  publish("Port.Serial.Ser1");
  // The tool waits for an answer that the bridge gives from this thread, so run has to keep the
  // main context going until the child ends. The text <true> is a boolean wrapped in a variant,
  // the form that Set expects for its last argument.
  auto result = bus_.run({"gdbus", "call", "--system", "--dest", "com.kestu.PTZ.Port.Serial.Ser1", "--object-path",
                          "/com/kestu/PTZ/Port/Serial/Ser1", "--method", "org.freedesktop.DBus.Properties.Set",
                          kInterface, "FlowControlRTSCTS", "<true>"});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "()\n");
  EXPECT_EQ(writes_of(target_), std::vector<std::string>{"flow_control_rtscts=true"});
}

TEST_F(Bridge, PropertyMissingFromTheClassIsRefusedAndChangesNothing)
{
  // Termination is declared readable and writable, so GDBus passes both accesses on and it falls
  // to the bridge's handlers to find that the class has no such property.
  publish("Test.Missing");
  const std::string name = bus_name("Test.Missing");
  {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        set(name, "/com/kestu/PTZ/Test/Missing", kInterface, "Termination", g_variant_new_boolean(TRUE), &error);
    ASSERT_EQ(reply, nullptr);
    // GDBus maps the well-known remote name back to its own error domain and code, so a client can
    // match the error without parsing text.
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS)) << error->message;
    EXPECT_EQ(remote_error_name(error), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(stripped_message(error), "No property with name Termination");
  }
  {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = get(name, "/com/kestu/PTZ/Test/Missing", "Termination", &error);
    ASSERT_EQ(reply, nullptr);
    EXPECT_EQ(remote_error_name(error), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(stripped_message(error), "No property with name Termination");
  }
  // The target must still have its initial values, so the refused write was not applied to some
  // other property either.
  EXPECT_TRUE(writes_of(target_).empty());
  EXPECT_STREQ(target_->port_mode, "RS232");
  EXPECT_EQ(target_->baud_rate, 9600);
  EXPECT_FALSE(target_->flow_control_rtscts);
  EXPECT_EQ(complaints(log_), "");
}

TEST_F(Bridge, MissingPropertyThroughTheGdbusToolNamesTheProperty)
{
  publish("Test.MissingCli");
  auto result = bus_.run({"gdbus", "call", "--system", "--dest", "com.kestu.PTZ.Test.MissingCli", "--object-path",
                          "/com/kestu/PTZ/Test/MissingCli", "--method", "org.freedesktop.DBus.Properties.Set",
                          kInterface, "Termination", "<true>"});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_NE(result.exit_status, 0);
  // The tool puts its own text around the error, so only the part with the error name and the
  // message is searched for.
  EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.InvalidArgs: No property with name Termination"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(writes_of(target_).empty());
}

TEST_F(Bridge, ReadableDeclaredPropertyIsReadThroughTheGetHandler)
{
  publish("Test.Read");
  g_object_set(target_, "baud_rate", 4800, nullptr);
  // The g_object_set above went through the setter and was recorded. Clearing the list makes the
  // final check cover the bus reads alone.
  g_ptr_array_set_size(target_->writes, 0);
  const std::string name = bus_name("Test.Read");

  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = get(name, "/com/kestu/PTZ/Test/Read", "BaudRate", &error);
  ASSERT_NE(reply, nullptr) << error->message;
  g_autoptr(GVariant) value = nullptr;
  // The reply is a tuple holding a variant. Unpacking gives a new reference to the inner value,
  // which has to be an int32 as declared in the introspection data.
  g_variant_get(reply, "(v)", &value);
  ASSERT_TRUE(g_variant_is_of_type(value, G_VARIANT_TYPE_INT32));
  EXPECT_EQ(g_variant_get_int32(value), 4800);

  // GetAll leaves out the readable property the class lacks.
  g_autoptr(GVariant) all = bus_.call(name.c_str(), "/com/kestu/PTZ/Test/Read", kProperties, "GetAll",
                                      g_variant_new("(s)", kInterface), &error);
  ASSERT_NE(all, nullptr) << error->message;
  g_autofree gchar *printed = g_variant_print(all, FALSE);
  // PortMode and FlowControlRTSCTS are write-only and Termination fails in the get handler, so
  // BaudRate is the only entry left. One failing property must not make the whole call fail.
  EXPECT_STREQ(printed, "({'BaudRate': <4800>},)");
  EXPECT_TRUE(writes_of(target_).empty());
}

// Accesses that the bus layer refuses from the introspection data before a
// handler runs: our handlers would have answered them differently.
struct RefusedCase {
  const char *label;
  const char *method; // "Get" or "Set"
  const char *interface_name;
  const char *property;
  // Null for the Get case, which never reads it.
  const char *value; // GVariant text for Set
  const char *error_name;
};

class BridgeRefusals : public Bridge, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(BridgeRefusals, AreRefusedBeforeTheSetterAndChangeNothing)
{
  const RefusedCase &refused = GetParam();
  publish("Test.Refused");
  g_autoptr(GError) error = nullptr;
  GVariant *parameters = nullptr;
  g_autoptr(GVariant) value = nullptr;
  if (g_str_equal(refused.method, "Set")) {
    // No type is given, so the parser infers it from the text. That is how 'fast' becomes a string
    // sent to an integer property.
    value = g_variant_parse(nullptr, refused.value, nullptr, nullptr, nullptr);
    parameters = g_variant_new("(ssv)", refused.interface_name, refused.property, value);
  } else {
    parameters = g_variant_new("(ss)", refused.interface_name, refused.property);
  }
  g_autoptr(GVariant) reply = bus_.call(bus_name("Test.Refused").c_str(), "/com/kestu/PTZ/Test/Refused", kProperties,
                                        refused.method, parameters, &error);
  ASSERT_EQ(reply, nullptr);
  EXPECT_EQ(remote_error_name(error), refused.error_name) << error->message;
  // This wording belongs to the bridge's own handlers. InvalidArgs is used by both sides, so only
  // its absence shows that the refusal came earlier.
  EXPECT_EQ(stripped_message(error).find("No property with name"), std::string::npos) << error->message;
  EXPECT_TRUE(writes_of(target_).empty());
  EXPECT_STREQ(target_->port_mode, "RS232");
  EXPECT_EQ(target_->baud_rate, 9600);
}

// The four reasons are a read of a write-only property, a name that is not declared, a type that
// differs from the declared one, and an interface that stands in the XML but is not the first and
// so is not published.
INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeRefusals,
    ::testing::Values(
        RefusedCase{"ReadOfWriteOnly", "Get", kInterface, "PortMode", nullptr,
                    "org.freedesktop.DBus.Error.InvalidArgs"},
        RefusedCase{"Undeclared", "Set", kInterface, "Parity", "'Even'", "org.freedesktop.DBus.Error.InvalidArgs"},
        RefusedCase{"WrongType", "Set", kInterface, "BaudRate", "'fast'", "org.freedesktop.DBus.Error.InvalidArgs"},
        RefusedCase{"SecondInterface", "Set", "com.kestu.PTZ.Test.Second", "PortMode", "'RS485'",
                    "org.freedesktop.DBus.Error.InvalidArgs"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.label); });

TEST_F(Bridge, DeclaredMethodIsAnsweredAtOnce)
{
  publish("Test.Method");
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = bus_.call(bus_name("Test.Method").c_str(), "/com/kestu/PTZ/Test/Method", kInterface,
                                        "Reset", nullptr, &error, 2000);
  ASSERT_EQ(reply, nullptr);
  // The bridge has no method to run, but it must still send an answer. A call left without a reply
  // would keep the client waiting and end in a different error.
  EXPECT_EQ(remote_error_name(error), "org.freedesktop.DBus.Error.UnknownMethod") << error->message;
  EXPECT_TRUE(writes_of(target_).empty());
}

TEST_F(Bridge, LosingTheNameUnregistersForGood)
{
  // The test takes the bridge through a lost name and then lets it gain the name after all, to
  // show that gaining it later does not bring the object back.
  const std::string name = bus_name("Test.Lost");
  const std::string path = "/com/kestu/PTZ/Test/Lost";
  // Another connection holds the name, so the bridge's request is queued,
  // which GIO reports as the name lost.
  g_autoptr(GVariant) requested = g_dbus_connection_call_sync(
      bus_.client(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(requested, nullptr);

  // The bridge announces the name it gains on its connection; this
  // subscription, made after the bridge's, runs after the bridge has seen it.
  bool acquired_seen = false;
  // The callback writes through a pointer to a local variable, so the subscription has to be
  // removed before the test ends.
  guint subscription = g_dbus_connection_signal_subscribe(
      system_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired", "/org/freedesktop/DBus", name.c_str(),
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *, gpointer seen) {
        *static_cast<bool *>(seen) = true;
      },
      &acquired_seen, nullptr);

  bridges_.emplace_back(ptz_port_dbus_server_new(G_OBJECT(target_), kIntrospection, "Test.Lost"));
  PTZPortDBusServer *bridge = bridges_.back().get();
  // Queued means registered first (bus acquired), then the reply came.
  ASSERT_TRUE(PrivateBus::iterate_until([&] {
    auto queue = bus_.queued_owners(name);
    // registration_id is also 0 before the bridge has registered at all. The second place in the
    // queue shows that the name request was made, so 0 here means registered and then withdrawn.
    return queue.size() == 2 && queue[1] == system_unique_name() && bridge->registration_id == 0;
  }));
  EXPECT_EQ(bridge->connection, nullptr);
  EXPECT_FALSE(path_answers(path));

  // The name passes to the bridge: it is not registered again.
  g_autoptr(GVariant) released = g_dbus_connection_call_sync(
      bus_.client(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(released, nullptr);
  ASSERT_TRUE(PrivateBus::iterate_until([&] { return acquired_seen; }));
  g_dbus_connection_signal_unsubscribe(system_, subscription);
  // The shared connection now owns the name although the bridge serves nothing under it.
  EXPECT_EQ(bus_.name_owner(name), system_unique_name());
  EXPECT_EQ(bridge->registration_id, 0u);

  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = set(name, path, kInterface, "BaudRate", g_variant_new_int32(2400), &error);
  ASSERT_EQ(reply, nullptr);
  // Owning the name again makes the policy let the call through, so this answer comes from the
  // connection, which has no object at that path.
  EXPECT_EQ(remote_error_name(error), "org.freedesktop.DBus.Error.UnknownMethod") << error->message;
  EXPECT_TRUE(writes_of(target_).empty());
  EXPECT_EQ(complaints(log_), "");
}

TEST_F(Bridge, DisposeWhileRegisteredLeavesNothingRegistered)
{
  const std::string name = bus_name("Test.Disposed");
  const std::string path = "/com/kestu/PTZ/Test/Disposed";
  // A second bridge keeps one of our names on the shared connection, so that
  // the policy still lets calls through to it once the first one is gone.
  publish("Test.Keeper");
  // Kept out of bridges_ because the test disposes and releases this bridge by hand.
  auto *bridge = ptz_port_dbus_server_new(G_OBJECT(target_), kIntrospection, "Test.Disposed");
  ASSERT_TRUE(bus_.wait_for_owner(name));
  ASSERT_TRUE(path_answers(path));

  // Runs dispose without giving up the reference, so the fields can still be inspected afterwards.
  g_object_run_dispose(G_OBJECT(bridge));
  EXPECT_EQ(bridge->owner_id, 0u);
  EXPECT_EQ(bridge->registration_id, 0u);
  EXPECT_EQ(bridge->connection, nullptr);
  EXPECT_EQ(bridge->introspection_data, nullptr);
  EXPECT_EQ(bridge->object_path, nullptr);
  // Dispose releases the registration, the name and the strings but leaves the object pointer in
  // place, so this field cannot be used to tell whether a bridge was disposed.
  EXPECT_EQ(bridge->object, G_OBJECT(target_));
  // GObject allows dispose to run more than once, and the unref below triggers it again, so every
  // release in it must be repeatable.
  g_object_run_dispose(G_OBJECT(bridge));
  g_object_unref(bridge);

  // The bridge is freed: a call into its path must find nothing there.
  g_ptr_array_set_size(target_->writes, 0);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      set(system_unique_name(), path, kInterface, "PortMode", g_variant_new_string("RS485"), &error);
  ASSERT_EQ(reply, nullptr);
  EXPECT_EQ(remote_error_name(error), "org.freedesktop.DBus.Error.UnknownMethod") << error->message;
  EXPECT_FALSE(path_answers(path));
  EXPECT_TRUE(writes_of(target_).empty());
  EXPECT_STREQ(target_->port_mode, "RS232");
  // Giving up a name takes a round trip to the bus, so the test waits for the result instead of
  // checking once.
  EXPECT_TRUE(bus_.wait_for_no_owner(name));
  // This has to come after the check for an empty list, because a successful probe records a
  // write. It shows that ending one bridge left the other on the same connection working.
  EXPECT_TRUE(path_answers("/com/kestu/PTZ/Test/Keeper"));
  EXPECT_EQ(complaints(log_), "");
}

TEST_F(Bridge, BusGoingAwayUnregistersWithoutComplaint)
{
  // The bus vanishing would otherwise end this process (GIO's exit-on-close
  // of the shared connection).
  g_dbus_connection_set_exit_on_close(system_, FALSE);
  PTZPortDBusServer *bridge = publish("Test.Vanish");
  ASSERT_NE(bridge->registration_id, 0u);
  bus_.stop();
  // The bridge learns of the closed connection through the main context, so its fields change only
  // while that is iterated.
  ASSERT_TRUE(PrivateBus::iterate_until([&] { return bridge->registration_id == 0; }));
  EXPECT_EQ(bridge->connection, nullptr);
  // Done before the log is read, so that a complaint made while ending a bridge without a bus
  // would be seen too.
  bridges_.clear();
  EXPECT_EQ(complaints(log_), "");
}

TEST_F(Bridge, RegistrationFailureIsLoggedAndPublishesNothing)
{
  const std::string path = "/com/kestu/PTZ/Test/Taken";
  // Something else of this process already serves the interface there.
  g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  ASSERT_NE(info, nullptr);
  const guint taken =
      g_dbus_connection_register_object(system_, path.c_str(), info->interfaces[0], nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(taken, 0u);
  g_autoptr(GError) expected = nullptr;
  // Provokes the same failure once more to obtain GLib's own message, so the expected log line
  // does not depend on the wording of one GLib version.
  EXPECT_EQ(g_dbus_connection_register_object(system_, path.c_str(), info->interfaces[0], nullptr, nullptr, nullptr,
                                              &expected),
            0u);
  ASSERT_NE(expected, nullptr);

  // publish still waits successfully for the name: a failed registration does not keep the bridge
  // from owning it.
  PTZPortDBusServer *bridge = publish("Test.Taken");
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"Could not register object " + path + ". " + expected->message});
  EXPECT_EQ(log_.count(LOG_ERR, "Could not register object " + path + ". " + expected->message), 1u);
  EXPECT_EQ(bridge->registration_id, 0u);
  EXPECT_EQ(bridge->connection, nullptr);

  // The bridge stays and ends without touching the other registration.
  bridges_.clear();
  // Returns TRUE only if the registration still exists, so the bridge did not remove an object
  // that it had not registered.
  EXPECT_TRUE(g_dbus_connection_unregister_object(system_, taken));
  EXPECT_TRUE(writes_of(target_).empty());
}

TEST_F(Bridge, IntrospectionWithoutAnInterfaceIsARegistrationFailure)
{
  // The XML is well formed and parses, so this reaches the registration step, where there is no
  // first interface to publish. It has to end in one log line and not in a read past the end of an
  // empty list.
  PTZPortDBusServer *bridge = publish("Test.Empty", "<node/>");
  EXPECT_EQ(log_.texts(), std::vector<std::string>{"Could not register object /com/kestu/PTZ/Test/Empty. "
                                                   "The introspection data holds no interface"});
  EXPECT_EQ(bridge->registration_id, 0u);
  EXPECT_EQ(log_.criticals_containing(""), 0u);
}

// The handlers run in the main context that was the thread default of the
// creating thread, here a worker with a context of its own.
TEST_F(Bridge, HandlersRunInTheCreatingThreadsContext)
{
  GMainContext *worker_context = g_main_context_new();
  std::atomic<bool> stop{false};
  GThread *worker_thread = nullptr;
  std::thread worker([&] {
    // Must come before the bridge is created, because the context for its handlers is settled at
    // that moment.
    g_main_context_push_thread_default(worker_context);
    worker_thread = g_thread_self();
    auto *bridge = ptz_port_dbus_server_new(G_OBJECT(target_), kIntrospection, "Test.Worker");
    // Each pass may block until something happens, so setting stop is not enough and the main
    // thread has to wake the context as well. A wakeup sent while the worker is between two passes
    // is kept and ends the next wait.
    while (!stop)
      g_main_context_iteration(worker_context, TRUE);
    // The bridge is released in the thread that runs its handlers and while that thread's context
    // is still the default.
    g_object_unref(bridge);
    g_main_context_pop_thread_default(worker_context);
  });

  // Until the join, only EXPECT checks are used: leaving the test early would destroy a thread
  // that is still running, which ends the process.
  EXPECT_TRUE(bus_.wait_for_owner(bus_name("Test.Worker")));
  // This thread does not iterate the worker's context while it blocks here:
  // the answer comes from the worker.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus_.client(), "com.kestu.PTZ.Test.Worker", "/com/kestu/PTZ/Test/Worker", kProperties, "Set",
      g_variant_new("(ssv)", kInterface, "PortMode", g_variant_new_string("RS485_4")), nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << (error != nullptr ? error->message : "");

  stop = true;
  g_main_context_wakeup(worker_context);
  // After the join, worker_thread and the target can be read without a lock, and the context has
  // no user left and can be released.
  worker.join();
  g_main_context_unref(worker_context);
  EXPECT_EQ(writes_of(target_), std::vector<std::string>{"port_mode=RS485_4"});
  EXPECT_EQ(target_->setter_thread, worker_thread);
}

// What the policy grants a client running under another uid than root.
struct AccessCase {
  const char *label;
  std::vector<std::string> gdbus_arguments;
  bool allowed;
  // Only the beginning of the output is compared, which is enough for the long introspection XML.
  // Null where the call is refused, as it is then not read.
  const char *output; // expected on success
};

class BridgeAccess : public Bridge, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(BridgeAccess, OfAnotherUidFollowsThePolicy)
{
  const AccessCase &access = GetParam();
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to run the client under another uid";
  g_autofree gchar *setpriv = g_find_program_in_path("setpriv");
  if (setpriv == nullptr)
    GTEST_SKIP() << "setpriv is not installed";
  publish("Test.Access");
  // The client has to reach the bus socket under its new uid; otherwise it would fail to connect
  // and the policy would not be tested.
  bus_.open_to_other_users();

  // Changes uid and gid and drops the supplementary groups, so that nothing inherited from root
  // can influence what the policy grants.
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "gdbus",   "call",          "--system"};
  argv.insert(argv.end(), access.gdbus_arguments.begin(), access.gdbus_arguments.end());
  auto result = bus_.run(argv);
  ASSERT_TRUE(result.exited) << result.err;
  if (access.allowed) {
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // std::string compares the shortened output with the expected beginning: "(<9600>,)" matches
    // the printed line without its line end.
    EXPECT_EQ(result.out.substr(0, strlen(access.output)), access.output);
  } else {
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(result.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << result.err;
  }
  // Checked for allowed calls as well, since those only read or introspect.
  EXPECT_TRUE(writes_of(target_).empty());
  EXPECT_EQ(target_->baud_rate, 9600);
}

const std::vector<std::string> kAtTheBridge = {"--dest", "com.kestu.PTZ.Test.Access", "--object-path",
                                               "/com/kestu/PTZ/Test/Access", "--method"};

// Appends the method and its arguments to the common destination and path, which have to match the
// name published in the test above.
std::vector<std::string> at_the_bridge(std::initializer_list<std::string> call)
{
  std::vector<std::string> arguments = kAtTheBridge;
  arguments.insert(arguments.end(), call);
  return arguments;
}

// Arguments for a name request sent to the bus itself. The final "4" is the flag for not queuing.
std::vector<std::string> request_name(const char *name)
{
  return {"--dest",
          "org.freedesktop.DBus",
          "--object-path",
          "/org/freedesktop/DBus",
          "--method",
          "org.freedesktop.DBus.RequestName",
          name,
          "4"};
}

// The policy lets another uid read properties and introspect, but not set a property, call the
// interface's own method or take a name. Set is refused by the bus even though BaudRate is
// declared writable, so the bridge never sees it.
INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeAccess,
    ::testing::Values(
        AccessCase{"Get", at_the_bridge({"org.freedesktop.DBus.Properties.Get", kInterface, "BaudRate"}), true,
                   "(<9600>,)"},
        AccessCase{"GetAll", at_the_bridge({"org.freedesktop.DBus.Properties.GetAll", kInterface}), true,
                   "({'BaudRate': <9600>},)"},
        AccessCase{"Introspect", at_the_bridge({"org.freedesktop.DBus.Introspectable.Introspect"}), true,
                   "('<!DOCTYPE"},
        AccessCase{"Set", at_the_bridge({"org.freedesktop.DBus.Properties.Set", kInterface, "BaudRate", "<1200>"}),
                   false, nullptr},
        AccessCase{"Method", at_the_bridge({std::string(kInterface) + ".Reset"}), false, nullptr},
        AccessCase{"OwnPortName", request_name("com.kestu.PTZ.Port.Serial.Ser9"), false, nullptr},
        AccessCase{"OwnRemoteCameraName", request_name("com.kestu.RemoteCameraControl.PTZ"), false, nullptr}),
    [](const ::testing::TestParamInfo<AccessCase> &info) { return std::string(info.param.label); });

// ------------------------------------------------------------------------

TEST(BridgeWithoutABus, RegistersNothingAndLogsNothing)
{
  LogCapture log;
  g_autofree gchar *dir = g_dir_make_tmp("gyrant-nobus-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  // The directory is new and holds no socket, so every attempt to connect to this address fails.
  g_autofree gchar *address = g_strdup_printf("unix:path=%s/missing", dir);
  const gchar *previous = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied before the variable is overwritten, because the pointer from g_getenv may not stay
  // valid.
  g_autofree gchar *previous_address = g_strdup(previous);
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address, TRUE);
  // Declared after dir and so destroyed first: the directory is removed while the string with its
  // path still exists.
  std::unique_ptr<gchar, decltype(&g_rmdir)> remove_dir(dir, g_rmdir);
  auto *target = static_cast<TestTarget *>(g_object_new(test_target_get_type(), nullptr));

  // GIO hands out the shared system-bus connection for as long as something holds it, so the new
  // address takes effect only if earlier tests have released theirs.
  BridgePtr bridge(ptz_port_dbus_server_new(G_OBJECT(target), kIntrospection, "Test.NoBus"));
  // Asking for a name returns an id at once, before a connection is tried, so the id says nothing
  // about success.
  EXPECT_NE(bridge->owner_id, 0u);
  // A watcher started after the bridge waits on the same failing connection
  // attempt and is told after it.
  bool vanished = false;
  guint watch = g_bus_watch_name(
      G_BUS_TYPE_SYSTEM, "com.kestu.PTZ.Test.NoBus", G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection *, const gchar *, gpointer seen) { *static_cast<bool *>(seen) = true; }, &vanished, nullptr);
  ASSERT_TRUE(PrivateBus::iterate_until([&] { return vanished; }));
  // Runs whatever is still pending without waiting for more, so that a late callback of the bridge
  // happens before the checks.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_bus_unwatch_name(watch);

  EXPECT_EQ(bridge->registration_id, 0u);
  EXPECT_EQ(bridge->connection, nullptr);
  // The bridge ends before the target it points to, and before the log is checked, so that its
  // dispose is covered as well.
  bridge.reset();
  EXPECT_EQ(complaints(log), "");
  g_object_unref(target);
  // A variable that was not set before is removed again, as an empty address is not the same as
  // none.
  if (previous_address != nullptr)
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address, TRUE);
  else
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
