// A scripted stand-in for the port manager daemon's socket side: the test
// listens on the per-index socket under the sysroot, accepts the client's
// connections and plays the port manager's part step by step, reading what
// the client sent byte for byte.
#pragma once

#include <glib.h>

#include "wire_bytes.h"

#include <string>

namespace gyrant_test {

// Wire images of the client's requests (see wire_bytes.h).
Bytes connect_request_bytes();
Bytes config_request_bytes(const Bytes &serialized_record); // empty: no record
Bytes lock_request_bytes(guint8 lock_type);
Bytes serial_data_bytes(const Bytes &payload);
Bytes gap_time_bytes(guint32 gap_time);

// One accepted connection, seen from the port manager.
class FakePeer {
public:
  explicit FakePeer(int fd) : fd_(fd) {}
  ~FakePeer();
  FakePeer(FakePeer &&other) noexcept;
  FakePeer &operator=(FakePeer &&other) noexcept;
  FakePeer(const FakePeer &) = delete;
  FakePeer &operator=(const FakePeer &) = delete;

  int fd() const
  {
    return fd_;
  }
  bool valid() const
  {
    return fd_ >= 0;
  }
  // Reads exactly count bytes, or fewer when the deadline passes or the
  // client closes first.
  Bytes read_bytes(size_t count, int timeout_ms = 5000) const;
  // Whatever the client has sent so far and nobody read, without waiting.
  Bytes read_available() const;
  // TRUE once the client closed its end, within the deadline.
  bool wait_for_eof(int timeout_ms = 5000) const;
  void write_bytes(const Bytes &bytes) const;
  void close();

private:
  int fd_ = -1;
};

// The listening socket "/run/ptz/portmanagerdsocket<index>" under the
// sysroot of the calling test.
class FakePortManager {
public:
  explicit FakePortManager(int port_index);
  ~FakePortManager();
  FakePortManager(const FakePortManager &) = delete;
  FakePortManager &operator=(const FakePortManager &) = delete;

  const std::string &path() const
  {
    return path_;
  }
  // Waits for the next connection; an invalid peer when none came in time.
  FakePeer accept_client(int timeout_ms = 5000) const;
  // Goes away: the listening socket is closed and its file removed.
  void stop();
  // Listens again on the same path.
  void start();

private:
  std::string path_;
  int listen_fd_ = -1;
};

} // namespace gyrant_test
