// The settings readers: per-port settings from the parameter store, and the
// shell-style settings file read as data.

#include <gyrant-ports/ptz-common.h>

#include "gyrant-sysroot.h"
#include "case_name.h"
#include "log_capture.h"
#include "temp_sysroot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

using gyrant_test::LogCapture;
using gyrant_test::TempSysroot;

// The fixture gives a test its own temporary system tree and its own log capture, because gtest
// builds a new fixture object for each test. The tests fill the store or the shell file through
// write_store and write_shell, then call the readers, which hand back a found flag or a string.
// Tests that loop over a table rewrite the same file in one tree, so a writer here has to replace
// contents completely.
class Settings : public ::testing::Test {
protected:
  // TempSysroot::write_file does not truncate a longer file it overwrites
  // (GLib 2.74 writes in place), so the old file goes first.
  void replace_file(const char *system_path, const std::string &contents)
  {
    // Removing a file that does not exist yet only returns false, so the first write of a test
    // goes the same way as later ones. Without the removal, a short case after a long one could
    // still be read with the tail of the long one.
    std::filesystem::remove(sysroot_.path(system_path));
    sysroot_.write_file(system_path, contents);
  }
  void write_store(const std::string &contents)
  {
    replace_file(GYRANT_PATH_PARAMETERS, contents);
  }
  void write_shell(const std::string &contents)
  {
    replace_file(GYRANT_PATH_SHELL_SETTINGS, contents);
  }

  TempSysroot sysroot_;
  LogCapture log_;
};

TEST_F(Settings, ReadTheStoredParametersOfTheIndexedGroup)
{
  // The group is put together from a fixed "root." prefix, the group argument and the index:
  // "Serial.Ser" with index 1 reads [root.Serial.Ser1]. The two ports differ in every value, so a
  // reader that ignored the index would be caught.
  write_store("[root.Serial.Ser0]\nBaudRate=115200\nParity=Even\nFlowControlRTSCTS=yes\n"
              "[root.Serial.Ser1]\nBaudRate=4800\nParity=Mark\nFlowControlRTSCTS=no\n");
  gint rate = 0;
  gboolean rtscts = FALSE;
  EXPECT_TRUE(ptz_settings_get_int("Serial.Ser", 0, "BaudRate", &rate));
  EXPECT_EQ(rate, 115200);
  EXPECT_TRUE(ptz_settings_get_int("Serial.Ser", 1, "BaudRate", &rate));
  EXPECT_EQ(rate, 4800);
  EXPECT_TRUE(ptz_settings_get_boolean("Serial.Ser", 0, "FlowControlRTSCTS", &rtscts));
  EXPECT_TRUE(rtscts);
  // rtscts is still TRUE from port 0 here, so the FALSE checked next must have been written by the
  // reader and cannot be the initial value.
  EXPECT_TRUE(ptz_settings_get_boolean("Serial.Ser", 1, "FlowControlRTSCTS", &rtscts));
  EXPECT_FALSE(rtscts);
  g_autofree gchar *parity0 = ptz_settings_get_string("Serial.Ser", 0, "Parity");
  g_autofree gchar *parity1 = ptz_settings_get_string("Serial.Ser", 1, "Parity");
  EXPECT_STREQ(parity0, "Even");
  EXPECT_STREQ(parity1, "Mark");
}

TEST_F(Settings, WhatThePortsWriteIsReadAfterARestart)
{
  // The ports name a parameter in two ways, by root, group and index or by a format for the whole
  // path. Both have to end up in the group that the readers look for as "Serial.Ser" with index 3.
  ptz_parhand_index_set("root.Serial", "Ser", 3, "BaudRate", "57600", 0, 0, -1);
  ptz_parhand_index_set("root.Serial", "Ser", 3, "Parity", "Space", 0, 0, -1);
  ptz_parhand_async_push_set_param("yes", "root.Serial.Ser%d.FlowControlXONXOFF", 3);
  // The readers below depend on these writes having reached the store, so a sync that fails ends
  // the test here instead of producing misleading read failures.
  ASSERT_TRUE(ptz_parhand_sync(10));

  gint rate = 0;
  gboolean xonxoff = FALSE;
  EXPECT_TRUE(ptz_settings_get_int("Serial.Ser", 3, "BaudRate", &rate));
  EXPECT_EQ(rate, 57600);
  EXPECT_TRUE(ptz_settings_get_boolean("Serial.Ser", 3, "FlowControlXONXOFF", &xonxoff));
  EXPECT_TRUE(xonxoff);
  g_autofree gchar *parity = ptz_settings_get_string("Serial.Ser", 3, "Parity");
  EXPECT_STREQ(parity, "Space");
}

TEST_F(Settings, MissingStoreOrKeyLeavesTheDefault)
{
  // The starting values are neither 0 nor FALSE, so a reader that cleared its output before
  // failing would be noticed at the end.
  gint number = 38400;
  gboolean flag = TRUE;
  // No store has been written at this point, so these three calls meet a missing file.
  EXPECT_FALSE(ptz_settings_get_int("Serial.Ser", 0, "BaudRate", &number));
  EXPECT_FALSE(ptz_settings_get_boolean("Serial.Ser", 0, "FlowControlRTSCTS", &flag));
  EXPECT_EQ(ptz_settings_get_string("Serial.Ser", 0, "Parity"), nullptr);

  // Now the file exists but the lookups still miss, for two different reasons: Ser0 has no
  // BaudRate, and DataBits exists only in Ser0 while index 1 is asked for.
  write_store("[root.Serial.Ser0]\nDataBits=7\n");
  EXPECT_FALSE(ptz_settings_get_int("Serial.Ser", 0, "BaudRate", &number));
  EXPECT_FALSE(ptz_settings_get_int("Serial.Ser", 1, "DataBits", &number));
  EXPECT_FALSE(ptz_settings_get_boolean("Serial.Ser", 0, "FlowControlRTSCTS", &flag));
  EXPECT_EQ(ptz_settings_get_string("Serial.Ser", 0, "Parity"), nullptr);
  EXPECT_EQ(number, 38400);
  EXPECT_TRUE(flag);

  // DataBits was readable from the previous store. Asking for it again shows that an unparsable
  // file counts as no settings and that nothing is kept from the earlier contents.
  write_store("not a key file\n");
  EXPECT_FALSE(ptz_settings_get_int("Serial.Ser", 0, "DataBits", &number));
  EXPECT_EQ(number, 38400);
}

struct IntCase {
  const char *stored;
  // No value means that the reader must return FALSE and leave the caller's variable alone.
  std::optional<gint> expected;
};

TEST_F(Settings, IntegersAreParsedStrictly)
{
  // The limits are tested on both sides: 2147483647 is accepted and 2147483648 is refused, not
  // wrapped or clamped. A plus sign and a trailing blank are tolerated, but the whole text must be
  // one decimal number, so "12abc" does not yield 12 and "0x10" yields neither 0 nor 16.
  const IntCase cases[] = {
      {"9600", 9600},
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"2147483647", G_MAXINT},
      {"-2147483648", G_MININT},
      {"12 ", 12},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"12.5", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto &c : cases) {
    write_store(std::string("[root.Serial.Ser0]\nBaudRate=") + c.stored + "\n");
    // 4242 appears in none of the cases, so finding it afterwards proves that the reader did not
    // touch the variable.
    gint value = 4242;
    const gboolean found = ptz_settings_get_int("Serial.Ser", 0, "BaudRate", &value);
    // The result is compared with a bool, so a successful reader has to return exactly 1, not just
    // something non-zero.
    EXPECT_EQ(found, c.expected.has_value()) << '"' << c.stored << '"';
    EXPECT_EQ(value, c.expected.value_or(4242)) << '"' << c.stored << '"';
  }
}

struct BooleanCase {
  const char *stored;
  std::optional<bool> expected;
};

// Shared by the store test and the shell test, which keeps both readers to one vocabulary. Case
// does not matter, but the word must match as a whole: "yess" and "y" are refused, and so are "on"
// and "2".
const BooleanCase boolean_cases[] = {
    {"yes", true},       {"YES", true},      {"True", true},         {"1", true},          {"no", false},
    {"No", false},       {"FALSE", false},   {"0", false},           {"on", std::nullopt}, {"y", std::nullopt},
    {"2", std::nullopt}, {"", std::nullopt}, {"yess", std::nullopt},
};

TEST_F(Settings, BooleansTakeYesNoTrueFalseOneZero)
{
  for (const auto &c : boolean_cases) {
    write_store(std::string("[root.Serial.Ser0]\nFlowControlRTSCTS=") + c.stored + "\n");
    // Both starting values are needed: a reader that wrote FALSE for a refused text would go
    // unnoticed if the variable only ever started as FALSE. The braces give the list one type,
    // since in C++ GLib's TRUE is a bool and FALSE an int.
    for (const gboolean start : {gboolean{TRUE}, gboolean{FALSE}}) {
      gboolean value = start;
      const gboolean found = ptz_settings_get_boolean("Serial.Ser", 0, "FlowControlRTSCTS", &value);
      EXPECT_EQ(found, c.expected.has_value()) << '"' << c.stored << '"';
      // For a refused text the expected value is whatever the variable started with: "on" leaves
      // TRUE as TRUE and FALSE as FALSE.
      EXPECT_EQ(value, c.expected.has_value() ? (*c.expected ? TRUE : FALSE) : start) << '"' << c.stored << '"';
    }
  }
}

TEST_F(Settings, NullArgumentsAreRefused)
{
  gint number = 0;
  gboolean flag = FALSE;
  EXPECT_FALSE(ptz_settings_get_int(nullptr, 0, "BaudRate", &number));
  EXPECT_FALSE(ptz_settings_get_int("Serial.Ser", 0, nullptr, &number));
  EXPECT_FALSE(ptz_settings_get_int("Serial.Ser", 0, "BaudRate", nullptr));
  EXPECT_FALSE(ptz_settings_get_boolean("Serial.Ser", 0, "Bias", nullptr));
  EXPECT_EQ(ptz_settings_get_string("Serial.Ser", 0, nullptr), nullptr);
  EXPECT_FALSE(ptz_settings_shell_get_boolean(nullptr, "SERIAL%d_BIAS", 0));
  EXPECT_EQ(ptz_settings_shell_get_string(nullptr, 0), nullptr);
  EXPECT_FALSE(ptz_settings_shell_get_boolean(&flag, nullptr, 0));
  // Each call above breaks exactly one precondition, so the counts add up by argument: one missing
  // group, two missing keys, three missing value pointers and two missing key formats. A call
  // added above needs its count raised here.
  EXPECT_EQ(log_.criticals_containing("group != NULL"), 1u);
  EXPECT_EQ(log_.criticals_containing("key != NULL"), 2u);
  EXPECT_EQ(log_.criticals_containing("value != NULL"), 3u);
  EXPECT_EQ(log_.criticals_containing("key_format != NULL"), 2u);
}

// -------------------------------------------------------------------------
// Shell-style settings

struct ShellCase {
  const char *name;
  const char *file;
  // No value means that the reader must return a null pointer.
  std::optional<std::string> mode_of_port_0;
};

// The cases follow shell word rules without expansion or execution. Quoted and bare pieces join
// into one word, so RS'48'"5" gives RS485. A hash opens a comment only at the start of a word:
// "RS232"#x keeps it, while "RS232"# the default leaves further words and is refused. In double
// quotes a backslash vanishes only before a quote, backslash, dollar or backtick, so \n stays two
// characters. A malformed line is skipped, and an earlier valid assignment still counts.
const ShellCase shell_cases[] = {
    {"plain", "SERIAL0_MODE=RS422\n", "RS422"},
    {"no final new line", "SERIAL0_MODE=RS422", "RS422"},
    {"export", "export SERIAL0_MODE=RS422\n", "RS422"},
    {"blanks and export", "  \t export \t SERIAL0_MODE=RS422  \n", "RS422"},
    {"double quotes", "SERIAL0_MODE=\"RS485_4\"\n", "RS485_4"},
    {"single quotes", "SERIAL0_MODE='RS232'\n", "RS232"},
    {"quoted blanks", "SERIAL0_MODE='RS 232'\n", "RS 232"},
    {"words joined", "SERIAL0_MODE=RS'48'\"5\"\n", "RS485"},
    {"comment after value", "SERIAL0_MODE=RS232 # the default\n", "RS232"},
    {"comment after quotes", "SERIAL0_MODE=\"RS232\" # the default\n", "RS232"},
    {"hash glued to quotes", "SERIAL0_MODE=\"RS232\"#x\n", "RS232#x"},
    {"hash glued to quotes then words", "SERIAL0_MODE=\"RS232\"# the default\n", std::nullopt},
    {"hash inside a word", "SERIAL0_MODE=RS#232\n", "RS#232"},
    {"empty", "SERIAL0_MODE=\n", ""},
    {"empty quotes", "SERIAL0_MODE=''\n", ""},
    {"carriage return", "SERIAL0_MODE=RS422\r\n", "RS422"},
    {"command substitution unquoted", "SERIAL0_MODE=$(reboot)\n", "$(reboot)"},
    {"command substitution in double quotes", "SERIAL0_MODE=\"$(reboot)\"\n", "$(reboot)"},
    {"backticks", "SERIAL0_MODE=`reboot`\n", "`reboot`"},
    {"backticks in double quotes", "SERIAL0_MODE=\"`touch /tmp/x`\"\n", "`touch /tmp/x`"},
    {"variable", "SERIAL0_MODE=$HOME\n", "$HOME"},
    {"variable in double quotes", "SERIAL0_MODE=\"${HOME}x\"\n", "${HOME}x"},
    {"variable in single quotes", "SERIAL0_MODE='$HOME'\n", "$HOME"},
    {"escapes in double quotes", "SERIAL0_MODE=\"a\\\"b\\\\c\\$d\\`e\\nf\"\n", "a\"b\\c$d`e\\nf"},
    {"backslash in single quotes", "SERIAL0_MODE='a\\'\n", "a\\"},
    {"backslash unquoted", "SERIAL0_MODE=RS\\ 232\n", "RS 232"},
    {"last assignment wins", "SERIAL0_MODE=RS232\nSERIAL0_MODE=RS422\n", "RS422"},
    {"malformed line does not win", "SERIAL0_MODE=RS232\nSERIAL0_MODE='RS422\n", "RS232"},
    {"comment line", "# SERIAL0_MODE=RS232\n", std::nullopt},
    {"commented out after a value", "SERIAL0_MODE=RS485\n#SERIAL0_MODE=RS232\n", "RS485"},
    {"unterminated single quote", "SERIAL0_MODE='RS232\n", std::nullopt},
    {"unterminated double quote", "SERIAL0_MODE=\"RS232\n", std::nullopt},
    {"quote across lines", "SERIAL0_MODE=\"RS\n232\"\n", std::nullopt},
    {"trailing backslash", "SERIAL0_MODE=RS232\\\n", std::nullopt},
    {"a command after the value", "SERIAL0_MODE=RS232 reboot\n", std::nullopt},
    {"command list", "SERIAL0_MODE=RS232;reboot\n", std::nullopt},
    {"pipe", "SERIAL0_MODE=RS232|reboot\n", std::nullopt},
    {"background", "SERIAL0_MODE=RS232&\n", std::nullopt},
    {"redirection", "SERIAL0_MODE=RS232>/tmp/x\n", std::nullopt},
    {"blanks around the equals sign", "SERIAL0_MODE = RS232\n", std::nullopt},
    {"export glued to the key", "exportSERIAL0_MODE=RS232\n", std::nullopt},
    {"other ports", "SERIAL1_MODE=RS422\nSERIAL00_MODE=RS422\nSERIAL0_MODE_X=RS422\nXSERIAL0_MODE=RS422\n",
     std::nullopt},
    {"lower-case key", "serial0_mode=RS422\n", std::nullopt},
    {"key among others", "# ports\n\nSERIAL1_MODE=RS232\nexport SERIAL0_MODE='RS485'\nSERIAL2_MODE=RS422\n", "RS485"},
    {"empty file", "", std::nullopt},
};

// gtest finds this overload by argument type and shows the case name in its messages; without it
// the struct would be printed as raw bytes.
void PrintTo(const ShellCase &c, std::ostream *out)
{
  *out << c.name;
}

class ShellSettings : public Settings, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(ShellSettings, FileIsReadAsData)
{
  const ShellCase &c = GetParam();
  write_shell(c.file);
  g_autofree gchar *mode = ptz_settings_shell_get_string("SERIAL%d_MODE", 0);
  if (c.mode_of_port_0.has_value())
    EXPECT_STREQ(mode, c.mode_of_port_0->c_str());
  else
    EXPECT_EQ(mode, nullptr) << mode;
  EXPECT_FALSE(sysroot_.exists("/tmp/x"));
  // Malformed and refused lines are passed over silently, so no case in the table may produce a
  // log line.
  EXPECT_EQ(log_.lines().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellSettings, ::testing::ValuesIn(shell_cases),
                         [](const ::testing::TestParamInfo<ShellCase> &info) {
                           // gtest accepts only letters, digits and underscores in a generated
                           // test name, while the case names contain blanks and hyphens.
                           return gyrant_test::case_name(info.param.name);
                         });

TEST_F(Settings, ShellFileMissingGivesNothing)
{
  gboolean bias = TRUE;
  EXPECT_EQ(ptz_settings_shell_get_string("SERIAL%d_MODE", 0), nullptr);
  EXPECT_FALSE(ptz_settings_shell_get_boolean(&bias, "SERIAL%d_BIAS", 0));
  EXPECT_TRUE(bias);
}

TEST_F(Settings, ShellFileWithANulByteSkipsThatLine)
{
  // The literal is split after \0 because "\022" would be read as a single octal escape instead of
  // a NUL followed by "22".
  const char contents[] = "SERIAL0_MODE=RS232\nSERIAL0_MODE=RS4\0"
                          "22\nSERIAL1_MODE=RS485\n";
  // The length is passed explicitly, since building the string from a plain pointer would stop at
  // the NUL. The subtraction drops only the terminator that the compiler adds.
  write_shell(std::string(contents, sizeof contents - 1));
  g_autofree gchar *mode0 = ptz_settings_shell_get_string("SERIAL%d_MODE", 0);
  g_autofree gchar *mode1 = ptz_settings_shell_get_string("SERIAL%d_MODE", 1);
  // The line with the NUL would have been the last assignment for port 0. It must neither win as
  // "RS4" nor stop the reading, so the earlier RS232 stands and port 1 on the next line is still
  // found.
  EXPECT_STREQ(mode0, "RS232");
  EXPECT_STREQ(mode1, "RS485");
}

TEST_F(Settings, ShellBooleansOfEachPort)
{
  for (const auto &c : boolean_cases) {
    // One text is tried bare for port 0 and in double quotes for port 1, under different keys.
    write_shell(std::string("SERIAL0_BIAS=") + c.stored + "\nSERIAL1_TERMINATION=\"" + c.stored + "\"\n");
    for (const gboolean start : {gboolean{TRUE}, gboolean{FALSE}}) {
      gboolean bias = start;
      gboolean termination = start;
      EXPECT_EQ(ptz_settings_shell_get_boolean(&bias, "SERIAL%d_BIAS", 0), c.expected.has_value()) << c.stored;
      EXPECT_EQ(ptz_settings_shell_get_boolean(&termination, "SERIAL%d_TERMINATION", 1), c.expected.has_value());
      const gboolean expected = c.expected.has_value() ? (*c.expected ? TRUE : FALSE) : start;
      EXPECT_EQ(bias, expected) << c.stored;
      EXPECT_EQ(termination, expected) << c.stored;
      gboolean untouched = start;
      // The file has SERIAL0_BIAS and SERIAL1_TERMINATION but no SERIAL1_BIAS, so this fails
      // unless the index really goes into the key.
      EXPECT_FALSE(ptz_settings_shell_get_boolean(&untouched, "SERIAL%d_BIAS", 1));
      EXPECT_EQ(untouched, start);
    }
  }
}

TEST_F(Settings, ShellKeyFormatNeedsExactlyOneIndexConversion)
{
  // SERIAL_MODE and SERIAL%s_MODE stand in the file literally, so a reader that looked up such a
  // format unchanged would find a value. A null result therefore shows that the format itself was
  // refused.
  write_shell("SERIAL0_MODE=RS422\nSERIAL_MODE=RS232\nSERIAL%s_MODE=RS485\n");
  // Exactly one plain %d is allowed. The list covers no conversion, a wrong type, two conversions,
  // %n, a field width, a lone trailing percent sign, an escaped percent sign and a length
  // modifier.
  const char *bad_formats[] = {"SERIAL_MODE",    "SERIAL%s_MODE",  "SERIAL%d_%d",    "SERIAL%n",
                               "SERIAL%5d_MODE", "SERIAL%d_MODE%", "SERIAL%%d_MODE", "%ld"};
  for (const char *format : bad_formats) {
    log_.clear();
    gboolean value = TRUE;
    EXPECT_EQ(ptz_settings_shell_get_string(format, 0), nullptr) << format;
    EXPECT_FALSE(ptz_settings_shell_get_boolean(&value, format, 0)) << format;
    EXPECT_TRUE(value);
    // The two readers called above log one critical each. The log is cleared at the top of the
    // loop so that the count belongs to this format alone.
    EXPECT_EQ(log_.criticals_containing("key_format_takes_one_index(key_format)"), 2u) << format;
  }
  log_.clear();
  g_autofree gchar *mode = ptz_settings_shell_get_string("SERIAL%d_MODE", 0);
  EXPECT_STREQ(mode, "RS422");
  EXPECT_EQ(log_.lines().size(), 0u);
}

} // namespace
