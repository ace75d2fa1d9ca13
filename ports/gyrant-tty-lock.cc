#include "gyrant-tty-lock.h"

#include <errno.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

// The process that holds a flock on the file of st, from the kernel's table
// of locks; 0 when it is not found there.
pid_t flock_holder(const struct stat &st)
{
  FILE *locks = fopen("/proc/locks", "re");
  if (locks == nullptr)
    return 0;
  pid_t holder = 0;
  char line[256];
  while (holder == 0 && fgets(line, sizeof line, locks) != nullptr) {
    char kind[16] = {};
    int pid = 0;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long inode = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5 0 EOF"; a waiter's line has
    // "->" after the number and does not match.
    if (sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &major_number, &minor_number, &inode) != 5)
      continue;
    if (std::string(kind) == "FLOCK" && makedev(major_number, minor_number) == st.st_dev && inode == st.st_ino)
      holder = pid;
  }
  fclose(locks);
  return holder;
}

std::string process_name(pid_t pid)
{
  g_autofree gchar *path = g_strdup_printf("/proc/%d/comm", static_cast<int>(pid));
  g_autofree gchar *contents = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, nullptr))
    return "";
  return g_strstrip(contents);
}

} // namespace

gboolean gyrant_tty_lock(int fd, gchar **why)
{
  if (flock(fd, LOCK_EX | LOCK_NB) == 0)
    return TRUE;
  int error = errno;
  if (error != EWOULDBLOCK) {
    *why = g_strdup_printf("cannot be locked: %s", g_strerror(error));
    errno = error;
    return FALSE;
  }
  struct stat st {};
  pid_t holder = fstat(fd, &st) == 0 ? flock_holder(st) : 0;
  if (holder == 0) {
    *why = g_strdup("held by another process");
  } else {
    std::string name = process_name(holder);
    *why = name.empty() ? g_strdup_printf("held by pid %d", static_cast<int>(holder))
                        : g_strdup_printf("held by pid %d (%s)", static_cast<int>(holder), name.c_str());
  }
  errno = EWOULDBLOCK;
  return FALSE;
}
