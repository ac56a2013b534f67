/*
 * Checks that a member's data blocks fill its claimed extents in order and without gaps. The
 * constructor sets the extents and their total, take moves a cursor through them block by block,
 * and finish compares what arrived with the total. After a refused block the cursor stays where it
 * was.
 */
#include "postproc/member_extents.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace korvel {

namespace {

Outcome misplaced_data(std::string text) { return Outcome::io(std::make_error_code(std::errc::io_error), std::move(text)); }

}  // namespace

MemberExtents::MemberExtents(std::vector<Extent> map, std::uint64_t length) {
  if (map.empty()) map.push_back({0, length});
  for (const Extent& e : map) {
    // An empty extent would block the cursor, since take returns early for 0 bytes and would never
    // step past it.
    if (e.length == 0) continue;
    extents_.push_back(e);
    claimed_ += e.length;
  }
}

Status MemberExtents::take(std::uint64_t offset, std::uint64_t n, std::string_view member) {
  if (n == 0) return {};
  if (next_ == extents_.size()) {
    return misplaced_data(fmt::format("data of member {} runs past the {} bytes its map claims", utf8_bytes_shown(member),
                               claimed_));
  }
  const Extent& e = extents_[next_];
  const std::uint64_t expected = e.offset + filled_;
  // filled_ stays below e.length, so the subtraction cannot wrap. With extents {0, 4} and {10, 6},
  // a block of 4 at 0 moves on to the second, which then expects offset 10; a block of 5 at 0 is
  // refused, as no block may span two extents.
  if (offset != expected || n > e.length - filled_) {
    return misplaced_data(fmt::format("data of member {} lands at offset {} instead of {}", utf8_bytes_shown(member),
                               offset, expected));
  }
  filled_ += n;
  arrived_ += n;
  if (filled_ == e.length) {
    ++next_;
    filled_ = 0;
  }
  return {};
}

Status MemberExtents::finish(std::string_view member) const {
  // Comparing totals is enough, because take counts only bytes that landed in their place.
  if (arrived_ == claimed_) return {};
  return misplaced_data(fmt::format("member {} is cut short: the archive holds {} of the {} data bytes it claims",
                             utf8_bytes_shown(member), arrived_, claimed_));
}

Outcome past_stated_length(std::string_view stored, std::uint64_t length) {
  return Outcome::io(std::make_error_code(std::errc::file_too_large),
                     fmt::format("data of member {} runs past its stated length of {} bytes",
                                 utf8_bytes_shown(stored), length));
}

}  // namespace korvel
