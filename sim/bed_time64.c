/* A companion of umockdev's preload library for 32-bit programs built with
 * a 64-bit time_t (_TIME_BITS=64). Their C library calls enter ioctl, stat
 * and lstat as __ioctl_time64, __stat64_time64 and __lstat64_time64, which
 * the preload library of this Debian release does not wrap, so a program in
 * the test bed would reach the real /dev instead of the bed's nodes.
 * Preloaded after umockdev's library, this one hands them to the calls that
 * library puts in front of the C library's (ioctl, and statx, whose record
 * does not depend on the size of time_t); in a process without it, to the C
 * library's own 64-bit-time entries. The ioctl requests that reach a bed's
 * nodes (i2c-dev, tty) carry no time value, so the two ioctl entries treat
 * them alike. ptz-sim i2c adds it to its command's LD_PRELOAD where it is
 * built. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

typedef int (*ioctl_call)(int fd, unsigned long request, ...);
typedef int (*statx_call)(int dirfd, const char *path, int flags, unsigned int mask, struct statx *record);
typedef int (*stat_call)(const char *path, struct stat *status);

/* The function that umockdev's library (or another preloaded one) puts in
 * front of the C library's NAME, or NULL when none does. */
static void *interposed(const char *name)
{
  void *first = dlsym(RTLD_DEFAULT, name);
  void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  void *own = libc != NULL ? dlsym(libc, name) : NULL;
  if (libc != NULL)
    dlclose(libc);
  return first != NULL && own != NULL && first != own ? first : NULL;
}

__attribute__((visibility("default"))) int __ioctl_time64(int fd, unsigned long request, ...)
{
  va_list arguments;
  va_start(arguments, request);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);

  ioctl_call bed = (ioctl_call)interposed("ioctl");
  if (bed != NULL)
    return bed(fd, request, argument);
  ioctl_call time64 = (ioctl_call)dlsym(RTLD_NEXT, "__ioctl_time64");
  return time64(fd, request, argument);
}

static struct timespec from_statx(struct statx_timestamp stamp)
{
  struct timespec value = {.tv_sec = stamp.tv_sec, .tv_nsec = stamp.tv_nsec};
  return value;
}

static int stat_through(const char *name, int flags, const char *path, struct stat *status)
{
  statx_call bed = (statx_call)interposed("statx");
  if (bed == NULL)
    return ((stat_call)dlsym(RTLD_NEXT, name))(path, status);
  struct statx record;
  if (bed(AT_FDCWD, path, flags, STATX_BASIC_STATS, &record) != 0)
    return -1;
  *status = (struct stat){0};
  status->st_dev = makedev(record.stx_dev_major, record.stx_dev_minor);
  status->st_ino = record.stx_ino;
  status->st_mode = record.stx_mode;
  status->st_nlink = record.stx_nlink;
  status->st_uid = record.stx_uid;
  status->st_gid = record.stx_gid;
  status->st_rdev = makedev(record.stx_rdev_major, record.stx_rdev_minor);
  status->st_size = (off_t)record.stx_size;
  status->st_blksize = (blksize_t)record.stx_blksize;
  status->st_blocks = (blkcnt_t)record.stx_blocks;
  status->st_atim = from_statx(record.stx_atime);
  status->st_mtim = from_statx(record.stx_mtime);
  status->st_ctim = from_statx(record.stx_ctime);
  return 0;
}

/* What the C library's headers name stat and lstat in this build. */
int bed_stat(const char *path, struct stat *status) __asm__("__stat64_time64");
int bed_lstat(const char *path, struct stat *status) __asm__("__lstat64_time64");

__attribute__((visibility("default"))) int bed_stat(const char *path, struct stat *status)
{
  return stat_through("__stat64_time64", 0, path, status);
}

__attribute__((visibility("default"))) int bed_lstat(const char *path, struct stat *status)
{
  return stat_through("__lstat64_time64", AT_SYMLINK_NOFOLLOW, path, status);
}
