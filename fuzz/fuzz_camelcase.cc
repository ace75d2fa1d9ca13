// D-Bus property names as a peer may write them, through the name
// conversion to GObject property names.
#include <gyrant-ports/ptz-common.h>

#include "fuzz_support.h"

#include <string>

using namespace gyrant_fuzz;

namespace {

std::string without_underscores(const std::string &text)
{
  std::string kept;
  for (const char c : text)
    if (c != '_')
      kept.push_back(c);
  return kept;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // A C string ends at its first NUL.
  const std::string name(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  g_autofree gchar *converted = CamelCase2uscore(name.c_str());
  GYRANT_FUZZ_CHECK(converted != nullptr);
  const std::string result(converted);

  // Only underscores are added and only capitals change, to lower case.
  std::string lowered = name;
  for (char &c : lowered)
    c = g_ascii_tolower(c);
  GYRANT_FUZZ_CHECK(without_underscores(result) == without_underscores(lowered));
  GYRANT_FUZZ_CHECK(result.size() >= name.size() && result.size() - name.size() <= name.size());

  bool letters_only = true;
  for (const char c : name)
    letters_only = letters_only && g_ascii_isalpha(c);
  if (letters_only) {
    for (const char c : result)
      GYRANT_FUZZ_CHECK(g_ascii_islower(c) || c == '_');
    // Underscores only ever separate two words.
    GYRANT_FUZZ_CHECK(result.empty() || (result.front() != '_' && result.back() != '_'));
    GYRANT_FUZZ_CHECK(result.find("__") == std::string::npos);
  }
  return 0;
}
