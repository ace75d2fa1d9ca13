// The configuration record: its serialized bytes, round trips, records cut
// short, copies and freeing.

#include <gyrant-ports/ptz-port-config.h>

#include <gyrant-ports/ptz-common.h>

#include "gyrant-log.h"
#include "log_capture.h"
#include "protocol_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using gyrant_test::ArrayPtr;
using gyrant_test::be32_bytes;
using gyrant_test::Bytes;
using gyrant_test::ConfigPtr;
using gyrant_test::contents;
using gyrant_test::LogCapture;
using gyrant_test::make_array;
using gyrant_test::string_item_bytes;

// Builds a record that borrows its strings from the caller, here literals, so it may be read but
// must not be handed to ptz_port_config_deallocate. The flags differ within each pair (rtscts 0
// and xonxoff 1, bias 1 and termination 0), so swapping the two members of a pair changes the
// bytes.
PTZPortConfig serial_record(const char *port_mode = "RS422", const char *parity = "Even")
{
  PTZPortConfig config = {};
  config.serial.type = PTZ_PORT_CONFIG_TYPE_SERIAL;
  config.serial.port_mode = const_cast<gchar *>(port_mode);
  config.serial.baud_rate = 9600;
  config.serial.data_bits = 8;
  config.serial.stop_bits = 1;
  config.serial.parity = const_cast<gchar *>(parity);
  config.serial.flow_control_rtscts = FALSE;
  config.serial.flow_control_xonxoff = TRUE;
  config.serial.bias = TRUE;
  config.serial.termination = FALSE;
  return config;
}

// Written item by item without the serializer, so that serializing, deserializing and copying are
// all measured against the same independent bytes. Numbers and flags alike take four bytes, high
// byte first.
const Bytes serial_record_bytes =
    gyrant_test::concat({be32_bytes(1), string_item_bytes("RS422"), be32_bytes(9600), be32_bytes(8), be32_bytes(1),
                         string_item_bytes("Even"), be32_bytes(0), be32_bytes(1), be32_bytes(1), be32_bytes(0)});

// ------------------------------------------------------------------------
// Serialize

TEST(ConfigSerialize, NullAndTypeZeroGiveOneZeroItem)
{
  PTZPortConfig none = {};
  none.type = PTZ_PORT_CONFIG_TYPE_NONE;
  ArrayPtr from_null(ptz_port_config_serialize(nullptr));
  ArrayPtr from_none(ptz_port_config_serialize(&none));
  ASSERT_TRUE(from_null && from_none);
  // A missing record and a record of type zero share one form, so a reader cannot tell them apart:
  // both come back as a record of type zero.
  EXPECT_EQ(contents(from_null.get()), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(contents(from_none.get()), (Bytes{0, 0, 0, 0}));
  // With elements of one byte, the array's length is a count of bytes.
  EXPECT_EQ(g_array_get_element_size(from_null.get()), 1u);
}

TEST(ConfigSerialize, SerialItemsInOrderBiasBeforeTermination)
{
  const PTZPortConfig config = serial_record();
  ArrayPtr array(ptz_port_config_serialize(&config));
  ASSERT_TRUE(array);
  EXPECT_EQ(contents(array.get()), serial_record_bytes);
}

TEST(ConfigSerialize, CoaxItems)
{
  // Coax sets a type and a port mode and nothing else. The rest of the union stays zero, and the
  // expected bytes show that none of it is written.
  PTZPortConfig config = {};
  config.coax.type = PTZ_PORT_CONFIG_TYPE_COAX;
  config.coax.port_mode = const_cast<gchar *>("PELCO_D");
  ArrayPtr array(ptz_port_config_serialize(&config));
  ASSERT_TRUE(array);
  EXPECT_EQ(contents(array.get()), gyrant_test::concat({be32_bytes(2), string_item_bytes("PELCO_D")}));
}

TEST(ConfigSerialize, TypesWithoutSerializedFormGiveNull)
{
  for (const gint type : {3, 4, 1000}) {
    LogCapture log;
    // Stored as a C host stores any integer in the type.
    PTZPortConfig config = {};
    // Converting 1000 straight to the enum may be undefined in C++ when the value lies outside the
    // enum's range. Copying the bytes avoids the conversion.
    std::memcpy(&config.type, &type, sizeof(type));
    EXPECT_EQ(ptz_port_config_serialize(&config), nullptr);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"ptz_port_config_serialize: PTZPortConfigType " +
                                                    std::to_string(type) + " - not implemented"});
    EXPECT_EQ(log.lines().at(0).priority, LOG_ERR);
  }
}

// ------------------------------------------------------------------------
// Deserialize

TEST(ConfigDeserialize, SerialRoundTripGivesFreshStrings)
{
  const PTZPortConfig source = serial_record();
  ArrayPtr array(ptz_port_config_serialize(&source));
  LogCapture log;
  ConfigPtr config(ptz_port_config_deserialize(array.get()));
  ASSERT_TRUE(config);
  const PTZPortConfigSerial &serial = config->serial;
  EXPECT_EQ(serial.type, PTZ_PORT_CONFIG_TYPE_SERIAL);
  EXPECT_STREQ(serial.port_mode, "RS422");
  // Different addresses show that the strings were duplicated. The result can therefore be freed
  // on its own and does not depend on the record it came from.
  EXPECT_NE(serial.port_mode, source.serial.port_mode);
  EXPECT_EQ(serial.baud_rate, 9600);
  EXPECT_EQ(serial.data_bits, 8);
  EXPECT_EQ(serial.stop_bits, 1);
  EXPECT_STREQ(serial.parity, "Even");
  EXPECT_NE(serial.parity, source.serial.parity);
  EXPECT_FALSE(serial.flow_control_rtscts);
  EXPECT_TRUE(serial.flow_control_xonxoff);
  EXPECT_TRUE(serial.bias);
  EXPECT_FALSE(serial.termination);
  EXPECT_TRUE(log.texts().empty());
}

TEST(ConfigDeserialize, CoaxAndTypeZero)
{
  // The temporary array lives until the end of this statement, so it is valid during the call but
  // gone before the checks below. The port mode must therefore be a copy and not a pointer into
  // the array.
  ConfigPtr coax(
      ptz_port_config_deserialize(make_array(gyrant_test::concat({be32_bytes(2), string_item_bytes("X")})).get()));
  ASSERT_TRUE(coax);
  EXPECT_EQ(coax->type, PTZ_PORT_CONFIG_TYPE_COAX);
  EXPECT_STREQ(coax->coax.port_mode, "X");

  // Type zero gives a real record, not null, so callers can tell "no configuration" from a failed
  // or empty read.
  ConfigPtr none(ptz_port_config_deserialize(make_array({0, 0, 0, 0}).get()));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->type, PTZ_PORT_CONFIG_TYPE_NONE);
}

TEST(ConfigDeserialize, NullStringItemsStayNull)
{
  // 0xFFFFFFFF in place of a string's length marks a null string, and no characters follow it. The
  // next item starts right after those four bytes, which the baud rate of 115200 confirms.
  const Bytes bytes =
      gyrant_test::concat({be32_bytes(1), be32_bytes(0xFFFFFFFF), be32_bytes(115200), be32_bytes(7), be32_bytes(2),
                           be32_bytes(0xFFFFFFFF), be32_bytes(1), be32_bytes(0), be32_bytes(0), be32_bytes(1)});
  ConfigPtr config(ptz_port_config_deserialize(make_array(bytes).get()));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->serial.port_mode, nullptr);
  EXPECT_EQ(config->serial.parity, nullptr);
  EXPECT_EQ(config->serial.baud_rate, 115200);
  EXPECT_TRUE(config->serial.termination);
  // Copying has to cope with null strings too, and pass them on as null.
  ConfigPtr copy(ptz_port_config_copy(config.get()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->serial.port_mode, nullptr);
  EXPECT_EQ(copy->serial.data_bits, 7);
}

TEST(ConfigDeserialize, EmptyInputGivesNullQuietly)
{
  LogCapture log;
  // An absent array and an array of length zero are not errors, hence no log line. A single byte
  // is already a record cut short and is reported.
  EXPECT_EQ(ptz_port_config_deserialize(nullptr), nullptr);
  EXPECT_EQ(ptz_port_config_deserialize(make_array({}).get()), nullptr);
  EXPECT_TRUE(log.texts().empty());
}

TEST(ConfigDeserialize, UnknownTypeGivesNull)
{
  for (const guint32 type : {3u, 7u}) {
    LogCapture log;
    // A complete serial record follows the unknown type, so there is no lack of data: the type
    // alone causes the refusal.
    EXPECT_EQ(
        ptz_port_config_deserialize(make_array(gyrant_test::concat({be32_bytes(type), serial_record_bytes})).get()),
        nullptr);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"ptz_port_config_deserialize: PTZPortConfigType " +
                                                    std::to_string(type) + " - not implemented"});
    EXPECT_EQ(log.lines().at(0).priority, LOG_ERR);
  }
}

// Cut anywhere, with the rest of a record hidden behind the array's end: the
// reader neither overruns the array nor fills the missing items with zeros.
TEST(ConfigDeserialize, RecordCutShortGivesNullWithOneLine)
{
  const Bytes coax_bytes = gyrant_test::concat({be32_bytes(2), string_item_bytes("RS485")});
  for (const Bytes *whole : {&serial_record_bytes, &coax_bytes}) {
    // The cuts start at 1 because an empty array is the quiet case, and stop before the full size
    // because the whole record is valid. A cut at 2 splits the type itself, while a cut at 4
    // leaves the type intact and nothing after it.
    for (size_t cut = 1; cut < whole->size(); cut++) {
      SCOPED_TRACE(cut);
      const Bytes kept(whole->begin(), whole->begin() + static_cast<long>(cut));
      const Bytes hidden(whole->begin() + static_cast<long>(cut), whole->end());
      LogCapture log;
      EXPECT_EQ(ptz_port_config_deserialize(make_array(kept, hidden).get()), nullptr);
      ASSERT_EQ(log.texts().size(), 1u);
      EXPECT_EQ(log.lines().at(0).priority, LOG_ERR);
      // Just the text around the number is compared, since a cut within the first four bytes
      // leaves no complete type to name.
      EXPECT_NE(log.texts().at(0).find("ptz_port_config_deserialize: PTZPortConfigType "), std::string::npos);
      EXPECT_NE(log.texts().at(0).find(" - record cut short"), std::string::npos);
    }
  }
}

TEST(ConfigDeserialize, StringLengthBeyondTheArrayGivesNull)
{
  // Five characters remain, so 6 is one too many, and the hidden X would make that overrun
  // readable. 0x7FFFFFFF is the largest signed value and would overflow if added to a signed
  // position. 0xFFFFFFFE is -2 when read as signed and lies one below the null marker, so it must
  // be taken neither as negative nor as a null string.
  for (const guint32 claimed : {6u, 0x7FFFFFFFu, 0xFFFFFFFEu}) {
    SCOPED_TRACE(claimed);
    LogCapture log;
    const Bytes bytes = gyrant_test::concat({be32_bytes(2), be32_bytes(claimed), {'R', 'S', '4', '8', '5'}});
    EXPECT_EQ(ptz_port_config_deserialize(make_array(bytes, {'X', 'Y', 'Z'}).get()), nullptr);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"ptz_port_config_deserialize: PTZPortConfigType 2 - record cut short"});
  }
}

// ------------------------------------------------------------------------
// Copy and free

TEST(ConfigCopy, SerialCopyIsDeep)
{
  // The source comes from the deserializer, not from serial_record(), because its strings must be
  // on the heap to be freed below.
  ConfigPtr source(ptz_port_config_deserialize(make_array(serial_record_bytes).get()));
  ASSERT_TRUE(source);
  ConfigPtr copy(ptz_port_config_copy(source.get()));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->serial.port_mode, source->serial.port_mode);
  EXPECT_NE(copy->serial.parity, source->serial.parity);
  // The source is freed before the copy is read. A copy that still shared a string would now point
  // at freed memory, and the comparison of the serialized bytes covers every field at once.
  source.reset();
  ArrayPtr again(ptz_port_config_serialize(copy.get()));
  EXPECT_EQ(contents(again.get()), serial_record_bytes);
}

TEST(ConfigCopy, CoaxCopyOutlivesItsSource)
{
  // Room is allocated for the coax member alone. A copy that read the full union would run past
  // the end of this block, so the type has to be looked at first and decides how much may be read.
  auto *source = g_new0(PTZPortConfigCoax, 1);
  source->type = PTZ_PORT_CONFIG_TYPE_COAX;
  source->port_mode = g_strdup("RS485");
  // A host may hand a typed record of exactly its own size.
  ConfigPtr copy(ptz_port_config_copy(reinterpret_cast<PTZPortConfig *>(source)));
  ptz_port_config_deallocate(reinterpret_cast<PTZPortConfig *>(source));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->type, PTZ_PORT_CONFIG_TYPE_COAX);
  EXPECT_STREQ(copy->coax.port_mode, "RS485");
}

TEST(ConfigCopy, TypeZeroAndNull)
{
  PTZPortConfigType none = PTZ_PORT_CONFIG_TYPE_NONE;
  // This goes one step further: nothing but the type itself exists in memory, so for type zero the
  // copy may read no other field.
  ConfigPtr copy(ptz_port_config_copy(reinterpret_cast<PTZPortConfig *>(&none)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->type, PTZ_PORT_CONFIG_TYPE_NONE);

  LogCapture log;
  // Null is an error for copying and is logged, whereas deserializing or deallocating null is
  // silent.
  EXPECT_EQ(ptz_port_config_copy(nullptr), nullptr);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Can not copy PTZPortConfig. Got NULL pointer"});
  EXPECT_EQ(log.lines().at(0).priority, LOG_ERR);
}

TEST(ConfigDeallocate, NullDoesNothing)
{
  LogCapture log;
  ptz_port_config_deallocate(nullptr);
  EXPECT_TRUE(log.lines().empty());
}

// In the dying child the log lines go to stderr, where the death test
// looks for them.
void log_to_stderr(int, const char *line, void *)
{
  std::fprintf(stderr, "%s\n", line);
}

TEST(ConfigDeathTest, CopyOrFreeOfAnUnsupportedTypeEndsTheProcess)
{
  // In this style the child process runs the test program afresh up to the death test, instead of
  // going on from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PTZPortConfig i2c = {};
  i2c.i2c.type = PTZ_PORT_CONFIG_TYPE_I2C;
  // The hook is set inside the statement, so it takes effect in the child and leaves the parent's
  // logging alone. The pattern requires the log line first and then the assertion text naming the
  // function, which shows that the process ended there and not in a random crash.
  EXPECT_DEATH(
      {
        gyrant_log_set_hook(log_to_stderr, nullptr);
        ptz_port_config_copy(&i2c);
      },
      "ptz_port_config_copy: PTZPortConfigType 3 - not implemented.*ptz_port_config_copy.*should not be reached");
  EXPECT_DEATH(
      {
        gyrant_log_set_hook(log_to_stderr, nullptr);
        ptz_port_config_deallocate(&i2c);
      },
      "ptz_port_config_deallocate: PTZPortConfigType 3 - not implemented.*ptz_port_config_deallocate.*should not be "
      "reached");
}

} // namespace
