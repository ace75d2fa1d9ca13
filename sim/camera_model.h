// The simulated PTZ camera that every peer of ptz-sim plays: Pelco-D in,
// answers out, whatever carries the bytes (a pseudo-terminal, the coax
// socket of the encoder daemon, a remote channel's socket).
//
// The camera keeps a pan and a tilt position in hundredths of a degree and
// its presets. It moves in a simple, repeatable way: every pan or tilt frame
// moves that axis by its speed in tenths of a degree (turbo counts as 0x40),
// both axes wrapping round at 360 degrees; stop changes nothing. It answers
// the position queries 0x51 and 0x53 with 0x59 and 0x5B frames and ignores
// frames for other addresses. Bad frames (no sync byte, a wrong checksum,
// address 0) are ignored and counted.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "pelco-d.h"

namespace ptz_sim {

// "1 frame", "2 frames", "0 frames": a count with its noun, for the
// summary lines of the peers; plural is the noun's plural where it is not
// the noun with an "s".
std::string counted(guint count, const char *noun, const char *plural = nullptr);

class CameraModel {
public:
  // Puts an answer on the line; false when not all of it went, which counts
  // as a dropped answer: a camera does not wait for its listener.
  using Send = std::function<bool(const guint8 *bytes, std::size_t length)>;

  // name begins each --verbose line ("camera 1", "channel 2 camera 1");
  // the lines for commands go to report_stream, those for bad frames to
  // standard error.
  CameraModel(guint8 address, bool verbose, std::string name, FILE *report_stream = stdout);

  // Bytes read from one stream; decoder holds a frame cut by the end of a
  // read until its rest arrives. One decoder per stream: a new connection
  // starts with a new decoder, so half a frame of the last one is dropped.
  void feed(pelco_d::StreamDecoder *decoder, const guint8 *bytes, std::size_t length, const Send &send);
  // Feeds what can be read from the non-blocking fd now. True once fd would
  // block; false at the end of the stream (*error 0) or on a read error
  // (*error the errno).
  bool feed_from(int fd, pelco_d::StreamDecoder *decoder, const Send &send, int *error);
  // One frame a carrier decoded itself (the I2C controller, which reports
  // the bytes its decoder rejects on its own).
  void handle(const pelco_d::Message &message, const Send &send);

  guint8 address() const
  {
    return address_;
  }
  const std::string &name() const
  {
    return name_;
  }
  // Positions in hundredths of a degree.
  guint pan() const
  {
    return pan_;
  }
  guint tilt() const
  {
    return tilt_;
  }
  // Frames for this camera so far.
  guint frames() const
  {
    return frames_;
  }
  // "2 frames, 3 bad, 0 answers dropped", "1 frame, 0 bad, 1 answer dropped"
  std::string summary() const;

private:
  void reject(const pelco_d::StreamDecoder::Rejected &rejected);
  // The one-line state of the camera after a command, for --verbose.
  void report(const pelco_d::Message &message, const std::string &outcome);
  // Sends the answer to a query; its bytes, as hex.
  std::string answer(guint8 answer_code, guint position, const Send &send);

  guint8 address_;
  bool verbose_;
  std::string name_;
  FILE *report_stream_;
  guint pan_ = 0;
  guint tilt_ = 0;
  std::map<guint8, std::pair<guint, guint>> presets_;
  guint frames_ = 0;
  guint bad_frames_ = 0;
  guint dropped_answers_ = 0;
};

} // namespace ptz_sim
