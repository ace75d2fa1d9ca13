// Name conversion, the port mode and parity enumerations, the index maps.

#include <gyrant-ports/ptz-common.h>

#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the name conversion, the two registered enumerations and the maps from an index to a COM
// number against fixed expectations. The name tests walk a table of pairs, then look at the
// ownership of the result and at null input. The enumeration tests pass their tables to one helper
// that queries the registered type in both directions, and a further test asks for the types from
// many threads at once. The last test runs both index maps over the same boundary cases.
struct NameCase {
  const char *dbus_name;
  const char *gobject_name;
};

// The D-Bus properties of the serial and coax interfaces, then the other
// shapes a name can take.
const NameCase name_cases[] = {
    {"PortMode", "port_mode"},
    {"BaudRate", "baud_rate"},
    {"DataBits", "data_bits"},
    {"StopBits", "stop_bits"},
    {"Parity", "parity"},
    {"FlowControlRTSCTS", "flow_control_rtscts"},
    {"FlowControlXONXOFF", "flow_control_xonxoff"},
    {"Termination", "termination"},
    {"TerminationDepr", "termination_depr"},
    {"Bias", "bias"},
    {"BiasDepr", "bias_depr"},
    {"RTSPort", "rts_port"},
    {"PortRTSMode", "port_rts_mode"},
    {"RTS", "rts"},
    {"A", "a"},
    {"already_lower", "already_lower"},
    {"camelCase", "camel_case"},
    {"Ser0Mode", "ser0_mode"},
    {"RS485Mode", "rs485_mode"},
    {"Port_Mode", "port_mode"},
    {"", ""},
};

// A run of capitals stays one word and its last capital starts the next one, so PortRTSMode gives
// port_rts_mode. Digits stay with the word before them, and an underscore already present is not
// doubled.
TEST(CamelCase2uscore, ConvertsEveryNameOfTheTable)
{
  for (const auto &c : name_cases) {
    g_autofree gchar *converted = CamelCase2uscore(c.dbus_name);
    EXPECT_STREQ(converted, c.gobject_name) << "from " << c.dbus_name;
  }
}

TEST(CamelCase2uscore, GivesANewStringEachCall)
{
  // Both strings stay alive until the end of the test, so different addresses cannot come from
  // freed memory being handed out again.
  g_autofree gchar *first = CamelCase2uscore("BaudRate");
  g_autofree gchar *second = CamelCase2uscore("BaudRate");
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, second);
}

TEST(CamelCase2uscore, NullIsRefused)
{
  // The capture has to exist before the call. The text looked for is the failed condition itself,
  // so it depends on the parameter being called name.
  gyrant_test::LogCapture log;
  EXPECT_EQ(CamelCase2uscore(nullptr), nullptr);
  EXPECT_EQ(log.criticals_containing("name != NULL"), 1u);
}

// -------------------------------------------------------------------------
// Enumerations

struct EnumCase {
  gint value;
  const char *name;
  const char *nick;
};

// Port modes count from 1 and parities from 0, so 0 is a real parity but not a port mode.
const EnumCase port_mode_cases[] = {
    {1, "RS485", "rs485"}, {2, "RS485_4", "rs485_4"}, {3, "RS422", "rs422"}, {4, "RS232", "rs232"}};
const EnumCase parity_cases[] = {
    {0, "None", "none"}, {1, "Even", "even"}, {2, "Odd", "odd"}, {3, "Mark", "mark"}, {4, "Space", "space"}};

// Each case is looked up by name and again by value, and the equal count rules out values the
// table does not list. A failed ASSERT ends only this helper, not the test that called it.
void expect_enum(GType type, const char *type_name, const EnumCase *cases, size_t count)
{
  ASSERT_TRUE(G_TYPE_IS_ENUM(type));
  EXPECT_STREQ(g_type_name(type), type_name);
  // The names and nicks compared below belong to the class, so the reference is held until the
  // loop is done.
  GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(type));
  EXPECT_EQ(klass->n_values, count);
  for (size_t i = 0; i < count; i++) {
    const GEnumValue *by_name = g_enum_get_value_by_name(klass, cases[i].name);
    ASSERT_NE(by_name, nullptr) << cases[i].name;
    EXPECT_EQ(by_name->value, cases[i].value) << cases[i].name;
    EXPECT_STREQ(by_name->value_nick, cases[i].nick);
    const GEnumValue *by_value = g_enum_get_value(klass, cases[i].value);
    ASSERT_NE(by_value, nullptr);
    EXPECT_STREQ(by_value->value_name, cases[i].name);
  }
  g_type_class_unref(klass);
}

TEST(Enumerations, PortModeValues)
{
  expect_enum(PTZ_TYPE_PORT_MODE, "PTZPortMode", port_mode_cases, G_N_ELEMENTS(port_mode_cases));
  EXPECT_EQ(PTZ_PORT_MODE_RS485_4, 2);
  EXPECT_EQ(PTZ_PORT_MODE_RS232, 4);
}

TEST(Enumerations, ParityValues)
{
  expect_enum(PTZ_TYPE_PARITY, "PTZParity", parity_cases, G_N_ELEMENTS(parity_cases));
  EXPECT_EQ(PTZ_PARITY_NONE, 0);
  EXPECT_EQ(PTZ_PARITY_SPACE, 4);
}

TEST(Enumerations, LookupIsByExactValueName)
{
  GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(PTZ_TYPE_PARITY));
  // "even" is the nick, not the value name, and the lookup by name respects case.
  EXPECT_EQ(g_enum_get_value_by_name(klass, "even"), nullptr);
  EXPECT_EQ(g_enum_get_value_by_name(klass, "EVEN"), nullptr);
  // One past the last parity, which is 4.
  EXPECT_EQ(g_enum_get_value(klass, 5), nullptr);
  g_type_class_unref(klass);
}

TEST(Enumerations, ConcurrentFirstRegistrationGivesOneType)
{
  constexpr int thread_count = 16;
  // Sized before the threads start, so each thread writes its own elements without a lock and no
  // element moves.
  std::vector<GType> modes(thread_count), parities(thread_count);
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; i++)
    threads.emplace_back([&, i] {
      modes[i] = ptz_port_mode_get_type();
      parities[i] = ptz_parity_get_type();
    });
  for (auto &thread : threads)
    thread.join();
  for (int i = 0; i < thread_count; i++) {
    EXPECT_NE(modes[i], G_TYPE_INVALID);
    EXPECT_EQ(modes[i], modes[0]);
    EXPECT_EQ(parities[i], parities[0]);
  }
  EXPECT_NE(modes[0], parities[0]);
}

// -------------------------------------------------------------------------
// Index maps

TEST(IndexMaps, ComNumberIsIndexPlusOne)
{
  // The sum must fit a gint: G_MAXINT - 1 still maps to G_MAXINT, while G_MAXINT itself gives -1.
  // Negative indexes also give -1, so index -1 does not become COM number 0.
  const struct {
    gint index;
    gint com;
  } cases[] = {{0, 1}, {1, 2}, {7, 8}, {G_MAXINT - 1, G_MAXINT}, {-1, -1}, {G_MININT, -1}, {G_MAXINT, -1}};
  for (const auto &c : cases) {
    EXPECT_EQ(ptz_port_index_portmanager2comport(c.index), c.com) << "port manager index " << c.index;
    EXPECT_EQ(ptz_port_index_serialport2comport(c.index), c.com) << "serial index " << c.index;
  }
}

} // namespace
