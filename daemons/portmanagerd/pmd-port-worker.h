// PmdPortWorker: a port whose reads and writes run on a thread of their own,
// for kinds whose I/O may block (PmdKind::io_may_block): an I2C port sleeps
// between frames and retries, and every read is a bus transfer.
//
// The worker port wraps the kind's own port (the inner port). Its descriptor
// is one end of a socket pair, so the daemon's loop moves bytes on it as on
// any descriptor port and never waits: a write queues the bytes in the
// socket (0 when it is full, and the loop waits for G_IO_OUT as on a slow
// device), a read takes what the inner port answered. From open to close
// the inner port belongs to the worker thread alone: it takes bytes from the
// other end and writes them to the inner port, and when the inner port's
// watch reports input it reads the inner port and sends the bytes back.
//
// A read or write that fails on the inner port costs that transfer (the
// bytes of a failed write are dropped) and is logged with its cause; only
// when kFailuresInARow transfers in a row failed does the worker end, and
// the daemon's next read then fails with the last error and the device is
// reopened. A read that sees the end of a descriptor (-1 without an error)
// ends it at once, as a hang-up.
//
// A watch that reports changes (an interrupt line's G_IO_PRI) gives no
// change for a line that is high already: the worker reads once at the
// start, and reads on while a read gives bytes. Those fetches are paced: a
// burst, then one per interval, so that a line that never settles (stuck
// high, or chattering) costs a bounded number of bus transfers and of bytes
// that the controller may never have sent; such an episode is logged once
// when it starts and once when the line settles.
//
// Closing the port waits a short while for the worker to end (it closes the
// inner port itself as it ends). A worker that hangs in a transfer that
// never returns is left behind: the close returns, logged, and the thread
// keeps the inner port until its transfer returns, then closes it. Until
// then an open fails with EBUSY. Many ports are closed within that one
// short while when each is asked to stop first (ask_to_stop), with one
// deadline for all, and closed after.
//
// While open, the inner port holds a lock of its own for the worker (its
// writes need one); which client may write is decided by the daemon's lock
// queue, which the worker port's own lock bookkeeping follows. A
// configuration record is copied and handed to the inner port by the worker
// before its next write, in the order the daemon sent it.
#pragma once

#include <gyrant-ports/ptz-port.h>

#include "pmd-kinds.h"

// How long a close waits for the worker to end unless asked otherwise: a
// stop or a reload must not wait for a transfer that never returns.
constexpr guint kPmdPortWorkerStopWaitMs = 500;

G_BEGIN_DECLS

#define PMD_TYPE_PORT_WORKER (pmd_port_worker_get_type())
G_DECLARE_FINAL_TYPE(PmdPortWorker, pmd_port_worker, PMD, PORT_WORKER, PTZPort)

// A closed worker port around inner (its reference is taken over); watch
// says what the worker waits on while inner is open (pmd-kinds.h).
PTZPort *pmd_port_worker_new(PTZPort *inner, PmdPortWatch (*watch)(PTZPort *port));

// Names the port in the worker's own log lines ("P0: the i2c device
// /dev/i2c-1"); before the first open.
void pmd_port_worker_set_label(PmdPortWorker *port, const char *label);

// The inner port, borrowed. Only while no thread drives it (before the
// first open): from then on it belongs to the open and the worker.
PTZPort *pmd_port_worker_get_inner(PmdPortWorker *port);

// device reads the inner port's device node (null: it has none). It is read
// at once, before the first open, and again by the thread that drives the
// inner port each time that thread hands it a record.
void pmd_port_worker_set_device_reader(PmdPortWorker *port, const char *(*device)(PTZPort *inner));

// Asks an open port's worker to stop, without waiting for it; the close
// that follows waits for it until deadline_us (g_get_monotonic_time's
// clock) at the latest. asked_us is when the wait began (for several ports,
// the same for all), from which a worker left behind is said to have been
// waited for. Nothing when the port is not open or was asked already.
void pmd_port_worker_ask_to_stop(PmdPortWorker *port, gint64 asked_us, gint64 deadline_us);

// The inner port's device node as last read (a copy to free; null: none).
// Any thread, at any time: it never waits for a transfer.
gchar *pmd_port_worker_dup_device(PmdPortWorker *port);

G_END_DECLS
