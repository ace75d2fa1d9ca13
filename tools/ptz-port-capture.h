// ptz-port --client N monitor --capture FILE: the monitor's records kept as
// a pcapng file that packet analysers open (data/wireshark/ptzmon.lua
// decodes it).
//
// The file is one section. Each port-manager index gets one interface
// description block the first time one of its records comes: link type
// kCaptureLinkType, its name "P<N> <kind>", time stamps in microseconds.
// Each monitor record is one enhanced packet block on that interface, time
// stamped with the record's own time, the direction in epb_flags (outbound:
// bytes to the device; inbound: bytes from it; neither for lock events),
// and its data the record header below followed by the record's payload:
// the bytes as the device took or gave them, the hello's description, the
// lost record's count of records.
//
// Record header, kCaptureHeaderSize bytes, integers big-endian:
//
//   offset size
//   0      1    format version, kCaptureHeaderVersion
//   1      1    record kind (PmdMonitorKind)
//   2      1    lock type
//   3      1    reserved, 0
//   4      4    port-manager index
//   8      4    client id (0: none)
//   12     4    count (hello: clients waiting; lost: data bytes lost)
//
// Blocks are written whole, one write each, so a file that ends because the
// monitor was stopped ends after a complete block.
#pragma once

#include <glib.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pmd-monitor-wire.h"

namespace ptz_port_tool {

// LINKTYPE_USER0: the first of the link types set aside for private use.
// No registered link type describes a port manager's monitor record, and
// an analyser maps a private type to a dissector by its number.
constexpr guint16 kCaptureLinkType = 147;
constexpr std::size_t kCaptureHeaderSize = 16;
constexpr guint8 kCaptureHeaderVersion = 1;

// epb_flags' direction bits.
enum class CaptureDirection : guint32 {
  None = 0,
  Inbound = 1,
  Outbound = 2,
};

// The blocks, built in memory in the machine's byte order (the section
// header's byte-order magic tells readers which it is).
std::vector<guint8> capture_section_header();
std::vector<guint8> capture_interface_block(gint index, const std::string &kind);
std::vector<guint8> capture_packet_block(guint32 interface_id, gint index, const PmdMonitorRecord &record);

// The direction a record's bytes went.
CaptureDirection capture_direction(PmdMonitorKind kind);

// "serial" out of a hello's description ("P0 kind=serial serial_index=0"),
// "unknown" when it names none.
std::string capture_kind_of_hello(const PmdMonitorRecord &hello);

// A capture file being written. Not copyable; closes the file (not
// standard output) when destroyed.
class CaptureWriter {
public:
  // path "-" is standard output. Null and *error set when the file cannot
  // be created or the section header not written.
  static std::unique_ptr<CaptureWriter> open(const std::string &path, std::string *error);

  ~CaptureWriter();
  CaptureWriter(const CaptureWriter &) = delete;
  CaptureWriter &operator=(const CaptureWriter &) = delete;

  // Writes the record of index; a hello first describes the index's
  // interface (kind from its description). false and error() set when the
  // write failed; nothing is written after a failure.
  bool write(gint index, const PmdMonitorRecord &record);

  const std::string &error() const
  {
    return error_;
  }

private:
  CaptureWriter(int fd, bool owned, std::string path) : fd_(fd), owned_(owned), path_(std::move(path)) {}

  bool write_block(const std::vector<guint8> &block);

  int fd_;
  bool owned_;
  std::string path_;
  std::string error_;
  std::map<gint, guint32> interfaces_;
};

} // namespace ptz_port_tool
