// Where a download whose name the server chose is kept: picked before any of
// its files is opened, so that it never takes another download's part or
// state file, nor a file of the user.
//
// The candidates are the server's name, then "name (1).ext", "name (2).ext",
// ... up to kMaxFileNumber. The first one that holds a part and a state file
// of this download (a run of the same URL that stopped: the state names this
// URL, the part file is a regular file of the user with one name) is taken
// to resume: set-up continues it when korvel sealed the state and starts
// afresh there, saying so, when not (an earlier version's state, or a pair
// put there), so that such a pair is never left for good beside a numbered
// copy. Otherwise the first one where nothing stands at the name, its part
// file or its state file is taken and started afresh. A name with anything
// else at it (a file, a link, another download's leftovers, an empty or
// unreadable state file) is passed over and left as it is. The look is not the claim: set-up creates
// a fresh name's part and state files new and moves on past a name another
// run made first.
//
// Error conventions: Io EEXIST naming the server's name when every candidate
// is taken.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/outcome.h"

namespace korvel {

struct FreeName {
  std::filesystem::path dest;
  unsigned number = 0;  // dest is "name (number).ext"; 0: the name itself
  bool resume = false;  // dest's part and state files are this download's own
};

// `dest`: the server's name in its directory; `url`: the URL the download
// fetches, as its state file records it; `from`: the first number tried.
Result<FreeName> choose_free_name(const std::filesystem::path& dest, std::string_view url,
                                  unsigned from = 0);

// The destination numbered `n` (0: `dest` itself).
std::filesystem::path numbered_destination(const std::filesystem::path& dest, unsigned n);

}  // namespace korvel
