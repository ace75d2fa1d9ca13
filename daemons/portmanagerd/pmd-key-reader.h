// Reads the typed values of one group of the daemon's configuration file.
//
// Every key is described once, by a PmdKeySpec: what its value takes, its
// range, what applies when it is absent (or that it is required) and what
// it sets. The reader checks values against that description and names the
// rule in its error lines; --help and the manual page describe the keys
// from the same descriptions (pmd_config_describe_keys, pmd-config.h).
//
// Every problem is reported once with the file name, the group and the
// key, through the file's PmdProblems, which logs the first few and counts
// the rest; the reader then answers ok() with false and the file is
// refused.
//
// The configuration reader uses it for the keys every group may set, and
// each port kind's key reader (pmd-kinds.h) for the keys of its kind.
#pragma once

#include <glib.h>

#include <string>

enum class PmdValue {
  Text,   // UTF-8, not empty, at most max characters (0: any length)
  Path,   // an absolute path
  Bool,   // true or false (GLib's key files also take 1 and 0)
  Number, // decimal, or hexadecimal after 0x, from min to max
};

struct PmdKeySpec {
  const char *name;
  PmdValue value;
  const char *placeholder; // what --help shows after "name="
  guint64 min;             // Number: the smallest value
  guint64 max;             // Number: the largest; Text: the longest (0: any)
  // Absent key: what applies, as a file would write it where it can; null
  // when the key is required.
  const char *fallback;
  const char *meaning; // what the key sets, one sentence
  // What the value takes when the generic rule does not say all of it; null:
  // the rule follows from value, min and max.
  const char *rule;

  bool required() const
  {
    return fallback == nullptr;
  }
};

// What key's value takes, as the error lines, --help and the manual page
// say it: "a number from 5 to 256", "an absolute path", ...
std::string pmd_key_rule(const PmdKeySpec &key);

// The problems of one file. The first kPmdReportedProblems are logged as
// "pmd_config_parse: name: text"; the rest are counted, and finish() logs
// how many there were in all when some were left out, so that a file of
// any size costs a bounded number of lines.
constexpr guint kPmdReportedProblems = 10;

class PmdProblems {
public:
  explicit PmdProblems(const char *name) : name_(name) {}

  const char *name() const
  {
    return name_;
  }

  void report(const char *format, ...) G_GNUC_PRINTF(2, 3);

  guint count() const
  {
    return count_;
  }

  // The line with the count, once, when problems went unlogged.
  void finish();

private:
  const char *name_;
  guint count_ = 0;
  bool finished_ = false;
};

class PmdKeyReader {
public:
  PmdKeyReader(GKeyFile *file, PmdProblems &problems, const char *group)
      : file_(file), problems_(problems), group_(group)
  {
  }

  bool ok() const
  {
    return ok_;
  }

  // Reports "[group] key: reason" (without a key: "[group] reason").
  void fail(const char *key, const char *format, ...) G_GNUC_PRINTF(3, 4);

  bool has(const char *key) const;

  // Each read leaves value alone when the key is absent, and fails with
  // "missing" then when the key is required; a value that breaks the key's
  // rule fails with one line naming the rule. Text and Path keys go to a
  // string, Bool keys to a bool, Number keys to a number.
  void read(const PmdKeySpec &key, std::string *value);
  void read(const PmdKeySpec &key, bool *value);
  template <typename T> void read(const PmdKeySpec &key, T *value)
  {
    guint64 parsed = static_cast<guint64>(*value);
    read_number(key, &parsed);
    *value = static_cast<T>(parsed);
  }

private:
  // The key's text in *text (the caller frees it), or false after
  // reporting why there is none: the key is absent (reported when it is
  // required), or its value is not UTF-8.
  bool raw(const PmdKeySpec &key, gchar **text);
  void read_number(const PmdKeySpec &key, guint64 *value);

  GKeyFile *file_;
  PmdProblems &problems_;
  const char *group_;
  bool ok_ = true;
};
