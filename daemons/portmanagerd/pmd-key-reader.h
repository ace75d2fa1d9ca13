// Reads the typed values of one group of the daemon's configuration file.
// Every problem is logged once with the file name, the group and the key;
// the reader then answers ok() with false and the file is refused.
//
// The configuration reader uses it for the keys every group may set, and
// each port kind's key reader (pmd-kinds.h) for the keys of its kind.
#pragma once

#include <glib.h>

#include <string>

class PmdKeyReader {
public:
  PmdKeyReader(GKeyFile *file, const char *name, const char *group) : file_(file), name_(name), group_(group) {}

  bool ok() const
  {
    return ok_;
  }

  // Logs "[group] key: reason" (without a key: "[group] reason").
  void fail(const char *key, const char *format, ...) G_GNUC_PRINTF(3, 4);

  bool has(const char *key) const;

  // The read_ calls leave value alone when the key is absent; the require_
  // calls fail with "missing" then.
  void read_string(const char *key, std::string *value);
  void read_path(const char *key, std::string *value);
  void read_bool(const char *key, bool *value);
  // Decimal, or hexadecimal with 0x in front, from 0 to max.
  void read_uint(const char *key, guint64 max, guint64 *value);

  template <typename T> void read_number(const char *key, guint64 max, T *value)
  {
    guint64 parsed = static_cast<guint64>(*value);
    read_uint(key, max, &parsed);
    *value = static_cast<T>(parsed);
  }

  template <typename T> void require_number(const char *key, guint64 max, T *value)
  {
    if (require(key))
      read_number(key, max, value);
  }

  void require_path(const char *key, std::string *value)
  {
    if (require(key))
      read_path(key, value);
  }

  void require_string(const char *key, std::string *value)
  {
    if (require(key))
      read_string(key, value);
  }

private:
  bool require(const char *key);

  GKeyFile *file_;
  const char *name_;
  const char *group_;
  bool ok_ = true;
};
