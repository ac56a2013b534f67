// The PATH the tests give korvel and the programs they start: the system's own
// directories, where the packages scripts/setup names are installed. A
// developer's own directories (~/.cargo/bin, pyenv's shims, /usr/local/bin)
// hold programs no test put in place, and stay out.
#pragma once

namespace korvel::test {

inline constexpr const char* kSystemPath = "/usr/bin:/bin";

}  // namespace korvel::test
