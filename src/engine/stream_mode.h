// Whether a transfer runs as one plain stream. A transfer starts over ranges
// or, when the server offers no length or no ranges, as one stream from
// set-up on; a transfer over ranges turns into one stream at most once (the
// server answers ranges with the whole file, ranges stop paying, the file
// changed on the server) and never turns back. enter() is the one way in;
// everything else only reads the mode. The first reason is kept, as the mode's
// value, since whether the stream runs from set-up on depends on it.
#pragma once

#include <cstdint>

namespace korvel {

enum class OneStream : std::uint8_t {
  No,              // over ranges
  NoRanges,        // the server stated no length or no ranges: one stream from set-up on
  RangesIgnored,   // a ranged request was answered with the whole file
  RangesDoNotPay,  // answers too short or too few: one plain GET is cheaper
  NewVersion,      // the file changed on the server and comes again whole
};

class StreamMode {
 public:
  // Whether the transfer runs as one stream, for whatever reason.
  bool one() const { return why_ != OneStream::No; }
  // One stream since set-up: the file's length is where the stream ends,
  // and nothing of it can resume.
  bool from_start() const { return why_ == OneStream::NoRanges; }
  // The transfer goes on as one stream for `why`; the first reason stays.
  // Returns whether this call turned it into one stream.
  bool enter(OneStream why);

  bool operator==(const StreamMode&) const = default;

 private:
  OneStream why_ = OneStream::No;
};

}  // namespace korvel
