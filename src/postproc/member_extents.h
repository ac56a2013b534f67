// Where a member's data must land: the extents its sparse map claims, or,
// for a member stored whole, its whole length from offset 0. The reader's
// blocks are taken one by one and must fill those extents in order; at the
// member's end every claimed byte must have arrived, so a member cut short
// (a map claiming more data than the archive holds) is never written as whole.
//
// Error conventions: a block that lands elsewhere than the next claimed
// bytes, and a member whose data ends early, are Io Outcomes naming the
// member by its stored name.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/outcome.h"

namespace korvel {

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class MemberExtents {
 public:
  // `map`: the data extents of a sparse member in file order; empty for a
  // member stored whole, which claims `length` bytes from offset 0.
  MemberExtents(std::vector<Extent> map, std::uint64_t length);

  // Takes a block of `n` bytes the reader places at `offset`.
  Status take(std::uint64_t offset, std::uint64_t n, std::string_view member);
  // At the end of the member's data: every claimed byte arrived.
  Status finish(std::string_view member) const;

 private:
  std::vector<Extent> extents_;  // empty extents left out
  std::size_t next_ = 0;         // the extent the next byte goes to
  std::uint64_t filled_ = 0;     // bytes of that extent arrived
  std::uint64_t claimed_ = 0;
  std::uint64_t arrived_ = 0;
};

// The refusal of data that a member's stated length does not hold.
Outcome past_stated_length(std::string_view stored, std::uint64_t length);

}  // namespace korvel
