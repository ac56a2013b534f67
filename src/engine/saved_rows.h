// The rows a resumed transfer starts from: the saved segments, with
// neighbours joined so that the rest of the file costs few requests. Two
// neighbours are joined into one row when nothing is lost by it and no
// request changes (two complete rows, an unfinished row before an untouched
// one);
// a state holding more than kMaxResumedRows rows after that joins runs of
// neighbours of one length into one row each, fetching again the committed
// bytes that follow a row's first unfinished part, so that it holds no more
// than that.
//
// Error conventions: a pure function over well-formed (tiling) segments.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/resume_state.h"

namespace korvel {

// Rows a resumed transfer keeps at most: each unfinished one costs a request.
inline constexpr std::size_t kMaxResumedRows = 256;

// `saved` with neighbours joined as the header says, at most `max_rows` rows
// (a tiling of the same file: same first start and last end), each with the
// digest of its bytes from its start to its cursor.
std::vector<SavedSegment> join_saved_rows(const std::vector<SavedSegment>& saved,
                                          std::size_t max_rows = kMaxResumedRows);

}  // namespace korvel
