// A port client made of raw protocol calls on a plain socket: the library's
// own senders and receivers, the way the port client uses them, without any
// of the client's own logic. Lets a test send exactly what it wants.
#pragma once

#include <gyrant-ports/ptz-port-protocol.h>

#include <string>

namespace gyrant_test {

// The socket path of a port-manager index under the current sysroot.
std::string portmanager_socket_path(int index);

class RawClient {
public:
  // Connects a non-blocking socket to the index's socket; fd() is -1 when
  // that failed.
  explicit RawClient(int index);
  ~RawClient();
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  int fd() const
  {
    return fd_;
  }
  bool connected() const
  {
    return fd_ >= 0;
  }

  // Connect request, config request with the record (null: none), connect
  // response: get_connect_resp's result (0 accepted).
  int handshake(const PTZPortConfig *config = nullptr);
  // Lock request, then get_lock_resp with that many retries of 1000 ms.
  int lock(guint lock_type, guint retries = 5);
  // Sends the lock request only.
  bool request_lock(guint lock_type);
  // The answer to an earlier request_lock.
  int lock_answer(guint lock_type, guint retries = 5);
  bool release();
  bool write(const std::string &bytes, int timeout_ms = 1000);
  bool gap_time(guint milliseconds);
  // Payload bytes of data messages, up to length, within timeout_ms.
  std::string read(size_t length, int timeout_ms);
  bool send_raw(const std::string &bytes);

  // Whether anything arrives (bytes or end of stream) within timeout_ms.
  bool readable_within(int timeout_ms) const;
  // Waits for the daemon to close the connection, discarding what arrives.
  bool wait_closed(int timeout_ms) const;
  void close();

private:
  int fd_ = -1;
  guint pending_length_ = 0;
};

// A serial configuration record for tests.
PTZPortConfigSerial make_serial_config(gint baud_rate);

} // namespace gyrant_test
