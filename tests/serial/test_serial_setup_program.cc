// The mode-bits stand-in: its argument check and the state it records.

#include <gyrant-sysroot.h>
#include <temp_sysroot.h>

#include <glib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using gyrant_test::TempSysroot;

namespace {

// An exit status of -1 means that the program did not start or did not exit normally; a real
// status lies between 0 and 255.
struct RunResult {
  int exit_status = -1;
  std::string standard_error;
};

// Runs the program with the given arguments and waits for it. The arguments are taken by value
// because argv needs writable character pointers.
RunResult run_program(std::vector<std::string> arguments)
{
  std::vector<char *> argv;
  std::string program = GYRANT_SERIAL_SETUP_PROGRAM;
  // argv only borrows its pointers, so program and arguments must stay unchanged until the spawn
  // call has returned.
  argv.push_back(program.data());
  for (auto &argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  RunResult result;
  g_autofree gchar *standard_error = nullptr;
  gint wait_status = 0;
  g_autoptr(GError) error = nullptr;
  // The null environment lets the child inherit the test's own. No shell is involved, so arguments
  // arrive exactly as written, quote characters included.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                    &standard_error, &wait_status, &error)) {
    // ADD_FAILURE records the failure but does not leave the function, so the return has to be
    // explicit.
    ADD_FAILURE() << error->message;
    return result;
  }
  if (WIFEXITED(wait_status))
    result.exit_status = WEXITSTATUS(wait_status);
  result.standard_error = standard_error != nullptr ? standard_error : "";
  return result;
}

class SerialSetupProgram : public ::testing::Test {
protected:
  std::string state_value(const std::string &group, const std::string &key) const
  {
    g_autoptr(GKeyFile) state = g_key_file_new();
    if (!g_key_file_load_from_file(state, sysroot_.path(GYRANT_PATH_SERIAL_SETUP_STATE).c_str(), G_KEY_FILE_NONE,
                                   nullptr))
      return "<no state>";
    g_autofree gchar *value = g_key_file_get_string(state, group.c_str(), key.c_str(), nullptr);
    return value != nullptr ? value : "<none>";
  }

  TempSysroot sysroot_;
};

// Two ports share one state file, and the second run must leave the first port's group alone.
// Port0 therefore still counts one run after Port3 was written.
TEST_F(SerialSetupProgram, RecordsModeBiasAndTerminationPerPort)
{
  EXPECT_EQ(run_program({"set", "0", "RS485_4", "yes", "no"}).exit_status, 0);
  EXPECT_EQ(run_program({"set", "3", "RS232", "no", "yes"}).exit_status, 0);

  EXPECT_EQ(state_value("Port0", "Mode"), "RS485_4");
  EXPECT_EQ(state_value("Port0", "Bias"), "yes");
  EXPECT_EQ(state_value("Port0", "Termination"), "no");
  EXPECT_EQ(state_value("Port0", "Runs"), "1");
  EXPECT_EQ(state_value("Port3", "Mode"), "RS232");
  EXPECT_EQ(state_value("Port3", "Bias"), "no");
  EXPECT_EQ(state_value("Port3", "Termination"), "yes");
  // The recorded list starts with the program path and ends every item with a semicolon, the last
  // one too.
  EXPECT_EQ(state_value("Port0", "Arguments"), std::string(GYRANT_SERIAL_SETUP_PROGRAM) + ";set;0;RS485_4;yes;no;");
}

TEST_F(SerialSetupProgram, TwoApostrophesLeaveABitAsItWas)
{
  ASSERT_EQ(run_program({"set", "1", "RS485", "yes", "yes"}).exit_status, 0);
  // The argument is two literal apostrophes. Bias keeps the "yes" of the first run while "no"
  // replaces the termination bit, and the run count goes to 2.
  ASSERT_EQ(run_program({"set", "1", "RS422", "''", "no"}).exit_status, 0);
  EXPECT_EQ(state_value("Port1", "Mode"), "RS422");
  EXPECT_EQ(state_value("Port1", "Bias"), "yes");
  EXPECT_EQ(state_value("Port1", "Termination"), "no");
  EXPECT_EQ(state_value("Port1", "Runs"), "2");

  // Port 2 has no earlier bits to keep, so the two keys are not created at all, while the mode is
  // recorded as usual.
  ASSERT_EQ(run_program({"set", "2", "RS485", "''", "''"}).exit_status, 0);
  EXPECT_EQ(state_value("Port2", "Mode"), "RS485");
  EXPECT_EQ(state_value("Port2", "Bias"), "<none>");
  EXPECT_EQ(state_value("Port2", "Termination"), "<none>");
}

// An argument list to be refused; the program path is not part of it, as run_program adds that.
struct BadArguments {
  const char *name;
  std::vector<std::string> arguments;
};

void PrintTo(const BadArguments &value, std::ostream *out)
{
  *out << value.name;
}

class SerialSetupUsage : public SerialSetupProgram, public ::testing::WithParamInterface<BadArguments> {};

// Status 2 together with the usage text marks a refused call. The arguments are checked before
// anything is recorded, so not even an empty state file may appear.
TEST_P(SerialSetupUsage, RefusesWithUsageAndStatusTwoRecordingNothing)
{
  RunResult result = run_program(GetParam().arguments);
  EXPECT_EQ(result.exit_status, 2);
  // rfind with position 0 can match only at the start, which makes this a prefix test; on failure
  // the whole error output is printed.
  EXPECT_EQ(result.standard_error.rfind("usage: serial-setup set <port> ", 0), 0u) << result.standard_error;
  EXPECT_FALSE(sysroot_.exists(GYRANT_PATH_SERIAL_SETUP_STATE));
}

// Apart from the empty list, each case departs in one way from a valid call such as "set 0 RS485
// yes no". Modes must match exactly, so "rs485" and "RS485_2W" are refused although "RS485_4" is
// accepted above, and a bit given as "true" does not pass for "yes".
INSTANTIATE_TEST_SUITE_P(Cases, SerialSetupUsage,
                         ::testing::Values(BadArguments{"NoArguments", {}},
                                           BadArguments{"TooFew", {"set", "0", "RS485", "yes"}},
                                           BadArguments{"TooMany", {"set", "0", "RS485", "yes", "no", "extra"}},
                                           BadArguments{"NotSet", {"get", "0", "RS485", "yes", "no"}},
                                           BadArguments{"NegativePort", {"set", "-1", "RS485", "yes", "no"}},
                                           BadArguments{"PortNotANumber", {"set", "one", "RS485", "yes", "no"}},
                                           BadArguments{"EmptyPort", {"set", "", "RS485", "yes", "no"}},
                                           BadArguments{"LowerCaseMode", {"set", "0", "rs485", "yes", "no"}},
                                           BadArguments{"CapabilityKeyIsNoMode", {"set", "0", "RS485_2W", "yes", "no"}},
                                           BadArguments{"EmptyBias", {"set", "0", "RS485", "", "no"}},
                                           BadArguments{"BadTermination", {"set", "0", "RS485", "yes", "true"}}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
