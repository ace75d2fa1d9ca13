#include "gyrant-owned-fd.h"

#include "gyrant-log.h"

#include <errno.h>
#include <unistd.h>

extern "C" gint gyrant_close_fd(gint *fd)
{
  if (fd == nullptr)
    return -1;
  if (*fd < 0)
    return 0;

  const int saved_errno = errno;
  const gint result = close(*fd);
  if (result != 0)
    gyrant_log(LOG_ERR, "%s fd:%d, failed: %s", "close_fd", *fd, g_strerror(errno));
  else
    errno = saved_errno;
  *fd = -1;
  return result;
}
