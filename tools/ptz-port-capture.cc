#include "ptz-port-capture.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace ptz_port_tool {

namespace {

constexpr guint32 kSectionHeaderType = 0x0A0D0D0A;
constexpr guint32 kInterfaceType = 0x00000001;
constexpr guint32 kEnhancedPacketType = 0x00000006;
constexpr guint32 kByteOrderMagic = 0x1A2B3C4D;
constexpr guint16 kOptionEnd = 0;
constexpr guint16 kOptionComment = 1;
constexpr guint16 kIfName = 2;
constexpr guint16 kIfTsresol = 9;
constexpr guint16 kShbUserAppl = 4;
constexpr guint16 kEpbFlags = 2;
// A record's payload is at most 64 KiB; with its header that is the
// largest packet.
constexpr guint32 kSnapLength = kCaptureHeaderSize + kPmdMonitorMaxPayload;

// A block under construction: the fields in the machine's byte order, the
// total length filled in at the end.
class Block {
public:
  explicit Block(guint32 type)
  {
    put32(type);
    put32(0);
  }

  void put16(guint16 value)
  {
    put(&value, sizeof(value));
  }
  void put32(guint32 value)
  {
    put(&value, sizeof(value));
  }
  void put(const void *data, std::size_t length)
  {
    const guint8 *bytes = static_cast<const guint8 *>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + length);
  }
  void pad()
  {
    while (bytes_.size() % 4 != 0)
      bytes_.push_back(0);
  }
  void option(guint16 code, const void *value, std::size_t length)
  {
    put16(code);
    put16(static_cast<guint16>(length));
    put(value, length);
    pad();
  }
  void option(guint16 code, const std::string &text)
  {
    option(code, text.data(), text.size());
  }

  std::vector<guint8> finish()
  {
    guint32 total = static_cast<guint32>(bytes_.size() + sizeof(guint32));
    put32(total);
    std::memcpy(bytes_.data() + sizeof(guint32), &total, sizeof(total));
    return std::move(bytes_);
  }

private:
  std::vector<guint8> bytes_;
};

void put_be32(std::vector<guint8> *out, guint32 value)
{
  pmd_monitor_wire::put_be(out, value, 4);
}

} // namespace

std::vector<guint8> capture_section_header()
{
  Block block(kSectionHeaderType);
  block.put32(kByteOrderMagic);
  block.put16(1); // major version
  block.put16(0); // minor version
  guint64 unknown_length = G_MAXUINT64;
  block.put(&unknown_length, sizeof(unknown_length));
  block.option(kShbUserAppl, std::string("ptz-port monitor"));
  block.option(kOptionEnd, nullptr, 0);
  return block.finish();
}

std::vector<guint8> capture_interface_block(gint index, const std::string &kind)
{
  Block block(kInterfaceType);
  block.put16(kCaptureLinkType);
  block.put16(0); // reserved
  block.put32(kSnapLength);
  // Built with printf: GCC 12's release build misreads a chain of string
  // concatenations here as an overlapping copy.
  g_autofree gchar *name = g_strdup_printf("P%d %s", index, kind.c_str());
  block.option(kIfName, name, strlen(name));
  const guint8 microseconds = 6;
  block.option(kIfTsresol, &microseconds, sizeof(microseconds));
  block.option(kOptionEnd, nullptr, 0);
  return block.finish();
}

CaptureDirection capture_direction(PmdMonitorKind kind)
{
  switch (kind) {
  case PmdMonitorKind::ToDevice:
  case PmdMonitorKind::Dropped:
    return CaptureDirection::Outbound;
  case PmdMonitorKind::FromDevice:
  case PmdMonitorKind::Unclaimed:
    return CaptureDirection::Inbound;
  default:
    return CaptureDirection::None;
  }
}

std::vector<guint8> capture_packet_block(guint32 interface_id, gint index, const PmdMonitorRecord &record)
{
  std::vector<guint8> data;
  data.reserve(kCaptureHeaderSize + record.payload.size());
  data.push_back(kCaptureHeaderVersion);
  data.push_back(static_cast<guint8>(record.kind));
  data.push_back(record.lock_type);
  data.push_back(0);
  put_be32(&data, static_cast<guint32>(index));
  put_be32(&data, record.client);
  put_be32(&data, record.count);
  std::size_t payload = MIN(record.payload.size(), kPmdMonitorMaxPayload);
  data.insert(data.end(), record.payload.begin(), record.payload.begin() + static_cast<std::ptrdiff_t>(payload));

  Block block(kEnhancedPacketType);
  block.put32(interface_id);
  guint64 stamp = static_cast<guint64>(MAX(record.time_us, gint64{0}));
  block.put32(static_cast<guint32>(stamp >> 32));
  block.put32(static_cast<guint32>(stamp & 0xFFFFFFFFu));
  block.put32(static_cast<guint32>(data.size())); // captured
  block.put32(static_cast<guint32>(data.size())); // on the wire
  block.put(data.data(), data.size());
  block.pad();
  guint32 flags = static_cast<guint32>(capture_direction(record.kind));
  if (flags != 0)
    block.option(kEpbFlags, &flags, sizeof(flags));
  if (record.kind == PmdMonitorKind::Lost)
    block.option(kOptionComment, "the monitor did not keep up: " + std::to_string(record.count) + " data bytes lost");
  block.option(kOptionEnd, nullptr, 0);
  return block.finish();
}

std::string capture_kind_of_hello(const PmdMonitorRecord &hello)
{
  PmdHello fields;
  if (!pmd_monitor_wire::decode_hello(hello.payload, &fields) || fields.kind.empty())
    return "unknown";
  return fields.kind;
}

// ------------------------------------------------------------------------

std::unique_ptr<CaptureWriter> CaptureWriter::open(const std::string &path, std::string *error)
{
  int fd = STDOUT_FILENO;
  gyrant::OwnedFd owned;
  if (path != "-") {
    owned.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
    if (!owned) {
      // Read before the text is built, whose allocations may touch it.
      const int open_errno = errno;
      *error = "cannot create " + path + ": " + g_strerror(open_errno);
      return nullptr;
    }
    fd = owned.get();
  }
  std::unique_ptr<CaptureWriter> writer(
      new CaptureWriter(fd, std::move(owned), path == "-" ? "standard output" : path));
  if (!writer->write_block(capture_section_header())) {
    *error = writer->error();
    return nullptr;
  }
  return writer;
}

bool CaptureWriter::write_block(const std::vector<guint8> &block)
{
  if (!error_.empty())
    return false;
  std::size_t done = 0;
  while (done < block.size()) {
    ssize_t count = ::write(fd_, block.data() + done, block.size() - done);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      error_ = "cannot write " + path_ + ": " + g_strerror(count < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool CaptureWriter::write(gint index, const PmdMonitorRecord &record)
{
  auto found = interfaces_.find(index);
  if (found == interfaces_.end()) {
    std::string kind = record.kind == PmdMonitorKind::Hello ? capture_kind_of_hello(record) : "unknown";
    if (!write_block(capture_interface_block(index, kind)))
      return false;
    found = interfaces_.emplace(index, static_cast<guint32>(interfaces_.size())).first;
  }
  return write_block(capture_packet_block(found->second, index, record));
}

} // namespace ptz_port_tool
