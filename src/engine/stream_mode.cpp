/*
 * Latches the first reason for one stream.
 */
#include "engine/stream_mode.h"

namespace korvel {

bool StreamMode::enter(OneStream why) {
  // No is refused too, so true always means a switch.
  if (one() || why == OneStream::No) return false;
  why_ = why;
  return true;
}

}  // namespace korvel
