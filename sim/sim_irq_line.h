// The interrupt line of a simulated peer, served on the simulated-line
// socket of the GPIO library: a Unix stream socket at
// $GYRANT_SYSROOT/run/ugpio/<line>. Every reader gets the level as one byte,
// '0' or '1', sent with MSG_OOB right after it connects and again on every
// change, so its descriptor reports POLLPRI when the line moves.
//
// The calls mirror ugpio_sim_line_new, _set, _get and _free of
// <ugpio/ugpio-sim.h> one for one; the line speaks the socket protocol
// itself so that the simulator does not need the GPIO library.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptz_sim {

class SimIrqLine {
public:
  // Serves the line name ("ptz_irq", "gpio17") at level 0, accepting readers
  // in a thread of its own. A socket left at the path by a line owner that
  // is gone is replaced; a line that another owner still serves is refused.
  // Null, with error set, when the line cannot be served.
  static std::unique_ptr<SimIrqLine> serve(const std::string &line, std::string *error);
  ~SimIrqLine();
  SimIrqLine(const SimIrqLine &) = delete;
  SimIrqLine &operator=(const SimIrqLine &) = delete;

  // Sets the level, 0 or 1, from any thread. Every connected reader has the
  // byte of a change in its socket when this returns, so a level set before
  // the peer answers a bus transfer is seen by the host after the transfer.
  void set(int level);
  int get() const;
  const std::string &path() const
  {
    return path_;
  }

private:
  SimIrqLine() = default;
  void accept_readers();
  // Sends the level to one reader; false when the reader is gone.
  static bool send_level(int fd, int level);

  std::string path_;
  int listen_fd_ = -1;
  // The socket file made at path_, told apart from one that replaced it.
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;
  int stop_fd_ = -1; // eventfd that ends the accepting thread
  std::thread acceptor_;
  mutable std::mutex mutex_;
  int level_ = 0;
  std::vector<int> readers_;
};

} // namespace ptz_sim
