// The configuration record as a boxed type, its constructors, and the
// registered enumerations of the record type and the protocol codes.

#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

PTZPortConfig *boxed_copy(const PTZPortConfig *config)
{
  return static_cast<PTZPortConfig *>(g_boxed_copy(PTZ_TYPE_PORT_CONFIG, config));
}

TEST(PortConfigBoxed, IsTheNamedBoxedType)
{
  EXPECT_TRUE(G_TYPE_IS_BOXED(PTZ_TYPE_PORT_CONFIG));
  EXPECT_STREQ(g_type_name(PTZ_TYPE_PORT_CONFIG), "PTZPortConfig");
}

TEST(PortConfigBoxed, CopyOfEveryTypeOwnsItsStrings)
{
  std::vector<PTZPortConfig *> records = {
      ptz_port_config_new_serial("RS422", 9600, 8, 1, "Even", FALSE, TRUE, TRUE, FALSE),
      ptz_port_config_new_coax("coaxctrl"), ptz_port_config_new_i2c("/dev/i2c-1", 0x20, "ptz_irq", 32, 16),
      g_new0(PTZPortConfig, 1), // type 0
  };
  for (PTZPortConfig *record : records) {
    PTZPortConfig *copy = boxed_copy(record);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, record);
    EXPECT_EQ(copy->type, record->type);
    switch (record->type) {
    case PTZ_PORT_CONFIG_TYPE_SERIAL:
      EXPECT_NE(copy->serial.port_mode, record->serial.port_mode);
      EXPECT_NE(copy->serial.parity, record->serial.parity);
      break;
    case PTZ_PORT_CONFIG_TYPE_COAX:
      EXPECT_NE(copy->coax.port_mode, record->coax.port_mode);
      break;
    case PTZ_PORT_CONFIG_TYPE_I2C:
      EXPECT_NE(copy->i2c.device, record->i2c.device);
      EXPECT_NE(copy->i2c.irq_pin, record->i2c.irq_pin);
      break;
    default:
      break;
    }
    // Freed first, the source leaves the copy intact (and the sanitizer
    // build sees every string freed once).
    ptz_port_config_free(record);
    switch (copy->type) {
    case PTZ_PORT_CONFIG_TYPE_SERIAL:
      EXPECT_STREQ(copy->serial.port_mode, "RS422");
      EXPECT_STREQ(copy->serial.parity, "Even");
      EXPECT_EQ(copy->serial.baud_rate, 9600);
      EXPECT_EQ(copy->serial.data_bits, 8);
      EXPECT_EQ(copy->serial.stop_bits, 1);
      EXPECT_FALSE(copy->serial.flow_control_rtscts);
      EXPECT_TRUE(copy->serial.flow_control_xonxoff);
      EXPECT_TRUE(copy->serial.bias);
      EXPECT_FALSE(copy->serial.termination);
      break;
    case PTZ_PORT_CONFIG_TYPE_COAX:
      EXPECT_STREQ(copy->coax.port_mode, "coaxctrl");
      break;
    case PTZ_PORT_CONFIG_TYPE_I2C:
      EXPECT_STREQ(copy->i2c.device, "/dev/i2c-1");
      EXPECT_EQ(copy->i2c.address, 0x20u);
      EXPECT_STREQ(copy->i2c.irq_pin, "ptz_irq");
      EXPECT_EQ(copy->i2c.max_write_size, 32u);
      EXPECT_EQ(copy->i2c.read_size, 16u);
      break;
    default:
      break;
    }
    g_boxed_free(PTZ_TYPE_PORT_CONFIG, copy);
  }
}

TEST(PortConfigBoxed, NullStringsStayNull)
{
  PTZPortConfig *record = ptz_port_config_new_i2c("/dev/i2c-3", 0x21, nullptr, 8, 8);
  PTZPortConfig *copy = boxed_copy(record);
  EXPECT_EQ(copy->i2c.irq_pin, nullptr);
  ptz_port_config_free(record);
  ptz_port_config_free(copy);
  ptz_port_config_free(nullptr);
}

TEST(PortConfigBoxed, ConstructedSerialRecordSerializesInTheFixedOrder)
{
  PTZPortConfig *record = ptz_port_config_new_serial("RS485", 19200, 7, 2, "Odd", TRUE, FALSE, FALSE, TRUE);
  GArray *array = ptz_port_config_serialize(record);
  ASSERT_NE(array, nullptr);
  PTZPortConfig *back = ptz_port_config_deserialize(array);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->serial.port_mode, "RS485");
  EXPECT_EQ(back->serial.baud_rate, 19200);
  EXPECT_EQ(back->serial.data_bits, 7);
  EXPECT_EQ(back->serial.stop_bits, 2);
  EXPECT_STREQ(back->serial.parity, "Odd");
  EXPECT_TRUE(back->serial.flow_control_rtscts);
  EXPECT_FALSE(back->serial.flow_control_xonxoff);
  EXPECT_FALSE(back->serial.bias);
  EXPECT_TRUE(back->serial.termination);
  g_array_free(array, TRUE);
  ptz_port_config_deallocate(back);
  ptz_port_config_free(record);
}

TEST(PortConfigBoxed, TypeOutsideTheFamilyIsRefusedWithACritical)
{
  PTZPortConfig record = {};
  const guint32 outside_the_family = 7;
  std::memcpy(&record.type, &outside_the_family, sizeof outside_the_family);
  gyrant_test::LogCapture log;
  EXPECT_EQ(boxed_copy(&record), nullptr);
  ptz_port_config_free(&record); // left alone: it is on the stack
  EXPECT_EQ(log.criticals_containing("PTZPortConfigType 7 - not a record type"), 2u);
}

// ------------------------------------------------------------------------

struct EnumCase {
  GType (*get_type)();
  const char *type_name;
  std::vector<std::pair<gint, std::string>> values;
};

TEST(PortEnumerations, RegisteredWithTheValuesOfTheCodes)
{
  const std::vector<EnumCase> cases = {
      {ptz_port_config_type_get_type,
       "PTZPortConfigType",
       {{0, "PTZ_PORT_CONFIG_TYPE_NONE"},
        {1, "PTZ_PORT_CONFIG_TYPE_SERIAL"},
        {2, "PTZ_PORT_CONFIG_TYPE_COAX"},
        {3, "PTZ_PORT_CONFIG_TYPE_I2C"}}},
      {ptz_port_status_get_type,
       "PTZPortStatus",
       {{0, "PTZ_PORT_STATUS_NONE"},
        {1, "PTZ_PORT_STATUS_OPEN"},
        {2, "PTZ_PORT_STATUS_CLOSED"},
        {3, "PTZ_PORT_STATUS_FAILED"},
        {4, "PTZ_PORT_STATUS_BAD_LENGTH"},
        {5, "PTZ_PORT_STATUS_BAD_CONFIG"}}},
      {ptz_port_message_type_get_type,
       "PTZPortMessageType",
       {{0, "MESSAGE_TYPE_UNDEFINED"},
        {1, "MESSAGE_TYPE_SERIAL_DATA"},
        {2, "MESSAGE_TYPE_LOCK_REQ"},
        {3, "MESSAGE_TYPE_LOCK_RESP"},
        {4, "MESSAGE_TYPE_CONFIG_REQ"},
        {5, "MESSAGE_TYPE_CONNECT_REQ"},
        {6, "MESSAGE_TYPE_CONNECT_RESP"},
        {7, "MESSAGE_TYPE_LINK_REQ"},
        {8, "MESSAGE_TYPE_LINK_RESP"},
        {9, "MESSAGE_TYPE_GAP_TIME"}}},
      {ptz_port_message_status_get_type,
       "PTZPortMessageStatus",
       {{0, "MESSAGE_STATUS_OK"},
        {1, "MESSAGE_STATUS_FAILED"},
        {2, "MESSAGE_STATUS_BAD_LENGTH"},
        {3, "MESSAGE_STATUS_BAD_CONFIG"},
        {6, "MESSAGE_RESULT_BAD_VERSION"}}},
  };
  for (const EnumCase &c : cases) {
    const GType type = c.get_type();
    ASSERT_TRUE(G_TYPE_IS_ENUM(type)) << c.type_name;
    EXPECT_STREQ(g_type_name(type), c.type_name);
    EXPECT_EQ(c.get_type(), type) << c.type_name;
    auto *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
    EXPECT_EQ(klass->n_values, c.values.size()) << c.type_name;
    for (const auto &[value, name] : c.values) {
      GEnumValue *found = g_enum_get_value(klass, value);
      ASSERT_NE(found, nullptr) << c.type_name << " " << value;
      EXPECT_EQ(found->value_name, name) << c.type_name;
    }
    g_type_class_unref(klass);
  }
}

} // namespace
