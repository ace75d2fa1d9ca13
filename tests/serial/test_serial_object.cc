// The PTZPortSerial type: registration, properties, signal, getter,
// dispose and finalize, and the record built from the fields.

#include "serial_test_support.h"

#include <ptz-port-serial-private.h>

#include <gyrant-ports/ptz-port-config.h>
#include <log_capture.h>
#include <temp_sysroot.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

using gyrant_test::LogCapture;
using gyrant_test::TempSysroot;
using serial_test::bare_port;

namespace {

// Compares the class tables of the port type and its base. A slot equal to the base's is
// inherited; config has to differ, which shows that it is overridden.
TEST(SerialType, IsANonAbstractPortWithItsOwnTransferOperations)
{
  EXPECT_STREQ(g_type_name(PTZ_TYPE_PORT_SERIAL), "PTZPortSerial");
  EXPECT_EQ(g_type_parent(PTZ_TYPE_PORT_SERIAL), PTZ_TYPE_PORT);
  EXPECT_FALSE(G_TYPE_IS_ABSTRACT(PTZ_TYPE_PORT_SERIAL));

  // Taking a class reference makes GObject build the class if needed, and the tables stay valid
  // until the matching unref at the end.
  auto *serial_class = static_cast<PTZPortSerialClass *>(g_type_class_ref(PTZ_TYPE_PORT_SERIAL));
  auto *base_class = static_cast<PTZPortClass *>(g_type_class_ref(PTZ_TYPE_PORT));
  PTZPortClass *port_class = &serial_class->parent_class;
  EXPECT_NE(port_class->open, nullptr);
  EXPECT_NE(port_class->close, nullptr);
  EXPECT_NE(port_class->read, nullptr);
  EXPECT_NE(port_class->write, nullptr);
  EXPECT_NE(port_class->config, base_class->config);
  EXPECT_NE(G_OBJECT_CLASS(serial_class)->set_property, nullptr);
  EXPECT_NE(G_OBJECT_CLASS(serial_class)->get_property, nullptr);
  EXPECT_EQ(G_OBJECT_CLASS(serial_class)->dispose, ptz_port_serial_dispose);
  EXPECT_EQ(G_OBJECT_CLASS(serial_class)->finalize, ptz_port_serial_finalize);
  // Inherited from the base.
  EXPECT_EQ(port_class->lock, base_class->lock);
  EXPECT_EQ(port_class->unlock, base_class->unlock);
  EXPECT_EQ(port_class->get_lock_type, base_class->get_lock_type);
  EXPECT_EQ(port_class->send_gap_time, base_class->send_gap_time);
  EXPECT_EQ(port_class->notify_opened, base_class->notify_opened);
  EXPECT_EQ(port_class->notify_closed, base_class->notify_closed);
  EXPECT_EQ(port_class->get_port_status, base_class->get_port_status);
  g_type_class_unref(base_class);
  g_type_class_unref(serial_class);
}

// Several threads may ask for the type before it is registered, and they must all get the same id.
TEST(SerialType, ConcurrentFirstCallsRegisterOneType)
{
  GType seen[8] = {};
  std::vector<std::thread> threads;
  // Each thread writes to its own slot, so no lock is needed, and the joins order those writes
  // before the comparison.
  for (auto &slot : seen)
    threads.emplace_back([&slot] { slot = ptz_port_serial_get_type(); });
  for (auto &thread : threads)
    thread.join();
  for (GType type : seen)
    EXPECT_EQ(type, seen[0]);
  // Eight equal but invalid ids would pass the loop above, so validity is checked separately.
  EXPECT_NE(seen[0], G_TYPE_INVALID);
}

// One row of the property table. Minimum, maximum and int_default count only for integers and
// string_default only for strings; in other rows they are fillers that the test does not read.
struct PropertyCase {
  guint id;
  const char *name;
  const char *nick;
  const char *blurb;
  GType type;
  gint minimum;
  gint maximum;
  const char *string_default;
  gint int_default;
};

void PrintTo(const PropertyCase &value, std::ostream *out)
{
  *out << value.name;
}

class SerialProperties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(SerialProperties, AreDeclaredAsTheInterfaceSays)
{
  const PropertyCase &c = GetParam();
  g_autoptr(GTypeClass) klass = static_cast<GTypeClass *>(g_type_class_ref(PTZ_TYPE_PORT_SERIAL));
  // GObject treats underscores and dashes in property names alike, so baud_rate here is the
  // property that its warnings call baud-rate.
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_CLASS(klass), c.name);
  ASSERT_NE(pspec, nullptr);
  EXPECT_EQ(pspec->param_id, c.id);
  EXPECT_EQ(pspec->owner_type, PTZ_TYPE_PORT_SERIAL);
  EXPECT_STREQ(g_param_spec_get_nick(pspec), c.nick);
  EXPECT_STREQ(g_param_spec_get_blurb(pspec), c.blurb);
  EXPECT_EQ(G_PARAM_SPEC_VALUE_TYPE(pspec), c.type);
  EXPECT_TRUE(pspec->flags & G_PARAM_READABLE);
  EXPECT_TRUE(pspec->flags & G_PARAM_WRITABLE);
  // Without a construct flag GObject does not apply the declared defaults to a new object.
  // BareInstanceDoesNotTakeTheDeclaredDefaults shows the effect.
  EXPECT_FALSE(pspec->flags & (G_PARAM_CONSTRUCT | G_PARAM_CONSTRUCT_ONLY));
  if (c.type == G_TYPE_STRING) {
    EXPECT_STREQ(G_PARAM_SPEC_STRING(pspec)->default_value, c.string_default);
  } else if (c.type == G_TYPE_INT) {
    EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->minimum, c.minimum);
    EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->maximum, c.maximum);
    EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->default_value, c.int_default);
  } else {
    // Booleans have no default column in the table, as all of them start as FALSE.
    EXPECT_EQ(G_PARAM_SPEC_BOOLEAN(pspec)->default_value, FALSE);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialProperties,
    ::testing::Values(
        PropertyCase{1, "device", "Device name", "PTZ Port Device name", G_TYPE_STRING, 0, 0, "/dev/ttyS1", 0},
        PropertyCase{2, "port_mode", "Port mode", "PTZ Port mode", G_TYPE_STRING, 0, 0, "RS485", 0},
        PropertyCase{3, "baud_rate", "Baud rate", "PTZ Baud rate", G_TYPE_INT, 300, 921600, nullptr, 2400},
        PropertyCase{4, "data_bits", "Data bits", "PTZ Data bits", G_TYPE_INT, 7, 8, nullptr, 8},
        PropertyCase{5, "stop_bits", "Stop bits", "PTZ Stop bits", G_TYPE_INT, 1, 2, nullptr, 1},
        PropertyCase{6, "parity", "Parity", "PTZ Parity", G_TYPE_STRING, 0, 0, "None", 0},
        PropertyCase{7, "flow_control_rtscts", "Flow Control RTSCTS", "PTZ Flow Control RTSCTS", G_TYPE_BOOLEAN, 0, 0,
                     nullptr, 0},
        PropertyCase{8, "flow_control_xonxoff", "Flow Control XONXOFF", "PTZ Flow Control XONXOFF", G_TYPE_BOOLEAN, 0,
                     0, nullptr, 0},
        PropertyCase{9, "termination", "Termination", "PTZ Termination", G_TYPE_BOOLEAN, 0, 0, nullptr, 0},
        PropertyCase{10, "termination_depr", "Termination Deprecated",
                     "PTZ Termination - property for deprecated parameter", G_TYPE_BOOLEAN, 0, 0, nullptr, 0},
        PropertyCase{11, "bias", "Bias", "PTZ Bias", G_TYPE_BOOLEAN, 0, 0, nullptr, 0},
        PropertyCase{12, "bias_depr", "Bias Deprecated", "PTZ Bias - property for deprecated parameter", G_TYPE_BOOLEAN,
                     0, 0, nullptr, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SerialType, HasExactlyTwelveProperties)
{
  g_autoptr(GTypeClass) klass = static_cast<GTypeClass *>(g_type_class_ref(PTZ_TYPE_PORT_SERIAL));
  guint count = 0;
  g_free(g_object_class_list_properties(G_OBJECT_CLASS(klass), &count));
  EXPECT_EQ(count, 12u);
}

TEST(SerialType, ReconfiguredSignalCarriesOnePointer)
{
  // The class must exist before the lookup, because a signal is registered when its class is set
  // up; the lookup would return 0 otherwise.
  g_autoptr(GTypeClass) klass = static_cast<GTypeClass *>(g_type_class_ref(PTZ_TYPE_PORT_SERIAL));
  guint id = g_signal_lookup("serial-port-reconfigured", PTZ_TYPE_PORT_SERIAL);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(reinterpret_cast<PTZPortSerialClass *>(klass)->reconfigured_signal, id);
  GSignalQuery query;
  g_signal_query(id, &query);
  // RUN_FIRST is part of the mask but not of the expected value, so the check also requires that
  // flag to be clear.
  EXPECT_EQ(query.signal_flags & (G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED | G_SIGNAL_RUN_FIRST),
            G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED);
  EXPECT_EQ(query.return_type, G_TYPE_NONE);
  ASSERT_EQ(query.n_params, 1u);
  // GObject may mark a parameter type with the static scope bit, which is masked off so that only
  // the type is compared.
  EXPECT_EQ(query.param_types[0] & ~G_SIGNAL_TYPE_STATIC_SCOPE, G_TYPE_POINTER);
}

class SerialInstance : public ::testing::Test {
protected:
  TempSysroot sysroot_;
  LogCapture log_;
};

// A plain g_object_new gives zeroed fields, not 2400 baud or RS485. Working values come from
// ptz_port_serial_new, which reads the table and the stored settings.
TEST_F(SerialInstance, BareInstanceDoesNotTakeTheDeclaredDefaults)
{
  g_autoptr(PTZPortSerial) port = PTZ_PORT_SERIAL(g_object_new(PTZ_TYPE_PORT_SERIAL, nullptr));
  EXPECT_EQ(PTZ_PORT(port)->fd, -1);
  EXPECT_EQ(port->dbus_server, nullptr);
  EXPECT_FALSE(port->is_open);
  EXPECT_FALSE(port->initialized);
  EXPECT_FALSE(port->has_serial_setup);
  EXPECT_EQ(port->port_index, 0);

  g_autofree gchar *device = nullptr;
  g_autofree gchar *port_mode = nullptr;
  g_autofree gchar *parity = nullptr;
  // Starting values that differ from the expected ones, so a property the getter skipped would be
  // noticed.
  gint baud_rate = -1, data_bits = -1, stop_bits = -1;
  gboolean rtscts = TRUE, termination = TRUE, bias = TRUE;
  g_object_get(port, "device", &device, "port_mode", &port_mode, "parity", &parity, "baud_rate", &baud_rate,
               "data_bits", &data_bits, "stop_bits", &stop_bits, "flow_control_rtscts", &rtscts, "termination",
               &termination, "bias", &bias, nullptr);
  EXPECT_EQ(device, nullptr);
  // Mode 0 is no member of the port mode enumeration: it reads as none.
  EXPECT_EQ(port_mode, nullptr);
  // Parity 0 is a member of its enumeration, named None, so it has a name where mode 0 has none.
  EXPECT_STREQ(parity, "None");
  EXPECT_EQ(baud_rate, 0);
  EXPECT_EQ(data_bits, 0);
  EXPECT_EQ(stop_bits, 0);
  EXPECT_FALSE(rtscts);
  EXPECT_FALSE(termination);
  EXPECT_FALSE(bias);
  // The empty text matches any warning, so this asks for none at all.
  EXPECT_EQ(log_.glib_warnings_containing(""), 0u);
}

struct NameCase {
  const char *name;
  gint port_mode;
  gint parity;
  const char *mode_name;   // null: reads as none
  const char *parity_name; // null: reads as none
};

void PrintTo(const NameCase &value, std::ostream *out)
{
  *out << value.name;
}

class SerialInstanceNames : public SerialInstance, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SerialInstanceNames, ModeAndParityReadAsValueNames)
{
  const NameCase &c = GetParam();
  g_autoptr(PTZPortSerial) port = bare_port(0, "/dev/ttyS1");
  // Sets the fields directly, since going through the properties would never store numbers that
  // have no name, such as 5 or -1.
  port->port_mode = c.port_mode;
  port->parity = c.parity;
  g_autofree gchar *port_mode = nullptr;
  g_autofree gchar *parity = nullptr;
  g_object_get(port, "port_mode", &port_mode, "parity", &parity, nullptr);
  // EXPECT_STREQ takes two null pointers as equal, so the cases without a name need no branch of
  // their own.
  EXPECT_STREQ(port_mode, c.mode_name);
  EXPECT_STREQ(parity, c.parity_name);
  // A value without a name is read quietly: no warning and no other message.
  EXPECT_TRUE(log_.lines().empty());
}

// Modes run from 1 to 4 (RS485, RS485_4, RS422, RS232) and parities from 0 to 4 (None, Even, Odd,
// Mark, Space). The value 5 is just past the end of both, and -1 lies below them.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialInstanceNames,
    ::testing::Values(NameCase{"FourWireMark", 2, 3, "RS485_4", "Mark"}, NameCase{"TwoWireNone", 1, 0, "RS485", "None"},
                      NameCase{"Rs422Even", 3, 1, "RS422", "Even"}, NameCase{"Rs232Space", 4, 4, "RS232", "Space"},
                      NameCase{"Rs232Odd", 4, 2, "RS232", "Odd"}, NameCase{"UnknownValues", 5, 5, nullptr, nullptr},
                      NameCase{"NegativeValues", -1, -1, nullptr, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialInstance, DeprecatedTwinsAreWriteOnly)
{
  g_autoptr(PTZPortSerial) port = bare_port(0, "/dev/ttyS1");
  for (const char *name : {"termination_depr", "bias_depr"}) {
    log_.clear();
    // The ids from the property table: 10 for termination_depr and 12 for bias_depr.
    const std::string id = std::string(name) == "bias_depr" ? "12" : "10";
    // Both fields are TRUE, so a getter that did answer for the old name would turn the fresh
    // value TRUE.
    port->termination = TRUE;
    port->bias = TRUE;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_BOOLEAN);
    g_object_get_property(G_OBJECT(port), name, &value);
    EXPECT_EQ(log_.glib_warnings_containing("invalid property id " + id), 1u) << name;
    // Not the field's value: the fresh value stays false.
    EXPECT_FALSE(g_value_get_boolean(&value)) << name;
    g_value_unset(&value);
  }
}

TEST_F(SerialInstance, WritingADeprecatedTwinWritesItsField)
{
  g_autoptr(PTZPortSerial) port = bare_port(0, "/dev/ttyS1");
  g_object_set(port, "termination_depr", TRUE, nullptr);
  // Bias starts as TRUE here so that the FALSE read back must come from the port. It shows that
  // writing one twin leaves the other field alone.
  gboolean termination = FALSE, bias = TRUE;
  g_object_get(port, "termination", &termination, "bias", &bias, nullptr);
  EXPECT_TRUE(termination);
  EXPECT_FALSE(bias);
  g_object_set(port, "bias_depr", TRUE, nullptr);
  g_object_get(port, "bias", &bias, nullptr);
  EXPECT_TRUE(bias);
}

TEST_F(SerialInstance, DisposeReleasesTheBridgeOnceAndRunsTwiceHarmlessly)
{
  PTZPortSerial *port = bare_port(0, "/dev/ttyS1");
  auto *bridge = PTZ_PORT_DBUS_SERVER(g_object_new(PTZ_TYPE_PORT_DBUS_SERVER, nullptr));
  // The port takes over the only reference to the bridge, with no extra g_object_ref, so dispose
  // has to be what ends it.
  port->dbus_server = bridge;
  serial_test::FinalizeWatch bridge_gone(bridge);

  g_object_run_dispose(G_OBJECT(port));
  EXPECT_TRUE(bridge_gone.finalized());
  EXPECT_EQ(port->dbus_server, nullptr);
  // GObject may run dispose more than once. Clearing the pointer the first time keeps the second
  // run from releasing the bridge again.
  g_object_run_dispose(G_OBJECT(port));
  EXPECT_EQ(port->dbus_server, nullptr);
  // Dispose lets go of the bridge only. The device name is still readable until the object is
  // finalized.
  EXPECT_STREQ(port->device, "/dev/ttyS1");

  serial_test::FinalizeWatch port_gone(port);
  g_object_unref(port);
  EXPECT_TRUE(port_gone.finalized());
}

TEST_F(SerialInstance, BridgeHeldByTheHostOutlivesDispose)
{
  PTZPortSerial *port = bare_port(0, "/dev/ttyS1");
  auto *bridge = PTZ_PORT_DBUS_SERVER(g_object_new(PTZ_TYPE_PORT_DBUS_SERVER, nullptr));
  // The extra reference plays the host's part: the count is 2, releasing the port takes it to 1,
  // and the last unref here ends the bridge.
  port->dbus_server = PTZ_PORT_DBUS_SERVER(g_object_ref(bridge));
  g_object_unref(port);
  EXPECT_EQ(G_OBJECT(bridge)->ref_count, 1u);
  g_object_unref(bridge);
}

// Numbers set in the port's fields and the names expected in the record, where null means the
// number has no name.
struct RecordCase {
  const char *name;
  gint port_mode;
  gint parity;
  const char *mode_name;
  const char *parity_name;
};

void PrintTo(const RecordCase &value, std::ostream *out)
{
  *out << value.name;
}

class SerialRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(SerialRecord, HoldsThePortsFields)
{
  const RecordCase &c = GetParam();
  g_autoptr(PTZPortSerial) port = bare_port(3, "/dev/ttyS3");
  port->port_mode = c.port_mode;
  port->parity = c.parity;
  port->baud_rate = 57600;
  port->data_bits = 7;
  port->stop_bits = 2;
  // The flags alternate between TRUE and FALSE, so a record that swapped RTS/CTS with XON/XOFF, or
  // bias with termination, would fail.
  port->flow_control_rtscts = TRUE;
  port->flow_control_xonxoff = FALSE;
  port->bias = TRUE;
  port->termination = FALSE;

  PTZPortConfig *record = ptz_port_serial_config_from_fields(port);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, PTZ_PORT_CONFIG_TYPE_SERIAL);
  EXPECT_STREQ(record->serial.port_mode, c.mode_name);
  EXPECT_STREQ(record->serial.parity, c.parity_name);
  EXPECT_EQ(record->serial.baud_rate, 57600);
  EXPECT_EQ(record->serial.data_bits, 7);
  EXPECT_EQ(record->serial.stop_bits, 2);
  EXPECT_TRUE(record->serial.flow_control_rtscts);
  EXPECT_FALSE(record->serial.flow_control_xonxoff);
  EXPECT_TRUE(record->serial.bias);
  EXPECT_FALSE(record->serial.termination);
  // The record belongs to the caller and is released with the port library's own function, since
  // it holds strings besides the struct.
  ptz_port_config_deallocate(record);
}

// The last case has no valid mode or parity. The record is still built, with null names and all
// its other fields filled in.
INSTANTIATE_TEST_SUITE_P(Cases, SerialRecord,
                         ::testing::Values(RecordCase{"TwoWireNone", 1, 0, "RS485", "None"},
                                           RecordCase{"FourWireSpace", 2, 4, "RS485_4", "Space"},
                                           RecordCase{"Rs422Odd", 3, 2, "RS422", "Odd"},
                                           RecordCase{"Rs232Mark", 4, 3, "RS232", "Mark"},
                                           RecordCase{"NoModeUnknownParity", 0, 7, nullptr, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
