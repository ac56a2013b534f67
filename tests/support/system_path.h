// The PATH the tests give korvel and the programs they start: the system's own
// directories (the sbin ones too: ip and tc live there), where the packages
// scripts/setup names are installed. A developer's own directories
// (~/.cargo/bin, pyenv's shims, /usr/local/bin) hold programs no test put in
// place, and stay out.
#pragma once

namespace korvel::test {

inline constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace korvel::test
