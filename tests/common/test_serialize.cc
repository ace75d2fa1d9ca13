// The serializer: byte layout, round trips, and readers that stay inside the
// array whatever the bytes claim.

#include <gyrant-ports/ptz-common.h>

#include "case_name.h"
#include "log_capture.h"
#include "wire_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gyrant_test::ArrayPtr;
using gyrant_test::Bytes;
using gyrant_test::contents;
using gyrant_test::make_array;

// Tests a serializer that appends 32-bit numbers and length-prefixed strings to a byte array and
// reads them back. A reader moves an offset owned by the caller, so items have to be read in the
// order and with the types they were written. The plain readers return just the value, while the
// checked ones also tell whether a whole item was present. Malformed arrays carry hidden bytes
// behind their stated length, which shows whether a reader stops at the end, gives zero or null,
// and leaves the offset there.
TEST(Serialize, CreatesAnEmptyByteArray)
{
  ArrayPtr array(ptz_serialize_create_array());
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->len, 0u);
  EXPECT_EQ(g_array_get_element_size(array.get()), 1u);
}

TEST(Serialize, WritesBigEndianItemsAndLengthPrefixedStrings)
{
  ArrayPtr array(ptz_serialize_create_array());
  ptz_serialize_32bit(array.get(), 0x12345678u);
  ptz_serialize_string(array.get(), "RS4");
  ptz_serialize_string(array.get(), "");
  ptz_serialize_string(array.get(), nullptr);
  // The length counts the bytes without a closing NUL, so "RS4" takes 4 + 3 bytes. An empty string
  // has length 0 and a null one the length 0xFFFFFFFF, which keeps the two apart.
  EXPECT_EQ(contents(array.get()),
            (Bytes{0x12, 0x34, 0x56, 0x78, 0, 0, 0, 3, 'R', 'S', '4', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Serialize, ItemsRoundTripInOrder)
{
  // 0xFFFFFFFF is an ordinary number here, although the same four bytes mark a null string. Only
  // the reader that is called tells them apart.
  const std::vector<guint32> numbers = {0u, 1u, 9600u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  // Longer than 65535, so the length needs more than its two low bytes.
  const std::string long_string(70000, 'x');
  const std::vector<const char *> strings = {"RS422", "", nullptr, "Even", "\xC3\xA9t\xC3\xA9", long_string.c_str()};

  ArrayPtr array(ptz_serialize_create_array());
  // Numbers and strings alternate until both lists are used up, so a reader that moves the offset
  // too far or too little spoils the next item of the other kind.
  for (size_t i = 0; i < numbers.size() || i < strings.size(); i++) {
    if (i < numbers.size())
      ptz_serialize_32bit(array.get(), numbers[i]);
    if (i < strings.size())
      ptz_serialize_string(array.get(), strings[i]);
  }

  guint32 offset = 0;
  for (size_t i = 0; i < numbers.size() || i < strings.size(); i++) {
    if (i < numbers.size()) {
      EXPECT_EQ(ptz_deserialize_32bit(array.get(), &offset), numbers[i]) << "number " << i;
    }
    if (i < strings.size()) {
      g_autofree gchar *read = ptz_deserialize_string(array.get(), &offset);
      // The comparison treats null as equal only to null, so an empty string read back in its
      // place would fail.
      EXPECT_STREQ(read, strings[i]) << "string " << i;
    }
  }
  EXPECT_EQ(offset, array->len);
}

TEST(Serialize, CheckedReadersReportWholeItems)
{
  ArrayPtr array(ptz_serialize_create_array());
  ptz_serialize_32bit(array.get(), 42u);
  ptz_serialize_string(array.get(), "Odd");
  ptz_serialize_string(array.get(), nullptr);

  guint32 offset = 0;
  guint32 number = 7;
  EXPECT_TRUE(ptz_deserialize_32bit_checked(array.get(), &offset, &number));
  EXPECT_EQ(number, 42u);
  gchar *string = nullptr;
  EXPECT_TRUE(ptz_deserialize_string_checked(array.get(), &offset, &string));
  EXPECT_STREQ(string, "Odd");
  g_free(string);
  // Any non-null address will do and it is not read through. A null afterwards proves that the
  // reader stored it.
  string = reinterpret_cast<gchar *>(&number);
  EXPECT_TRUE(ptz_deserialize_string_checked(array.get(), &offset, &string)) << "a null string is a whole item";
  EXPECT_EQ(string, nullptr);
  EXPECT_EQ(offset, array->len);

  // Preset to a value other than 0, to show that a failed read clears the output.
  number = 7;
  EXPECT_FALSE(ptz_deserialize_32bit_checked(array.get(), &offset, &number));
  EXPECT_EQ(number, 0u);
}

TEST(Serialize, CheckedReadersMaySkipTheValue)
{
  ArrayPtr array(ptz_serialize_create_array());
  ptz_serialize_32bit(array.get(), 1u);
  ptz_serialize_string(array.get(), "skipped");
  ptz_serialize_32bit(array.get(), 2u);

  guint32 offset = 0;
  // A null output drops the value but still moves the offset: 4 bytes for the number, then 4 + 7
  // for "skipped", so the last read starts at 15.
  EXPECT_TRUE(ptz_deserialize_32bit_checked(array.get(), &offset, nullptr));
  EXPECT_TRUE(ptz_deserialize_string_checked(array.get(), &offset, nullptr));
  EXPECT_EQ(ptz_deserialize_32bit(array.get(), &offset), 2u);
}

// -------------------------------------------------------------------------
// Malformed input

enum class Item { Number, String };

struct MalformedCase {
  const char *name;
  Bytes bytes;
  guint32 start_offset;
  Item item;
};

// The high offsets and lengths are chosen for 32-bit sums that wrap. 0xFFFFFFFE + 4 becomes 2,
// which would look as if it were inside a 4-byte array, and 0xFFFFFFFC + 4 becomes 0. The length
// 0xFFFFFFFE is also one below the mark for null, so it must be taken as a length.
const MalformedCase malformed_cases[] = {
    {"number in an empty array", {}, 0, Item::Number},
    {"number cut after one byte", {0x01}, 0, Item::Number},
    {"number cut after three bytes", {0x01, 0x02, 0x03}, 0, Item::Number},
    {"number starting one byte before the end", {0, 0, 0, 1, 0x09}, 4, Item::Number},
    {"number at the end", {0, 0, 0, 1}, 4, Item::Number},
    {"number at an offset past the end", {0, 0, 0, 1}, 100, Item::Number},
    {"number at an offset near the top of the range", {0, 0, 0, 1}, 0xFFFFFFFEu, Item::Number},
    {"string in an empty array", {}, 0, Item::String},
    {"string length cut after two bytes", {0, 0}, 0, Item::String},
    {"string shorter than its length", {0, 0, 0, 5, 'a', 'b'}, 0, Item::String},
    {"string length one past the end", {0, 0, 0, 3, 'a', 'b'}, 0, Item::String},
    {"string length 0xFFFFFFFE", {0xFF, 0xFF, 0xFF, 0xFE, 'a', 'b'}, 0, Item::String},
    {"string length 0x80000000", {0x80, 0, 0, 0, 'a'}, 0, Item::String},
    {"string length without bytes", {0, 0, 0, 1}, 0, Item::String},
    {"string at an offset past the end", {0, 0, 0, 1, 'a'}, 9, Item::String},
    {"string at an offset near the top of the range", {0, 0, 0, 1, 'a'}, 0xFFFFFFFCu, Item::String},
};

void PrintTo(const MalformedCase &c, std::ostream *out)
{
  *out << c.name;
}

class SerializeMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(SerializeMalformed, ReadsNothingAndMovesToTheEnd)
{
  const MalformedCase &c = GetParam();
  // The hidden tail would complete every item above if a reader overran.
  const Bytes hidden = {'c', 'd', 'e', 'f', 'g', 'h', 0x11, 0x22, 0x33, 0x44};
  ArrayPtr array = make_array(c.bytes, hidden);
  // The stated length without the hidden tail. An offset that starts beyond it, such as 100 in a
  // 4-byte array, is moved back to it.
  const guint32 end = static_cast<guint32>(c.bytes.size());

  guint32 offset = c.start_offset;
  if (c.item == Item::Number) {
    EXPECT_EQ(ptz_deserialize_32bit(array.get(), &offset), 0u);
    EXPECT_EQ(offset, end);
    // The plain read has moved the offset to the end, so the checked read needs the start again to
    // meet the same input.
    offset = c.start_offset;
    guint32 value = 99;
    EXPECT_FALSE(ptz_deserialize_32bit_checked(array.get(), &offset, &value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(offset, end);
  } else {
    gchar *string = ptz_deserialize_string(array.get(), &offset);
    EXPECT_EQ(string, nullptr) << string;
    g_free(string);
    EXPECT_EQ(offset, end);
    offset = c.start_offset;
    string = nullptr;
    EXPECT_FALSE(ptz_deserialize_string_checked(array.get(), &offset, &string));
    EXPECT_EQ(string, nullptr) << string;
    g_free(string);
    EXPECT_EQ(offset, end);
  }

  // Once at the end, every further item is missing as well.
  EXPECT_EQ(ptz_deserialize_32bit(array.get(), &offset), 0u);
  EXPECT_EQ(ptz_deserialize_string(array.get(), &offset), nullptr);
  EXPECT_EQ(offset, end);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerializeMalformed, ::testing::ValuesIn(malformed_cases),
                         [](const ::testing::TestParamInfo<MalformedCase> &info) {
                           // The case names contain blanks, which GoogleTest does not accept in a
                           // test name.
                           return gyrant_test::case_name(info.param.name);
                         });

TEST(Serialize, RecordCutAnywhereReadsOnlyWhatIsThere)
{
  ArrayPtr whole(ptz_serialize_create_array());
  ptz_serialize_32bit(whole.get(), 1u);
  ptz_serialize_string(whole.get(), "RS422");
  ptz_serialize_32bit(whole.get(), 9600u);
  ptz_serialize_string(whole.get(), "Even");
  ptz_serialize_32bit(whole.get(), 1u);
  const Bytes all = contents(whole.get());
  // Byte offsets where each item ends.
  const guint32 ends[] = {4, 13, 17, 25, 29};
  ASSERT_EQ(all.size(), 29u);

  // Runs from the empty record to the whole one, both included.
  for (guint32 cut = 0; cut <= all.size(); cut++) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // The hidden part is the true rest of the record, so a reader that overran would return
    // correct values and be caught by its result flag.
    ArrayPtr array = make_array(Bytes(all.begin(), all.begin() + cut), Bytes(all.begin() + cut, all.end()));
    guint32 offset = 0;
    guint32 type = 0, rate = 0, last = 0;
    gchar *mode = nullptr, *parity = nullptr;
    // With a cut at 15, type and mode are read up to 13. The rate has 2 of its 4 bytes, so it
    // fails and moves the offset to 15, and the two items after it fail there too.
    const bool got_type = ptz_deserialize_32bit_checked(array.get(), &offset, &type);
    const bool got_mode = ptz_deserialize_string_checked(array.get(), &offset, &mode);
    const bool got_rate = ptz_deserialize_32bit_checked(array.get(), &offset, &rate);
    const bool got_parity = ptz_deserialize_string_checked(array.get(), &offset, &parity);
    const bool got_last = ptz_deserialize_32bit_checked(array.get(), &offset, &last);

    EXPECT_EQ(got_type, cut >= ends[0]);
    EXPECT_EQ(got_mode, cut >= ends[1]);
    EXPECT_EQ(got_rate, cut >= ends[2]);
    EXPECT_EQ(got_parity, cut >= ends[3]);
    EXPECT_EQ(got_last, cut >= ends[4]);
    EXPECT_EQ(type, got_type ? 1u : 0u);
    EXPECT_STREQ(mode, got_mode ? "RS422" : nullptr);
    EXPECT_EQ(rate, got_rate ? 9600u : 0u);
    EXPECT_STREQ(parity, got_parity ? "Even" : nullptr);
    EXPECT_EQ(last, got_last ? 1u : 0u);
    // Holds for each cut: either the last whole item ends there, or the first failed read has
    // moved the offset there.
    EXPECT_EQ(offset, cut);
    g_free(mode);
    g_free(parity);
  }
}

TEST(Serialize, EmbeddedNulEndsTheStringReadBack)
{
  // The length says 3, so the item ends at byte 7, where the number 9 begins. A reader that moved
  // on by the length of the C string, 1, would start the number too early.
  ArrayPtr array = make_array({0, 0, 0, 3, 'a', 0, 'b', 0, 0, 0, 9});
  guint32 offset = 0;
  g_autofree gchar *string = ptz_deserialize_string(array.get(), &offset);
  EXPECT_STREQ(string, "a");
  EXPECT_EQ(ptz_deserialize_32bit(array.get(), &offset), 9u) << "the whole item is consumed";
}

TEST(Serialize, NullArrayOrOffsetIsRefused)
{
  gyrant_test::LogCapture log;
  ArrayPtr array = make_array({0, 0, 0, 1});
  guint32 offset = 0;
  guint32 value = 5;
  // Starts as a non-null address, so the null expected below has to come from the refused call.
  gchar *string = reinterpret_cast<gchar *>(&value);

  EXPECT_EQ(ptz_deserialize_32bit(nullptr, &offset), 0u);
  EXPECT_EQ(ptz_deserialize_string(nullptr, &offset), nullptr);
  EXPECT_FALSE(ptz_deserialize_32bit_checked(nullptr, &offset, &value));
  // The output is cleared even though the call is refused before any byte is read.
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(ptz_deserialize_string_checked(nullptr, &offset, &string));
  EXPECT_EQ(string, nullptr);
  // One for each of the four readers. The count goes on growing, so the two writers below bring it
  // to 6.
  EXPECT_EQ(log.criticals_containing("array != NULL"), 4u);

  EXPECT_EQ(ptz_deserialize_32bit(array.get(), nullptr), 0u);
  EXPECT_EQ(ptz_deserialize_string(array.get(), nullptr), nullptr);
  EXPECT_FALSE(ptz_deserialize_32bit_checked(array.get(), nullptr, &value));
  EXPECT_FALSE(ptz_deserialize_string_checked(array.get(), nullptr, &string));
  EXPECT_EQ(log.criticals_containing("offset != NULL"), 4u);

  ptz_serialize_32bit(nullptr, 1u);
  ptz_serialize_string(nullptr, "x");
  EXPECT_EQ(log.criticals_containing("array != NULL"), 6u);
  // None of the refused calls moved the offset.
  EXPECT_EQ(offset, 0u);
}

} // namespace
