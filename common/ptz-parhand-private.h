/* The file operations by which the parameter handler replaces its store:
 * the unnamed file, its naming, the flush to disk and the rename. The store
 * calls them through this table so that a test can see the order in which
 * they run and make one of them fail. Inside the library and its tests
 * only. */
#ifndef PTZ_PARHAND_PRIVATE_H
#define PTZ_PARHAND_PRIVATE_H

#include <sys/types.h>

#include <gyrant-ports/gyrant-export.h>

GYRANT_BEGIN_DECLS

typedef struct {
  /* open(2) of the folder with O_TMPFILE: a file without a name. */
  int (*open_unnamed)(const char *folder, int flags, mode_t mode);
  /* linkat(2) that gives the unnamed file its temporary name. */
  int (*linkat)(int old_folder, const char *old_path, int new_folder, const char *new_path, int flags);
  /* fsync(2) of the new file, and of the folder after the rename. */
  int (*fsync)(int fd);
  /* rename(2) of the temporary over the store. */
  int (*rename)(const char *old_path, const char *new_path);
} GyrantStoreFileOps;

/* The table a test installed, or null: the library asks this, which only
 * the test hook (common/testing, linked into test programs) defines and
 * exports; the installed library carries no way to replace its store's
 * file operations. */
GYRANT_VISIBLE const GyrantStoreFileOps *gyrant_store_file_ops_test_table(void) __attribute__((weak));

/* In the test hook: the production table (the system calls), and the
 * installing of a table for every replacement from now on (null restores
 * the production one). The table must outlive its use. */
const GyrantStoreFileOps *gyrant_store_file_ops_real(void);
void gyrant_store_file_ops_set(const GyrantStoreFileOps *ops);

GYRANT_END_DECLS

#endif /* PTZ_PARHAND_PRIVATE_H */
